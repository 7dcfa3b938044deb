/*
 * Tests SkillManager and its free helpers: UTC stamp formatting and parsing, scanning a skills
 * folder into Skill records, host skills parsed from JSON, loaded flags, the catalog prompt and
 * list table, the activity file, and concurrent use alongside SkillInspectTool. Each disk test
 * lays out folders with TestDir and write_skill, points a manager at them with set_skills_dir, and
 * only then calls load_all. Every lookup depends on that order. Other tests fill the library in
 * memory through host_skill and replace_with_host_skills, so they touch no disk. The symlink tests
 * are compiled only off Windows.
 */
#include "skills/skill_manager.hpp"

#include "skills/skill_inspect_tool.hpp"
#include "skill_test_support.hpp"
#include "support/test_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <ctime>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::TestDir;
using test::write_skill;
using test::write_text;

using Names = std::vector<std::string>;

// Builds a skill the way a host hands one over: id and metadata name both come from name, and path
// and dir stay empty. id is assigned before name is moved into metadata.name, because after the
// move the string's content is unspecified.
Skill host_skill(std::string name, std::string mode = "summary", std::string version = "",
                 std::string description = "", std::string body = "") {
    Skill skill;
    skill.id = name;
    skill.metadata.name = std::move(name);
    skill.metadata.inline_mode = std::move(mode);
    skill.metadata.version = std::move(version);
    skill.metadata.description = std::move(description);
    skill.body = std::move(body);
    return skill;
}

// Returns the sorted file names of dir's direct children, so comparisons do not depend on the
// order the file system reports them. The tests use it to check that no temporary file remains and
// to probe whether names are case-sensitive.
std::vector<std::string> directory_listing(const fs::path& dir) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// --- UTC stamps -------------------------------------------------------------------

TEST(SkillUtcTimestamp, FormatsAndParses) {
    // Each row pairs seconds since the epoch with the expected text. The rows cover the epoch, one
    // second before it, a leap day in 2000, a century end, 2100 (not a leap year, so March 1
    // follows February 28), 1900, and the last second of year 9999.
    const struct {
        std::int64_t seconds;
        const char* text;
    } cases[] = {
        {0, "1970-01-01T00:00:00Z"},
        {-1, "1969-12-31T23:59:59Z"},
        {951825600, "2000-02-29T12:00:00Z"},
        {946684799, "1999-12-31T23:59:59Z"},
        {1796765405, "2026-12-08T21:30:05Z"},
        {4107542400, "2100-03-01T00:00:00Z"},
        {-2208988800, "1900-01-01T00:00:00Z"},
        {253402300799, "9999-12-31T23:59:59Z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(format_utc_timestamp(c.seconds), c.text);
        // parsed starts at a nonzero sentinel, so a parser that returned true without writing its
        // output would fail the equality check below.
        std::int64_t parsed = 12345;
        // Negative stamps are checked only for formatting; the parse round trip runs from the
        // epoch onward.
        if (c.seconds >= 0) {
            ASSERT_TRUE(parse_utc_timestamp(c.text, parsed));
            EXPECT_EQ(parsed, c.seconds);
        }
    }
    // Every day over four centuries survives the round trip.
    for (std::int64_t s = -4 * 146097LL * 86400; s < 4 * 146097LL * 86400; s += 86400 + 3601) {
        // s advances by one day plus 3601 seconds, so the time of day drifts by an hour and a
        // second on each step and hour, minute and second all vary. 146097 days is one 400-year
        // Gregorian cycle, so the range runs four cycles on each side of the epoch.
        const std::string text = format_utc_timestamp(s);
        // Stamps before 1970 are still formatted above, which checks that formatting them
        // completes, but their text is not parsed back.
        if (s < 0) continue;
        std::int64_t back = 0;
        ASSERT_TRUE(parse_utc_timestamp(text, back)) << text;
        ASSERT_EQ(back, s) << text;
    }
}

TEST(SkillUtcTimestamp, ParseRejectsOtherForms) {
    // Each string departs from the strict YYYY-MM-DDTHH:MM:SSZ form in one way: a missing or
    // lower-case Z, a space for T, a trailing space, a month or day out of range, hour 24, minute
    // 60, a one-digit month, a sign in the year, empty text, or fractional seconds.
    const char* rejected[] = {
        "2026-12-08T21:30:05",  "2026-12-08 21:30:05Z",  "2026-12-08T21:30:05z", "2026-12-08T21:30:05Z ",
        "2026-13-01T00:00:00Z", "2026-00-01T00:00:00Z",  "2026-01-00T00:00:00Z", "2026-01-32T00:00:00Z",
        "2026-01-01T24:00:00Z", "2026-01-01T00:60:00Z",  "2026-1-01T00:00:00Z",  "+026-01-01T00:00:00Z",
        "",                     "2026-12-08T21:30:05.5Z",
    };
    for (const char* text : rejected) {
        std::int64_t seconds = 0;
        EXPECT_FALSE(parse_utc_timestamp(text, seconds)) << text;
    }
    std::int64_t seconds = 0;
    // Day 30 passes the per-field day check even in February; only 0 and 32 were rejected above,
    // so range checks do not depend on the month.
    ASSERT_TRUE(parse_utc_timestamp("2024-02-30T00:00:00Z", seconds));
    EXPECT_EQ(seconds, 1709251200);  // rolls over into March, as timegm does
}

TEST(SkillUtcTimestamp, NowIsInHundredNanosecondUnits) {
    // now_timestamp_100ns counts in 100 ns units, so dividing by 10,000,000 gives whole seconds.
    // The window allows one second back, for a clock tick between the two reads, and up to 60
    // seconds forward.
    const std::int64_t before = static_cast<std::int64_t>(std::time(nullptr));
    const std::int64_t now = now_timestamp_100ns();
    EXPECT_GE(now / 10'000'000, before - 1);
    EXPECT_LE(now / 10'000'000, before + 60);
}

// --- the directory scan -------------------------------------------------------------

class SkillDirectory : public ::testing::Test {
protected:
    // Builds one plain skill and one with front matter, plus several look-alikes the scan must
    // ignore: a dot-prefixed folder, a folder without SKILL.md, an empty SKILL.md, a SKILL.md that
    // is a directory, and a SKILL.md lying directly in the root.
    void SetUp() override {
        write_skill(dir_.path(), "deploy", "# Deploy\nRun the script.\n");
        write_skill(dir_.path(), "release",
                    "---\nname: \"Release Notes\"\nversion: 2\ndescription: Writes notes\n---\nSteps\n");
        write_skill(dir_.path(), ".hidden", "---\nname: hidden\n---\nsecret\n");
        fs::create_directories(dir_ / "no-skill");
        write_text(dir_ / "no-skill" / "README.md", "not a skill");
        write_skill(dir_.path(), "blank", "");
        fs::create_directories(dir_ / "dir-named-skill" / "SKILL.md");
        write_text(dir_ / "SKILL.md", "---\nname: top\n---\n");
        // Only the folder is recorded here; each test calls load_all itself before querying.
        manager_.set_skills_dir(dir_.path().string());
    }

    TestDir dir_;
    SkillManager manager_;
};

TEST_F(SkillDirectory, LoadAllFindsSkillDirectoriesOnly) {
    // load_all returns the number of skills it loaded, and only deploy and release qualify. Names
    // are listed sorted by their front-matter name, so upper-case "Release Notes" sorts before
    // "deploy".
    EXPECT_EQ(manager_.load_all(), 2);
    EXPECT_EQ(manager_.all_skill_names(), (Names{"Release Notes", "deploy"}));
    EXPECT_EQ(manager_.loaded_skill_names(), (Names{"Release Notes", "deploy"}));

    const auto deploy = manager_.get_skill("deploy");
    ASSERT_TRUE(deploy.has_value());
    EXPECT_EQ(deploy->id, "deploy");
    // With no front matter, inline_mode defaults to summary and the whole file becomes the body,
    // heading included.
    EXPECT_EQ(deploy->metadata.inline_mode, "summary");
    EXPECT_EQ(deploy->body, "# Deploy\nRun the script.\n");
    EXPECT_EQ(deploy->path, (dir_ / "deploy" / "SKILL.md").string());
    EXPECT_EQ(deploy->dir, (dir_ / "deploy").string());

    // Found by its front-matter name and by its directory name.
    for (const char* name : {"Release Notes", "release"}) {
        SCOPED_TRACE(name);
        const auto release = manager_.get_skill(name);
        ASSERT_TRUE(release.has_value());
        EXPECT_EQ(release->id, "release");
        EXPECT_EQ(release->metadata.name, "Release Notes");
        EXPECT_EQ(release->body, "Steps\n");
        EXPECT_TRUE(manager_.is_loaded(name));
    }
    // Lookups are exact: the lower-cased display name misses, the ignored candidates were never
    // loaded, and an empty name matches nothing.
    for (const char* name : {"hidden", ".hidden", "no-skill", "blank", "dir-named-skill", "top", "release notes", ""}) {
        EXPECT_FALSE(manager_.get_skill(name).has_value()) << name;
    }
}

TEST_F(SkillDirectory, RescanReplacesHostSkillsAndMissingDirectoryEmptiesTheLibrary) {
    // load_all throws away the host skills installed just before, so only the two disk skills
    // remain.
    manager_.replace_with_host_skills({host_skill("host")});
    EXPECT_EQ(manager_.load_all(), 2);
    EXPECT_FALSE(manager_.get_skill("host").has_value());

    // A folder that is set but does not exist still clears the library, and load_all returns zero.
    SkillManager missing;
    missing.set_skills_dir((dir_ / "absent").string());
    missing.replace_with_host_skills({host_skill("host")});
    EXPECT_EQ(missing.load_all(), 0);
    EXPECT_TRUE(missing.all_skill_names().empty());

    SkillManager none;  // no directory: nothing is touched
    // Because set_skills_dir was never called, load_all returns 0 and keeps the earlier host
    // skill, unlike the absent-folder case above.
    none.replace_with_host_skills({host_skill("host")});
    EXPECT_EQ(none.load_all(), 0);
    EXPECT_EQ(none.all_skill_names(), (Names{"host"}));
}

TEST_F(SkillDirectory, LoadSkillFileFailures) {
    const std::string missing = (dir_ / "nope" / "SKILL.md").string();
    // load_skill_file is static and reports failure through the result's success flag and error
    // text; the error names the path it was given.
    SkillLoadResult result = SkillManager::load_skill_file(missing);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "File not found: " + missing);

    const std::string directory = (dir_ / "dir-named-skill" / "SKILL.md").string();
    // A directory sitting at the SKILL.md path is reported with the same not-found text as a
    // missing file.
    result = SkillManager::load_skill_file(directory);
    EXPECT_EQ(result.error, "File not found: " + directory);

    const std::string empty = (dir_ / "blank" / "SKILL.md").string();
    result = SkillManager::load_skill_file(empty);
    EXPECT_FALSE(result.success);
    EXPECT_EQ(result.error, "File is empty: " + empty);
}

TEST_F(SkillDirectory, ReferenceNamesOnDisk) {
    // Only files directly inside references are listed, as paths relative to the skill folder,
    // sorted by name; the nested subfolder and its file are left out.
    fs::create_directories(dir_ / "deploy" / "references" / "nested");
    write_text(dir_ / "deploy" / "references" / "z-last.md", "z");
    write_text(dir_ / "deploy" / "references" / "a-first.txt", "a");
    write_text(dir_ / "deploy" / "references" / "nested" / "inner.md", "i");
    ASSERT_EQ(manager_.load_all(), 2);

    EXPECT_EQ(manager_.list_reference_names("deploy"), (Names{"references/a-first.txt", "references/z-last.md"}));
    EXPECT_TRUE(manager_.list_reference_names("release").empty());  // no references directory
    EXPECT_TRUE(manager_.list_reference_names("unknown").empty());
    EXPECT_TRUE(manager_.get_references("deploy").empty());  // files are listed, never read
}

TEST(SkillFileName, LowerCaseFileWhenTheUsualOneIsMissing) {
    TestDir dir;
    // The last argument of write_skill is the file name. lower has only skill.md, both gets both
    // spellings, and other-name has only the mixed-case Skill.md.
    write_skill(dir.path(), "lower", "---\nname: lower\nversion: 1\n---\nlower body\n", "skill.md");
    write_skill(dir.path(), "both", "---\nname: both\n---\nfrom SKILL.md\n");
    write_skill(dir.path(), "both", "---\nname: both\n---\nfrom skill.md\n", "skill.md");
    write_skill(dir.path(), "other-name", "x", "Skill.md");
    SkillManager manager;
    manager.set_skills_dir(dir.path().string());
    // If both spellings show up as two entries, the file system is case-sensitive. Otherwise the
    // second write landed in the same file and other-name's Skill.md counts as SKILL.md, which
    // gives three skills instead of two.
    const bool case_sensitive = directory_listing(dir / "both").size() == 2;
    EXPECT_EQ(manager.load_all(), case_sensitive ? 2 : 3);

    const auto lower = manager.get_skill("lower");
    ASSERT_TRUE(lower.has_value());
    EXPECT_EQ(lower->body, "lower body\n");
    EXPECT_EQ(lower->metadata.version, "1");
    EXPECT_TRUE(manager.is_loaded("lower"));
    // These checks run only on a case-sensitive file system: the path names the lower-case file,
    // SKILL.md wins when both files exist, and no other casing is read.
    if (case_sensitive) {
        EXPECT_EQ(lower->path, (dir / "lower" / "skill.md").string());
        EXPECT_EQ(manager.get_skill("both")->body, "from SKILL.md\n");
        EXPECT_FALSE(manager.get_skill("other-name").has_value()) << "only the two spellings";
    }
}

// The warnings of a skill: one log line per skill each time the library is
// loaded, and lines under the skill's row in "/skill list".
TEST(SkillWarnings, LoggedPerLoadAndListed) {
    TestDir dir;
    // The release name has a space and upper-case letters and differs from its folder, which gives
    // two warnings. clean uses a YAML block scalar and gets none. loose has a line without a
    // colon, so its front matter falls back to plain key: value reading.
    write_skill(dir.path(), "release", "---\nname: Release Notes\nversion: 2\n---\nSteps\n");
    write_skill(dir.path(), "clean", "---\nname: clean\ndescription: |-\n  Fine.\n---\nBody\n");
    write_skill(dir.path(), "loose", "---\nname: loose\nfree text\n---\nBody\n");
    SkillManager manager;
    manager.set_skills_dir(dir.path().string());

    const std::string release_path = (dir / "release" / "SKILL.md").string();
    const std::string loose_path = (dir / "loose" / "SKILL.md").string();
    // Each log line names the skill by its folder id and path, and joins all of that skill's
    // warnings with semicolons.
    const std::string release_line = "[VexaCore][WARNING] Skill 'release' (" + release_path +
                                     "): name has characters other than lower-case letters, digits and hyphens; "
                                     "name differs from its folder name \"release\"\n";
    const std::string loose_line = "[VexaCore][WARNING] Skill 'loose' (" + loose_path +
                                   "): front matter read as plain key: value lines, not as YAML (line 2: a line that "
                                   "is not 'key: value')\n";
    // Loading twice shows the warnings are logged again on every load. The size check shows
    // nothing but these two lines reached stderr.
    for (int load = 0; load < 2; ++load) {
        SCOPED_TRACE(load);
        ::testing::internal::CaptureStderr();
        EXPECT_EQ(manager.load_all(), 3);
        const std::string log = ::testing::internal::GetCapturedStderr();
        EXPECT_EQ(log.size(), release_line.size() + loose_line.size()) << log;
        EXPECT_NE(log.find(release_line), std::string::npos) << log;
        EXPECT_NE(log.find(loose_line), std::string::npos) << log;
    }

    // Columns are padded to 20, 10 and 10 characters. A missing version or description prints as
    // "-", and each warning is printed indented under its skill's row.
    EXPECT_EQ(manager.list_table(),
              "Name                Version   Loaded    Description\n"
              "----------------------------------------------------------------------\n"
              "Release Notes       2         Yes       -\n"
              "    warning: name has characters other than lower-case letters, digits and hyphens\n"
              "    warning: name differs from its folder name \"release\"\n"
              "clean               -         Yes       Fine.\n"
              "loose               -         Yes       -\n"
              "    warning: front matter read as plain key: value lines, not as YAML (line 2: a line that is not "
              "'key: value')\n");
    EXPECT_EQ(manager.get_skill("Release Notes")->warnings.size(), 2u);
    EXPECT_TRUE(manager.get_skill("clean")->warnings.empty());

    // The host's skills: their front matter only.
    std::string error;
    // The "*alias" line stops the YAML reader, so the fallback warning names the host skill by its
    // host name and says "from the host" where a disk skill has its path. plain has no front
    // matter and logs nothing.
    const auto host = parse_host_skills(R"([{"name":"Host Skill","body":"---\nname: x\n*alias\n---\nB"},)"
                                        R"({"name":"plain","body":"B"}])",
                                        error);
    ASSERT_TRUE(host.has_value()) << error;
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(manager.replace_with_host_skills(*host), 2);
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "[VexaCore][WARNING] Skill 'Host Skill' (from the host): front matter read as plain key: value lines, "
              "not as YAML (line 2: anchors, aliases, tags and complex keys are not read)\n");
    // Host skills show their warnings in the table the same way disk skills do.
    EXPECT_NE(manager.list_table().find("Host Skill          -         Yes       -\n    warning: front matter"),
              std::string::npos);
}

#ifndef _WIN32
// Links are followed only while they stay inside the skills folder: a SKILL.md
// or reference that resolves elsewhere (the configuration with its API key)
// is skipped, so the model can never read it through the skill tool.
TEST(SkillLinks, OnlyLinksResolvingInsideTheSkillsFolderAreFollowed) {
    TestDir base;
    const fs::path root = base / "skills";
    const fs::path secret_file = base / "agent_config.json";
    // This secret text must not appear in any tool result below.
    write_text(secret_file, "{\"llm\":{\"api_key\":\"sk-linked-secret\"}}");
    fs::create_directories(base / "elsewhere");
    write_text(base / "elsewhere" / "SKILL.md", "# Elsewhere\nsk-linked-secret\n");
    write_text(base / "elsewhere" / "notes.md", "outside");

    write_skill(root, "deploy", "# Deploy\nRun it.\n");
    fs::create_directories(root / "deploy" / "references");
    write_text(root / "deploy" / "references" / "plain.md", "plain");
    // Three links inside references: one back to the skill's own SKILL.md, which stays inside the
    // folder, and an absolute and a relative link to the configuration file, which both lead
    // outside.
    fs::create_symlink("../SKILL.md", root / "deploy" / "references" / "inside-link.md");
    fs::create_symlink(secret_file, root / "deploy" / "references" / "config.md");
    fs::create_symlink("../../../agent_config.json", root / "deploy" / "references" / "relative-config.md");

    // Each case makes one skill whose SKILL.md, or whose whole folder, is reached through a link,
    // and records whether that skill should load.
    const struct {
        const char* skill;
        std::function<void()> make;
        bool loaded;
    } cases[] = {
        {"leak", [&] {
             fs::create_directories(root / "leak");
             fs::create_symlink(secret_file, root / "leak" / "SKILL.md");
         }, false},
        {"relative-leak", [&] {
             fs::create_directories(root / "relative-leak");
             fs::create_symlink("../../agent_config.json", root / "relative-leak" / "SKILL.md");
         }, false},
        {"folder-outside", [&] { fs::create_directory_symlink(base / "elsewhere", root / "folder-outside"); }, false},
        {"folder-inside", [&] { fs::create_directory_symlink(root / "deploy", root / "folder-inside"); }, true},
        {"file-inside", [&] {
             fs::create_directories(root / "file-inside");
             fs::create_symlink("../deploy/SKILL.md", root / "file-inside" / "SKILL.md");
         }, true},
        {"references-outside", [&] {
             // The skill's own file is real, so the skill loads; only its references folder is a
             // link leading outside, and those files must not be listed.
             write_skill(root, "references-outside", "# Refs\n");
             fs::create_directory_symlink(base / "elsewhere", root / "references-outside" / "references");
         }, true},
    };
    for (const auto& c : cases) c.make();

    // The folder itself may be reached through a link.
    fs::create_directory_symlink(root, base / "skills-link");
    // Every check runs twice, once from the real folder and once through a link to it. A link to
    // the folder itself must not make its contents count as outside.
    for (const fs::path& dir : {root, base / "skills-link"}) {
        SCOPED_TRACE(dir.string());
        SkillManager manager;
        manager.set_skills_dir(dir.string());
        manager.load_all();
        SkillInspectTool tool(&manager);
        for (const auto& c : cases) {
            SCOPED_TRACE(c.skill);
            EXPECT_EQ(manager.get_skill(c.skill).has_value(), c.loaded);
            // Through SkillInspectTool, the view action fails for every skipped skill and the
            // secret never shows up in the returned JSON.
            const json viewed = tool.execute({{"action", "view"}, {"skill_name", c.skill}});
            EXPECT_EQ(viewed["success"], c.loaded);
            EXPECT_EQ(viewed.dump().find("sk-linked-secret"), std::string::npos);
        }
        // inside-link.md resolves to deploy's SKILL.md and is listed. config.md and
        // relative-config.md resolve outside the folder and are dropped.
        EXPECT_EQ(manager.list_reference_names("deploy"), (Names{"references/inside-link.md", "references/plain.md"}));
        EXPECT_TRUE(manager.list_reference_names("references-outside").empty());
        // file-inside has deploy's content, read through its link.
        EXPECT_EQ(manager.get_skill("file-inside")->body, "# Deploy\nRun it.\n");
    }
}

TEST(SkillLinks, TheLowerCaseFileIsCheckedTheSameWay) {
    // The same containment check applies to the lower-case file name: the link to the
    // configuration file is skipped, while a link to another skill's skill.md loads.
    TestDir base;
    const fs::path root = base / "skills";
    write_text(base / "agent_config.json", "sk-linked-secret");
    fs::create_directories(root / "leak");
    fs::create_symlink(base / "agent_config.json", root / "leak" / "skill.md");
    write_skill(root, "deploy", "# Deploy\n", "skill.md");
    fs::create_directories(root / "inside");
    fs::create_symlink("../deploy/skill.md", root / "inside" / "skill.md");

    SkillManager manager;
    manager.set_skills_dir(root.string());
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(manager.load_all(), 2);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(manager.all_skill_names(), (Names{"deploy", "inside"}));
    EXPECT_EQ(manager.get_skill("inside")->body, "# Deploy\n");
    // The skip is logged with the link's own path, not with the file it points to.
    EXPECT_NE(log.find("Skipped " + (root / "leak" / "skill.md").string() + ": it resolves outside the skills folder"),
              std::string::npos)
        << log;
}
#endif

// --- host skills, loaded flags, catalog and listing ----------------------------------------

TEST(SkillManager, ReplaceWithHostSkillsKeysAndAliases) {
    // Host skills are keyed by id, or by the metadata name when id is empty. A skill with neither
    // is dropped, and a later duplicate key replaces an earlier one, so these five inputs give
    // three skills.
    SkillManager manager;
    Skill by_name = host_skill("");
    by_name.id = "";
    by_name.metadata.name = "named-only";
    Skill aliased = host_skill("");
    aliased.id = "key";
    aliased.metadata.name = "Display";
    aliased.path = "/somewhere/SKILL.md";
    aliased.dir = "/somewhere";
    Skill nameless = host_skill("");
    Skill first = host_skill("dup", "summary", "1");
    Skill second = host_skill("dup", "full", "2");

    EXPECT_EQ(manager.replace_with_host_skills({by_name, aliased, nameless, first, second}), 3);
    // Names are listed as display names, so aliased appears as Display even though its key is
    // "key".
    EXPECT_EQ(manager.all_skill_names(), (Names{"Display", "dup", "named-only"}));
    EXPECT_EQ(manager.get_skill("named-only")->id, "named-only");
    const auto by_alias = manager.get_skill("Display");
    ASSERT_TRUE(by_alias.has_value());
    EXPECT_EQ(by_alias->id, "key");
    // path and dir are cleared for host skills even when the caller fills them in.
    EXPECT_TRUE(by_alias->path.empty());
    EXPECT_TRUE(by_alias->dir.empty());
    EXPECT_EQ(manager.get_skill("dup")->metadata.version, "2");
    // Every host skill starts out loaded.
    EXPECT_EQ(manager.loaded_skill_names().size(), 3u);

    // A replaced skill's alias goes with it.
    Skill renamed = host_skill("");
    renamed.id = "key";
    renamed.metadata.name = "key";
    // aliased and renamed share the key "key", so renamed replaces aliased. Its name is also
    // "key", so the name Display no longer finds anything.
    EXPECT_EQ(manager.replace_with_host_skills({aliased, renamed}), 1);
    EXPECT_FALSE(manager.get_skill("Display").has_value());
    EXPECT_TRUE(manager.get_skill("key").has_value());

    // An empty list clears the library, and the table then prints only a one-line notice.
    EXPECT_EQ(manager.replace_with_host_skills({}), 0);
    EXPECT_EQ(manager.list_table(), "No skills available.\n");
}

TEST(SkillManager, LoadedFlags) {
    SkillManager manager;
    manager.replace_with_host_skills({host_skill("a"), host_skill("b")});
    // unload returns true only when it clears a flag that was set. mark_loaded returns true for
    // any known skill, loaded or not. Both return false for unknown names.
    EXPECT_TRUE(manager.unload("a"));
    EXPECT_FALSE(manager.unload("a")) << "not loaded any more";
    EXPECT_FALSE(manager.is_loaded("a"));
    EXPECT_TRUE(manager.get_skill("a").has_value()) << "unloading keeps the skill";
    EXPECT_EQ(manager.loaded_skill_names(), (Names{"b"}));
    EXPECT_TRUE(manager.mark_loaded("a"));
    EXPECT_TRUE(manager.mark_loaded("a")) << "already loaded still succeeds";
    EXPECT_TRUE(manager.is_loaded("a"));
    EXPECT_FALSE(manager.mark_loaded("zzz"));
    EXPECT_FALSE(manager.unload("zzz"));
    EXPECT_FALSE(manager.is_loaded("zzz"));
}

// The fixed preamble that catalog_prompt puts before the skill block, ending in a blank line.
const std::string kHeading =
    "## Skills (mandatory)\n"
    "Before replying, scan the skills below. If a skill matches or is even partially relevant to the user's task, "
    "the first tool call this turn MUST be skill_inspect_tool(action='view', skill_name=...). Read the full SOP "
    "before calling any other tool. Err on the side of viewing \u2014 missing a workflow is worse than extra "
    "context. Skills already listed here do not need action='load'; view is what fetches the full instructions "
    "for this turn. View the skill even if you think you can handle the task without it; the skill defines how "
    "the task should be done here.\n\n";

TEST(SkillCatalog, MixedModesWrittenOut) {
    SkillManager manager;
    manager.replace_with_host_skills({
        host_skill("zeta", "full", "", "", "X\n"),
        host_skill("b", "summary"),
        host_skill("full-one", "full", "2", "Does \"all\"", "Step 1\nStep 2"),
        host_skill("a", "summary", "1", "D"),
        host_skill("hidden", "none", "9", "never shown", "body"),
        host_skill("empty-body", "full"),
        host_skill("unloaded", "summary", "", "gone"),
    });
    ASSERT_TRUE(manager.unload("unloaded"));
    // Loaded summary skills come first, sorted, with their description as the only body line. Then
    // comes a blank line and the loaded full skills, sorted, each carrying its description as an
    // attribute, then its body and a blank line. A body without a final newline gets one ("Step
    // 2"), "X\n" is not doubled, and an empty body prints no line. Empty attributes are left out.
    // none-mode and unloaded skills are absent.
    const std::string expected =
        "## Skills (mandatory)\n"
        "Before replying, scan the skills below. If a skill matches or is even partially relevant to the user's "
        "task, the first tool call this turn MUST be skill_inspect_tool(action='view', skill_name=...). Read the "
        "full SOP before calling any other tool. Err on the side of viewing \xE2\x80\x94 missing a workflow is "
        "worse than extra context. Skills already listed here do not need action='load'; view is what fetches the "
        "full instructions for this turn. View the skill even if you think you can handle the task without it; the "
        "skill defines how the task should be done here.\n"
        "\n"
        "<available_skills>\n"
        "<skill name=\"a\" version=\"1\" mode=\"summary\">\n"
        "D\n"
        "</skill>\n"
        "<skill name=\"b\" mode=\"summary\">\n"
        "</skill>\n"
        "\n"
        "<skill name=\"empty-body\" mode=\"full\">\n"
        "</skill>\n"
        "\n"
        "<skill name=\"full-one\" version=\"2\" description=\"Does \"all\"\" mode=\"full\">\n"
        "Step 1\n"
        "Step 2\n"
        "</skill>\n"
        "\n"
        "<skill name=\"zeta\" mode=\"full\">\n"
        "X\n"
        "</skill>\n"
        "\n"
        "</available_skills>";
    EXPECT_EQ(manager.catalog_prompt(), expected);
}

// When no loaded skill has summary or full mode, catalog_prompt returns an empty string, preamble
// included.
TEST(SkillCatalog, GroupsAndEmptyCases) {
    const struct {
        const char* label;
        std::vector<Skill> skills;
        std::string expected;
    } cases[] = {
        {"one summary skill", {host_skill("a", "summary", "1", "D")},
         kHeading + "<available_skills>\n<skill name=\"a\" version=\"1\" mode=\"summary\">\nD\n</skill>\n\n"
                    "</available_skills>"},
        {"full only: no blank line before the group", {host_skill("f", "full", "", "", "body")},
         kHeading + "<available_skills>\n<skill name=\"f\" mode=\"full\">\nbody\n</skill>\n\n</available_skills>"},
        {"only none-mode skills", {host_skill("n1", "none"), host_skill("n2", "none")}, ""},
        {"empty library", {}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SkillManager manager;
        manager.replace_with_host_skills(c.skills);
        EXPECT_EQ(manager.catalog_prompt(), c.expected);
    }

    SkillManager manager;
    manager.replace_with_host_skills({host_skill("a")});
    manager.unload("a");
    EXPECT_EQ(manager.catalog_prompt(), "") << "nothing loaded";
}

TEST(SkillCatalog, ListTable) {
    SkillManager manager;
    manager.replace_with_host_skills({
        host_skill("zz", "none", "", "last"),
        host_skill("a-very-long-skill-name-indeed", "summary", "1.0.0-beta.12", "Long"),
        host_skill("mid", "full", "3", ""),
    });
    manager.unload("mid");
    // Columns are padded but never cut, so an overlong name or version runs straight into the next
    // field. An unloaded skill shows No, and the none-mode skill is still listed in the table.
    const std::string expected =
        "Name                Version   Loaded    Description\n"
        "----------------------------------------------------------------------\n"
        "a-very-long-skill-name-indeed1.0.0-beta.12Yes       Long\n"
        "mid                 3         No        -\n"
        "zz                  -         Yes       last\n";
    EXPECT_EQ(manager.list_table(), expected);
}

// --- host JSON ------------------------------------------------------------------------------

struct HostCase {
    const char* label;
    const char* json_text;
    const char* error;  // nullptr: accepted
    const char* skills;  // accepted: one "id name mode ver desc |body| refs" line per skill
};

// Flattens parsed skills to one line each. The body sits between bars so an empty body stays
// visible, and each reference is written as path=content. The table of cases compares against this
// text.
std::string describe_skills(const std::vector<Skill>& skills) {
    std::string out;
    for (const Skill& s : skills) {
        out += s.id + " " + s.metadata.name + " " + s.metadata.inline_mode + " v=" + s.metadata.version +
               " d=" + s.metadata.description + " |" + s.body + "|";
        for (const SkillReference& r : s.references) out += " " + r.path + "=" + r.content;
        out += "\n";
    }
    return out;
}

TEST(SkillHostImport, Table) {
    // The cases show these rules. The root must be an array. Non-objects and objects without a
    // non-empty name are skipped before any other field is read. A name, body or resource content
    // of the wrong type fails the whole parse with the JSON library's message. description,
    // version and inline override the body only when they are strings, and inline only when it
    // names a known mode. A resource needs a non-empty path, a missing content becomes empty, and
    // a resources value that is not an array is ignored.
    const HostCase cases[] = {
        {"empty array", "[]", nullptr, ""},
        {"object root", "{}", "skills_json must be a JSON array.", nullptr},
        {"string root", "\"x\"", "skills_json must be a JSON array.", nullptr},
        {"invalid JSON", "[{", "Failed to parse skills JSON from host: [json.exception.parse_error.101] parse error at "
                               "line 1, column 3: syntax error while parsing object key - unexpected end of input; "
                               "expected string literal", nullptr},
        {"name of another type", R"([{"name":5}])",
         "Failed to parse skills JSON from host: [json.exception.type_error.302] type must be string, but is number",
         nullptr},
        {"null name", R"([{"name":null}])",
         "Failed to parse skills JSON from host: [json.exception.type_error.302] type must be string, but is null",
         nullptr},
        {"body of another type", R"([{"name":"a","body":[]}])",
         "Failed to parse skills JSON from host: [json.exception.type_error.302] type must be string, but is array",
         nullptr},
        {"resource content of another type", R"([{"name":"a","resources":[{"path":"references/x","content":1}]}])",
         "Failed to parse skills JSON from host: [json.exception.type_error.302] type must be string, but is number",
         nullptr},
        {"nameless elements are skipped before their body is read",
         R"([{"body":7},{"name":""},1,"s",null,{"name":"ok"}])", nullptr,
         "ok ok summary v= d= ||\n"},
        {"front-matter name loses to the host name",
         R"([{"name":"host","body":"---\nname: Other\ndescription: from file\nversion: 1\ninline: full\n---\nText"}])",
         nullptr, "host host full v=1 d=from file |Text|\n"},
        {"description, version and inline override the body",
         R"([{"name":"o","body":"---\ndescription: file\nversion: 1\n---\nB",)"
         R"("description":"host","version":"2","inline":"none"}])",
         nullptr, "o o none v=2 d=host |B|\n"},
        {"overrides of another type or value are ignored",
         R"([{"name":"o","description":3,"version":null,"inline":"yes"},{"name":"p","inline":true}])", nullptr,
         "o o summary v= d= ||\np p summary v= d= ||\n"},
        {"body without front matter", R"([{"name":"plain","body":"just text"}])", nullptr,
         "plain plain summary v= d= |just text|\n"},
        {"duplicates are all handed over", R"([{"name":"d","version":"1"},{"name":"d","version":"2"}])", nullptr,
         "d d summary v=1 d= ||\nd d summary v=2 d= ||\n"},
        {"resources", R"([{"name":"r","resources":[{"path":"references/b.md","content":"B"},{"path":"","content":"x"},
           3,{"content":"no path"},{"path":"references/a.md"}]},{"name":"s","resources":{"path":"x"}}])",
         nullptr, "r r summary v= d= || references/b.md=B references/a.md=\ns s summary v= d= ||\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // error starts out non-empty, so accepted cases also check that parse_host_skills clears
        // it on success.
        std::string error = "stale";
        const auto skills = parse_host_skills(c.json_text, error);
        if (c.error) {
            EXPECT_FALSE(skills.has_value());
            EXPECT_EQ(error, c.error);
        } else {
            ASSERT_TRUE(skills.has_value()) << error;
            EXPECT_EQ(error, "");
            EXPECT_EQ(describe_skills(*skills), c.skills);
        }
    }
}

TEST(SkillHostImport, ReplacesTheLibraryLaterDuplicateWins) {
    SkillManager manager;
    manager.replace_with_host_skills({host_skill("old")});
    std::string error;
    const auto skills = parse_host_skills(R"([{"name":"d","version":"1"},{"name":"d","version":"2"},{"name":"e"}])",
                                          error);
    ASSERT_TRUE(skills.has_value());
    // The parser hands over both d entries. replace_with_host_skills keeps the later one (version
    // 2), so it reports two skills and drops the old library.
    EXPECT_EQ(manager.replace_with_host_skills(*skills), 2);
    EXPECT_EQ(manager.all_skill_names(), (Names{"d", "e"}));
    EXPECT_EQ(manager.get_skill("d")->metadata.version, "2");
    EXPECT_TRUE(manager.is_loaded("e"));

    const auto none = parse_host_skills("[]", error);
    ASSERT_TRUE(none.has_value());
    EXPECT_EQ(manager.replace_with_host_skills(*none), 0);
}

TEST(SkillHostImport, HostReferencesAreKeptInMemory) {
    SkillManager manager;
    std::string error;
    const auto skills = parse_host_skills(
        R"([{"name":"r","resources":[{"path":"references/z.md","content":"Z"},)"
        R"({"path":"references/a.md","content":"A"}]}])",
        error);
    ASSERT_TRUE(skills.has_value());
    manager.replace_with_host_skills(*skills);
    // list_reference_names returns host paths sorted, while get_references returns them in the
    // order the host gave them.
    EXPECT_EQ(manager.list_reference_names("r"), (Names{"references/a.md", "references/z.md"}));
    const auto references = manager.get_references("r");
    ASSERT_EQ(references.size(), 2u);
    EXPECT_EQ(references[0].path, "references/z.md");
    EXPECT_EQ(references[0].content, "Z");
    EXPECT_TRUE(manager.get_references("nope").empty());
}

// --- activity file ---------------------------------------------------------------------------

constexpr std::int64_t kStamp = 1796765405LL * 10'000'000 + 9'999'999;  // 2026-12-08T21:30:05.9999999Z

class SkillActivity : public ::testing::Test {
protected:
    void SetUp() override {
        // release's id is its folder name. The activity file keys entries on that id, not on the
        // display name.
        write_skill(dir_.path(), "deploy", "x");
        write_skill(dir_.path(), "release", "---\nname: Release Notes\n---\nSteps\n");
        manager_.set_skills_dir(dir_.path().string());
        ASSERT_EQ(manager_.load_all(), 2);
    }
    // The activity file sits inside the skills folder itself.
    fs::path activity() const { return dir_ / ".activity.json"; }

    TestDir dir_;
    SkillManager manager_;
};

TEST_F(SkillActivity, WritesStampsByIdWithIndentTwo) {
    // record_activity also finds skills by display name but writes the entry under the id. Stamps
    // in 100 ns units are cut to whole seconds, so .9999999 does not round up. The file has sorted
    // keys, two-space indent, and version 1.
    manager_.record_activity("Release Notes", kStamp);
    manager_.record_activity("deploy", 10'000'000);  // 1970-01-01T00:00:01Z
    EXPECT_EQ(read_text(activity()),
              "{\n"
              "  \"entries\": {\n"
              "    \"deploy\": \"1970-01-01T00:00:01Z\",\n"
              "    \"release\": \"2026-12-08T21:30:05Z\"\n"
              "  },\n"
              "  \"version\": 1\n"
              "}");
    manager_.record_activity("deploy", 0);  // a zero stamp is left out
    EXPECT_EQ(read_text(activity()),
              "{\n  \"entries\": {\n    \"release\": \"2026-12-08T21:30:05Z\"\n  },\n  \"version\": 1\n}");
    EXPECT_EQ(directory_listing(dir_.path()), (Names{".activity.json", "deploy", "release"}))
        << "no temporary file is left behind";
}

TEST_F(SkillActivity, UnknownNameTouchesNoFile) {
    // An unknown name records nothing, and the file is not even created.
    manager_.record_activity("nobody", kStamp);
    EXPECT_FALSE(fs::exists(activity()));
}

TEST_F(SkillActivity, ExistingFileIsReadOnceAndKept) {
    // Existing entries with valid stamps are kept, while strings that fail to parse, non-strings
    // and the epoch stamp are dropped. A root without an entries object is read as the entries map
    // itself, which is why "version": 1 vanishes as a non-string. Anything unreadable, or not an
    // object, starts from an empty map.
    const struct {
        const char* label;
        const char* existing;
        const char* expected_entries;  // compact
    } cases[] = {
        {"entries kept, bad members dropped",
         R"({"entries":{"gone":"2020-01-02T03:04:05Z","bad":"2020-01-02 03:04:05","num":5,)"
         R"("epoch":"1970-01-01T00:00:00Z"},"version":1})",
         R"({"deploy":"2026-12-08T21:30:05Z","gone":"2020-01-02T03:04:05Z"})"},
        {"root object without entries", R"({"old":"2021-06-01T00:00:00Z","version":1})",
         R"({"deploy":"2026-12-08T21:30:05Z","old":"2021-06-01T00:00:00Z"})"},
        {"entries of another type: the root is used", R"({"entries":"2021-06-01T00:00:00Z"})",
         R"({"deploy":"2026-12-08T21:30:05Z","entries":"2021-06-01T00:00:00Z"})"},
        {"malformed file overwritten", "{not json", R"({"deploy":"2026-12-08T21:30:05Z"})"},
        {"array root ignored", R"(["2021-06-01T00:00:00Z"])", R"({"deploy":"2026-12-08T21:30:05Z"})"},
        {"empty file", "", R"({"deploy":"2026-12-08T21:30:05Z"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SkillManager manager;
        manager.set_skills_dir(dir_.path().string());
        ASSERT_EQ(manager.load_all(), 2);
        write_text(activity(), c.existing);
        manager.record_activity("deploy", kStamp);
        // Every write puts version 1 next to the entries.
        const json written = json::parse(read_text(activity()));
        EXPECT_EQ(written["entries"].dump(), c.expected_entries);
        EXPECT_EQ(written["version"], 1);
    }

    // Read at most once: what others write later is replaced by the manager's map.
    SkillManager manager;
    manager.set_skills_dir(dir_.path().string());
    ASSERT_EQ(manager.load_all(), 2);
    write_text(activity(), R"({"entries":{"first":"2021-06-01T00:00:00Z"}})");
    manager.record_activity("deploy", kStamp);
    // This second outside write is never read, because the manager already holds its map from the
    // first call; second is lost and first survives.
    write_text(activity(), R"({"entries":{"second":"2022-06-01T00:00:00Z"}})");
    manager.record_activity("release", kStamp);
    EXPECT_EQ(json::parse(read_text(activity()))["entries"].dump(),
              R"({"deploy":"2026-12-08T21:30:05Z","first":"2021-06-01T00:00:00Z","release":"2026-12-08T21:30:05Z"})");
}

TEST_F(SkillActivity, NoDirectoryMeansNoFile) {
    SkillManager manager;  // host skills only
    manager.replace_with_host_skills({host_skill("deploy")});
    // Without a skills folder there is nowhere to put the file, so recording does nothing.
    manager.record_activity("deploy", kStamp);
    EXPECT_FALSE(fs::exists(activity()));
}

TEST_F(SkillActivity, MissingParentDirectoriesAreCreated) {
    SkillManager manager;
    const fs::path nested = dir_ / "later" / "skills";
    // The folder does not exist yet; record_activity creates it and its parents before writing.
    manager.set_skills_dir(nested.string());
    manager.replace_with_host_skills({host_skill("h")});
    manager.record_activity("h", kStamp);
    EXPECT_EQ(read_text(nested / ".activity.json"),
              "{\n  \"entries\": {\n    \"h\": \"2026-12-08T21:30:05Z\"\n  },\n  \"version\": 1\n}");
}

// --- threads ---------------------------------------------------------------------------------

TEST(SkillManagerConcurrency, HostReplacementWhileReadersAndToolRun) {
    TestDir dir;
    SkillManager manager;
    manager.set_skills_dir(dir.path().string());
    SkillInspectTool tool(&manager);
    // stop ends the reader loops once the writer finishes. tool_calls lets the writer tell when
    // the tool threads have really run.
    std::atomic<bool> stop{false};
    std::atomic<int> tool_calls{0};

    // The writer keeps replacing until the tool threads have run a while, so
    // the threads overlap however they are scheduled.
    std::thread writer([&] {
        // Runs at least 200 replacements, then more until the tool threads have made 100 calls.
        // The cap of a million ends the loop even if those threads are never scheduled.
        for (int i = 0; i < 200 || (tool_calls < 100 && i < 1'000'000); ++i) {
            // a's version changes on every pass, and b alternates between full and none, so the
            // catalog gains and loses b's body while readers run.
            std::vector<Skill> skills = {host_skill("a", "summary", std::to_string(i), "desc"),
                                         host_skill("b", i % 2 ? "full" : "none", "", "", "body")};
            skills[1].references.push_back({"references/r.md", "content"});
            manager.replace_with_host_skills(std::move(skills));
        }
        stop = true;
    });
    std::thread catalog([&] {
        while (!stop) {
            const std::string text = manager.catalog_prompt();
            // A reader sees either a complete catalog ending in the closing tag, or an empty one
            // before the first replacement, never a partly built one.
            EXPECT_TRUE(text.empty() || text.find("</available_skills>") != std::string::npos);
            (void)manager.list_table();
        }
    });
    auto tool_user = [&](const char* action, const char* name) {
        while (!stop) {
            // Every tool result has a success field, whether or not the skill exists at that
            // moment.
            const json result = tool.execute(json{{"action", action}, {"skill_name", name}});
            EXPECT_TRUE(result.contains("success"));
            (void)tool.execute(json{{"action", "list"}});
            ++tool_calls;
        }
    };
    // Both tool threads run the same loop: one views a and the other loads b.
    std::thread viewer(tool_user, "view", "a");
    std::thread loader(tool_user, "load", "b");
    writer.join();
    catalog.join();
    viewer.join();
    loader.join();
    // Once all threads have joined, the library holds what the last replacement installed.
    EXPECT_EQ(manager.all_skill_names(), (Names{"a", "b"}));
}

}  // namespace
}  // namespace vexa
