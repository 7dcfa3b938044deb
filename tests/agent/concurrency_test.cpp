// Threads a host really uses against the public interfaces: cancel storms,
// the calls the headers allow from inside every kind of callback, shutdown and
// destroy from another thread during a turn, and two handles at once. Run
// under ThreadSanitizer in CI.

#include "vexa_core/core_session.hpp"
#include "vexa_core/vexa_core.h"

#include "agent_test_util.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <random>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using test::answer_response;
using test::content_chunk;
using test::delta_chunk;
using test::ScriptedResponse;
using test::tool_response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Drives a CoreSession and the C handle API from several threads against test::ScriptedServer
// instances, which answer requests from responses queued in advance with enqueue, or from a
// fallback once that queue is empty. Each test's assertions rest on how many requests were made
// and in what order. set_timeout and the model loop rewrite config/agent_config.json before the
// session or handle is initialised. The shutdown and destroy tests raise the request timeout to
// 120 s, so a return under 5 s shows the turn was cut short by shutdown or destroy, not by the
// timeout. slow_answer spreads its chunks over time, so cancels and shutdowns can land in the
// middle of a stream.
void set_timeout(const std::filesystem::path& base, int seconds) {
    nlohmann::json config;
    std::ifstream(base / "config" / "agent_config.json") >> config;
    config["llm"]["timeout_seconds"] = seconds;
    std::ofstream(base / "config" / "agent_config.json", std::ios::binary) << config.dump(4);
}

// The text is spliced raw into a JSON string literal, so it must hold no quotes or backslashes;
// the callers pass plain words.
std::string oneshot_answer(const std::string& text) {
    return R"({"id":"o1","choices":[{"index":0,"message":{"role":"assistant","content":")" + text +
           R"("},"finish_reason":"stop"}]})";
}

// A streamed answer whose pieces arrive slowly, so cancels land mid-stream.
ScriptedResponse slow_answer() {
    // Six content pieces and a final delta with finish reason "stop", so a full stream takes at
    // least about 18 ms.
    std::vector<std::string> chunks;
    for (int i = 0; i < 6; ++i) chunks.push_back(content_chunk("piece "));
    chunks.push_back(delta_chunk(nlohmann::json::object(), "stop"));
    ScriptedResponse r = ScriptedResponse::sse("");
    // Each chunk is framed as an SSE "data:" event and paired with a 3 ms delay; the closing
    // [DONE] has none.
    for (const auto& c : chunks) r.chunks.push_back({"data: " + c + "\n\n", 3ms});
    r.chunks.push_back({"data: [DONE]\n\n", 0ms});
    return r;
}

class ConcurrencyTest : public ::testing::Test {
protected:
    // Runs before every test, pointing the config at this fixture's server; tests that need other
    // settings overwrite the file before calling initialize.
    void SetUp() override { test::write_agent_config(dir.path(), server.base_url() + "/v1"); }
    void initialize(vexa_core::CoreSession& session) {
        vexa_core::InitializeOptions options;
        options.base_dir = dir.str();
        ASSERT_TRUE(session.initialize(options));
    }

    test::ScriptedServer server;
    test::TempDir dir;
};

TEST_F(ConcurrencyTest, CancelStormDuringStreamingAndTools) {
    vexa_core::CoreSession session;
    initialize(session);
    vexa_core::ToolParameterSpec spec;
    spec.name = "work";
    ASSERT_TRUE(session.register_tool(spec, [](const std::string&) {
        std::this_thread::sleep_for(2ms);
        return std::string(R"({"success":true})");
    }));
    // Every request gets something sensible whatever the interleaving.
    server.set_fallback(slow_answer());
    // Each turn is scripted as a tool response with two "work" calls, then an answer, which makes
    // 24 queued responses. A cancelled turn can stop before its second request, which shifts later
    // turns off this pairing, so the fallback must cover whatever is left over.
    for (int i = 0; i < 12; ++i) {
        server.enqueue(tool_response({{"a" + std::to_string(i), "work", "{}"}, {"b" + std::to_string(i), "work", "{}"}}));
        server.enqueue(slow_answer());
    }
    std::atomic<bool> running{true};
    std::thread storm([&] {
        // A fixed seed repeats the same sleep sequence (0 to 3999 µs) on each run, though thread
        // timing still varies.
        std::mt19937 random(7);
        while (running.load()) {
            session.cancel();
            (void)session.is_cancel_requested();
            std::this_thread::sleep_for(std::chrono::microseconds(random() % 4000));
        }
    });
    int finished = 0;
    for (int i = 0; i < 12; ++i) {
        const vexa_core::ChatResult r = session.send_text_stream("turn " + std::to_string(i), {}, [](const auto&) {});
        // Each turn must end in one recognisable way: success, cancelled, or a non-empty error
        // message.
        EXPECT_TRUE(r.success || r.cancelled || !r.error.empty());
        ++finished;
    }
    running = false;
    storm.join();
    EXPECT_EQ(finished, 12);
    // Once the storm stops, the session must have returned to "idle" and not be left stuck in a
    // turn state.
    EXPECT_EQ(session.current_state(), "idle");
}

TEST_F(ConcurrencyTest, AllowedCallsFromEveryKindOfCallback) {
    vexa_core::CoreSession session;
    initialize(session);
    // Request order is fixed by the turn: its first stream, then one one-shot
    // from each callback (tool-started event, confirmation, executor), then
    // the turn's second stream.
    server.enqueue(tool_response({{"c1", "probe", "{}"}}));
    server.enqueue(ScriptedResponse::json(oneshot_answer("from event")));
    server.enqueue(ScriptedResponse::json(oneshot_answer("from confirm")));
    server.enqueue(ScriptedResponse::json(oneshot_answer("from executor")));
    server.enqueue(answer_response({"done"}));

    const char* request = R"([{"role":"user","content":"x"}])";
    std::vector<std::string> answers;
    // Makes three calls from inside one callback. Each oneshot_completion takes the next queued
    // one-shot, so the order of answers shows the order in which the callbacks ran.
    auto side_calls = [&] {
        (void)session.is_cancel_requested();
        EXPECT_TRUE(session.request_tools({"probe"}));
        const std::string text = session.oneshot_completion(request, "");
        // An empty reply is recorded as "" rather than parsed, so a failure shows up in the final
        // comparison instead of as a parse exception.
        answers.push_back(text.empty() ? "" : nlohmann::json::parse(text)["content"].get<std::string>());
    };
    vexa_core::ToolParameterSpec spec;
    spec.name = "probe";
    ASSERT_TRUE(session.register_tool(spec, [&](const std::string&) {
        side_calls();
        return std::string(R"({"success":true})");
    }));
    session.set_tool_confirm_callback([&](const std::string&, const std::string&) {
        side_calls();
        return true;
    });
    vexa_core::ChatOptions options;
    options.emit_tool_events = true;
    const vexa_core::ChatResult r = session.send_text_stream("go", options, [&](const vexa_core::AgentEvent& e) {
        // Only ToolCallStarted triggers the side calls, so each kind of callback makes exactly one
        // one-shot request.
        if (e.type == vexa_core::AgentEventType::ToolCallStarted) side_calls();
    });
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_EQ(answers, (std::vector<std::string>{"from event", "from confirm", "from executor"}));
}

TEST_F(ConcurrencyTest, ShutdownFromAnotherThreadDuringATurn) {
    set_timeout(dir.path(), 120);
    vexa_core::CoreSession session;
    initialize(session);
    // The stalled response sends "partial" and then stops sending, so the turn stays blocked in
    // the middle of the stream.
    server.enqueue(test::stalled_response("partial"));
    auto turn = std::async(std::launch::async, [&] { return session.send_text_stream("hi"); });
    ASSERT_TRUE(server.wait_for_requests(1));
    // The short sleep lets the partial content reach the session before shutdown is called.
    std::this_thread::sleep_for(20ms);
    const auto began = Clock::now();
    session.shutdown();
    EXPECT_LT(Clock::now() - began, 5s) << "not the server's 120 s timeout";
    ASSERT_EQ(turn.wait_for(10s), std::future_status::ready);
    EXPECT_FALSE(turn.get().success);
    // After shutdown, the session must report no current session id.
    EXPECT_EQ(session.current_session_id(), "");
}

TEST_F(ConcurrencyTest, DestroyFromAnotherThreadDuringATurn) {
    set_timeout(dir.path(), 120);
    VexaCoreHandle* handle = vexa_core_create();
    VexaCoreInitOptions options{};
    const std::string base = dir.str();
    options.base_dir = base.c_str();
    ASSERT_EQ(vexa_core_initialize(handle, &options, nullptr, nullptr), 1);
    // The hung response never answers, so only destroy can end this turn sooner than the 120 s
    // timeout.
    server.enqueue(ScriptedResponse::hang());
    std::atomic<int> result{-1};
    std::thread turn([&] { result = vexa_core_send_text_stream(handle, "hi", nullptr, nullptr, nullptr); });
    ASSERT_TRUE(server.wait_for_requests(1));
    const auto began = Clock::now();
    vexa_core_destroy(handle);
    EXPECT_LT(Clock::now() - began, 5s) << "not the server's 120 s timeout";
    turn.join();
    // The C call returns 0 when a turn is interrupted, as shown here, and 1 when it succeeds, as
    // counted in run below.
    EXPECT_EQ(result.load(), 0);
}

// Session files of `base`, by name.
std::vector<std::string> session_files(const std::filesystem::path& base) {
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code overload makes a missing conversations directory yield an empty list instead
    // of throwing; the names are sorted so the comparison is stable.
    for (const auto& entry : std::filesystem::directory_iterator(base / "data" / "conversations", ec)) {
        names.push_back(entry.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    return names;
}

TEST_F(ConcurrencyTest, TwoHandlesRunTurnsAtOnce) {
    // Each handle has its own configuration file, server and model; the
    // second initialises while the first runs its turns.
    test::ScriptedServer other;
    test::TempDir other_dir;
    // This overwrites the config that SetUp wrote, adding a distinct name for each handle.
    test::write_agent_config(dir.path(), server.base_url() + "/v1", {{"name", "First"}});
    test::write_agent_config(other_dir.path(), other.base_url() + "/v1", {{"name", "Second"}});
    for (const auto& [base, model] : {std::pair{dir.path(), "model-a"}, std::pair{other_dir.path(), "model-b"}}) {
        nlohmann::json config;
        std::ifstream(base / "config" / "agent_config.json") >> config;
        config["llm"]["model"] = model;
        std::ofstream(base / "config" / "agent_config.json", std::ios::binary) << config.dump(4);
    }
    for (int i = 0; i < 5; ++i) {
        server.enqueue(slow_answer());
        other.enqueue(slow_answer());
    }
    VexaCoreHandle* a = vexa_core_create();
    VexaCoreHandle* b = vexa_core_create();
    VexaCoreInitOptions options_a{};
    options_a.host_policy_flags = 0x08;  // no background extraction requests
    const std::string base_a = dir.str();
    options_a.base_dir = base_a.c_str();
    // The copy carries over the 0x08 flag; only base_dir is then pointed at the second directory.
    VexaCoreInitOptions options_b = options_a;
    const std::string base_b = other_dir.str();
    options_b.base_dir = base_b.c_str();
    // Only the first handle is initialised here; the second is initialised inside its own thread
    // while the first is already running turns.
    ASSERT_EQ(vexa_core_initialize(a, &options_a, nullptr, nullptr), 1);

    auto run = [](VexaCoreHandle* h) {
        int ok = 0;
        // Counts the calls that return 1, so a result of 5 means every turn succeeded.
        for (int i = 0; i < 5; ++i) ok += vexa_core_send_text_stream(h, "hi", nullptr, nullptr, nullptr);
        return ok;
    };
    auto first = std::async(std::launch::async, run, a);
    auto second = std::async(std::launch::async, [&] {
        // Returning -1 makes a failed initialisation fail the equality check below instead of
        // running turns on an uninitialised handle.
        if (vexa_core_initialize(b, &options_b, nullptr, nullptr) != 1) return -1;
        return run(b);
    });
    EXPECT_EQ(first.get(), 5);
    EXPECT_EQ(second.get(), 5);
    EXPECT_STREQ(vexa_core_current_model(a), "model-a");
    EXPECT_STREQ(vexa_core_current_model(b), "model-b");
    // The ids are copied into std::string because they are compared after both handles are
    // destroyed.
    const std::string session_a = vexa_core_current_session_id(a);
    const std::string session_b = vexa_core_current_session_id(b);
    vexa_core_destroy(a);
    vexa_core_destroy(b);

    // Exactly five requests on each server, one per turn, shows that no request went to the other
    // handle's server and that no other requests were sent.
    ASSERT_EQ(server.request_count(), 5u);
    ASSERT_EQ(other.request_count(), 5u);
    for (const auto& r : server.requests()) EXPECT_EQ(nlohmann::json::parse(r.body)["model"], "model-a");
    for (const auto& r : other.requests()) EXPECT_EQ(nlohmann::json::parse(r.body)["model"], "model-b");
    // Each handle's session is saved where its own configuration says.
    EXPECT_EQ(session_files(dir.path()), std::vector<std::string>{session_a + ".json"});
    EXPECT_EQ(session_files(other_dir.path()), std::vector<std::string>{session_b + ".json"});
}

}  // namespace
}  // namespace vexa
