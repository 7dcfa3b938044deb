// The turn driver: opens the turn, picks its tools, runs it as a planned turn
// or through the ReAct loop, and closes it whatever happened; and the
// one-shot call outside the conversation.

#include "agent/agent.hpp"

#include "llm/oneshot_request.hpp"
#include "support/log.hpp"
#include "support/timing.hpp"

#include <chrono>

namespace vexa {

namespace {

std::int32_t round_limit(const AgentChatOptions& options, const AgentSettings& settings) {
    if (options.extended_tool_rounds) return 1000;
    if (options.max_tool_rounds > 0) return options.max_tool_rounds;
    if (settings.max_tool_rounds > 0) return settings.max_tool_rounds;
    return 16;
}

bool orchestration_wanted(const AgentChatOptions& options, const AgentSettings& settings) {
    if (options.orchestration == OrchestrationMode::On) return true;
    if (options.orchestration == OrchestrationMode::Off) return false;
    return settings.orchestration_enabled;
}

}  // namespace

AgentResponse Agent::chat(const std::string& text, const AgentChatOptions& options, const EventCallback& on_event) {
    AgentResponse response;
    if (!started_.load()) {
        response.error = "Agent is not initialized.";
        last_error_.set(response.error);
        events_.error(response.error, on_event);
        return response;
    }
    ScopedTimer timer("agent.turn_total");
    cancel_.exchange(false);
    gate_.clear_request_id();
    llm_.set_session_id(session_.session_id());
    prompt_.set_turn_prompt(options.turn_system_prompt);

    bool turn_open = false;
    InteractionRecorder& recorder = session_.recorder();
    std::size_t records_at_start = recorder.record_count();
    const auto close_turn = [&] {
        session_.finish_turn(records_at_start);
        prompt_.set_turn_prompt({});
    };
    try {
        session_.begin_turn(text, options.images);
        turn_open = true;

        if (!options.images.empty() && llm_.is_local()) {
            const std::string count = std::to_string(options.images.size());
            log_line(LogLevel::WARNING, "本地 backend 无视觉能力，已丢弃本轮 " + count + " 张图片，仅按文本继续。");
            events_.notice("本地模型不支持图片输入，已忽略本轮 " + count + " 张图片，仅按文本继续。", on_event);
        }

        tools_.choose_for_turn(text, options, session_.conversation().messages());
        session_.compress_if_needed([this](const std::vector<ChatMessage>& request) {
            std::string summary;
            CompletionOptions compress;
            compress.scene = "compress";
            // Its usage stays out of the session's: it is housekeeping, not an answer.
            gate_.call([&](LLMClient& client) { summary = client.chat_completion(request, compress); },
                       ModelGate::WhenCancelled::run);
            return summary;
        });
        records_at_start = recorder.record_count();

        const std::int32_t limit = round_limit(options, config_.agent);
        if (orchestration_wanted(options, config_.agent)) {
            if (!options.images.empty()) {
                log_line(LogLevel::INFO, "图片输入禁用编排，回落传统 ReAct。");
            } else if (!cancel_.load()) {
                // Anything but a usable graph falls back to the ReAct loop
                // without a word to the user.
                const TaskGraph graph = orchestrated_.plan(text, on_event);
                if (graph.valid && !cancel_.load()) {
                    response = orchestrated_.run(text, options, graph, limit, on_event);
                    close_turn();
                    return response;
                }
            }
        }

        ManagerConversationView view(session_.conversation());
        ReactContext ctx;
        ctx.view = &view;
        ctx.phase = "react";
        ctx.options = &options;
        ctx.response = &response;
        ctx.on_event = on_event;
        ctx.report_state = true;
        ctx.max_rounds = limit;
        react_.run(ctx);

        if (!cancel_.load() && response.error.empty()) {
            outcome_.succeed(response, on_event);
        } else if (cancel_.load()) {
            outcome_.cancel(response, on_event);
        } else {
            outcome_.fail();
        }
    } catch (...) {
        // Whatever escapes (a host callback that throws, memory exhaustion)
        // must not leave a half turn, the turn prompt or images behind.
        if (turn_open) session_.rollback_turn(false);
        close_turn();
        throw;
    }
    close_turn();
    return response;
}

std::string Agent::oneshot(const std::string& messages_json, const std::string& options_json) {
    OneshotResult out;
    const auto answer = [&](std::string error) {
        last_error_.set(error);
        out.error = std::move(error);
        return oneshot_result_json(out);
    };
    if (!started_.load()) return answer("Agent is not initialized.");
    OneshotRequest request;
    std::string error;
    if (!parse_oneshot_request(messages_json, options_json, request, error)) return answer(error);

    const auto started_at = std::chrono::steady_clock::now();
    CompletionResult result;
    if (!llm_.is_local()) {
        // Its own connection: never waits for (or blocks) a running turn.
        result = llm_.side_completion(request.messages, request.options);
    } else if (inside_model_call_or_event()) {
        // The in-process model serves one call at a time, and this thread is
        // the one that holds it (or holds the event delivery a model call
        // waits for): waiting would never end.
        return answer(kOneshotInCallbackError);
    } else {
        gate_.call([&](LLMClient& client) { result = client.chat_completion_result(request.messages, request.options); },
                   ModelGate::WhenCancelled::run);
    }
    out.total_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_at).count();
    ChatMessage reply;
    reply.role = MessageRole::assistant;
    reply.content = result.content;
    out.usage = finalize_usage(result.usage, request.messages, reply);
    if (result.ok) {
        out.content = result.content;
        out.success = true;
        return answer("");
    }
    return answer(result.error.empty() ? "oneshot completion failed" : result.error);
}

}  // namespace vexa
