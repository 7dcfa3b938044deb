/*
 * Holds the tool registry and decides which tools are offered and how a batch of calls runs.
 * choose_for_turn resets the offer each turn and request_tools can extend it, both under
 * offer_mutex_; offered_definitions reads a copy of it for each model round. run executes a batch
 * through run_one, in parallel under a CountingGate when allowed, then derives each outcome's
 * success flag and message content. run_one checks the confirm callback and the cancel flag before
 * a tool executes.
 */
#include "agent/tool_runner.hpp"

#include "agent/counting_gate.hpp"
#include "agent/tool_judgement.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <unordered_set>
#include <utility>

namespace vexa {

namespace {

std::int64_t wall_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

ToolRunner::ToolRunner(const AgentConfig& config, const std::atomic<bool>& cancel) : config_(config), cancel_(cancel) {}

void ToolRunner::register_builtin(std::shared_ptr<ITool> tool) { registry_.register_tool(std::move(tool)); }

void ToolRunner::accept_host_tools() { host_tools_.set_registry(&registry_); }

bool ToolRunner::register_host_tool(const ToolSpec& spec) { return host_tools_.register_host_tool(spec); }

bool ToolRunner::unregister_host_tool(const std::string& name) { return host_tools_.unregister_host_tool(name); }

std::vector<std::string> ToolRunner::host_tool_names() const { return host_tools_.host_tool_names(); }

// Locked because run_one copies the callback on tool threads while the host may replace it.
void ToolRunner::set_confirm_callback(ToolConfirmCallback callback) {
    std::lock_guard<std::mutex> lock(confirm_mutex_);
    confirm_callback_ = std::move(callback);
}

std::vector<std::string> ToolRunner::active_tool_names() const {
    std::lock_guard<std::mutex> lock(offer_mutex_);
    return offer_;
}

void ToolRunner::request_tools(const std::vector<std::string>& names) {
    std::lock_guard<std::mutex> lock(offer_mutex_);
    for (const auto& name : names) {
        // Unknown names and names already offered are ignored; new names keep the order in which
        // they were first requested.
        if (name.empty() || !registry_.has_tool(name)) continue;
        if (std::find(offer_.begin(), offer_.end(), name) != offer_.end()) continue;
        offer_.push_back(name);
    }
}

void ToolRunner::choose_for_turn(const std::string& text, const AgentChatOptions& options,
                                 const std::vector<ChatMessage>& history) {
    std::lock_guard<std::mutex> lock(offer_mutex_);
    offer_.clear();
    // With no explicit list, every registry tool that is not a host tool is offered, followed by
    // the host tools that select_host_tools picks for the text.
    if (options.tools.empty()) {
        for (auto& name : registry_.tool_names()) {
            if (!host_tools_.is_host_tool(name)) offer_.push_back(std::move(name));
        }
        for (auto& name : host_tools_.select_host_tools(text)) offer_.push_back(std::move(name));
        return;
    }
    std::unordered_set<std::string> present;
    // The set drops duplicates and names not in the registry. Explicit names come first, then the
    // history's tool-call names in message order.
    auto add = [&](const std::string& name) {
        if (name.empty() || present.count(name) != 0 || !registry_.has_tool(name)) return;
        present.insert(name);
        offer_.push_back(name);
    };
    for (const auto& name : options.tools) add(name);
    if (options.include_history_tools) {
        for (const auto& message : history) {
            for (const auto& call : message.tool_calls) add(call.name);
        }
    }
}

std::vector<ToolDefinition> ToolRunner::offered_definitions() const {
    std::vector<std::string> names;
    {
        std::lock_guard<std::mutex> lock(offer_mutex_);
        // Copied under the lock so that building definitions does not hold it against a concurrent
        // request_tools.
        names = offer_;
    }
    return registry_.definitions(names);
}

ToolRunner::Outcome ToolRunner::run_one(const ToolCall& call, const std::string& shown) {
    Outcome outcome;
    // A refused call gets a start time but no measured duration.
    const auto refuse = [&](const char* result) {
        outcome.started_at_ms = wall_now_ms();
        outcome.result = result;
        return outcome;
    };
    if (cancel_.load()) return refuse(kToolCancelledResult);
    ToolConfirmCallback hook;
    {
        std::lock_guard<std::mutex> lock(confirm_mutex_);
        hook = confirm_callback_;
    }
    // The confirmation can block for the user, so cancellation is checked before and after it, and
    // a cancel during the wait overrides the answer.
    if (hook) {
        if (cancel_.load()) return refuse(kToolCancelledResult);
        const bool allowed = hook(call.name, shown);
        if (cancel_.load()) return refuse(kToolCancelledResult);
        if (!allowed) return refuse(kToolRejectedResult);
    }
    if (cancel_.load()) return refuse(kToolCancelledResult);
    // The start time is wall-clock for the record; the duration is taken on the steady clock.
    outcome.started_at_ms = wall_now_ms();
    const auto begin = std::chrono::steady_clock::now();
    outcome.result = registry_.execute_tool_call(call);
    outcome.duration_ms = static_cast<std::int32_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - begin).count());
    return outcome;
}

std::vector<ToolRunner::Outcome> ToolRunner::run(const std::vector<ToolCall>& calls,
                                                 const std::vector<std::string>& shown) {
    const std::size_t n = calls.size();
    const int configured = config_.agent.max_parallel_tasks;
    // For example, max_parallel_tasks = 4 gives 4 permits; 1, 0 or a negative value gives 1 permit
    // and a sequential batch.
    const int permits = configured >= 2 ? configured : 1;
    bool parallel = n >= 2 && permits > 1;
    for (std::size_t j = 0; parallel && j < n; ++j) {
        // A single tool that must run alone makes the whole batch sequential.
        if (registry_.runs_alone(calls[j].name)) parallel = false;
    }

    std::vector<Outcome> outcomes(n);
    if (parallel) {
        CountingGate gate(permits);
        std::vector<std::future<void>> tasks;
        tasks.reserve(n);
        for (std::size_t j = 0; j < n; ++j) {
            // One thread per call, with the gate capping how many run_one calls run at once. Each
            // thread writes only its own slot, so outcomes needs no lock.
            tasks.push_back(std::async(std::launch::async, [&, j] {
                CountingGate::Permit permit(gate);
                outcomes[j] = run_one(calls[j], shown[j]);
            }));
        }
        // get waits for every task and rethrows any exception a task threw.
        for (auto& task : tasks) task.get();
    } else {
        for (std::size_t j = 0; j < n; ++j) outcomes[j] = run_one(calls[j], shown[j]);
    }
    // Done after the batch, so refused and cancelled calls also get a success flag and message
    // content.
    for (std::size_t j = 0; j < n; ++j) {
        Outcome& outcome = outcomes[j];
        outcome.ok = is_tool_success(outcome.result);
        outcome.content = tool_message_content(calls[j].name, outcome.result, outcome.ok);
    }
    return outcomes;
}

}  // namespace vexa
