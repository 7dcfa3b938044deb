/*
 * Ends a turn through the agent's TurnServices: succeed counts the turn, runs the optional
 * after-success hook and then reports done, Done and idle; cancel rolls back with true, stores the
 * cancellation error in last_error and reports idle before the error; fail rolls back with false
 * and reports nothing.
 */
#include "agent/turn_outcome.hpp"

#include <utility>

namespace vexa {

TurnOutcome::TurnOutcome(TurnServices& services, AfterSuccess after_success)
    : services_(services), after_success_(std::move(after_success)) {}

void TurnOutcome::succeed(AgentResponse& response, const EventCallback& on_event) {
    services_.session.count_completed_turn();
    // An empty hook is skipped, so a TurnOutcome built without one still ends turns normally.
    if (after_success_) after_success_(on_event);
    response.success = true;
    services_.events.set_state(LLMState::done, on_event);
    AgentEvent done;
    done.type = AgentEventType::Done;
    done.text = response.content;
    done.success = true;
    services_.events.emit(done, on_event);
    services_.events.set_state(LLMState::idle, on_event);
}

void TurnOutcome::cancel(AgentResponse& response, const EventCallback& on_event) {
    services_.session.rollback_turn(true);
    response.cancelled = true;
    response.error = kGenerationCancelledError;
    services_.last_error.set(response.error);
    services_.events.set_state(LLMState::idle, on_event);
    services_.events.error(response.error, on_event);
}

void TurnOutcome::fail() { services_.session.rollback_turn(false); }

}  // namespace vexa
