// CoreSession without an agent: the answers of every method, initialisation
// (locale, configuration, warning, policy bits), move semantics, shutdown, and
// which methods wait for the session lock.

#include "vexa_core/core_session.hpp"

#include "config/agent_config.hpp"
#include "support/test_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <clocale>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>

#if !defined(_WIN32)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using vexa_core::CoreSession;

const std::string kNotInitialized = "CoreSession is not initialized.";

// Builds the exact warning that initialize leaves in last_error when it cannot load the
// configuration. The tests compare whole strings, so the wording must match character for
// character.
std::string warning_for(const std::string& path) {
    return "Warning: Could not load config from " + path + ". Using default configuration.";
}

using TempDir = vexa::test::TestDir;

// ---- without an agent -------------------------------------------------------

struct NoAgentCase {
    // Used as the SCOPED_TRACE label, so a failing expectation names the method that produced it.
    const char* method;
    // Each lambda asserts the method's fallback answer when there is no agent (-1, false or an
    // empty string), so the table only has to describe what happens to last_error.
    std::function<void(CoreSession&)> call;  // checks the result itself
    // True when the call sets last_error to kNotInitialized. False when the call leaves last_error
    // exactly as it found it, whether that was empty or an earlier message.
    bool records_not_initialized;            // else last_error stays as it was
};

// Holds one entry per public method. Some methods fail quietly and others record the
// not-initialised error, and the flag in each entry says which applies.
const NoAgentCase kNoAgentCases[] = {
    {"add_conversation_from_memory", [](CoreSession& s) { EXPECT_EQ(s.add_conversation_from_memory("[]"), -1); }, true},
    {"add_system_prompt", [](CoreSession& s) { s.add_system_prompt("x"); }, true},
    {"agent_name", [](CoreSession& s) { EXPECT_EQ(s.agent_name(), ""); }, false},
    {"cancel", [](CoreSession& s) { s.cancel(); }, false},
    {"clear_session", [](CoreSession& s) { EXPECT_FALSE(s.clear_session()); }, false},
    {"config_text", [](CoreSession& s) { EXPECT_EQ(s.config_text(), ""); }, false},
    {"current_model", [](CoreSession& s) { EXPECT_EQ(s.current_model(), ""); }, false},
    {"current_model_status_json", [](CoreSession& s) { EXPECT_EQ(s.current_model_status_json(), ""); }, false},
    {"current_session_id", [](CoreSession& s) { EXPECT_EQ(s.current_session_id(), ""); }, false},
    {"current_state", [](CoreSession& s) { EXPECT_EQ(s.current_state(), ""); }, false},
    {"execute_command",
     [](CoreSession& s) {
         // Any command does here. The failure shows up in the returned result's message, while
         // last_error is left alone because this entry's flag is false.
         const auto r = s.execute_command("/status", "");
         EXPECT_FALSE(r.success);
         EXPECT_FALSE(r.should_exit);
         EXPECT_EQ(r.message, kNotInitialized);
     },
     false},
    {"get_system_prompt", [](CoreSession& s) { EXPECT_EQ(s.get_system_prompt(), ""); }, false},
    {"is_cancel_requested", [](CoreSession& s) { EXPECT_FALSE(s.is_cancel_requested()); }, false},
    {"last_llm_request_id", [](CoreSession& s) { EXPECT_EQ(s.last_llm_request_id(), ""); }, false},
    {"list_registered_tools", [](CoreSession& s) { EXPECT_TRUE(s.list_registered_tools().empty()); }, false},
    {"list_sessions", [](CoreSession& s) { EXPECT_TRUE(s.list_sessions().empty()); }, false},
    {"load_session", [](CoreSession& s) { EXPECT_FALSE(s.load_session("abc")); }, true},
    {"load_skills_from_memory", [](CoreSession& s) { EXPECT_EQ(s.load_skills_from_memory("[]"), -1); }, true},
    {"local_models_json", [](CoreSession& s) { EXPECT_EQ(s.local_models_json(), ""); }, false},
    {"new_session", [](CoreSession& s) { EXPECT_FALSE(s.new_session()); }, false},
    {"oneshot_completion", [](CoreSession& s) { EXPECT_EQ(s.oneshot_completion("[]", ""), ""); }, true},
    {"register_tool",
     [](CoreSession& s) {
         vexa_core::ToolParameterSpec spec;
         spec.name = "lookup";
         EXPECT_FALSE(s.register_tool(spec, [](const std::string&) { return std::string("{}"); }));
     },
     true},
    {"remote_models_json", [](CoreSession& s) { EXPECT_EQ(s.remote_models_json(), ""); }, false},
    {"request_tools", [](CoreSession& s) { EXPECT_FALSE(s.request_tools({"lookup"})); }, true},
    {"save_session", [](CoreSession& s) { EXPECT_FALSE(s.save_session()); }, true},
    {"send_text_stream",
     [](CoreSession& s) {
         // Counting events proves that the callback is never invoked when there is no agent.
         int events = 0;
         const auto r = s.send_text_stream("hi", {}, [&](const vexa_core::AgentEvent&) { ++events; });
         EXPECT_FALSE(r.success);
         EXPECT_FALSE(r.cancelled);
         EXPECT_EQ(r.error, kNotInitialized);
         EXPECT_EQ(events, 0);
     },
     true},
    {"set_conversation_from_memory", [](CoreSession& s) { EXPECT_EQ(s.set_conversation_from_memory("[]"), -1); }, true},
    {"set_host_llm_context", [](CoreSession& s) { EXPECT_FALSE(s.set_host_llm_context({})); }, true},
    {"set_identity_from_memory", [](CoreSession& s) { EXPECT_FALSE(s.set_identity_from_memory("{}")); }, true},
    {"set_llm_override", [](CoreSession& s) { EXPECT_FALSE(s.set_llm_override({})); }, true},
    {"set_soul_from_memory", [](CoreSession& s) { EXPECT_FALSE(s.set_soul_from_memory("soul")); }, true},
    {"set_system_prompt", [](CoreSession& s) { s.set_system_prompt("x"); }, true},
    {"set_tool_confirm_callback", [](CoreSession& s) { s.set_tool_confirm_callback({}); }, true},
    {"shutdown", [](CoreSession& s) { s.shutdown(); }, false},
    {"status_text", [](CoreSession& s) { EXPECT_EQ(s.status_text(), ""); }, false},
    {"unregister_tool", [](CoreSession& s) { EXPECT_FALSE(s.unregister_tool("model_management")); }, true},
};

// Each case runs twice, because one session cannot tell "leaves last_error alone" from "clears
// it". For example, agent_name on the marked session must still read "earlier", while save_session
// must replace it with kNotInitialized.
TEST(CoreSessionWithoutAgent, EveryMethodAnswersAndRecordsAsDocumented) {
    for (const NoAgentCase& c : kNoAgentCases) {
        SCOPED_TRACE(c.method);
        // A new session per case keeps one method's recorded error from leaking into the next
        // case's check.
        CoreSession fresh;
        c.call(fresh);
        EXPECT_EQ(fresh.last_error(), c.records_not_initialized ? kNotInitialized : "");

        // An earlier error survives the methods that do not record one.
        CoreSession marked;
        // Seeds last_error without initialising anything, so the session still has no agent.
        marked.set_last_error_for_validation("earlier");
        c.call(marked);
        EXPECT_EQ(marked.last_error(), c.records_not_initialized ? kNotInitialized : "earlier");
    }
}

TEST(CoreSessionWithoutAgent, AfterShutdownTheSessionIsUninitialisedAgain) {
    // An empty JSON object is enough for initialize to succeed without the default-configuration
    // warning.
    TempDir dir;
    dir.write("config/agent_config.json", "{}");
    CoreSession session;
    // The options are {base directory, configuration path, policy bits}. An empty configuration
    // path means the default file beneath the base directory.
    ASSERT_TRUE(session.initialize({dir.str(), "", 0}));
    session.shutdown();
    // The second shutdown must neither throw nor record an error; the checks below see only the
    // state after the first one.
    session.shutdown();  // harmless the second time
    EXPECT_EQ(session.current_state(), "");
    EXPECT_FALSE(session.save_session());
    EXPECT_EQ(session.last_error(), kNotInitialized);
    // Re-initialising after shutdown must work and must clear the kNotInitialized that
    // save_session just recorded.
    ASSERT_TRUE(session.initialize({dir.str(), "", 0}));
    EXPECT_EQ(session.last_error(), "");
}

// ---- initialize -------------------------------------------------------------

// Where the handle's configuration says its files are: the configuration
// file a change is saved to, and the base directory (through the model
// directory it resolves).
struct SeenConfig {
    // The path reported under "config_path" in the model status JSON.
    std::string config_path;
    // The model directory the session resolved from its base directory.
    std::string model_dir_resolved;
};
// Missing keys read as empty strings. Call this only after a successful initialize: without an
// agent the status text is empty, and nlohmann's parse throws on empty input.
SeenConfig seen_config(const CoreSession& session) {
    const nlohmann::json status = nlohmann::json::parse(session.current_model_status_json());
    return {status.value("config_path", ""), status.value("model_dir_resolved", "")};
}
std::string resolved_model_dir(const std::string& base) {
    // For example, a base of "/tmp/x/./sub/.." gives "/tmp/x/model", with native separators on
    // each platform.
    return (fs::path(base) / "model").lexically_normal().make_preferred().string();
}

TEST(CoreSessionInitialize, MissingConfigurationWarnsWithTheDefaultPath) {
    TempDir dir;
    CoreSession session;
    // A missing file is not a failure: initialize still returns true and falls back to the
    // defaults.
    EXPECT_TRUE(session.initialize({dir.str("base"), "", 0}));
    const std::string expected_path = (dir.path() / "base" / "config" / "agent_config.json").string();
    EXPECT_EQ(session.last_error(), warning_for(expected_path));
    const SeenConfig config = seen_config(session);
    EXPECT_EQ(config.model_dir_resolved, resolved_model_dir(dir.str("base")));
    // The default path is reported even though no file exists there, so a later save goes to that
    // path.
    EXPECT_EQ(config.config_path, expected_path);
}

TEST(CoreSessionInitialize, DefaultPathIsNormalisedAndBaseDirKeptAsGiven) {
    TempDir dir;
    dir.write("config/agent_config.json", R"({"agent":{"name":"Normalised"}})");
    // The "./sub/.." detour must be removed by lexical normalisation for the file written above to
    // be found.
    const std::string base = dir.str() + "/./sub/..";
    CoreSession session;
    ASSERT_TRUE(session.initialize({base, "", 0}));
    EXPECT_EQ(session.last_error(), "");
    const SeenConfig config = seen_config(session);
    EXPECT_EQ(config.model_dir_resolved, resolved_model_dir(base));
    // The reported configuration path is the normalised one, not the text passed in.
    EXPECT_EQ(config.config_path, (dir.path() / "config" / "agent_config.json").string());
    EXPECT_EQ(session.agent_name(), "Normalised");
}

TEST(CoreSessionInitialize, InvalidConfigurationWarnsWithTheGivenPath) {
    TempDir dir;
    struct Case {
        const char* name;
        const char* text;
    };
    // Bad syntax, a field of the wrong type and a section that is not an object all count as
    // "could not load": each one warns with the given path and still initialises.
    const Case cases[] = {
        {"syntax error", R"({"agent": )"},
        {"wrong type", R"({"llm": {"max_tokens": "many"}})"},
        {"section not an object", R"({"agent": 3})"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The same file is rewritten for each case, and a fresh session reads it.
        dir.write("bad.json", c.text);
        CoreSession session;
        EXPECT_TRUE(session.initialize({dir.str(), dir.str("bad.json"), 0}));
        EXPECT_EQ(session.last_error(), warning_for(dir.str("bad.json")));
    }
}

TEST(CoreSessionInitialize, LoadsTheFileStoresPolicyBitsAndClearsEarlierErrors) {
    TempDir dir;
    dir.write("cfg/agent.json", R"({"agent":{"name":"Tester","max_tool_rounds":5},"llm":{"temperature":0.75}})");
    CoreSession session;
    // A failing call first sets kNotInitialized, so the check after initialize proves that
    // initialize clears earlier errors.
    EXPECT_FALSE(session.save_session());
    ASSERT_EQ(session.last_error(), kNotInitialized);

    // The word adds a bit beyond the two named policy constants, and initialize still accepts it.
    const std::uint32_t flags = vexa_core::policy_no_persistence | vexa_core::policy_no_model_tool | 0x10;
    EXPECT_TRUE(session.initialize({dir.str(), dir.str("cfg/agent.json"), flags}));
    EXPECT_EQ(session.last_error(), "");
    EXPECT_EQ(session.agent_name(), "Tester");
    const std::string report = session.config_text();
    // config_text reports each setting as an indented "Name: value" line, so finding these lines
    // shows that the file's values 5 and 0.75 were loaded.
    EXPECT_NE(report.find("  Max Tool Rounds: 5\n"), std::string::npos) << report;
    EXPECT_NE(report.find("  Temperature: 0.75\n"), std::string::npos) << report;
    // The policy bits hold: nothing is saved.
    EXPECT_FALSE(session.save_session());
    EXPECT_EQ(session.last_error(), "Conversation persistence is disabled by host policy.");
    const SeenConfig config = seen_config(session);
    EXPECT_EQ(config.config_path, dir.str("cfg/agent.json"));
    EXPECT_EQ(config.model_dir_resolved, resolved_model_dir(dir.str()));

    // The next initialisation replaces the bits.
    EXPECT_TRUE(session.initialize({dir.str(), dir.str("cfg/agent.json"), 0}));
    EXPECT_TRUE(session.save_session()) << session.last_error();
}

TEST(CoreSessionInitialize, EmptyBaseDirMeansTheExecutablesDirectory) {
    CoreSession session;
    // Empty options mean an empty base directory and no explicit configuration path.
    EXPECT_TRUE(session.initialize({}));
    EXPECT_EQ(seen_config(session).model_dir_resolved, resolved_model_dir(vexa::executable_directory()));
    const std::string error = session.last_error();
    const std::string expected_path =
        (fs::path(vexa::executable_directory()) / "config" / "agent_config.json").lexically_normal().string();
    // The warning is asserted only when no real configuration sits beside the test binary, because
    // such a file would load without a warning.
    if (!fs::exists(expected_path)) {
        EXPECT_EQ(error, warning_for(expected_path));
    }
}

TEST(CoreSessionInitialize, SetsAUtf8Locale) {
    CoreSession session;
    TempDir dir;
    EXPECT_TRUE(session.initialize({dir.str(), "", 0}));
    // Passing nullptr queries the current locale without changing it.
    const char* name = std::setlocale(LC_ALL, nullptr);
    ASSERT_NE(name, nullptr);
    const std::string locale = name;
    EXPECT_TRUE(locale.find("UTF-8") != std::string::npos || locale.find("utf8") != std::string::npos) << locale;
    // Formatting of the host's numbers is the C locale's business; the
    // library's own output must not change with it.
    EXPECT_STREQ(std::localeconv()->decimal_point, ".");
}

// ---- move semantics ---------------------------------------------------------

TEST(CoreSessionMove, MoveTransfersTheSessionAndLeavesAHarmlessShell) {
    CoreSession a;
    // Gives the source session a recognisable state that can be followed through each move.
    a.set_last_error_for_validation("from a");

    CoreSession b(std::move(a));
    EXPECT_EQ(b.last_error(), "from a");
    // The moved-from session answers as one without an agent and records nothing.
    EXPECT_EQ(a.last_error(), "");            // NOLINT(bugprone-use-after-move)
    EXPECT_FALSE(a.save_session());           // NOLINT(bugprone-use-after-move)
    // Unlike a fresh session, the moved-from one records nothing even when a call fails.
    EXPECT_EQ(a.last_error(), "");            // NOLINT(bugprone-use-after-move)
    // The result still carries the not-initialised error, although last_error does not.
    EXPECT_EQ(a.send_text_stream("x").error, kNotInitialized);  // NOLINT(bugprone-use-after-move)
    // A moved-from session refuses initialize; only assigning a session into it brings it back.
    EXPECT_FALSE(a.initialize({}));           // NOLINT(bugprone-use-after-move)
    a.cancel();                               // NOLINT(bugprone-use-after-move)
    a.shutdown();                             // NOLINT(bugprone-use-after-move)

    CoreSession c;
    c.set_last_error_for_validation("from c");
    // Move assignment drops c's own message in favour of the one carried over from a.
    c = std::move(b);
    EXPECT_EQ(c.last_error(), "from a");

    // Assigning a session to itself keeps it.
    CoreSession& alias = c;
    // The alias lets the test move c into itself without the compiler seeing a direct self-move.
    c = std::move(alias);
    EXPECT_EQ(c.last_error(), "from a");

    // A moved-from session can receive a session again.
    a = std::move(c);
    EXPECT_EQ(a.last_error(), "from a");
}

// ---- locking ----------------------------------------------------------------

#if !defined(_WIN32)
// A configuration "file" that is a FIFO keeps initialize inside the session
// lock until the test writes to it.
class BlockedInitialize {
public:
    // Creates a FIFO as the configuration file and starts initialize reading it on another thread.
    // Then it waits until initialize holds the session lock, blocked on an empty pipe.
    explicit BlockedInitialize(CoreSession& session, const TempDir& dir) : fifo_(dir.str("config.fifo")) {
        // Mode 0600 gives only the test's user access to the pipe.
        if (::mkfifo(fifo_.c_str(), 0600) != 0) throw std::runtime_error("mkfifo failed");
        // The task holds references to session and this, so this object must finish the task
        // before either goes away; release and the destructor both wait for it.
        result_ = std::async(std::launch::async, [&session, this, base = dir.str()] {
            return session.initialize({base, fifo_, 0});
        });
        // Opening the writing end succeeds once initialize has opened the
        // reading end, that is, while it holds the session lock.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        // Under POSIX, a non-blocking open for writing fails until some process has the read end
        // open, so success here shows that initialize has started reading.
        while ((fd_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK)) < 0) {
            if (std::chrono::steady_clock::now() > deadline) {
                // Waits for the task before throwing so that no thread is left using the session.
                result_.wait();
                throw std::runtime_error("initialize never opened the configuration file");
            }
            std::this_thread::sleep_for(5ms);
        }
    }
    // Writes "{}" (two bytes, no terminator) and closes the pipe. The end of file lets initialize
    // finish parsing, and the method returns initialize's result.
    bool release() {
        const char text[] = "{}";
        EXPECT_EQ(::write(fd_, text, 2), 2);
        ::close(fd_);
        fd_ = -1;
        return result_.get();
    }
    // If release never ran, closing the write end delivers end of file so initialize can return,
    // and the wait keeps the thread from outliving the session.
    ~BlockedInitialize() {
        if (fd_ >= 0) {
            ::close(fd_);
            result_.wait();
        }
    }

private:
    std::string fifo_;
    // -1 means the write end is not open, either because it was never opened or because release
    // has already closed it.
    int fd_ = -1;
    std::future<bool> result_;
};

template <typename F>
std::chrono::milliseconds time_of(F&& f) {
    const auto start = std::chrono::steady_clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
}

TEST(CoreSessionConcurrency, CancelAndLockFreeMethodsNeverWaitForTheSessionLock) {
    TempDir dir;
    CoreSession session;
    BlockedInitialize blocked(session, dir);

    // Another thread: locked accessors wait while the lock is held.
    auto status = std::async(std::launch::async, [&] { return session.status_text(); });
    // status_text takes the session lock, so it must still be waiting after 100 ms while
    // initialize holds the lock.
    EXPECT_EQ(status.wait_for(100ms), std::future_status::timeout);

    // The lock-free methods answer at once.
    EXPECT_LT(time_of([&] { session.cancel(); }), 1000ms);
    EXPECT_LT(time_of([&] { EXPECT_FALSE(session.is_cancel_requested()); }), 1000ms);
    EXPECT_LT(time_of([&] { EXPECT_FALSE(session.request_tools({"x"})); }), 1000ms);
    // Without a finished initialize, oneshot_completion answers with an empty string instead of
    // waiting.
    EXPECT_LT(time_of([&] { EXPECT_EQ(session.oneshot_completion("[]", ""), ""); }), 1000ms);
    // Cancelling from a third thread also returns at once. Without an agent nothing is marked, so
    // is_cancel_requested stays false.
    auto cancel_elsewhere = std::async(std::launch::async, [&] {
        session.cancel();
        return session.is_cancel_requested();
    });
    ASSERT_EQ(cancel_elsewhere.wait_for(1s), std::future_status::ready);
    EXPECT_FALSE(cancel_elsewhere.get());

    // Unblocks initialize. The FIFO content "{}" is a valid configuration, so initialize succeeds.
    EXPECT_TRUE(blocked.release());
    // The waiting reader saw the initialised session, not the state before it.
    EXPECT_EQ(status.get(), session.status_text());
    // initialize cleared last_error at its start; the lock-free calls above
    // may have recorded theirs afterwards.
    const std::string error = session.last_error();
    // Either outcome is accepted, because the order of the lock-free writes and the clearing at
    // the start of initialize is not fixed.
    EXPECT_TRUE(error.empty() || error == kNotInitialized) << error;
}
#endif

// Stresses shared access to last_error. One thread keeps recording kNotInitialized through
// lock-free methods while this thread overwrites and reads the value, and each read must be one of
// the two whole strings.
TEST(CoreSessionConcurrency, LockFreeAndLockedMethodsShareLastErrorSafely) {
    CoreSession session;
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        while (!stop.load()) {
            session.request_tools({"x"});
            session.oneshot_completion("[]", "");
        }
    });
    // 2000 rounds give the two threads many chances to interleave.
    for (int i = 0; i < 2000; ++i) {
        session.set_last_error_for_validation("validation failed");
        const std::string error = session.last_error();
        EXPECT_TRUE(error == "validation failed" || error == kNotInitialized) << error;
    }
    // The writer must stop and be joined before the session goes out of scope at the end of the
    // test.
    stop = true;
    writer.join();
}

}  // namespace
