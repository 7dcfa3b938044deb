#pragma once
// A planned turn: the planner's call, the tasks on the scheduler (each its own
// ReAct loop over a private message list) and the aggregation of their
// results into the turn's answer.

#include "agent/react_loop.hpp"
#include "agent/turn_outcome.hpp"
#include "agent/turn_services.hpp"
#include "orchestration/task_planner.hpp"
#include "orchestration/task_scheduler.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

class OrchestratedTurn {
public:
    OrchestratedTurn(TurnServices& services, ReactLoop& loop, TurnOutcome& outcome)
        : services_(services), loop_(loop), outcome_(outcome) {}

    // Asks the model for a task graph; an unusable answer gives an invalid one.
    TaskGraph plan(const std::string& text, const EventCallback& on_event);
    // Runs a valid graph's tasks and aggregates their results into the turn's
    // answer, or ends the turn as cancelled.
    AgentResponse run(const std::string& text, const AgentChatOptions& options, const TaskGraph& graph,
                      std::int32_t round_limit, const EventCallback& on_event);

private:
    TaskResult execute_task(const TaskNode& node, const std::string& upstream_context,
                            const AgentChatOptions& options, std::int32_t round_limit, const EventCallback& on_event);
    std::string aggregate(const std::string& text, const std::vector<TaskResult>& results,
                          const AgentChatOptions& options, const EventCallback& on_event);

    TurnServices& services_;
    ReactLoop& loop_;
    TurnOutcome& outcome_;
};

}  // namespace vexa
