#pragma once
// How a turn ends, whichever way it ran (the ReAct loop or a planned turn):
// with its answer, cancelled, or failed.

#include "agent/agent_event.hpp"
#include "agent/turn_services.hpp"

#include <functional>

namespace vexa {

inline constexpr const char* kGenerationCancelledError = "Generation cancelled.";

class TurnOutcome {
public:
    // `after_success` runs once a turn ended with its answer, before the
    // host hears of it (the memory extraction's trigger).
    using AfterSuccess = std::function<void(const EventCallback&)>;
    TurnOutcome(TurnServices& services, AfterSuccess after_success);

    // The answer (response.content) is in the conversation: the turn counts
    // as completed, and the host gets done, Done and idle.
    void succeed(AgentResponse& response, const EventCallback& on_event);
    // The turn is rolled back with its partial answer marked as interrupted;
    // the host gets idle and the cancellation error.
    void cancel(AgentResponse& response, const EventCallback& on_event);
    // The failure was reported where it happened; the turn is rolled back.
    void fail();

private:
    TurnServices& services_;
    AfterSuccess after_success_;
};

}  // namespace vexa
