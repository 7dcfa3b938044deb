// Knowledge files that do not load completely, seen from a host: they are
// never overwritten with the part that could be read, the host is told why,
// and start-up goes on. Also what start-up clears away (temporary files of
// killed writers in every folder the library writes) and what a system
// prompt may take from each of its sources.

#include "vexa_core/core_session.hpp"
#include "vexa_core/vexa_core.h"

#include "agent/system_prompt.hpp"
#include "support/fs_util.hpp"
#include "support/platform.hpp"
#include "support/utf8.hpp"

#include "agent_test_util.hpp"
#include "public_driver.hpp"
#include "support/temp_file_names.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using test::answer_response;
using test::read_text;
using test::write_text;

// The files moved aside next to `file`, as "<name>.unreadable-<time>[-n]".
std::vector<fs::path> moved_aside(const fs::path& file) {
    // Lists the directory holding `file` and keeps each entry whose name starts with
    // "<name>.unreadable-". Listing order is unspecified, so callers check the count and the
    // contents, not the position.
    std::vector<fs::path> out;
    const std::string prefix = file.filename().string() + ".unreadable-";
    for (const auto& item : fs::directory_iterator(file.parent_path())) {
        // rfind with position 0 can only match at the start, so this is a starts-with test.
        // "user_profile.json.unreadable-…" never counts as an aside of memory.json.
        if (item.path().filename().string().rfind(prefix, 0) == 0) out.push_back(item.path());
    }
    return out;
}

// Builds a valid entry whose id differs only in its last two digits. Ten zeros plus `i` padded to
// two digits give the 12-character tail: i = 6 gives "…8000-000000000006" and i = 12 gives
// "…8000-000000000012". Only i in [0, 99] keeps that length.
nlohmann::json memory_entry(int i) {
    return {{"id", "00000000-0000-4000-8000-" + std::string(10, '0') + (i < 10 ? "0" : "") + std::to_string(i)},
            {"category", "user_info"},
            {"title", "fact " + std::to_string(i)},
            {"content", "value " + std::to_string(i)},
            {"created_at", "2024-05-06T07:08:09"},
            {"updated_at", "2024-05-06T07:08:09"}};
}

// Builds twenty valid entries, then gives index 6 a number as its title. The case table expects 19
// of them to survive, so one wrong-shaped entry costs only itself.
std::string twenty_entries_one_bad() {
    nlohmann::json all = nlohmann::json::array();
    for (int i = 0; i < 20; ++i) all.push_back(memory_entry(i));
    all[6]["title"] = 7;  // wrong type
    return all.dump(2);
}

// Each Host has its own scripted server and temporary base directory. The agent configuration
// points at the server's "/v1" and is written before any start.
class Host {
public:
    // Members are constructed in declaration order (server, dir, driver), so the server URL and
    // the directory exist when the constructor body writes the configuration.
    explicit Host(const std::string& kind) : driver(test::make_driver(kind)) {
        test::write_agent_config(dir.path(), server.base_url() + "/v1");
        test::write_knowledge_paths(dir.path());
    }
    // Returns null for the C driver, which is how every method below chooses between the two
    // interfaces.
    test::CppDriver* cpp() { return dynamic_cast<test::CppDriver*>(driver.get()); }
    // Unchecked cast: call this only after cpp() has returned null.
    VexaCoreHandle* c_handle() { return static_cast<test::CDriver*>(driver.get())->handle(); }
    bool start() { return driver->initialize(dir.str()); }
    void shutdown() {
        if (auto* session = cpp()) return session->session().shutdown();
        vexa_core_shutdown(c_handle());
    }
    std::string system_prompt() {
        if (auto* session = cpp()) return session->session().get_system_prompt();
        return vexa_core_get_system_prompt(c_handle());
    }
    fs::path memory_file() const { return dir.path() / "data" / "memory" / "memory.json"; }
    fs::path profile_file() const { return dir.path() / "data" / "memory" / "user_profile.json"; }

    test::ScriptedServer server;
    test::TempDir dir;
    // Declared last so it is destroyed first, before the directory and the server it uses are torn
    // down.
    std::unique_ptr<test::Driver> driver;
};

// The parameter is the interface kind, "cpp" or "c", taken from the instantiation at the end of
// the file.
class DamagedFilesTest : public ::testing::TestWithParam<std::string> {};

struct DamagedMemory {
    const char* name;
    std::string text;
    // entries_kept is 19 when only the one bad entry is dropped, and 0 when nothing could be read,
    // so the file saved at shutdown is an empty array.
    std::size_t entries_kept;  // in the store and in the new file after shutdown
};

TEST_P(DamagedFilesTest, AMemoryFileThatDoesNotLoadWhollyIsMovedAsideNeverOverwritten) {
    const std::vector<DamagedMemory> cases = {
        {"one entry of the wrong shape", twenty_entries_one_bad(), 19},
        {"trailing comma", "[" + memory_entry(1).dump() + ",]", 0},
        {"an object instead of an array", "{\"entries\": []}", 0},
        {"not JSON at all", "\x01\x02 garbage", 0},
    };
    // A fresh Host per case gives an empty directory, so exactly one aside file can be expected
    // each time.
    for (const DamagedMemory& c : cases) {
        SCOPED_TRACE(c.name);
        Host host(GetParam());
        write_text(host.memory_file(), c.text);
        // Start-up must succeed despite the damage; the reason arrives as last_error, which here
        // is a warning and not a failure.
        ASSERT_TRUE(host.start());
        const std::string warning = host.driver->last_error();
        EXPECT_NE(warning.find("memory.json was not loaded completely"), std::string::npos) << warning;
        EXPECT_NE(warning.find("moved to"), std::string::npos) << warning;

        const auto aside = moved_aside(host.memory_file());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(read_text(aside[0]), c.text);  // the user's bytes, all of them
        // The warning names the exact aside file, so the user can find their bytes.
        EXPECT_NE(warning.find(aside[0].filename().string()), std::string::npos) << warning;

        host.shutdown();
        // Shutdown rewrites memory.json from what was kept. The aside copy must still hold the
        // original bytes afterwards.
        const auto saved = nlohmann::json::parse(read_text(host.memory_file()));
        EXPECT_EQ(saved.size(), c.entries_kept);
        EXPECT_EQ(read_text(aside[0]), c.text);

        // The next start finds a good file and says nothing.
        ASSERT_TRUE(host.start());
        EXPECT_EQ(host.driver->last_error(), "");
        EXPECT_EQ(moved_aside(host.memory_file()).size(), 1u);
        host.shutdown();
    }
}

TEST_P(DamagedFilesTest, ADamagedProfileIsMovedAsideAndAnUnreadableIdentityReported) {
    Host host(GetParam());
    // display_name has the wrong type. The count of 40 must not survive, because the check after
    // shutdown expects 1.
    const std::string profile = R"({"display_name": ["not", "a", "string"], "interaction_count": 40})";
    write_text(host.profile_file(), profile);
    // Truncated JSON: the warning must say "not valid JSON", and the file is reported but neither
    // moved nor rewritten.
    write_text(host.dir.path() / "config" / "identity.json", "{\"name\": \"Vexa\",");
    ASSERT_TRUE(host.start());
    const std::string warning = host.driver->last_error();
    EXPECT_NE(warning.find("user_profile.json was not loaded completely"), std::string::npos) << warning;
    EXPECT_NE(warning.find("identity.json was not loaded completely (not valid JSON)"), std::string::npos)
        << warning;
    const auto aside = moved_aside(host.profile_file());
    ASSERT_EQ(aside.size(), 1u);
    EXPECT_EQ(read_text(aside[0]), profile);
    // The library never writes identity.json: it stays as the user left it.
    EXPECT_EQ(read_text(host.dir.path() / "config" / "identity.json"), "{\"name\": \"Vexa\",");
    EXPECT_TRUE(moved_aside(host.dir.path() / "config" / "identity.json").empty());
    host.shutdown();
    // The damaged profile's count of 40 is dropped with it; the single start-up counts as the
    // first interaction.
    EXPECT_EQ(nlohmann::json::parse(read_text(host.profile_file()))["interaction_count"], 1);
}

TEST_P(DamagedFilesTest, AnOversizedMemoryFileIsNeitherLoadedNorWritten) {
    Host host(GetParam());
    std::string huge = "[" + memory_entry(1).dump();
    const std::string more = "," + memory_entry(2).dump();
    while (huge.size() <= kMaxStartupFileBytes) huge += more;
    huge += "]";
    write_text(host.memory_file(), huge);
    ASSERT_TRUE(host.start());
    const std::string warning = host.driver->last_error();
    EXPECT_NE(warning.find("memory.json was not loaded completely (it is larger than 16 MiB)"), std::string::npos)
        << warning;
    // An oversized file is reported as "left as it is" instead of "moved to", and no aside file is
    // made.
    EXPECT_NE(warning.find("left as it is"), std::string::npos) << warning;
    // Nothing was loaded, so the prompt shows the empty-store overview.
    EXPECT_NE(host.system_prompt().find("No memories stored."), std::string::npos);
    host.shutdown();
    // Shutdown must not replace the unloaded file with the empty store: its byte size is
    // unchanged.
    EXPECT_EQ(fs::file_size(host.memory_file()), huge.size());
    EXPECT_TRUE(moved_aside(host.memory_file()).empty());
}

TEST_P(DamagedFilesTest, StartUpRemovesKilledWritersTemporaryFilesEverywhereItWrites) {
    Host host(GetParam());
    // Temporary names embed a process id. A dead process's files belong to killed writers, while
    // the current process's file may belong to a live writer.
    const auto dead = test::dead_process_id();
    const fs::path memory_dir = host.memory_file().parent_path();
    const fs::path skills_dir = host.dir.path() / "skills";
    // Covers the memory folder (both the memory and profile files) and the skills folder.
    const std::vector<fs::path> stale = {memory_dir / test::temp_name("memory.json", dead),
                                         memory_dir / test::temp_name("user_profile.json", dead),
                                         skills_dir / test::temp_name(".activity.json", dead)};
    const fs::path live = memory_dir / test::temp_name("memory.json", platform::current_process_id());
    // A partly written JSON text; these files must be removed whatever they contain.
    for (const auto& file : stale) write_text(file, "[{\"content\": \"a half-written secret\"");
    write_text(live, "[");
    ASSERT_TRUE(host.start());
    for (const auto& file : stale) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_TRUE(fs::exists(live));  // another thread of this process may be writing it
    host.shutdown();
}

TEST_P(DamagedFilesTest, EachPromptSourceIsBoundedInTheSystemPrompt) {
    Host host(GetParam());
    std::string soul;
    while (soul.size() < 200 * 1024) soul += "Be kind, 真诚. ";
    write_text(host.dir.path() / "config" / "soul.md", soul);
    // The 100 KiB description checks that identity is bounded as well. The total-size check below
    // allows only slot 0 and slot 1 plus 8 KiB.
    nlohmann::json identity = {{"name", "Vexa"}, {"description", std::string(100 * 1024, 'd')}};
    write_text(host.dir.path() / "config" / "identity.json", identity.dump());
    ASSERT_TRUE(host.start());

    const std::string prompt = host.system_prompt();
    EXPECT_LT(prompt.size(), kPromptSlotMaxBytes[0] + kPromptSlotMaxBytes[1] + 8 * 1024);
    const auto soul_at = prompt.find("<soul>\n");
    ASSERT_NE(soul_at, std::string::npos);
    const auto cut_at = prompt.find(kPromptCutNote, soul_at);
    ASSERT_NE(cut_at, std::string::npos);
    // The distance from "<soul>\n" to the cut note is bounded by slot 1. A UTF-8 character is at
    // most 4 bytes, so backing off to a boundary loses at most 3, hence the lower bound.
    EXPECT_LE(cut_at - soul_at, kPromptSlotMaxBytes[1]);
    EXPECT_GT(cut_at - soul_at, kPromptSlotMaxBytes[1] - 4);  // cut at a character boundary
    EXPECT_TRUE(is_valid_utf8(prompt));
    EXPECT_NE(prompt.find("Name: Vexa"), std::string::npos);

    // What the model receives is the same bounded text.
    host.server.enqueue(answer_response({"ok"}));
    // The model's first message must equal get_system_prompt, so the bound applies to what is sent
    // and not only to what is reported.
    ASSERT_TRUE(host.driver->send("hi").success);
    const auto body = nlohmann::json::parse(host.server.requests().at(0).body);
    EXPECT_EQ(body["messages"][0]["content"], prompt);
    host.shutdown();
}

// The name generator gives each test a "/cpp" or "/c" suffix.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, DamagedFilesTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
