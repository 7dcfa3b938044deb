#pragma once
// The ReAct loop: model call, tool calls, model call, ... until the model
// answers without tools, the round limit or a deadline is hit, or the turn is
// cancelled. Every round leaves one interaction record.

#include "agent/react_context.hpp"
#include "agent/turn_services.hpp"
#include "llm/stream_types.hpp"

namespace vexa {

class ReactLoop {
public:
    explicit ReactLoop(TurnServices& services) : services_(services) {}

    // Runs on the calling thread; planned turns run several at once, each
    // with a context of its own.
    void run(ReactContext& ctx);

    // The callbacks of a streamed model call: first-token times into `round`;
    // with `report`, text and reasoning as the options ask and every state
    // change go to `on_event`. Retry notices always do. The arguments must
    // outlive the call.
    StreamCallbacks stream_callbacks(RoundBuilder& round, const AgentChatOptions& options,
                                     const EventCallback& on_event, bool report);

private:
    bool model_round(ReactContext& ctx, RoundBuilder& round, bool& wants_tools);
    void append_assistant(ReactContext& ctx, const ChatMessage& message);
    void handle_tool_calls(ReactContext& ctx, RoundBuilder& round, const std::vector<ToolCall>& calls);
    void report_failure(ReactContext& ctx, const std::string& text);

    TurnServices& services_;
};

}  // namespace vexa
