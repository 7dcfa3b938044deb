#pragma once
// The tools of an agent: which ones a round offers the model, and running the
// calls the model makes (the host's confirmation, bounded parallelism for the
// tools that allow it, judgement of each result).

#include "agent/agent_event.hpp"
#include "config/agent_config.hpp"
#include "conversation/chat_message.hpp"
#include "tools/dynamic_tool.hpp"
#include "tools/tool.hpp"
#include "tools/tool_registry.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class ToolRunner {
public:
    // Both must outlive the runner; `cancel` is the agent's turn flag.
    ToolRunner(const AgentConfig& config, const std::atomic<bool>& cancel);
    ToolRunner(const ToolRunner&) = delete;
    ToolRunner& operator=(const ToolRunner&) = delete;

    // ---- registration (any thread) -------------------------------------------
    // A tool of the library itself.
    void register_builtin(std::shared_ptr<ITool> tool);
    // From here on host tools are accepted: after the built-in ones, so a
    // host tool can never shadow one.
    void accept_host_tools();
    bool register_host_tool(const ToolSpec& spec);
    bool unregister_host_tool(const std::string& name);
    std::vector<std::string> host_tool_names() const;
    // Empty removes the hook. Affects calls that start afterwards.
    void set_confirm_callback(ToolConfirmCallback callback);

    // ---- the offer ---------------------------------------------------------------
    // The tools offered in the current (or last) turn. Any thread.
    std::vector<std::string> active_tool_names() const;
    // Any thread, also during a turn: adds registered tools to the offer from
    // the next model call on.
    void request_tools(const std::vector<std::string>& names);
    // At a turn's start: the turn's tool list when it names one (plus, when
    // asked, the tools the history used), else every built-in tool and the
    // host tools whose keywords occur in `text`.
    void choose_for_turn(const std::string& text, const AgentChatOptions& options,
                         const std::vector<ChatMessage>& history);
    // The definitions of the tools on offer now.
    std::vector<ToolDefinition> offered_definitions() const;

    // ---- running calls -------------------------------------------------------------
    struct Outcome {
        std::string result;   // raw result text
        std::string content;  // what the model receives
        bool ok = false;
        std::int32_t duration_ms = 0;
        std::int64_t started_at_ms = 0;
    };
    // Runs the calls, in parallel when more than one permit is configured and
    // none of them must run alone. `shown` are the redacted arguments the
    // confirmation hook sees. Outcomes in the calls' order.
    std::vector<Outcome> run(const std::vector<ToolCall>& calls, const std::vector<std::string>& shown);

private:
    Outcome run_one(const ToolCall& call, const std::string& shown);

    const AgentConfig& config_;
    const std::atomic<bool>& cancel_;
    ToolRegistry registry_;
    DynamicToolManager host_tools_;
    mutable std::mutex offer_mutex_;
    std::vector<std::string> offer_;
    std::mutex confirm_mutex_;
    ToolConfirmCallback confirm_callback_;
};

}  // namespace vexa
