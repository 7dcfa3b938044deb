// The slash commands through the public facade: one table of command and
// argument texts with the exact answers (each row on a freshly initialised
// session over its own base directory), then the stateful sequences and the
// values /config set refuses, which are failed commands naming key, value and
// range.

#include "vexa_core/core_session.hpp"

#include "agent/agent.hpp"
#include "config/agent_config.hpp"

#include "agent_test_util.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

namespace fs = std::filesystem;

// The config written by write_agent_config carries this URL, and it appears verbatim in the Base
// URL lines of kConfigReport and kModelStatus, so changing it means changing those expected texts
// too.
constexpr const char* kBaseUrl = "http://127.0.0.1:9/v1";  // never contacted: commands make no model call
// Fixed ids let expected messages name the seeded memories; searches print only the first eight
// characters of an id in brackets, and the {fact} placeholder expands to kFactId in delete rows.
constexpr const char* kNameId = "11111111-aaaa-4bbb-8ccc-000000000001";
constexpr const char* kFactId = "22222222-bbbb-4ccc-8ddd-000000000002";

using test::read_text;
using test::write_text;

// nlohmann::json::parse throws on text that is not JSON, so every file check built on this also
// requires the session to have written well-formed JSON.
nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(read_text(path)); }

// Normalising and switching to the platform's preferred separator lets an expected path compare
// equal with the path a message prints; on Windows, for example, base/model comes out with a
// backslash.
std::string native(const fs::path& path) { return path.lexically_normal().make_preferred().string(); }

// Builds one stored memory record with every field the memory file holds; the fixed timestamps and
// origins keep the seeded file identical across runs.
nlohmann::json memory_entry(const std::string& id, const std::string& category, const std::string& title,
                            const std::string& content) {
    return {{"id", id},
            {"category", category},
            {"title", title},
            {"content", content},
            {"created_at", "2026-01-02T03:04:05"},
            {"updated_at", "2026-01-02T03:04:05"},
            {"created_origin", "user_initiated"},
            {"last_modified_origin", "user_initiated"}};
}

// Bit flags combined with | and tested with & in Host; kRemoteModels and kBadRemotes both write
// remotes_file(), and because the bad file is written second it wins when both are set.
enum Setup : unsigned {
    kPlain = 0,
    kGgufModels = 1,    // alpha.gguf and beta.gguf in the model directory
    kRemoteModels = 2,  // one usable entry in remote_models.json
    kBadRemotes = 4,    // remote_models.json that is not an array
};

// A base directory with a configuration file, one skill, two memories and the
// files `setup` asks for.
class Host {
public:
    // Every file is written before initialize() runs so the session finds them all at start; the
    // result is stored rather than asserted so a caller can print last_error() when initialisation
    // fails.
    explicit Host(unsigned setup = kPlain, std::uint32_t policy = 0, bool own_config_path = false) {
        test::write_agent_config(dir.path(), kBaseUrl);
        if (own_config_path) {
            // The host keeps its configuration elsewhere than the default place.
            config_file = dir.path() / "host" / "custom_config.json";
            fs::create_directories(config_file.parent_path());
            // Moving rather than copying leaves nothing at the default place, which lets
            // ConfigSetSavesToTheHostsConfigPath check that later saves never recreate the default
            // file.
            fs::rename(dir.path() / "config" / "agent_config.json", config_file);
        } else {
            config_file = dir.path() / "config" / "agent_config.json";
        }
        // The front matter supplies the name, version and description that appear in the columns
        // of kSkillTable.
        write_text(dir.path() / "skills" / "demo" / "SKILL.md",
                   "---\nname: demo\ndescription: A demo skill\nversion: 1.0\n---\nDo the demo.\n");
        // The user_info entry titled Name is where the profile's display name Ada comes from, and
        // the two entries give the counts "Memories: 2" and "learned_fact: 1, user_info: 1" in the
        // expected texts.
        nlohmann::json memories = nlohmann::json::array({memory_entry(kNameId, "user_info", "Name", "Ada"),
                                                         memory_entry(kFactId, "learned_fact", "Editor", "uses vim")});
        // Indented output keeps the file readable; nothing here depends on the formatting, because
        // tests parse the file or compare it with its own earlier bytes.
        write_text(memory_file(), memories.dump(4));
        if (setup & kGgufModels) {
            // beta is written before alpha, yet the expected listing puts alpha first as entry 1,
            // so the order checked does not come from write order.
            write_text(dir.path() / "model" / "beta.gguf", "GGUF");
            write_text(dir.path() / "model" / "alpha.gguf", "GGUF");
        }
        if (setup & kRemoteModels) {
            // The base_url ends in a slash that the expected listing and switch message drop, and
            // the API key is checked only through the last four characters the listing shows.
            write_text(remotes_file(), R"([{"id":"r1","provider":"openai","model":"gpt-x",)"
                                       R"("base_url":"http://127.0.0.1:9/remote/","api_key":"sk-remote-123456"}])");
        }
        // An object rather than an array, which /model remote must report as a configuration error
        // naming {remotes}.
        if (setup & kBadRemotes) write_text(remotes_file(), "{}");

        vexa_core::InitializeOptions init;
        init.base_dir = dir.str();
        // Without an explicit config_path the session uses the file under base_dir/config, which
        // is where the constructor left it.
        if (own_config_path) init.config_path = config_file.string();
        init.host_policy_flags = policy;
        initialized = session.initialize(init);
    }

    // Memory and profile files sit under data/memory of the base directory; tests read them back
    // to see what a command persisted.
    fs::path memory_file() const { return dir.path() / "data" / "memory" / "memory.json"; }
    fs::path profile_file() const { return dir.path() / "data" / "memory" / "user_profile.json"; }
    // Only written by the kRemoteModels and kBadRemotes setups; with neither, /model remote finds
    // no supported remote models.
    fs::path remotes_file() const { return dir.path() / "config" / "remote_models.json"; }

    // {base}, {model_dir}, {config}, {remotes} and {sid} in an expected text.
    std::string expand(std::string text, const std::string& sid) const {
        // Each placeholder maps to this host's own paths and ids, so one expected text serves
        // every fresh temporary directory.
        const std::pair<std::string, std::string> names[] = {
            {"{model_dir}", native(dir.path() / "model")},
            {"{config}", native(config_file)},
            {"{remotes}", native(remotes_file())},
            {"{base}", native(dir.path())},
            {"{sid}", sid},
            {"{fact}", kFactId},
        };
        for (const auto& [name, value] : names) {
            // The search resumes after the inserted value, so a value containing its own
            // placeholder cannot loop; replacing {sid} found at offset 10 with a 36-character id
            // resumes the search at offset 46.
            for (std::size_t at = text.find(name); at != std::string::npos; at = text.find(name, at + value.size())) {
                text.replace(at, name.size(), value);
            }
        }
        return text;
    }

    // Declared before session, so by reverse destruction order the session is torn down before the
    // temporary directory is removed.
    test::TempDir dir;
    // Points at the default file or the moved one, so {config} and file checks follow wherever the
    // host keeps its configuration.
    fs::path config_file;
    vexa_core::CoreSession session;
    // Set only by the constructor from initialize(); callers assert on it before sending any
    // command.
    bool initialized = false;
};

// prefix serves messages with a variable tail such as new ids or error details; suffix serves
// messages that open with a JSON catalog.
enum class Match { exact, prefix, suffix };

// Rows are built positionally, so a row that needs a later field such as match or refused_value
// must also spell out every field before it, in order.
struct Row {
    const char* command;
    const char* args;
    bool success;
    const char* message;
    bool should_exit = false;
    std::uint32_t policy = 0;
    unsigned setup = kPlain;
    Match match = Match::exact;
    bool refused_value = false;  // a /config set value the key does not take: nothing may change
};

// Compared whole against /config show on a fresh host, so any change to the file written by
// write_agent_config or to the report layout must be mirrored here.
constexpr const char* kConfigReport =
    "Current Configuration:\n  Backend: openai\n  Model: test-model\n  Base URL: http://127.0.0.1:9/v1\n"
    "  Temperature: 0\n  Max Tokens: 256\n  Timeout: 10s\n  Llama Model Path: \n  Llama Context Size: 8192\n"
    "  Llama GPU Layers: -1\n  Model Directory: ./model\n  Agent Name: Vexa\n  Max Turns: 50\n"
    "  Max Tool Rounds: 0 (default 16)\n  Compression Threshold: 8";
// Holds placeholders resolved per host; the key line shows only a masked tail of the configured
// key.
constexpr const char* kModelStatus =
    "Model Runtime Status:\n  Backend: openai\n  Model: test-model\n  Base URL: http://127.0.0.1:9/v1\n"
    "  API Key: configured (...-key)\n  Local Model Path: \n  Local Model Resolved: \n"
    "  Model Directory: {model_dir}\n  Config Path: {config}\n  Remote Models Config: {remotes}";
// Columns are fixed width, and "Yes" in the Loaded column is the state right after initialisation;
// SkillLoadAndUnload expects "No" after an unload.
constexpr const char* kSkillTable =
    "Name                Version   Loaded    Description\n"
    "----------------------------------------------------------------------\n"
    "demo                1.0       Yes       A demo skill\n";
// Messages 0, one skill and two memories match a freshly initialised host; {sid} is filled in from
// current_session_id().
constexpr const char* kAgentStatus =
    "Agent Status:\n  Session ID: {sid}\n  Messages: 0\n  Loaded Skills: 1\n  Memories: 2\n  Backend: openai\n"
    "  Model: test-model\n  State: idle\n  用户画像: 已建立";
// Begins with a newline because it is appended directly to "Config updated: <key>" for keys that
// reapply the model configuration.
constexpr const char* kApplied = "\nModel configuration applied successfully.";
constexpr const char* kSkillUsage = "Usage: /skill [list|load <name>|unload <name>]";
constexpr const char* kMemoryUsage =
    "Usage: /memory [list|add <category> <title> <content>|search <query>|delete <id>]";
constexpr const char* kConfigUsage = "Usage: /config [show|set <key> <value>]";
constexpr const char* kModelUsage =
    "Usage: /model [status|list|list remote|use <id|name|path>|remote [list|id|model|provider/model]]";
constexpr const char* kPersistenceOff = "Conversation persistence is disabled by host policy.";

// Each row names a command, its arguments, the expected success and message, and optionally a
// policy and setup that its fresh host is built with.
const std::vector<Row>& command_table() {
    using vexa::policy_no_local_memory;
    using vexa::policy_no_persistence;
    // The rows show that the command name is trimmed, lower-cased and stripped of any run of
    // leading slashes (so "save" and "  //SAVE " both save), while arguments split on single
    // spaces: a doubled space yields an empty token, so "load  demo" asks for a skill with an
    // empty name and "set  temperature 1" names an empty key.
    static const std::vector<Row> rows = {
        // Dispatch.
        {"/exit", "", true, "Goodbye!", true},
        {"  //SAVE ", "", true, "Conversation saved. Session: {sid}"},
        {"save", "", true, "Conversation saved. Session: {sid}"},
        {"/nope", "", false, "Unknown command: /nope"},
        {"  /NoPe  ", "x", false, "Unknown command: /nope"},
        {"", "", false, "Unknown command: /"},
        {"///", "", false, "Unknown command: /"},
        {"/status", "", true, kAgentStatus},
        {"/clear", "", true, "Conversation cleared. New session started."},
        // Sessions and the persistence policy.
        {"/load", "", true, "No saved sessions found."},
        {"/load", "  no-such  ", false, "Failed to load session: no-such", false, 0, kPlain, Match::prefix},
        {"/save", "", false, kPersistenceOff, false, policy_no_persistence},
        {"/load", "", true, "No saved sessions found.", false, policy_no_persistence},
        {"/load", "some-id", false, kPersistenceOff, false, policy_no_persistence},
        // /skill.
        {"/skill", "", true, kSkillTable},
        {"/SKILL", "list extra", true, kSkillTable},
        {"/skill", "load demo", true, "Skill loaded: demo"},
        {"/skill", "LOAD demo", true, "Skill loaded: demo"},
        {"/skill", "load", false, kSkillUsage},
        {"/skill", "load nosuch", false, "Failed to load skill: nosuch"},
        {"/skill", "load  demo", false, "Failed to load skill: "},
        {"/skill", "unload demo", true, "Skill unloaded: demo"},
        {"/skill", "unload nosuch", false, "Failed to unload skill: nosuch"},
        {"/skill", "unload", false, kSkillUsage},
        {"/skill", "show demo", false, kSkillUsage},
        // /memory.
        {"/memory", "", true, "Memory Store: 2 entries (learned_fact: 1, user_info: 1)"},
        {"/memory", "  LIST  ", true, "Memory Store: 2 entries (learned_fact: 1, user_info: 1)"},
        {"/memory", "add fact title content words", true, "Memory created with ID: ", false, 0, kPlain, Match::prefix},
        {"/memory", "add fact title", false, kMemoryUsage},
        {"/memory", "search VIM", true, "Found 1 memory(ies):\n  [22222222] Editor (learned_fact)\n"},
        {"/memory", "search uses  vim", true, "No memories found matching: uses  vim"},
        {"/memory", "search uses vim", true, "Found 1 memory(ies):\n  [22222222] Editor (learned_fact)\n"},
        {"/memory", "search", false, kMemoryUsage},
        {"/memory", "delete {fact}", true, "Memory deleted: {fact}"},
        {"/memory", "delete nosuch", false, "Failed to delete memory: nosuch"},
        {"/memory", "delete", false, kMemoryUsage},
        {"/memory", "forget all", false, kMemoryUsage},
        {"/memory", "", true, "Memory Store: 0 entries", false, policy_no_local_memory},
        {"/memory", "add fact title content", false, "Memory created but failed to save: ", false,
         policy_no_local_memory, kPlain, Match::prefix},
        // /profile.
        {"/profile", "", true, "=== 用户画像 ===\nUser Profile: Ada | Interactions: 1"},
        {"/profile", " SHOW ", true, "=== 用户画像 ===\nUser Profile: Ada | Interactions: 1"},
        {"/profile", "rebuild", true, "用户画像已重建。"},
        {"/profile", "clear", true, "用户画像已清空。"},
        {"/profile", "show me", false, "用法: /profile [show|rebuild|clear]"},
        {"/profile", "", true, "用户画像尚未建立，随着对话进行将自动学习。", false, policy_no_local_memory},
        {"/profile", "rebuild", true, "用户画像已重建。", false, policy_no_local_memory},
        // /config.
        {"/config", "", true, kConfigReport},
        {"/config", "SHOW", true, kConfigReport},
        {"/config", "set", false, kConfigUsage},
        {"/config", "set model", false, kConfigUsage},
        {"/config", "unset model x", false, kConfigUsage},
        {"/config", "set temperature 0.3", true,
         "Config updated: temperature\nModel configuration applied successfully."},
        {"/config", "SET Temperature 0.5", true,
         "Config updated: temperature\nModel configuration applied successfully."},
        {"/config", "set model big model", true, "Config updated: model\nModel configuration applied successfully."},
        {"/config", "set max_tokens 512", true,
         "Config updated: max_tokens\nModel configuration applied successfully."},
        // The standard conversion reads the leading number.
        {"/config", "set max_tokens 12x", true,
         "Config updated: max_tokens\nModel configuration applied successfully."},
        {"/config", "set llama_cpp.context_size 4096", true,
         "Config updated: llama_cpp.context_size\nModel configuration applied successfully."},
        {"/config", "set threads 2", true, "Config updated: threads\nModel configuration applied successfully."},
        {"/config", "set flash_attention yes", true,
         "Config updated: flash_attention\nModel configuration applied successfully."},
        {"/config", "set tool_call_mode native", true,
         "Config updated: tool_call_mode\nModel configuration applied successfully."},
        {"/config", "set paths.model_dir ./models2", true, "Config updated: paths.model_dir"},
        {"/config", "set MODEL_DIR ./models2", true, "Config updated: model_dir"},
        {"/config", "set NoSuch 1", false, "Unknown config key: nosuch"},
        {"/config", "set llama_cpp.backend x", false, "Unknown config key: llama_cpp.backend"},
        {"/config", "set  temperature 1", false, "Unknown config key: "},
        {"/config", "set backend nonsense", false, "Config not applied: ", false, 0, kPlain, Match::prefix},
        // Values a key does not take: refused with the key's full name, the
        // value and the range, the configuration unchanged.
        {"/config", "set temperature abc", false,
         "Invalid value for llm.temperature: abc (expected a number from 0 to 2)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set temperature nan", false,
         "Invalid value for llm.temperature: nan (expected a number from 0 to 2)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set temperature 1e999", false,
         "Invalid value for llm.temperature: 1e999 (expected a number from 0 to 2)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set temperature 2.5", false,
         "Invalid value for llm.temperature: 2.5 (expected a number from 0 to 2)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set temperature -0.1", false,
         "Invalid value for llm.temperature: -0.1 (expected a number from 0 to 2)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set max_tokens many", false,
         "Invalid value for llm.max_tokens: many (expected an integer from 1 to 1000000)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set max_tokens 0", false,
         "Invalid value for llm.max_tokens: 0 (expected an integer from 1 to 1000000)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set timeout_seconds 99999999999", false,
         "Invalid value for llm.timeout_seconds: 99999999999 (expected an integer from 1 to 86400)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set timeout_seconds 99999999999999999999999", false,
         "Invalid value for llm.timeout_seconds: 99999999999999999999999 (expected an integer from 1 to 86400)", false,
         0, kPlain, Match::exact, true},
        {"/config", "set timeout_seconds -5", false,
         "Invalid value for llm.timeout_seconds: -5 (expected an integer from 1 to 86400)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set timeout_seconds 0", false,
         "Invalid value for llm.timeout_seconds: 0 (expected an integer from 1 to 86400)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set llm.timeout_seconds 30", true,
         "Config updated: llm.timeout_seconds\nModel configuration applied successfully."},
        {"/config", "set max_retries -1", false,
         "Invalid value for llm.max_retries: -1 (expected an integer from 0 to 100)", false, 0, kPlain, Match::exact,
         true},
        {"/config", "set llama_cpp.gpu_layers x", false,
         "Invalid value for llm.llama_cpp.gpu_layers: x (expected an integer from -1 to 10000)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set ubatch_size -99999999999", false,
         "Invalid value for llm.llama_cpp.ubatch_size: -99999999999 (expected an integer from 0 to 65536)", false, 0,
         kPlain, Match::exact, true},
        {"/config", "set use_mmap maybe", false,
         "Invalid value for llm.llama_cpp.use_mmap: maybe (expected true or false)", false, 0, kPlain, Match::exact,
         true},
        // The orchestration's settings; their caps clamp instead of refusing.
        {"/config", "set max_parallel_tasks 100000", true,
         "Config updated: max_parallel_tasks (clamped to 64, the most allowed)"},
        {"/config", "set agent.planner_max_tasks 100000", true,
         "Config updated: agent.planner_max_tasks (clamped to 64, the most allowed)"},
        {"/config", "set max_parallel_tasks 8", true, "Config updated: max_parallel_tasks"},
        {"/config", "set max_parallel_tasks 0", false,
         "Invalid value for agent.max_parallel_tasks: 0 (expected an integer from 1 to 64)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set planner_max_tasks 1", false,
         "Invalid value for agent.planner_max_tasks: 1 (expected an integer from 2 to 64)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set task_timeout_seconds 0", true, "Config updated: task_timeout_seconds"},
        {"/config", "set agent.task_timeout_seconds -5", false,
         "Invalid value for agent.task_timeout_seconds: -5 (expected an integer from 0 to 86400)", false, 0, kPlain,
         Match::exact, true},
        {"/config", "set agent.name X", false, "Unknown config key: agent.name"},
        // /model.
        {"/model", "", true, kModelStatus},
        {"/model", "current", true, kModelStatus},
        {"/model", "list", true, "No GGUF models found in: {model_dir}"},
        {"/model", "local", true,
         "Local GGUF models:\n  1. alpha\n     ./model/alpha.gguf\n  2. beta\n     ./model/beta.gguf\n"
         "Use /model use <id|name|path> to switch.",
         false, 0, kGgufModels},
        {"/model", "use nosuch", false, "Local GGUF model not found: nosuch", false, 0, kGgufModels},
        // No selector picks the only model; with two, the list and the reason.
        {"/model", "load  ", false, "}\nMultiple local models are available. Please choose one by id or name.", false,
         0, kGgufModels, Match::suffix},
        // Without a local runtime (or with these stand-in files) the model cannot be loaded.
        {"/model", "use 1", false, "Previous model remains active.\n", false, 0, kGgufModels, Match::prefix},
        {"/model", "remote", true, "No supported remote models are configured."},
        {"/model", "list remote", true,
         "Configured remote models:\n  r1. gpt-x (openai)\n     Base URL: http://127.0.0.1:9/remote\n"
         "     API Key: configured (...3456)\nUse /model remote <id|model|provider/model> to switch.",
         false, 0, kRemoteModels},
        {"/model", "REMOTES List", true,
         "Configured remote models:\n  r1. gpt-x (openai)\n     Base URL: http://127.0.0.1:9/remote\n"
         "     API Key: configured (...3456)\nUse /model remote <id|model|provider/model> to switch.",
         false, 0, kRemoteModels},
        {"/model", "remote", false, "Remote model config must be a JSON array: {remotes}", false, 0, kBadRemotes},
        {"/model", "remote  r1 ", true, "Switched to remote model: gpt-x via http://127.0.0.1:9/remote (openai)", false,
         0, kRemoteModels},
        // The catalog as JSON (with its key fields redacted), then the reason.
        {"/model", "remote nosuch", false, "}\nRemote model not found: nosuch", false, 0, kRemoteModels, Match::suffix},
        {"/model", "switch 1", false, kModelUsage},
    };
    // A reference to the function-local static, built once on first call and alive for the rest of
    // the program.
    return rows;
}

// One fresh Host per row, so a row that deletes or changes something cannot leak into the next;
// "/memory delete {fact}" followed by "/memory" still sees two entries.
TEST(CommandsTableTest, EveryCommandAnswersExactly) {
    for (const Row& row : command_table()) {
        // Labels every failure inside this iteration with the command and raw arguments, since the
        // loop body is shared by all rows.
        SCOPED_TRACE(std::string(row.command) + " | " + row.args);
        // Constructed inside the loop so its destructor removes the directory before the next row
        // begins.
        Host host(row.setup, row.policy);
        // An ASSERT ends the whole loop, so one host that fails to initialise stops all later rows
        // from running.
        ASSERT_TRUE(host.initialized) << host.session.last_error();
        // Snapshot of the report before the command, compared again only for refused values to
        // prove nothing changed.
        const std::string before = host.session.config_text();
        const std::string sid = host.session.current_session_id();
        const std::string expected = host.expand(row.message, sid);
        // Arguments are expanded as well because delete rows carry {fact} in their arguments.
        const std::string args = host.expand(row.args, sid);

        // Refused rows ignore row.success and row.match: they are always exact, always failures,
        // and must also leave config_text() as it was.
        if (row.refused_value) {
            const vexa_core::CommandResult failed = host.session.execute_command(row.command, args);
            EXPECT_FALSE(failed.success);
            EXPECT_FALSE(failed.should_exit);
            EXPECT_EQ(failed.message, expected);
            EXPECT_EQ(host.session.last_error(), expected);
            // Nothing changed, and the session lock was released.
            EXPECT_EQ(host.session.config_text(), before);
            // If the refused path left the facade unable to run another command, this follow-up
            // /config show would fail.
            EXPECT_TRUE(host.session.execute_command("/config", "").success);
            // Skips the general checks below, which would only repeat what this branch has already
            // checked.
            continue;
        }

        const vexa_core::CommandResult result = host.session.execute_command(row.command, args);
        EXPECT_EQ(result.success, row.success) << result.message;
        EXPECT_EQ(result.should_exit, row.should_exit);
        // The match mode only changes how the message is compared; success, should_exit and the
        // last error are checked for every mode.
        if (row.match == Match::exact) {
            EXPECT_EQ(result.message, expected);
        } else if (row.match == Match::prefix) {
            // rfind(expected, 0) can only find a match starting at offset 0, so a result of 0
            // means the message begins with expected.
            EXPECT_EQ(result.message.rfind(expected, 0), 0u) << result.message;
        } else {
            // The size check comes first because size() - expected.size() would wrap around as an
            // unsigned value when the message is shorter; a 5-character message against an
            // 8-character suffix fails here without calling compare.
            EXPECT_TRUE(result.message.size() >= expected.size() &&
                        result.message.compare(result.message.size() - expected.size(), expected.size(), expected) == 0)
                << result.message;
        }
        // A failed command leaves its message as the session's last error.
        if (!result.success) {
            // Holds for every failed row, covering unknown commands and usage errors as well as
            // refused values.
            EXPECT_EQ(host.session.last_error(), result.message);
        }
    }
}

// ---- stateful sequences ------------------------------------------------------

std::string created_id(const vexa_core::CommandResult& result) {
    // Must equal the Match::prefix text of the table's successful /memory add row.
    const std::string prefix = "Memory created with ID: ";
    EXPECT_TRUE(result.success) << result.message;
    EXPECT_EQ(result.message.rfind(prefix, 0), 0u) << result.message;
    // The id is everything after the prefix; EXPECT lets the test go on, so a malformed message
    // yields a wrong id that later comparisons then report.
    return result.message.substr(prefix.size());
}

// One host carries state across the adds, list, search, deletes and profile commands, checking the
// memory and profile files after each step that writes.
TEST(CommandsSequenceTest, MemoryAddListSearchDeleteKeepsFilesAndProfile) {
    Host host;
    ASSERT_TRUE(host.initialized);
    auto& s = host.session;

    // Two spaces before the title: the title is empty and "Pets" opens the content.
    const std::string pets = created_id(s.execute_command("/memory", "add learned_fact  Pets has a cat"));
    // The subcommand is case-insensitive, and the content keeps its inner double space because
    // only the split into category and title consumes single spaces.
    const std::string editor = created_id(s.execute_command("/memory", "ADD user_preference Editor vim  please"));
    // The two new entries join the two seeded ones; in this text and in the table the per-category
    // counts appear sorted by category name.
    EXPECT_EQ(s.execute_command("/memory", "list").message,
              "Memory Store: 4 entries (learned_fact: 2, user_info: 1, user_preference: 1)");

    // Read straight from disk, proving each add was persisted and not just held in memory.
    nlohmann::json stored = read_json(host.memory_file());
    ASSERT_EQ(stored.size(), 4u);
    for (const auto& entry : stored) {
        // Entries are matched by id because nothing here relies on their order in the file.
        if (entry["id"] == pets) {
            EXPECT_EQ(entry["title"], "");
            EXPECT_EQ(entry["content"], "Pets has a cat");
            EXPECT_EQ(entry["category"], "learned_fact");
        }
        if (entry["id"] == editor) {
            EXPECT_EQ(entry["content"], "vim  please");
        }
    }
    // The profile was rebuilt and saved after the add.
    EXPECT_EQ(read_json(host.profile_file())["preferences"], nlohmann::json::array({"Editor: vim  please"}));

    // The search is case-insensitive over content, and the empty title leaves two spaces between
    // the bracketed id and the category.
    const std::string search = s.execute_command("/memory", "search CAT").message;
    EXPECT_EQ(search, "Found 1 memory(ies):\n  [" + pets.substr(0, 8) + "]  (learned_fact)\n");

    // Deleting the only user_preference entry empties the profile's preferences, so the profile is
    // rebuilt after deletes as well as after adds.
    const auto deleted = s.execute_command("/memory", "delete " + editor);
    EXPECT_TRUE(deleted.success);
    EXPECT_EQ(deleted.message, "Memory deleted: " + editor);
    EXPECT_EQ(read_json(host.memory_file()).size(), 3u);
    EXPECT_EQ(read_json(host.profile_file())["preferences"], nlohmann::json::array());

    // A second delete of the same id fails and becomes the session's last error.
    const auto again = s.execute_command("/memory", "delete " + editor);
    EXPECT_FALSE(again.success);
    EXPECT_EQ(again.message, "Failed to delete memory: " + editor);
    EXPECT_EQ(s.last_error(), again.message);

    // /profile clear writes the default profile; rebuild derives the name again.
    EXPECT_EQ(s.execute_command("/profile", "clear").message, "用户画像已清空。");
    // Clearing resets the interaction count to 0, where the fresh host in the table reports 1.
    EXPECT_EQ(read_json(host.profile_file())["interaction_count"], 0);
    // After clear, plain /profile gives the not-yet-built text until a rebuild or further
    // conversation.
    EXPECT_EQ(s.execute_command("/profile", "").message, "用户画像尚未建立，随着对话进行将自动学习。");
    EXPECT_EQ(s.execute_command("/profile", "rebuild").message, "用户画像已重建。");
    // Rebuild derives the display name again from the seeded Name memory.
    EXPECT_EQ(read_json(host.profile_file())["display_name"], "Ada");
    // The interaction count stays at 0 from the clear; rebuild restores the name but not the
    // count.
    EXPECT_EQ(s.execute_command("/profile", "").message, "=== 用户画像 ===\nUser Profile: Ada | Interactions: 0");
}

// With policy_no_local_memory set, memory and profile commands may answer but must not write
// either file.
TEST(CommandsSequenceTest, MemoryWithoutLocalMemoryWritesNothing) {
    Host host(kPlain, vexa_core::policy_no_local_memory);
    ASSERT_TRUE(host.initialized);
    // Exact bytes are compared, so even an identical rewrite with different formatting would be
    // caught.
    const std::string memories_before = read_text(host.memory_file());
    const auto added = host.session.execute_command("/memory", "add fact title content");
    EXPECT_FALSE(added.success);
    // /profile clear still answers with success text under this policy, yet creates no profile
    // file.
    EXPECT_EQ(host.session.execute_command("/profile", "clear").message, "用户画像已清空。");
    EXPECT_EQ(read_text(host.memory_file()), memories_before);
    // Initialisation itself wrote no profile file either, because none existed before clear.
    EXPECT_FALSE(fs::exists(host.profile_file()));
}

// The unload, the second unload and the reload run on one session, so each step sees the state the
// one before it left.
TEST(CommandsSequenceTest, SkillLoadAndUnload) {
    Host host;
    ASSERT_TRUE(host.initialized);
    auto& s = host.session;
    EXPECT_EQ(s.execute_command("/skill", "unload demo").message, "Skill unloaded: demo");
    // After the unload the table marks demo "No" in the Loaded column but still lists it.
    EXPECT_NE(s.execute_command("/skill", "").message.find("demo                1.0       No        A demo skill\n"),
              std::string::npos);
    // Unloading an already unloaded skill fails, so the command tracks load state rather than
    // ignoring repeats.
    const auto twice = s.execute_command("/skill", "unload demo");
    EXPECT_FALSE(twice.success);
    EXPECT_EQ(twice.message, "Failed to unload skill: demo");
    EXPECT_EQ(s.execute_command("/skill", "load demo").message, "Skill loaded: demo");
    // Reloading restores the exact table of a fresh host.
    EXPECT_EQ(s.execute_command("/skill", "list").message, kSkillTable);

    // An empty library.
    EXPECT_EQ(s.load_skills_from_memory("[]"), 0);
    // After the empty JSON array loads 0 skills, demo is gone from the table, so the call replaces
    // the library instead of adding to it.
    const auto empty = s.execute_command("/skill", "");
    EXPECT_TRUE(empty.success);
    EXPECT_EQ(empty.message, "No skills available.");
}

// Runs with the configuration moved to host/custom_config.json so saves must follow the host's
// path.
TEST(CommandsSequenceTest, ConfigSetSavesToTheHostsConfigPath) {
    Host host(kPlain, 0, /*own_config_path=*/true);
    ASSERT_TRUE(host.initialized) << host.session.last_error();
    auto& s = host.session;
    // The place the configuration would sit by default; it must stay absent throughout.
    const fs::path default_file = host.dir.path() / "config" / "agent_config.json";

    // Everything after the key is the value, so "./models two" keeps its inner space; this key
    // reports no model reapplication.
    EXPECT_EQ(s.execute_command("/config", "set paths.model_dir ./models two").message,
              "Config updated: paths.model_dir");
    nlohmann::json file = read_json(host.config_file);
    EXPECT_EQ(file["paths"]["model_dir"], "./models two");
    EXPECT_FALSE(fs::exists(default_file));

    // The trailing space after the URL is dropped, as the file check below shows.
    EXPECT_EQ(s.execute_command("/config", "set base_url http://127.0.0.1:9/v2 ").message,
              std::string("Config updated: base_url") + kApplied);
    // An inner double space survives into the model name in the file, the running model and the
    // report.
    EXPECT_EQ(s.execute_command("/config", "set model big  model").message,
              std::string("Config updated: model") + kApplied);
    EXPECT_EQ(s.execute_command("/config", "set temperature 0.25").message,
              std::string("Config updated: temperature") + kApplied);
    EXPECT_EQ(s.execute_command("/config", "set flash_attention no").message,
              std::string("Config updated: flash_attention") + kApplied);
    // Re-read after four changes to show each was merged into one file rather than only the last
    // surviving.
    file = read_json(host.config_file);
    EXPECT_EQ(file["llm"]["base_url"], "http://127.0.0.1:9/v2");
    EXPECT_EQ(file["llm"]["model"], "big  model");
    EXPECT_EQ(file["llm"]["temperature"], 0.25);
    EXPECT_EQ(file["llm"]["llama_cpp"]["flash_attention"], false);
    EXPECT_EQ(file["paths"]["model_dir"], "./models two");
    EXPECT_FALSE(fs::exists(default_file));
    // current_model() reflects the new name without a restart.
    EXPECT_EQ(s.current_model(), "big  model");

    // Boolean values are case-insensitive: "YES" stores true here as "no" stored false above.
    EXPECT_EQ(s.execute_command("/config", "set llama_cpp.flash_attention YES").message,
              std::string("Config updated: llama_cpp.flash_attention") + kApplied);
    // What the file holds is the handle's running configuration.
    EXPECT_EQ(read_json(host.config_file)["llm"]["llama_cpp"]["flash_attention"], true);

    // The report reads from the running configuration, so it must agree with the file.
    const std::string report = s.config_text();
    EXPECT_NE(report.find("  Model: big  model\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Temperature: 0.25\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Model Directory: ./models two\n"), std::string::npos) << report;
    // A relative model_dir is resolved against the base directory: "./models two" becomes
    // base/models two, in native form.
    EXPECT_EQ(s.execute_command("/model", "list").message,
              "No GGUF models found in: " + native(host.dir.path() / "models two"));
}

// Refused values must neither change the file nor leak into a later save of the running
// configuration.
TEST(CommandsSequenceTest, ConversionErrorsLeaveConfigurationAndFileAlone) {
    Host host(kPlain, 0, /*own_config_path=*/true);
    ASSERT_TRUE(host.initialized);
    auto& s = host.session;
    // An accepted max_tokens first, so the later comparison has a known non-default value.
    ASSERT_TRUE(s.execute_command("/config", "set max_tokens 300").success);
    // Byte snapshot of the file after the last accepted write.
    const std::string file_before = read_text(host.config_file);
    const nlohmann::json llm_before = read_json(host.config_file)["llm"];

    // "x12" has no leading digit and is refused, unlike "12x" in the table, which is accepted as
    // 12.
    EXPECT_FALSE(s.execute_command("/config", "set max_tokens x12").success);
    EXPECT_FALSE(s.execute_command("/config", "set ubatch_size -99999999999").success);
    // Also refused; the file check below holds for this case as for the two refused values above.
    EXPECT_FALSE(s.execute_command("/config", "set warmup 2").success);
    // No refused command rewrote the file, not even with the same content.
    EXPECT_EQ(read_text(host.config_file), file_before);
    // The next accepted change writes the running configuration: the refused
    // values never reached it.
    ASSERT_TRUE(s.execute_command("/config", "set compression_threshold 9").success);
    // This write follows an accepted change, so it holds whatever the running configuration has,
    // including any value the refused commands might have reached.
    const nlohmann::json llm_after = read_json(host.config_file)["llm"];
    EXPECT_EQ(llm_after["max_tokens"], llm_before["max_tokens"]);
    EXPECT_EQ(llm_after["llama_cpp"]["ubatch_size"], llm_before["llama_cpp"]["ubatch_size"]);
    // The facade released its lock on the way out.
    EXPECT_EQ(s.execute_command("/exit", "").message, "Goodbye!");
}

// The agent itself refuses a value with a failed result; nothing is thrown.
TEST(CommandsSequenceTest, RefusedValuesLeaveTheAgentAsFailedResults) {
    // Drives Agent directly rather than through the CoreSession facade, showing the refusal comes
    // from the agent's own command handler.
    test::TempDir dir;
    test::write_agent_config(dir.path(), kBaseUrl);
    AgentConfig loaded;
    loaded.base_dir = dir.str();
    // The agent runs with both host policies set.
    loaded.host_policy_flags = policy_no_local_memory | policy_no_persistence;
    // Loads the default-path file that write_agent_config produced.
    ASSERT_TRUE(loaded.load((dir.path() / "config" / "agent_config.json").string()));
    Agent agent(std::move(loaded));
    ASSERT_TRUE(agent.start({}));
    // A reference into the agent's configuration, so it shows changes made by later commands.
    const AgentConfig& cfg = agent.config();
    CommandResult warm;
    // The assignment sits inside the macro so both a throw and the returned result are checked.
    ASSERT_NO_THROW(warm = agent.commands().execute("/config", "set temperature warm"));
    EXPECT_FALSE(warm.success);
    EXPECT_EQ(warm.message, "Invalid value for llm.temperature: warm (expected a number from 0 to 2)");
    CommandResult huge;
    // Its leading number 99999999999 is above the 0 to 1048576 range, so the trailing x does not
    // lead to acceptance as it does for "12x".
    ASSERT_NO_THROW(huge = agent.commands().execute("/config", "set context_size 99999999999x"));
    EXPECT_FALSE(huge.success);
    EXPECT_EQ(huge.message,
              "Invalid value for llm.llama_cpp.context_size: 99999999999x (expected an integer from 0 to 1048576)");
    const auto ok = agent.commands().execute("/config", "set context_size 1e3");  // reads the leading 1
    EXPECT_TRUE(ok.success) << ok.message;
    // The 1 read from "1e3" lies inside the 0 to 1048576 range, so it is stored as is.
    EXPECT_EQ(cfg.llm.llama_cpp.context_size, 1);
    // Shut down explicitly since start() succeeded before any assertion could end the test.
    agent.shutdown();
}

// The caps of the orchestration clamp a larger value, in the running
// configuration and in the file the next start reads.
TEST(CommandsSequenceTest, OrchestrationCapsClampAndPersist) {
    // Uses the host's own config path so the clamped values can be read back from that file.
    Host host(kPlain, 0, /*own_config_path=*/true);
    ASSERT_TRUE(host.initialized) << host.session.last_error();
    auto& s = host.session;
    // 100000 is above the cap of 64 and is accepted at 64 with a note, while values below a key's
    // minimum are refused.
    const auto parallel = s.execute_command("/config", "set max_parallel_tasks 100000");
    EXPECT_TRUE(parallel.success);
    EXPECT_EQ(parallel.message, "Config updated: max_parallel_tasks (clamped to 64, the most allowed)");
    // Same clamp through the fully qualified key; 3000 also becomes 64.
    const auto planned = s.execute_command("/config", "set agent.planner_max_tasks 3000");
    EXPECT_TRUE(planned.success);
    EXPECT_EQ(planned.message, "Config updated: agent.planner_max_tasks (clamped to 64, the most allowed)");
    // The file holds the clamped values, so the next start reads 64 rather than the requested
    // number.
    nlohmann::json file = read_json(host.config_file);
    EXPECT_EQ(file["agent"]["max_parallel_tasks"], 64);
    EXPECT_EQ(file["agent"]["planner_max_tasks"], 64);

    // Not capped here; the value 30 is stored unchanged.
    EXPECT_EQ(s.execute_command("/config", "set task_timeout_seconds 30").message,
              "Config updated: task_timeout_seconds");
    EXPECT_EQ(read_json(host.config_file)["agent"]["task_timeout_seconds"], 30);
    // A refused value writes nothing.
    const std::string before = read_text(host.config_file);
    // -1 is below the minimum of 1, refused rather than clamped.
    EXPECT_FALSE(s.execute_command("/config", "set max_parallel_tasks -1").success);
    // Comparing bytes proves the refused command wrote nothing.
    EXPECT_EQ(read_text(host.config_file), before);
    ASSERT_TRUE(s.execute_command("/config", "set compression_threshold 9").success);
    // The later accepted write keeps 64, so the refused -1 never entered the running
    // configuration.
    EXPECT_EQ(read_json(host.config_file)["agent"]["max_parallel_tasks"], 64);
}

// A scripted server answers one real exchange so there is a conversation to save, clear and load
// back.
TEST(CommandsSequenceTest, SaveListClearAndLoadSessions) {
    // Declared before host, so the server outlives the session during teardown.
    test::ScriptedServer server;
    Host host;
    ASSERT_TRUE(host.initialized);
    auto& s = host.session;
    // Points the model at the scripted server; the default URL is never contacted.
    ASSERT_TRUE(s.execute_command("/config", std::string("set base_url ") + server.base_url() + "/v1").success);
    // The answer is queued before the message is sent, since the server replies in the order
    // answers were enqueued.
    server.enqueue(test::answer_response({"hello back"}));
    ASSERT_TRUE(s.send_text_stream("hello").success);
    // The id of the session holding the exchange, used below to list and reload it.
    const std::string first = s.current_session_id();
    EXPECT_EQ(s.execute_command("/save", "").message, "Conversation saved. Session: " + first);

    // The command name is case-insensitive here as in the table.
    const auto cleared = s.execute_command("/CLEAR", "");
    EXPECT_TRUE(cleared.success);
    EXPECT_EQ(cleared.message, "Conversation cleared. New session started.");
    // Clearing starts a new session id, so the saved one stays distinct.
    EXPECT_NE(s.current_session_id(), first);
    EXPECT_EQ(s.execute_command("/status", "").message.find("  Messages: 0\n") != std::string::npos, true);

    // The only saved session is the one saved above; the cleared new session was never saved and
    // is not listed.
    EXPECT_EQ(s.execute_command("/load", "").message,
              "Available sessions:\n  1. " + first + "\nUse /load <session_id> to load a specific session.");
    // Spaces around the id are trimmed before the lookup.
    EXPECT_EQ(s.execute_command("/load", " " + first + " ").message, "Loaded session: " + first);
    // Loading switches the current session back to the saved one.
    EXPECT_EQ(s.current_session_id(), first);
}

}  // namespace
}  // namespace vexa
