#pragma once
// What the parts of a turn (the ReAct loop, a planned turn, the ending) work
// with: the agent's components, by reference. The agent owns them all and
// outlives every turn.

#include "agent/event_sink.hpp"
#include "agent/model_gate.hpp"
#include "agent/system_prompt.hpp"
#include "agent/tool_runner.hpp"
#include "config/agent_config.hpp"
#include "conversation/session_controller.hpp"
#include "support/error_slot.hpp"

#include <atomic>

namespace vexa {

struct TurnServices {
    const AgentConfig& config;
    const std::atomic<bool>& cancel;
    EventSink& events;
    ModelGate& model;
    ToolRunner& tools;
    SystemPromptAssembler& prompt;
    SessionController& session;
    ErrorSlot& last_error;
};

}  // namespace vexa
