#pragma once
// The engine behind one CoreSession: builds the components of an agent from
// its configuration, wires them together and runs turns through them. It owns
// the configuration of its handle; no other handle's changes reach it.

#include "agent/agent_event.hpp"
#include "agent/command_processor.hpp"
#include "agent/event_sink.hpp"
#include "agent/model_gate.hpp"
#include "agent/orchestrated_turn.hpp"
#include "agent/react_loop.hpp"
#include "agent/system_prompt.hpp"
#include "agent/tool_runner.hpp"
#include "agent/turn_outcome.hpp"
#include "agent/turn_services.hpp"
#include "config/agent_config.hpp"
#include "conversation/session_controller.hpp"
#include "knowledge/knowledge_base.hpp"
#include "llm/llm_client.hpp"
#include "models/model_manager.hpp"
#include "skills/skill_manager.hpp"
#include "support/error_slot.hpp"

#include <atomic>
#include <string>

namespace vexa {

inline constexpr const char* kOneshotInCallbackError =
    "oneshot_completion cannot use the local model from inside this session's callbacks while it runs a "
    "model call; call it from another thread.";

class Agent {
public:
    // `config` becomes this agent's own. Backends come from `factory` (tests
    // and benchmarks), else from the built-in ones.
    explicit Agent(AgentConfig config, BackendFactory factory = {});
    ~Agent();
    Agent(const Agent&) = delete;
    Agent& operator=(const Agent&) = delete;

    // ---- lifecycle ----------------------------------------------------------
    // Configures the model client, registers the built-in tools, loads skills
    // and knowledge and opens a new session. A client that cannot be
    // configured, or a knowledge file set aside, is reported (last_error,
    // Error or Notice event) but does not fail start-up.
    bool start(EventCallback default_callback);
    // Cancels, saves the session and knowledge and returns to idle. Nothing
    // when not started.
    void shutdown();
    bool started() const { return started_.load(); }

    // ---- turns --------------------------------------------------------------
    // One user turn. An empty callback routes the turn's events to the default
    // callback. Runs on the calling thread; one turn at a time (the caller
    // serialises turns and commands).
    AgentResponse chat(const std::string& text, const AgentChatOptions& options, const EventCallback& on_event);
    // Any thread: stops the running turn as soon as possible.
    void cancel();
    bool cancel_requested() const { return cancel_.load(); }
    // One model call outside the conversation; the result JSON text.
    std::string oneshot(const std::string& messages_json, const std::string& options_json);

    // ---- state ----------------------------------------------------------------
    LLMState state() const { return events_.state(); }
    // The last failure's text. Any thread.
    std::string last_error() const { return last_error_.get(); }
    // For the host's own failures that it reports through this agent.
    void set_last_error(std::string text) { last_error_.set(std::move(text)); }

    // ---- the host's settings that can fail (false/-1 with last_error) -------
    // Under the model lock: waits for a running model call.
    bool set_llm_override(const LlmOverride& llm_override);
    bool set_host_llm_context(const HostLlmContext& context);
    // Replaces the library by the host's skills; the library's size, or -1
    // (the library is then unchanged).
    int load_skills_from_memory(const std::string& skills_json);

    // ---- the components (each states its own thread rules) ------------------
    // Read by every component; changed only between turns (commands, model
    // switches).
    AgentConfig& config() { return config_; }
    const AgentConfig& config() const { return config_; }
    EventSink& events() { return events_; }
    ModelGate& model() { return gate_; }
    const ModelGate& model() const { return gate_; }
    ToolRunner& tools() { return tools_; }
    SystemPromptAssembler& prompt() { return prompt_; }
    const SystemPromptAssembler& prompt() const { return prompt_; }
    SessionController& sessions() { return session_; }
    const SessionController& sessions() const { return session_; }
    SkillManager& skills() { return skills_; }
    const SkillManager& skills() const { return skills_; }
    KnowledgeBase& knowledge() { return knowledge_; }
    const KnowledgeBase& knowledge() const { return knowledge_; }
    // Catalog and switching (locks itself; never while a model call of this
    // agent runs on the calling thread).
    ModelManager& models() { return models_; }
    const ModelManager& models() const { return models_; }
    CommandProcessor& commands() { return commands_; }
    const CommandProcessor& commands() const { return commands_; }

private:
    void add_prompt_sources();
    void configure_model_client();
    void register_builtin_tools();
    void load_local_skills();
    void load_knowledge();
    void start_memory_extraction(const EventCallback& on_event);
    // True when the calling thread holds the model lock or is delivering an
    // event: a model call from there would wait for itself.
    bool inside_model_call_or_event() const;

    // What the model manager may do to this agent's model client: switches
    // wait for a running model call (the model lock); the status never waits.
    class ModelRuntime final : public IModelRuntime {
    public:
        explicit ModelRuntime(Agent& agent) : agent_(agent) {}
        bool reconfigure(const LLMConfig& config, std::string& error) override;
        ModelRuntimeStatus status() const override;

    private:
        Agent& agent_;
    };

    AgentConfig config_;
    std::atomic<bool> cancel_{false};
    std::atomic<bool> started_{false};
    ErrorSlot last_error_;
    LLMClient llm_;
    EventSink events_;
    ModelGate gate_;
    ModelRuntime model_runtime_{*this};
    ModelManager models_;
    ToolRunner tools_;
    SystemPromptAssembler prompt_;
    SkillManager skills_;
    SessionController session_;
    TurnServices services_;
    ReactLoop react_;
    TurnOutcome outcome_;
    OrchestratedTurn orchestrated_;
    CommandProcessor commands_;
    // Last: destroyed first, so a running extraction is joined while
    // everything it uses still exists.
    KnowledgeBase knowledge_;
};

}  // namespace vexa
