/*
 * Runs one ReAct loop for a ReactContext. Each pass of run checks cancellation, the deadline and
 * the round cap. model_round then builds the request from the view, streams one model call and
 * appends the answer. handle_tool_calls runs the answer's tool calls and appends their results
 * before the next pass. The context holds the per-loop state (view, response, request cache),
 * while services_ is shared by the loops a planned turn runs at once. Every pass appends its round
 * record to the session recorder, including the pass that only reports the exceeded round limit.
 */
#include "agent/react_loop.hpp"

#include "agent/tool_judgement.hpp"
#include "support/timing.hpp"

#include <chrono>
#include <utility>

namespace vexa {

namespace {

std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

// Only loops that report state surface failures to the host and last_error; task loops keep them
// in their response alone.
void ReactLoop::report_failure(ReactContext& ctx, const std::string& text) {
    if (!ctx.report_state) return;
    services_.last_error.set(text);
    services_.events.set_state(LLMState::error, ctx.on_event);
    services_.events.error(text, ctx.on_event);
}

void ReactLoop::run(ReactContext& ctx) {
    int i = 0;
    // Cancellation is seen only between rounds, so a running round finishes and records first; a
    // loop that stops here sets no error.
    while (!services_.cancel.load()) {
        // The deadline is checked only before a round, so a model call or tool batch already
        // running is not cut short. An error set earlier is kept.
        if (ctx.has_deadline && steady_now_ns() >= ctx.deadline) {
            if (ctx.response->error.empty()) ctx.response->error = "任务执行超时";
            return;
        }
        ++i;
        // With max_rounds = 16, rounds 1 to 16 run. On the 17th pass i is 17, a record for round
        // 17 with finish reason max_tool_rounds is written, and the loop fails.
        if (i > ctx.max_rounds) {
            const std::string text = "Tool call loop exceeded max_tool_rounds=" + std::to_string(ctx.max_rounds);
            ctx.response->error = text;
            RoundBuilder round;
            round.start(i, ctx.phase, ctx.task_id);
            ChatMessage empty;
            empty.role = MessageRole::assistant;
            round.set_result(std::move(empty), false, text);
            services_.model.set_record_model_info(round, {}, {});
            round.set_finish_reason("max_tool_rounds");
            services_.session.recorder().append(round.finish());
            report_failure(ctx, text);
            return;
        }
        RoundBuilder round;
        round.start(i, ctx.phase, ctx.task_id);
        bool wants_tools = false;
        if (!model_round(ctx, round, wants_tools)) {
            // Marks the failure as a stop by the user rather than a model error.
            if (services_.cancel.load()) round.set_finish_reason("cancelled");
            services_.session.recorder().append(round.finish());
            return;
        }
        if (wants_tools) {
            // Copied: executing the calls appends to the list they live in.
            std::vector<ToolCall> calls = ctx.view->messages().back().tool_calls;
            if (calls.empty()) {
                // If the view's last message carries no calls, the loop ends as though the model
                // had answered.
                wants_tools = false;
            } else {
                handle_tool_calls(ctx, round, calls);
            }
        }
        services_.session.recorder().append(round.finish());
        // Only a round that ran tools loops again; a plain answer ends the loop.
        if (!wants_tools) return;
    }
}

StreamCallbacks ReactLoop::stream_callbacks(RoundBuilder& round, const AgentChatOptions& options,
                                            const EventCallback& on_event, bool report) {
    EventSink& events = services_.events;
    StreamCallbacks callbacks;
    callbacks.on_content = [&events, &round, &options, &on_event, report](const std::string& text) {
        // First-token times are recorded whether or not the delta is reported, so the record does
        // not depend on the streaming options.
        round.mark_first_token();
        if (!report || !options.stream_content) return;
        AgentEvent event;
        event.type = AgentEventType::ContentDelta;
        event.text = text;
        events.emit(event, on_event);
    };
    callbacks.on_segment = [&events, &round, &options, &on_event, report](
                               SegmentAction action, const std::string& text, const std::string& instruction) {
        // Only Append counts as a first token and is sent as a content delta; other actions go out
        // as SegmentUpdate events carrying the instruction.
        if (action == SegmentAction::Append) round.mark_first_token();
        if (!report || !options.stream_content) return;
        AgentEvent event;
        event.type = action == SegmentAction::Append ? AgentEventType::ContentDelta : AgentEventType::SegmentUpdate;
        event.text = text;
        event.segment = instruction;
        events.emit(event, on_event);
    };
    callbacks.on_reasoning = [&events, &round, &options, &on_event, report](const std::string& text) {
        round.mark_first_token();
        if (!report || !options.stream_reasoning) return;
        AgentEvent event;
        event.type = AgentEventType::ReasoningDelta;
        event.text = text;
        events.emit(event, on_event);
    };
    // Retries of the request are announced to whoever follows this turn.
    callbacks.on_notice = [&events, &on_event](const std::string& text) { events.notice(text, on_event); };
    callbacks.on_state = [&events, &round, &on_event, report](LLMState state) {
        // These states count as model output too, so a reply made only of tool calls still gets a
        // first-token time.
        if (state == LLMState::thinking || state == LLMState::generating || state == LLMState::tool_calling) {
            round.mark_first_token();
        }
        if (report) events.set_state(state, on_event);
    };
    return callbacks;
}

bool ReactLoop::model_round(ReactContext& ctx, RoundBuilder& round, bool& wants_tools) {
    // The timer spans the whole round, including any wait for the model lock.
    ScopedTimer timer("llm.total_latency");
    wants_tools = false;

    const std::vector<ToolDefinition> tools = services_.tools.offered_definitions();
    const std::string system_prompt = services_.prompt.build();
    const auto& history = ctx.view->messages();
    std::vector<ChatMessage>& request = ctx.request;
    // Rebuilds the cache when it is empty or the view is shorter than what was synced. For
    // example, request_synced = 10 with 12 messages in history appends only messages 10 and 11;
    // with 8 messages the cache is rebuilt from 0.
    if (request.empty() || ctx.request_synced > history.size()) {
        request.clear();
        request.reserve(history.size() + 16);
        ChatMessage system;
        system.role = MessageRole::system;
        request.push_back(std::move(system));
        ctx.request_synced = 0;
    }
    request.insert(request.end(), history.begin() + static_cast<std::ptrdiff_t>(ctx.request_synced), history.end());
    ctx.request_synced = history.size();
    // The system prompt is rebuilt every round and written into the front slot kept for it at
    // rebuild, so a changed prompt reaches the model without a rebuild.
    request.front().content = system_prompt;
    // The request's messages are copied only for a record that is kept: with
    // records off, a long history would otherwise be copied every round.
    round.set_request(system_prompt,
                      services_.session.recorder().enabled() ? request : std::vector<ChatMessage>{},
                      tool_definitions_json(tools));

    const bool report = ctx.report_state;
    const StreamCallbacks callbacks = stream_callbacks(round, *ctx.options, ctx.on_event, report);
    // Set before stream, so the host sees waiting while the call queues for the model lock.
    if (report) services_.events.set_state(LLMState::waiting, ctx.on_event);

    services_.session.store_system_prompt(system_prompt);
    bool not_sent = false;
    const StreamResult result = services_.model.stream(request, tools, callbacks, ctx.parallel_model_call, not_sent);

    round.set_result(result.message, result.ok, result.error);
    round.set_round_usage(finalize_usage(result.usage, request, result.message));
    services_.model.set_record_model_info(round, result.response_id, result.finish_reason);

    if (result.ok) {
        wants_tools = !result.message.tool_calls.empty();
        append_assistant(ctx, result.message);
        return true;
    }

    // For a call that was never sent this reads "LLM call failed: Request cancelled".
    ctx.response->error = "LLM call failed: " + result.error;
    // A cancelled answer is kept so the turn can be rolled back with its
    // partial text marked as interrupted. A call that was never sent has none.
    if (services_.cancel.load() && !not_sent) append_assistant(ctx, result.message);
    report_failure(ctx, ctx.response->error);
    return false;
}

// Content, reasoning and tool calls accumulate over every round of the loop. The response gets
// redacted arguments, while the view keeps the unredacted message that the model sees next round.
void ReactLoop::append_assistant(ReactContext& ctx, const ChatMessage& message) {
    AgentResponse& response = *ctx.response;
    response.content += message.content;
    if (message.reasoning_content) response.reasoning += *message.reasoning_content;
    for (const auto& call : message.tool_calls) {
        ToolCall shown = call;
        shown.arguments = redact_arguments(call.arguments);
        response.tool_calls.push_back(std::move(shown));
    }
    ctx.view->append(message);
}

void ReactLoop::handle_tool_calls(ReactContext& ctx, RoundBuilder& round, const std::vector<ToolCall>& calls) {
    const AgentChatOptions& options = *ctx.options;
    EventSink& events = services_.events;
    if (ctx.report_state) events.set_state(LLMState::tool_calling, ctx.on_event);

    const std::size_t n = calls.size();
    // Arguments are redacted once; the same text goes to the started events and to ToolRunner for
    // confirmation.
    std::vector<std::string> shown(n);
    for (std::size_t j = 0; j < n; ++j) {
        shown[j] = redact_arguments(calls[j].arguments);
        if (options.emit_tool_events) {
            AgentEvent event;
            event.type = AgentEventType::ToolCallStarted;
            event.tool_name = calls[j].name;
            event.tool_arguments = shown[j];
            event.task_id = ctx.task_id;
            events.emit(event, ctx.on_event);
        }
    }

    // The whole batch finishes before any finished event, so finished events arrive in call order
    // after every call has ended.
    const std::vector<ToolRunner::Outcome> outcomes = services_.tools.run(calls, shown);

    bool rejected = false;
    for (std::size_t j = 0; j < n; ++j) {
        const ToolCall& call = calls[j];
        const ToolRunner::Outcome& outcome = outcomes[j];
        // Any single rejected call marks the round; rejection is recognised only by the exact
        // kToolRejectedResult text.
        if (outcome.result == kToolRejectedResult) rejected = true;
        ctx.response->tool_results.push_back(outcome.result);
        round.add_tool_execution(call.id, call.name, call.arguments, outcome.result, outcome.ok, outcome.duration_ms,
                                 outcome.started_at_ms);
        if (options.emit_tool_events) {
            AgentEvent event;
            event.type = AgentEventType::ToolCallFinished;
            event.tool_name = call.name;
            event.tool_result = outcome.result;
            event.success = outcome.ok;
            event.task_id = ctx.task_id;
            events.emit(event, ctx.on_event);
        }
        // The view gets the prepared message content, while the response, the record and the event
        // get the raw result.
        ctx.view->append_tool_result(call.id, call.name, outcome.content);
    }

    // Cancellation takes precedence over a rejection for the round's finish reason.
    if (services_.cancel.load()) {
        round.set_finish_reason("cancelled");
    } else if (rejected) {
        round.set_finish_reason("user_rejected");
    }
}

}  // namespace vexa
