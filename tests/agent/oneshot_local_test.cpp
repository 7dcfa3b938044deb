// One-shot completion on the in-process model: it must wait for the model, so
// a call from inside a callback of the running model call fails at once
// instead of deadlocking, while a call from another thread waits its turn.

#include "agent/agent.hpp"
#include "config/agent_config.hpp"

#include "agent_test_util.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <thread>

namespace vexa {
namespace {

using namespace std::chrono_literals;

// Streams one delta, then waits until released, like a model still generating.
class SlowLocalBackend : public ILLMBackend {
public:
    // Accepting any configuration lets start() in SetUp succeed without a real model behind it.
    bool configure(const LLMConfig&, std::string&, LLMClient*) override { return true; }
    StreamResult chat_completion_stream(const std::vector<ChatMessage>&, const std::vector<ToolDefinition>&,
                                        const StreamCallbacks& callbacks) override {
        // The stream reports generating and one "partial" delta before it waits. So an event
        // callback fires while the model call is still in flight, which is the window both tests
        // need.
        if (callbacks.on_state) callbacks.on_state(LLMState::generating);
        if (callbacks.on_content) callbacks.on_content("partial");
        // The flag is raised after the delta callbacks, so a thread that polls it knows the call
        // has reached its waiting loop.
        streaming = true;
        // Polls every 2ms for at most 500 rounds (about one second), so a test that never releases
        // the backend still ends.
        for (int i = 0; i < 500 && !release.load(); ++i) std::this_thread::sleep_for(2ms);
        StreamResult result;
        result.ok = true;
        result.message.content = "partial";
        return result;
    }
    // The non-streaming path answers at once with content "side". That is how the second test
    // tells the one-shot reply from the turn's "partial".
    CompletionResult chat_completion_result(const std::vector<ChatMessage>&, const CompletionOptions&) override {
        return {true, {}, "side", {}};
    }
    // A cancelled turn ends the wait loop at once rather than running out its one-second bound.
    void cancel() override { release = true; }

    // The factory builds a fresh backend for each request, so the tests reach it only through
    // these static flags. They outlive each test, which is why SetUp resets them.
    static inline std::atomic<bool> streaming{false};
    static inline std::atomic<bool> release{false};
};

class OneshotLocalTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The flags must be reset before start(), since a true release left by an earlier test
        // would end the next stream at once.
        SlowLocalBackend::streaming = false;
        SlowLocalBackend::release = false;
        ASSERT_TRUE(agent.start({}));
    }
    void TearDown() override { agent.shutdown(); }

    test::TempDir dir;
    // The factory ignores the backend name it is given and always returns a SlowLocalBackend. The
    // policy turns persistence off, so no session files are written.
    Agent agent{test::factory_config("local", dir.str(), policy_no_persistence),
                [](const std::string&, std::string&) -> std::unique_ptr<ILLMBackend> {
                    return std::make_unique<SlowLocalBackend>();
                }};
};

TEST_F(OneshotLocalTest, FromInsideAnEventCallbackItFailsAtOnce) {
    std::string answer;
    std::string error;
    // The callback runs on the turn's own thread while the model call is still running.
    const auto r = agent.chat("hi", {}, [&](const AgentEvent& e) {
        // The answer.empty() guard makes only the first ContentDelta call oneshot, even if more
        // deltas arrive.
        if (e.type == AgentEventType::ContentDelta && answer.empty()) {
            // Waiting for the model here would wait on the very call this callback runs inside, so
            // the reply is expected to be JSON with success false.
            answer = agent.oneshot(R"([{"role":"user","content":"x"}])", "");
            error = agent.last_error();
            // Releasing right after the one-shot lets the turn finish at once rather than after
            // the poll bound.
            SlowLocalBackend::release = true;
        }
    });
    ASSERT_TRUE(r.success) << r.error;
    // A non-empty answer proves the callback actually ran during the turn.
    ASSERT_FALSE(answer.empty());
    const auto result = nlohmann::json::parse(answer);
    EXPECT_FALSE(result["success"].get<bool>());
    EXPECT_EQ(result["error"], kOneshotInCallbackError);
    EXPECT_EQ(error, kOneshotInCallbackError);
}

TEST_F(OneshotLocalTest, FromAnotherThreadItWaitsForTheModelCall) {
    auto turn = std::async(std::launch::async, [&] { return agent.chat("hi", {}, {}); });
    // Waits until the backend is inside its wait loop, so the one-shot below surely overlaps the
    // running turn.
    for (int i = 0; i < 500 && !SlowLocalBackend::streaming.load(); ++i) std::this_thread::sleep_for(2ms);
    ASSERT_TRUE(SlowLocalBackend::streaming.load());
    auto side = std::async(std::launch::async, [&] { return agent.oneshot(R"([{"role":"user","content":"x"}])", ""); });
    // Still no result after 100ms shows oneshot is blocked waiting, not failing fast as it does
    // inside a callback.
    EXPECT_EQ(side.wait_for(100ms), std::future_status::timeout) << "the model is busy with the turn";
    SlowLocalBackend::release = true;
    // Once released, the turn ends and the waiting one-shot takes the model; 10s only bounds a
    // hang.
    ASSERT_EQ(side.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(nlohmann::json::parse(side.get())["content"], "side");
    EXPECT_TRUE(turn.get().success);
}

}  // namespace
}  // namespace vexa
