// Cancelling a turn from another thread, and the agent under concurrent use.

#include "agent/agent.hpp"

#include "agent/tool_judgement.hpp"
#include "agent_test_util.hpp"
#include "config/agent_config.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

namespace vexa {
namespace {

using test::answer_response;
using test::ScriptedResponse;
using test::tool_response;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Fixture whose agent starts without a background callback. server and dir are declared before
// agent, so both exist when scripted_config reads them while the agent is built.
class AgentCancelTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(agent.start({}));
    }
    void TearDown() override { agent.shutdown(); }

    // Gives a turn a callback that fills `events`, so another thread can block in wait_for until a
    // given event has arrived.
    EventCallback recorder() {
        return [this](const AgentEvent& e) { events.add(e); };
    }

    test::ScriptedServer server;
    test::TempDir dir;
    test::EventLog<AgentEvent> events;
    Agent agent{test::scripted_config(server, dir.str())};
};

// The stalled response sends "Hel" and then holds the body open for up to 10 s. The canceller
// waits for the first ContentDelta and then 20 ms, so cancel lands mid-stream; a return well under
// 1000 ms shows cancel breaks off the hanging read instead of waiting out hang_limit.
TEST_F(AgentCancelTest, CancelMidStreamKeepsThePartialAnswerMarked) {
    server.enqueue(test::stalled_response("Hel"));
    Clock::time_point cancelled_at;
    std::thread canceller([&] {
        ASSERT_TRUE(events.wait_for([](const AgentEvent& e) { return e.type == AgentEventType::ContentDelta; }));
        std::this_thread::sleep_for(20ms);
        cancelled_at = Clock::now();
        agent.cancel();
    });
    AgentResponse r = agent.chat("hi", {}, recorder());
    const auto returned_at = Clock::now();
    canceller.join();
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(returned_at - cancelled_at).count();
    std::printf("[ measured ] turn returned %lld ms after cancel (mid-stream)\n", static_cast<long long>(ms));
    EXPECT_LT(ms, 1000);

    EXPECT_FALSE(r.success);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(r.error, "Generation cancelled.");
    EXPECT_EQ(r.content, "Hel");
    EXPECT_EQ(agent.last_error(), "Generation cancelled.");
    EXPECT_EQ(agent.state(), LLMState::idle);
    auto stored = agent.sessions().messages();
    ASSERT_EQ(stored.size(), 2u);
    // The stored assistant message keeps the partial text and gets the interruption marker
    // appended on a new line.
    EXPECT_EQ(stored[1].content, "Hel\n[已被用户中断]");
    auto all = events.events();
    ASSERT_GE(all.size(), 2u);
    // The turn's last two events are the return to idle and then an Error event carrying the
    // cancel message.
    EXPECT_EQ(all[all.size() - 2].type, AgentEventType::StateChanged);
    EXPECT_EQ(all[all.size() - 2].state, LLMState::idle);
    EXPECT_EQ(all.back().type, AgentEventType::Error);
    EXPECT_EQ(all.back().text, "Generation cancelled.");
    auto rounds = agent.sessions().last_turn_records();
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].finish_reason, "cancelled");

    // The flag is cleared by the next turn, which sees the marked answer.
    server.enqueue(answer_response({"again"}));
    ASSERT_TRUE(agent.chat("more", {}, {}).success);
    EXPECT_FALSE(agent.cancel_requested());
    // The second request's messages are system, "hi", the marked answer, then "more", so index 2
    // is the marked partial answer sent back to the model.
    auto body = nlohmann::json::parse(server.requests().at(1).body);
    EXPECT_EQ(body["messages"][2]["content"], "Hel\n[已被用户中断]");
}

// A hanging response produces no output at all. The canceller waits until the server has the
// request, so cancel hits while the agent waits; with nothing produced, the whole turn, user
// message included, is dropped from the session.
TEST_F(AgentCancelTest, CancelBeforeAnyOutputRemovesTheTurn) {
    server.enqueue(ScriptedResponse::hang());
    std::thread canceller([&] {
        server.wait_for_requests(1);
        std::this_thread::sleep_for(30ms);
        agent.cancel();
    });
    const auto started = Clock::now();
    AgentResponse r = agent.chat("hi", {}, recorder());
    canceller.join();
    EXPECT_LT(Clock::now() - started, 2s);
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(agent.sessions().message_count(), 0u);
    EXPECT_EQ(agent.sessions().user_turn_count(), 0);
}

// The executor polls cancel_requested for up to 5 s, and its first run fulfils the promise. Host
// tools run one at a time, so s2 and s3 have not started when cancel arrives; they are answered
// with kToolCancelledResult without running, and no further model request is made.
TEST_F(AgentCancelTest, CancelWhileAToolRunsSkipsTheRemainingCalls) {
    std::promise<void> tool_started;
    std::atomic<int> executions{0};
    ToolSpec spec;
    spec.name = "slow";
    spec.executor = [&](const nlohmann::json&) -> nlohmann::json {
        if (executions++ == 0) tool_started.set_value();
        const auto deadline = Clock::now() + 5s;
        while (!agent.cancel_requested() && Clock::now() < deadline) std::this_thread::sleep_for(2ms);
        return {{"success", true}, {"finished", true}};
    };
    ASSERT_TRUE(agent.tools().register_host_tool(spec));
    server.enqueue(tool_response({{"s1", "slow", "{}"}, {"s2", "slow", "{}"}, {"s3", "slow", "{}"}}));

    std::thread canceller([&] {
        tool_started.get_future().wait();
        agent.cancel();
    });
    AgentResponse r = agent.chat("run", {}, recorder());
    canceller.join();

    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(executions.load(), 1);
    ASSERT_EQ(r.tool_results.size(), 3u);
    EXPECT_EQ(r.tool_results[0], R"({"finished":true,"success":true})");
    EXPECT_EQ(r.tool_results[1], kToolCancelledResult);
    EXPECT_EQ(r.tool_results[2], kToolCancelledResult);
    EXPECT_EQ(server.request_count(), 1u);  // no further model call

    auto stored = agent.sessions().messages();
    // user, assistant with three tool calls (no text, so its content is only the marker), and one
    // tool message per call; stored[3] is s2's message, which starts with the cancelled-failure
    // line.
    ASSERT_EQ(stored.size(), 5u);
    EXPECT_EQ(stored[1].content, "[已被用户中断]");
    EXPECT_EQ(stored[3].content.rfind("⚠️ TOOL_FAILED: slow — cancelled\n", 0), 0u);
    auto rounds = agent.sessions().last_turn_records();
    ASSERT_EQ(rounds.size(), 1u);
    EXPECT_EQ(rounds[0].finish_reason, "cancelled");
}

// The confirmation hook cancels and then approves. The approved call still does not run
// (executions stays 0), which shows the cancel flag is checked after confirmation and before the
// executor.
TEST_F(AgentCancelTest, CancelFromTheConfirmationHookCancelsTheCall) {
    ToolSpec spec;
    spec.name = "t";
    std::atomic<int> executions{0};
    spec.executor = [&](const nlohmann::json&) -> nlohmann::json {
        ++executions;
        return {{"success", true}};
    };
    ASSERT_TRUE(agent.tools().register_host_tool(spec));
    agent.tools().set_confirm_callback([&](const std::string&, const std::string&) {
        agent.cancel();
        return true;
    });
    server.enqueue(tool_response({{"c", "t", "{}"}}, "Let me check."));
    AgentResponse r = agent.chat("go", {}, recorder());
    EXPECT_TRUE(r.cancelled);
    EXPECT_EQ(executions.load(), 0);
    ASSERT_EQ(r.tool_results.size(), 1u);
    EXPECT_EQ(r.tool_results[0], kToolCancelledResult);
    auto stored = agent.sessions().messages();
    ASSERT_EQ(stored.size(), 3u);
    // Three messages: user, the assistant's text with the marker appended, and the tool message
    // for "c".
    EXPECT_EQ(stored[1].content, "Let me check.\n[已被用户中断]");
}

// A library tool that sleeps, so calls of one round overlap.
class NapTool : public ITool {
public:
    std::string name() const override { return "nap"; }
    std::string description() const override { return "sleeps"; }
    nlohmann::json parameters() const override { return {{"type", "object"}}; }
    // The 15 ms sleep keeps the four calls of a round running at the same time, so cancel can
    // arrive while several are in flight.
    nlohmann::json execute(const nlohmann::json&) override {
        std::this_thread::sleep_for(15ms);
        return {{"success", true}};
    }
};

// The fallback answers every request with four nap calls, so a turn ends only through cancel (the
// round limit of 50 is not reached first). Six iterations vary where the cancel lands.
TEST_F(AgentCancelTest, ConcurrentCancelDuringParallelToolsKeepsHistoryBalanced) {
    agent.tools().register_builtin(std::make_shared<NapTool>());
    std::vector<test::ScriptedCall> calls;
    for (int i = 0; i < 4; ++i) calls.push_back({"n" + std::to_string(i), "nap", "{}"});
    server.set_fallback(tool_response(calls, "working"));

    for (int iteration = 0; iteration < 6; ++iteration) {
        std::atomic<bool> stop{false};
        // Host-side threads that poke the agent while the turn runs.
        std::thread poker([&] {
            // Works on the agent from a second thread while the turn runs, mixing tool requests
            // and state reads with the turn's own work.
            while (!stop.load()) {
                agent.tools().request_tools({"nap"});
                (void)agent.cancel_requested();
                (void)agent.state();
                std::this_thread::sleep_for(1ms);
            }
        });
        // The count before the turn lets the canceller wait for this iteration's first request and
        // not one left over from earlier iterations.
        const std::size_t seen = server.request_count();
        std::thread canceller([&, iteration, seen] {
            server.wait_for_requests(seen + 1);
            // The delay grows by 12 ms per iteration (2, 14, 26, 38, 50, 62 ms), so cancels fall
            // at different points of the streaming and tool rounds.
            std::this_thread::sleep_for(std::chrono::milliseconds(2 + 12 * iteration));
            agent.cancel();
        });
        std::atomic<int> delivered{0};
        std::atomic<int> concurrent{0};
        std::atomic<bool> overlap{false};
        AgentChatOptions options;
        options.max_tool_rounds = 50;
        // `concurrent` goes above 1 only if two threads are inside the callback at once; `overlap`
        // records that, and the test expects events to be delivered one at a time even from
        // parallel tools.
        AgentResponse r = agent.chat("go", options, [&](const AgentEvent&) {
            if (++concurrent > 1) overlap = true;
            ++delivered;
            --concurrent;
        });
        canceller.join();
        stop = true;
        poker.join();

        EXPECT_TRUE(r.cancelled) << iteration;
        EXPECT_FALSE(overlap.load());
        EXPECT_GT(delivered.load(), 0);
        EXPECT_EQ(agent.state(), LLMState::idle);
        // Every assistant tool call is answered right after its message.
        const auto stored = agent.sessions().messages();
        // For each assistant message with tool calls, the next N messages must be its N tool
        // answers with matching ids in call order, however the cancel cut the round.
        for (std::size_t i = 0; i < stored.size(); ++i) {
            if (stored[i].role != MessageRole::assistant || stored[i].tool_calls.empty()) continue;
            for (std::size_t j = 0; j < stored[i].tool_calls.size(); ++j) {
                ASSERT_LT(i + 1 + j, stored.size());
                EXPECT_EQ(stored[i + 1 + j].role, MessageRole::tool);
                EXPECT_EQ(stored[i + 1 + j].tool_call_id, stored[i].tool_calls[j].id);
            }
        }
    }
}

}  // namespace
}  // namespace vexa
