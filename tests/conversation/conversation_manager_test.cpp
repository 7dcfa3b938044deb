/*
 * Tests for ConversationManager and the session-file helpers built on it, each run in a fresh
 * temporary directory with an AgentConfig whose base_dir points there. Member calls (save, load,
 * list_sessions) receive the conversations directory explicitly. The config-based helpers
 * (autosave_session, save_session_file, load_session_file, list_session_files) must find files at
 * the same data/conversations path, and the tests check both against that one directory. Covered
 * are in-memory store operations, the saved JSON layout, load and injection rules over tables of
 * good and bad input, host-policy refusal, failed writes that must keep the old file, and the cost
 * of long sessions.
 */
#include "conversation/conversation_manager.hpp"

#include "config/agent_config.hpp"
#include "support/test_dir.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <regex>

#ifndef _WIN32
#include <signal.h>
#include <sys/resource.h>
#endif

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

using test::read_text;
using test::write_text;

// A fresh directory per test, and a configuration pointed at it.
class SessionTest : public ::testing::Test {
protected:
    // base_dir is set before each test body runs, so config-based helpers resolve their paths
    // under the temporary root and never touch a real data directory.
    void SetUp() override { config_.base_dir = root_.string(); }

    // The path the config-based helpers use with default paths; list_session_files returning the
    // same names as list_sessions(dir_s()) relies on this match.
    fs::path dir() const { return root_ / "data" / "conversations"; }
    std::string dir_s() const { return dir().string(); }
    // A session file is named after its id, e.g. id "s1" gives data/conversations/s1.json.
    fs::path file_of(const std::string& id) const { return dir() / (id + ".json"); }

    // Collects names containing ".tmp", the marker of half-written save files (as in
    // ".e.json.tmp-0123456789ab" in Listing); the error_code overload makes a missing directory
    // yield an empty list instead of throwing.
    std::vector<std::string> leftovers() const {
        std::vector<std::string> names;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(dir(), ec)) {
            const std::string n = e.path().filename().string();
            if (n.find(".tmp") != std::string::npos) names.push_back(n);
        }
        return names;
    }

    // Members are initialized in declaration order, so temp_ must stay above root_, which is bound
    // to temp_'s path.
    test::TestDir temp_;
    const fs::path& root_ = temp_.path();
    AgentConfig config_;
};

TEST_F(SessionTest, StoreOperations) {
    ConversationManager c;
    // Version nibble 4 and variant nibble 8, 9, a or b in lower case: a random version-4 UUID.
    const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
    EXPECT_TRUE(std::regex_match(c.session_id(), uuid)) << c.session_id();

    c.set_system_prompt("sys");
    // Two images on the one user message are what strip_images later counts.
    c.add_user_message("look", {{"https://h/a", "high"}, {"https://h/b", "low"}});
    c.add_tool_result("call_1", "search", "{\"success\":true}");
    c.add_usage(TokenUsage{10, 5, 15, -1, false});
    // Only two entries: the system prompt is held apart from messages(), and add_usage adds no
    // message.
    ASSERT_EQ(c.messages().size(), 2u);
    EXPECT_EQ(c.messages()[1].role, MessageRole::tool);
    EXPECT_EQ(c.messages()[1].tool_call_id, "call_1");
    EXPECT_EQ(c.messages()[1].name, "search");
    // The first call removes both images and reports 2; the second finds none and reports 0, so
    // the result counts images actually removed.
    EXPECT_EQ(c.strip_images(), 2u);
    EXPECT_EQ(c.strip_images(), 0u);
    EXPECT_TRUE(c.messages()[0].images.empty());
    c.add_usage(TokenUsage{1, 1, 2, -1, true});
    // Usages are summed, 15 + 2 = 17, and one estimated addition marks the whole session usage as
    // estimated.
    EXPECT_EQ(c.session_usage().total_tokens, 17);
    EXPECT_TRUE(c.session_usage().estimated);

    const std::string old_id = c.session_id();
    // new_session draws a fresh id and drops messages and usage, but keeps the system prompt.
    const std::string new_id = c.new_session();
    EXPECT_NE(new_id, old_id);
    EXPECT_EQ(c.session_id(), new_id);
    EXPECT_TRUE(c.messages().empty());
    EXPECT_FALSE(has_usage(c.session_usage()));
    EXPECT_FALSE(c.session_usage().estimated);
    EXPECT_EQ(c.system_prompt(), "sys");  // kept by new_session

    c.append(make_message(MessageRole::user, "x"));
    c.set_usage(TokenUsage{3, 4, 7, -1, false});
    // clear is the mirror case: it keeps the id but drops messages, usage and the system prompt.
    c.clear();
    EXPECT_EQ(c.session_id(), new_id);  // kept by clear
    EXPECT_TRUE(c.messages().empty());
    EXPECT_EQ(c.system_prompt(), "");
    EXPECT_FALSE(has_usage(c.session_usage()));
}

TEST_F(SessionTest, SaveLoadRoundTrip) {
    ConversationManager c;
    c.set_system_prompt("You are helpful.");
    // Empty text with one image: the file stores the placeholder checked below, and the image
    // itself is not restored on load.
    c.add_user_message("", {{"https://h/a.png", "high"}});
    ChatMessage assistant = make_message(MessageRole::assistant, "");
    assistant.reasoning_content = "";
    // Non-ASCII tool arguments must come back byte for byte after the round trip.
    assistant.tool_calls = {{"call_1", "search", "{\"q\":\"天气\"}"}};
    c.append(assistant);
    c.add_tool_result("call_1", "search", "{\"success\":true}");
    ChatMessage answer = make_message(MessageRole::assistant, "晴天 ☀");
    answer.reasoning_content = "easy";
    c.append(answer);
    c.set_usage(TokenUsage{100, 20, 120, 8, true});

    ASSERT_TRUE(c.save(dir_s()));
    const std::string text = read_text(file_of(c.session_id()));
    // rfind at position 0 is a starts-with test: created_at must be the first key, written with
    // two-space indentation.
    EXPECT_EQ(text.rfind("{\n  \"created_at\": \"", 0), 0u) << text.substr(0, 40);
    const json root = json::parse(text);
    EXPECT_TRUE(std::regex_match(root["created_at"].get<std::string>(),
                                 std::regex(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}$)")));
    EXPECT_EQ(root["session_id"], c.session_id());
    // Five counts the system prompt as an entry, plus the four messages.
    EXPECT_EQ(root["message_count"], 5);
    ASSERT_EQ(root["messages"].size(), 5u);
    EXPECT_EQ(root["messages"][0], (json{{"content", "You are helpful."}, {"role", "system"}}));
    EXPECT_EQ(root["messages"][1]["content"], "[图片]");
    EXPECT_EQ(root["session_usage"], usage_to_json(c.session_usage()));
    // Iterating a parsed json object yields keys in sorted order, so this checks the exact key
    // set, not the order in the file.
    std::vector<std::string> keys;
    for (const auto& [k, v] : root.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"created_at", "message_count", "messages", "session_id", "session_usage"}));

    ConversationManager back;
    // A prompt set before load shows that load leaves the current prompt in place.
    back.set_system_prompt("current prompt");
    ASSERT_TRUE(back.load(dir_s(), c.session_id()));
    EXPECT_EQ(back.session_id(), c.session_id());
    EXPECT_EQ(back.system_prompt(), "current prompt");  // the file's system entry is never restored
    // Four, not five: the saved system entry is skipped on load.
    ASSERT_EQ(back.messages().size(), 4u);
    EXPECT_EQ(back.messages()[0].content, "[图片]");
    EXPECT_TRUE(back.messages()[0].images.empty());
    EXPECT_EQ(back.messages()[1].reasoning_content, "");
    ASSERT_EQ(back.messages()[1].tool_calls.size(), 1u);
    EXPECT_EQ(back.messages()[1].tool_calls[0].arguments, "{\"q\":\"天气\"}");
    EXPECT_EQ(back.messages()[2].tool_call_id, "call_1");
    EXPECT_EQ(back.messages()[3].content, "晴天 ☀");
    EXPECT_EQ(back.messages()[3].reasoning_content, "easy");
    EXPECT_EQ(back.session_usage().prompt_tokens, 100);
    EXPECT_EQ(back.session_usage().cached_tokens, 8);
    EXPECT_TRUE(back.session_usage().estimated);

    // Saving again rewrites the same file, not a second one.
    ASSERT_TRUE(back.save(dir_s()));
    // list_sessions returns id stems, and the second save overwrote the first file rather than
    // adding one.
    EXPECT_EQ(ConversationManager::list_sessions(dir_s()), std::vector<std::string>{c.session_id()});
    EXPECT_TRUE(leftovers().empty());
}

TEST_F(SessionTest, SaveEmptySessionAndEmptyId) {
    ConversationManager c;
    ASSERT_TRUE(c.save(dir_s()));
    json root = json::parse(read_text(file_of(c.session_id())));
    EXPECT_EQ(root["message_count"], 0);
    EXPECT_EQ(root["messages"], json::array());
    // An empty usage is left out of the file instead of being written with unset fields.
    EXPECT_FALSE(root.contains("session_usage"));

    c.set_system_prompt("p");
    ASSERT_TRUE(c.save(dir_s()));
    root = json::parse(read_text(file_of(c.session_id())));
    // A system prompt alone is saved as one message entry.
    EXPECT_EQ(root["message_count"], 1);
}

// Each case writes a file under file_id, or none when content is null, then loads the requested
// id; prompt_tokens -1 means the loaded usage is unset.
TEST_F(SessionTest, LoadTable) {
    struct Case {
        const char* label;
        const char* file_id;       // file name stem written
        const char* content;       // nullptr: no file
        const char* requested;
        bool ok;
        const char* loaded_id;
        std::size_t messages;
        int prompt_tokens;
    };
    const Case cases[] = {
        {"no session_id key", "s1", R"({"messages":[{"role":"user","content":"hi"}]})", "s1", true, "s1", 1, -1},
        {"file id wins", "s2", R"({"session_id":"other","messages":[]})", "s2", true, "other", 0, -1},
        {"non-string id ignored", "s3", R"({"session_id":5})", "s3", true, "s3", 0, -1},
        {"unsafe file id ignored", "s4", R"({"session_id":"../../escape"})", "s4", true, "s4", 0, -1},
        {"usage fallback", "s5", R"({"usage":{"prompt_tokens":7,"completion_tokens":1}})", "s5", true, "s5", 0, 7},
        {"session_usage preferred", "s6",
         R"({"session_usage":{"prompt_tokens":3},"usage":{"prompt_tokens":9}})", "s6", true, "s6", 0, 3},
        {"system, non-objects and images dropped", "s7",
         R"({"messages":[{"role":"system","content":"s"},1,"x",
            {"role":"user","content":[{"type":"text","text":"t"},{"type":"image_url","image_url":{"url":"https://h/i"}}]}]})",
         "s7", true, "s7", 1, -1},
        {"missing file", "zz", nullptr, "nope", false, nullptr, 0, 0},
        {"empty file", "e1", "", "e1", false, nullptr, 0, 0},
        {"syntax error", "e2", R"({"messages":[)", "e2", false, nullptr, 0, 0},
        {"numeric role", "e3", R"({"messages":[{"role":1,"content":"x"}]})", "e3", false, nullptr, 0, 0},
        {"bad estimated", "e4", R"({"session_usage":{"prompt_tokens":1,"estimated":"no"}})", "e4", false, nullptr, 0, 0},
        {"not an object", "e5", R"([{"role":"user","content":"x"}])", "e5", false, nullptr, 0, 0},
        {"traversing id", "e6", R"({})", "../e6", false, nullptr, 0, 0},
        {"empty id", "e7", R"({})", "", false, nullptr, 0, 0},
    };
    // Every case starts from a store with one message and prompt_tokens 1, so a failed load can be
    // seen to leave id, messages and usage untouched.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Files stay in place across cases; distinct stems keep the cases apart.
        if (c.content) write_text(file_of(c.file_id), c.content);
        ConversationManager store;
        store.append(make_message(MessageRole::user, "existing"));
        store.set_usage(TokenUsage{1, 1, 2, -1, false});
        const std::string before_id = store.session_id();
        EXPECT_EQ(store.load(dir_s(), c.requested), c.ok);
        if (c.ok) {
            // A string, path-safe session_id in the file wins ("s2" loads as "other"); a number or
            // a path-like id falls back to the requested one.
            EXPECT_EQ(store.session_id(), c.loaded_id);
            EXPECT_EQ(store.messages().size(), c.messages);
            // A successful load replaces the old usage: 1 becomes -1 when the file has none, or 7
            // from the plain usage key when session_usage is absent.
            EXPECT_EQ(store.session_usage().prompt_tokens, c.prompt_tokens);
            for (const auto& m : store.messages()) EXPECT_TRUE(m.images.empty());
        } else {
            EXPECT_EQ(store.session_id(), before_id);
            ASSERT_EQ(store.messages().size(), 1u);
            EXPECT_EQ(store.messages()[0].content, "existing");
            EXPECT_EQ(store.session_usage().prompt_tokens, 1);
        }
    }

    // A session loaded under the requested id is saved under that id.
    ConversationManager store;
    // s1's file has no session_id key, so the store takes the requested id; saving after the file
    // is removed recreates s1.json.
    ASSERT_TRUE(store.load(dir_s(), "s1"));
    fs::remove(file_of("s1"));
    ASSERT_TRUE(store.save(dir_s()));
    EXPECT_TRUE(fs::exists(file_of("s1")));
    // "../../escape" from data/conversations would land on root_/escape.json; its absence shows
    // the unsafe id from case s4 was never used as a path.
    EXPECT_FALSE(fs::exists(root_ / "escape.json"));
}

TEST_F(SessionTest, Listing) {
    EXPECT_TRUE(ConversationManager::list_sessions((root_ / "missing").string()).empty());
    write_text(dir() / "b.json", "{}");
    write_text(dir() / "a.json", "{}");
    write_text(dir() / "c.json.bak", "{}");
    write_text(dir() / "d.JSON", "{}");
    write_text(dir() / "notes.txt", "x");
    write_text(dir() / ".e.json.tmp-0123456789ab", "{");
    fs::create_directories(dir() / "folder.json");
    fs::create_directories(dir() / "sub");
    write_text(dir() / "sub" / "nested.json", "{}");
    // Only names ending in lowercase ".json" directly in the directory count, a directory named
    // folder.json included; backups, other cases, temporaries and nested files are not, and names
    // come back sorted although b was written before a.
    EXPECT_EQ(ConversationManager::list_sessions(dir_s()), (std::vector<std::string>{"a", "b", "folder"}));
    // The config-based listing matches, confirming that dir() is the directory the config
    // resolves.
    EXPECT_EQ(list_session_files(config_), (std::vector<std::string>{"a", "b", "folder"}));
    // A path whose directory part is a file is no directory.
    EXPECT_TRUE(ConversationManager::list_sessions((dir() / "a.json").string()).empty());
}

// result is the number of messages taken, or -1 on error; both sizes start from one existing
// message, so a failure leaves 1 and a success gives result, or 1 + result when appending.
TEST_F(SessionTest, InjectionTable) {
    struct Case {
        const char* label;
        std::string text;
        int result;
        std::size_t after_replace;
        std::size_t after_append;  // starting from one existing message
    };
    const Case cases[] = {
        {"array form", R"([{"role":"user","content":"q"},{"role":"assistant","content":"a"}])", 2, 2, 3},
        {"object form", R"({"messages":[{"role":"user","content":"q"}],"extra":1})", 1, 1, 2},
        {"system and non-objects skipped",
         R"([{"role":"system","content":"s"},7,null,{"role":"tool","content":"r","tool_call_id":"c"}])", 1, 1, 2},
        {"empty array", "[]", 0, 0, 1},
        {"empty text", "", 0, 0, 1},
        {"syntax error", "[{", -1, 1, 1},
        {"trailing garbage", "[] x", -1, 1, 1},
        {"object without messages", R"({"conversation":[]})", -1, 1, 1},
        {"messages not an array", R"({"messages":{"role":"user"}})", -1, 1, 1},
        {"scalar root", "42", -1, 1, 1},
        {"numeric role", R"([{"role":"user","content":"ok"},{"role":2}])", -1, 1, 1},
        {"bad tool_calls element", R"([{"role":"assistant","tool_calls":[{"function":"f"}]}])", -1, 1, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ConversationManager replace;
        replace.append(make_message(MessageRole::user, "existing"));
        // Empty text counts as an empty list and replace clears the store to 0, while an error in
        // any element, even a later one as in "numeric role", rejects the whole input.
        EXPECT_EQ(replace.replace_from_json(c.text), c.result);
        EXPECT_EQ(replace.messages().size(), c.after_replace);

        ConversationManager append;
        append.append(make_message(MessageRole::user, "existing"));
        EXPECT_EQ(append.append_from_json(c.text), c.result);
        EXPECT_EQ(append.messages().size(), c.after_append);
        EXPECT_EQ(append.messages()[0].content, "existing");
    }

    // The object form with an image part: the text part becomes content, the image is dropped, and
    // the tool call's name comes from function.name.
    ConversationManager c;
    ASSERT_EQ(c.replace_from_json(R"({"messages":[{"role":"user","content":[{"type":"text","text":"see"},
        {"type":"image_url","image_url":{"url":"https://h/i.png"}}]},{"role":"assistant","content":"ok",
        "tool_calls":[{"id":"c1","type":"function","function":{"name":"f","arguments":"{}"}}]}]})"),
              2);
    EXPECT_EQ(c.messages()[0].content, "see");
    EXPECT_TRUE(c.messages()[0].images.empty());
    EXPECT_EQ(c.messages()[1].tool_calls.at(0).name, "f");
}

TEST_F(SessionTest, AutosaveRules) {
    ConversationManager c;
    // An empty session writes no file at all.
    EXPECT_EQ(autosave_session(config_, c), AutosaveResult::nothing_to_save);
    EXPECT_FALSE(fs::exists(file_of(c.session_id())));

    c.set_system_prompt("p");  // a prompt alone is nothing to keep
    EXPECT_EQ(autosave_session(config_, c), AutosaveResult::nothing_to_save);

    // Usage alone is enough to make the session worth keeping.
    c.set_usage(TokenUsage{5, -1, -1, -1, false});
    EXPECT_EQ(autosave_session(config_, c), AutosaveResult::saved);
    EXPECT_TRUE(fs::exists(file_of(c.session_id())));

    c.new_session();
    c.add_user_message("hi");
    EXPECT_EQ(autosave_session(config_, c), AutosaveResult::saved);
    // Two entries: the prompt "p" kept by new_session, plus "hi".
    EXPECT_EQ(json::parse(read_text(file_of(c.session_id())))["message_count"], 2);

    // save_session writes even an empty session.
    c.new_session();
    std::string error;
    EXPECT_TRUE(save_session_file(config_, c, error));
    EXPECT_TRUE(fs::exists(file_of(c.session_id())));
    // Three files: the usage-only session, the "hi" session and this empty one.
    EXPECT_EQ(list_session_files(config_).size(), 3u);

    // Load through the configured directory; a failure names the id.
    ConversationManager other;
    EXPECT_TRUE(load_session_file(config_, other, c.session_id(), error));
    EXPECT_EQ(other.session_id(), c.session_id());
    EXPECT_FALSE(load_session_file(config_, other, "unknown-id", error));
    // A failed load names the id and the reason in one fixed message.
    EXPECT_EQ(error, "Failed to load session: unknown-id (the file cannot be read)");
}

TEST_F(SessionTest, PolicyNoPersistence) {
    ConversationManager c;
    c.add_user_message("hi");
    // Saved directly before the policy flag is set, so a file exists that the helpers must then
    // ignore.
    ASSERT_TRUE(c.save(dir_s()));  // a file exists from before the policy
    config_.host_policy_flags = policy_no_persistence;

    std::string error;
    EXPECT_FALSE(save_session_file(config_, c, error));
    EXPECT_EQ(error, "Conversation persistence is disabled by host policy.");
    error.clear();
    ConversationManager other;
    EXPECT_FALSE(load_session_file(config_, other, c.session_id(), error));
    EXPECT_EQ(error, "Conversation persistence is disabled by host policy.");
    EXPECT_TRUE(other.messages().empty());
    // Under the policy, listing through the config shows nothing even though a file is on disk.
    EXPECT_TRUE(list_session_files(config_).empty());

    ConversationManager fresh;
    fresh.add_user_message("secret");
    // autosave reports skipped, not nothing_to_save, because there is a message it declined to
    // write.
    EXPECT_EQ(autosave_session(config_, fresh), AutosaveResult::skipped);
    EXPECT_FALSE(fs::exists(file_of(fresh.session_id())));
    // The member listing still sees the one earlier file: the policy is enforced by the
    // config-based helpers, not by ConversationManager.
    EXPECT_EQ(ConversationManager::list_sessions(dir_s()).size(), 1u);
}

TEST_F(SessionTest, FailedSaveKeepsTheOldFile) {
    ConversationManager c;
    c.add_user_message("first version");
    ASSERT_TRUE(c.save(dir_s()));
    const std::string old_text = read_text(file_of(c.session_id()));

    // A large second version that cannot be written completely.
    for (int i = 0; i < 2000; ++i) c.add_user_message(std::string(100, 'x') + std::to_string(i));

#ifndef _WIN32
    {
        // A file size limit makes the write fail part-way, like a full disk;
        // it binds every user, root included.
        struct sigaction ignore {}, previous {};
        // With SIGXFSZ ignored, writing past the limit fails with an error instead of killing the
        // process; the previous action is kept for restoring.
        ignore.sa_handler = SIG_IGN;
        ASSERT_EQ(sigaction(SIGXFSZ, &ignore, &previous), 0);
        struct rlimit old_limit {};
        ASSERT_EQ(getrlimit(RLIMIT_FSIZE, &old_limit), 0);
        struct rlimit small = old_limit;
        // 4096 bytes is far below 2001 messages of about 100 characters each, so the write fails
        // part-way.
        small.rlim_cur = 4096;
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &small), 0);
        const bool saved = c.save(dir_s());
        // The limit and the handler are restored before any assertion, so the test's own output
        // and later saves are not cut off.
        setrlimit(RLIMIT_FSIZE, &old_limit);
        sigaction(SIGXFSZ, &previous, nullptr);
        EXPECT_FALSE(saved);
        // The old file is byte-identical and no temporary survives, so a failed save never
        // truncates the file in place.
        EXPECT_EQ(read_text(file_of(c.session_id())), old_text);
        EXPECT_TRUE(leftovers().empty());
        // Without the limit the same save goes through.
        EXPECT_TRUE(c.save(dir_s()));
        // 2001 is the first message plus the 2000 added ones.
        EXPECT_EQ(json::parse(read_text(file_of(c.session_id())))["message_count"], 2001);
    }
#endif

    // The session file's place taken by a directory: the save fails cleanly.
    ConversationManager blocked;
    blocked.add_user_message("x");
    // A directory with an entry in it sits where the session file would go, so the file cannot be
    // put in its place.
    fs::create_directories(file_of(blocked.session_id()) / "occupant");
    std::string error;
    EXPECT_FALSE(save_session_file(config_, blocked, error));
    EXPECT_EQ(error, "Failed to save conversation.");
    EXPECT_TRUE(fs::is_directory(file_of(blocked.session_id())));
    EXPECT_TRUE(leftovers().empty());

    // The conversations directory is a regular file: nothing can be written.
    config_.paths.conversations_dir = "./data/plainfile";
    write_text(root_ / "data" / "plainfile", "not a directory");
    EXPECT_FALSE(save_session_file(config_, blocked, error));
    // The blocking file is left unchanged by the failed save.
    EXPECT_EQ(read_text(root_ / "data" / "plainfile"), "not a directory");
}

TEST_F(SessionTest, LongSessionStaysCheap) {
    // 10,000 messages: appends, saves and loads stay linear.
    ConversationManager c;
    const auto start = std::chrono::steady_clock::now();
    // 5000 user and assistant pairs make 10,000 messages.
    for (int i = 0; i < 5000; ++i) {
        c.add_user_message("question number " + std::to_string(i));
        ChatMessage a = make_message(MessageRole::assistant, "an answer of moderate length, number " + std::to_string(i));
        c.append(std::move(a));
    }
    ASSERT_TRUE(c.save(dir_s()));
    ConversationManager back;
    ASSERT_TRUE(back.load(dir_s(), c.session_id()));
    EXPECT_EQ(back.messages().size(), 10000u);
    // The last message matching shows the load kept order and nothing was cut short.
    EXPECT_EQ(back.messages()[9999].content, c.messages()[9999].content);
    for (int i = 0; i < 10; ++i) c.add_user_message("more");
    // A second save after ten more messages rewrites the whole large file.
    ASSERT_TRUE(c.save(dir_s()));
    // A generous bound: this takes a few tens of milliseconds.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

}  // namespace
}  // namespace vexa
