/*
 * Drives a planned turn in three stages. plan makes one unstreamed planner call under the model
 * lock, records it as a "planning" round and parses the answer. run announces the plan and hands
 * the graph to the scheduler, which calls execute_task for each node with a context string and
 * reports task events. aggregate then streams one more call that merges the results. Each task
 * runs the shared ReactLoop over a private view with state reporting off, so tasks change no
 * host-visible state. Cancellation is checked after the scheduler and again after aggregation, and
 * either check ends the turn through outcome_.cancel.
 */
#include "agent/orchestrated_turn.hpp"

#include "orchestration/result_aggregation.hpp"

#include <chrono>
#include <utility>

namespace vexa {

namespace {

// Uses the steady clock, so task deadlines do not move when the wall clock is changed.
std::int64_t steady_now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

AgentEventType task_event_type(TaskEvent kind) {
    switch (kind) {
        case TaskEvent::Started: return AgentEventType::TaskStarted;
        case TaskEvent::Progress: return AgentEventType::TaskProgress;
        case TaskEvent::Succeeded: return AgentEventType::TaskSucceeded;
        // Failed and any value outside the listed cases both fall through to TaskFailed, so the
        // function returns on every path.
        case TaskEvent::Failed: break;
    }
    return AgentEventType::TaskFailed;
}

}  // namespace

TaskGraph OrchestratedTurn::plan(const std::string& text, const EventCallback& on_event) {
    // The value planner_max_tasks returns caps both the prompt and parse_plan, so the model is
    // asked for at most as many tasks as the parser keeps.
    const int max_tasks = planner_max_tasks(services_.config.agent.planner_max_tasks);
    services_.events.notice(kPlanningNotice, on_event);

    std::vector<ChatMessage> messages;
    messages.push_back(make_message(MessageRole::system, build_planner_prompt(max_tasks)));
    messages.push_back(make_message(MessageRole::user, text));

    RoundBuilder round;
    round.start(0, "planning", "");
    round.set_request(messages.front().content, messages, nlohmann::json::array());
    std::string answer;
    // Cancelled while waiting for the model: the turn ends without a plan.
    services_.model.call([&](LLMClient& client) { answer = client.chat_completion(messages); });
    ChatMessage reply = make_message(MessageRole::assistant, answer);
    round.set_round_usage(estimate_usage(messages, reply));
    // An empty answer, including one left empty because the call was skipped for a cancelled turn,
    // is recorded as a failed round with the planner's empty-output error.
    round.set_result(std::move(reply), !answer.empty(), answer.empty() ? kPlannerEmptyOutputError : "");
    services_.model.set_record_model_info(round, {}, {});
    services_.session.recorder().append(round.finish());

    // An empty answer skips parsing and returns a default-constructed graph.
    if (answer.empty()) return TaskGraph{};
    return parse_plan(answer, max_tasks);
}

AgentResponse OrchestratedTurn::run(const std::string& text, const AgentChatOptions& options, const TaskGraph& graph,
                                    std::int32_t round_limit, const EventCallback& on_event) {
    AgentResponse response;
    AgentEvent plan_event;
    plan_event.type = AgentEventType::PlanReady;
    plan_event.text = graph.summary;
    services_.events.emit(plan_event, on_event);

    const AgentChatOptions task_options = options;
    // Task concurrency comes from max_parallel_tasks, the same setting ToolRunner uses for its
    // tool permits.
    TaskScheduler scheduler(services_.config.agent.max_parallel_tasks);
    const std::vector<TaskResult> results = scheduler.run(
        graph,
        [&](const TaskNode& node, const std::string& context) {
            return execute_task(node, context, task_options, round_limit, on_event);
        },
        [&](TaskEvent kind, const std::string& task_id, const std::string& event_text) {
            AgentEvent event;
            event.type = task_event_type(kind);
            event.task_id = task_id;
            event.text = event_text;
            // Every kind except Failed is reported as a success, Started and Progress included.
            event.success = kind != TaskEvent::Failed;
            services_.events.emit(event, on_event);
        },
        services_.cancel);

    // Checked before aggregation, so a cancelled turn spends no model call on summarising partial
    // results.
    if (services_.cancel.load()) {
        outcome_.cancel(response, on_event);
        return response;
    }
    services_.events.notice(kAggregationNotice, on_event);
    response.content = aggregate(text, results, options, on_event);
    // A stop during the aggregation is the user's, not a failed summary: the
    // turn ends as cancelled instead of storing "（结果汇总失败：Request cancelled）".
    if (services_.cancel.load()) {
        // Drops the failure text aggregate produced, so the cancelled response carries no content.
        response.content.clear();
        outcome_.cancel(response, on_event);
        return response;
    }
    // Only the aggregated answer enters the session conversation; task messages stay in their
    // private views.
    services_.session.conversation().append(make_message(MessageRole::assistant, response.content));
    outcome_.succeed(response, on_event);
    return response;
}

TaskResult OrchestratedTurn::execute_task(const TaskNode& node, const std::string& upstream_context,
                                          const AgentChatOptions& options, std::int32_t round_limit,
                                          const EventCallback& on_event) {
    TaskResult result;
    result.task_id = node.id;

    // Each task starts from a fresh view that holds only its instruction, so it sees neither the
    // session history nor other tasks' messages.
    LocalConversationView view;
    view.append(make_message(MessageRole::user, task_instruction(node.description, upstream_context)));

    const AgentSettings& settings = services_.config.agent;
    AgentResponse task_response;
    ReactContext ctx;
    ctx.view = &view;
    ctx.phase = "execution";
    ctx.task_id = node.id;
    ctx.options = &options;
    ctx.response = &task_response;
    ctx.on_event = on_event;
    // With reporting off, a task's failures stay in task_response.error and come back only as its
    // TaskResult.
    ctx.report_state = false;
    ctx.max_rounds = round_limit;
    ctx.parallel_model_call = settings.parallel_model_calls;
    if (settings.task_timeout_seconds > 0) {
        ctx.has_deadline = true;
        // For example, task_timeout_seconds = 30 gives a deadline of now + 30,000,000,000 ns. Zero
        // or a negative value leaves the task without a deadline.
        ctx.deadline = steady_now_ns() + static_cast<std::int64_t>(settings.task_timeout_seconds) * 1000000000LL;
    }
    loop_.run(ctx);

    result.output = task_response.content;
    result.error = task_response.error;
    // A loop stopped by cancellation between rounds sets no error, so the flag is checked as well
    // to mark such a task as failed.
    result.success = result.error.empty() && !services_.cancel.load();
    return result;
}

std::string OrchestratedTurn::aggregate(const std::string& text, const std::vector<TaskResult>& results,
                                        const AgentChatOptions& options, const EventCallback& on_event) {
    std::vector<ChatMessage> messages;
    messages.push_back(make_message(MessageRole::system, services_.prompt.build()));
    messages.push_back(make_message(MessageRole::user, build_aggregation_prompt(text, results)));

    RoundBuilder round;
    round.start(0, "aggregation", "");
    round.set_request(messages.front().content, messages, nlohmann::json::array());
    // The aggregation reports to the host, so it shows waiting while it queues for the model lock.
    services_.events.set_state(LLMState::waiting, on_event);

    // report is true here, so unlike task rounds the aggregation's text, reasoning and states
    // reach the host as the options allow.
    const StreamCallbacks callbacks = loop_.stream_callbacks(round, options, on_event, true);
    bool not_sent = false;
    // No tools are offered and parallel is false, so the aggregation waits for the model lock like
    // an ordinary call.
    const StreamResult result = services_.model.stream(messages, {}, callbacks, false, not_sent);

    round.set_result(result.message, result.ok, result.error);
    round.set_round_usage(finalize_usage(result.usage, messages, result.message));
    services_.model.set_record_model_info(round, result.response_id, result.finish_reason);
    services_.session.recorder().append(round.finish());

    // Any failure, a cancelled or unsent call included, becomes the failure text; run discards
    // that text when the turn was cancelled.
    if (result.ok) return result.message.content;
    return aggregation_failure_text(result.error);
}

}  // namespace vexa
