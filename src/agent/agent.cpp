#include "agent/agent.hpp"

#include "models/model_management_tool.hpp"
#include "skills/skill_inspect_tool.hpp"
#include "support/ensure_utf8.hpp"
#include "support/fs_util.hpp"
#include "support/timing.hpp"

#include <algorithm>
#include <exception>
#include <filesystem>
#include <utility>
#include <vector>

namespace vexa {

namespace {

// Temporary files that killed writers left behind, in every folder the
// library writes: sessions and records, memory and profile, the skills'
// activity file. (The configuration file's folder is cleaned when it loads.)
void remove_stale_temporary_files(const AgentConfig& config) {
    remove_stale_session_files(config);
    std::vector<std::filesystem::path> folders = {
        path_from_utf8(config.resolve_path(config.paths.memory_file)).parent_path(),
        path_from_utf8(config.resolve_path(kUserProfileFile)).parent_path(),
    };
    if (!config.paths.skills_dir.empty()) folders.push_back(path_from_utf8(config.resolve_path(config.paths.skills_dir)));
    std::sort(folders.begin(), folders.end());
    folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
    for (const auto& folder : folders) remove_stale_temp_files(folder);
}

}  // namespace

Agent::Agent(AgentConfig config, BackendFactory factory)
    : config_(std::move(config)),
      llm_(std::move(factory)),
      gate_(llm_, cancel_, config_),
      models_(config_),
      tools_(config_, cancel_),
      session_(
          config_, last_error_, [this](const std::string& text) { events_.notice(text, {}); },
          [this](const std::string& id) { llm_.set_session_id(id); }),
      services_{config_, cancel_, events_, gate_, tools_, prompt_, session_, last_error_},
      react_(services_),
      outcome_(services_, [this](const EventCallback& on_event) { start_memory_extraction(on_event); }),
      orchestrated_(services_, react_, outcome_),
      commands_(*this),
      knowledge_(config_, last_error_) {
    llm_.set_path_resolver([this](const std::string& path) { return config_.resolve_path(path); });
    add_prompt_sources();
}

Agent::~Agent() { knowledge_.wait_for_extraction(); }

void Agent::add_prompt_sources() {
    prompt_.add_source(PromptSlot::identity,
                       [this](std::vector<std::string>& blocks) { blocks.push_back(knowledge_.identity_block()); });
    prompt_.add_source(PromptSlot::soul,
                       [this](std::vector<std::string>& blocks) { blocks.push_back(knowledge_.soul_block()); });
    prompt_.add_source(PromptSlot::skills,
                       [this](std::vector<std::string>& blocks) { blocks.push_back(skills_.catalog_prompt()); });
    prompt_.add_source(PromptSlot::memory,
                       [this](std::vector<std::string>& blocks) { knowledge_.add_memory_blocks(blocks); });
}

bool Agent::inside_model_call_or_event() const {
    return gate_.held_on_this_thread() || events_.delivering_on_this_thread();
}

// ---- lifecycle ----------------------------------------------------------------

bool Agent::start(EventCallback default_callback) {
    events_.set_default_callback(std::move(default_callback));
    try {
        configure_model_client();
        models_.bind(&model_runtime_);
        register_builtin_tools();
        tools_.accept_host_tools();
        load_local_skills();
        load_knowledge();
        TimingRegistry::instance().set_enabled(config_.perf_enabled);
        remove_stale_temporary_files(config_);
        session_.open_fresh();
        started_.store(true);
        events_.set_state(LLMState::idle, {});
        return true;
    } catch (const std::exception& e) {
        const std::string text = ensure_utf8(std::string("Initialization failed: ") + e.what());
        last_error_.set(text);
        events_.error(text, {});
        started_.store(false);
        return false;
    }
}

void Agent::configure_model_client() {
    llm_.set_progress_callback([this](const std::string& text, int percent, bool ok) {
        AgentEvent event;
        event.type = AgentEventType::ModelLoading;
        if (percent <= 0) {
            event.text = "开始加载本地模型：" + text;
        } else if (percent < 100) {
            event.text = "本地模型加载中 " + std::to_string(percent) + "%：" + text;
        } else {
            event.text = text;
        }
        event.success = ok;
        events_.emit(event, {});
    });
    // Notices of model calls that do not bring their own (a remote one-shot
    // call) go to the session's callback. Those of calls made under the model
    // lock (compression, planning, memory extraction) stay in the log: a
    // delivery from there would make the background extraction wait for the
    // host's callback while holding the lock every turn needs. A one-shot call
    // made from inside an event callback would wait for its own delivery.
    llm_.set_notice_callback([this](const std::string& text) {
        if (!inside_model_call_or_event()) events_.notice(text, {});
    });
    if (!llm_.configure(config_.llm)) {
        const std::string text = llm_.last_error();
        last_error_.set(text);
        events_.error(text, {});
    }
}

void Agent::register_builtin_tools() {
    // Fixed order: the model management tool (when the host allows it), then
    // the skill tool, whatever the policy, so host skills can be read even
    // when local ones are not loaded.
    if (!config_.has_policy(policy_no_model_tool)) {
        tools_.register_builtin(std::make_shared<ModelManagementTool>(&models_));
    }
    tools_.register_builtin(std::make_shared<SkillInspectTool>(&skills_));
}

void Agent::load_local_skills() {
    if (config_.has_policy(policy_no_local_skills)) return;
    skills_.set_skills_dir(config_.resolve_path(config_.paths.skills_dir));
    const int count = skills_.load_all();
    if (count > 0) events_.notice("Loaded " + std::to_string(count) + " skill(s).", {});
}

void Agent::load_knowledge() {
    // Each file set aside is reported as a notice and in the last error, and
    // start-up goes on.
    const std::vector<std::string> warnings = knowledge_.load();
    if (warnings.empty()) return;
    std::string joined;
    for (const std::string& warning : warnings) {
        if (!joined.empty()) joined += "\n";
        joined += warning;
        events_.notice(warning, {});
    }
    const std::string earlier = last_error_.get();  // a model client that could not be configured
    last_error_.set(earlier.empty() ? joined : earlier + "\n" + joined);
}

void Agent::shutdown() {
    if (!started_.load()) return;
    cancel();
    llm_.close_side_calls();
    knowledge_.wait_for_extraction();
    session_.close();
    knowledge_.save();
    models_.bind(nullptr);
    started_.store(false);
    events_.set_state(LLMState::idle, {});
}

void Agent::cancel() {
    cancel_.exchange(true);
    llm_.cancel();
}

bool Agent::ModelRuntime::reconfigure(const LLMConfig& config, std::string& error) {
    if (agent_.inside_model_call_or_event()) {
        // A switch from inside this agent's own model call would wait for itself.
        error = "A model switch cannot run inside this session's callbacks while it runs a model call.";
        return false;
    }
    bool ok = false;
    agent_.gate_.call([&](LLMClient& client) { ok = client.configure(config); }, ModelGate::WhenCancelled::run);
    error = ok ? std::string() : agent_.llm_.last_error();
    return ok;
}

ModelRuntimeStatus Agent::ModelRuntime::status() const { return runtime_status_of(agent_.llm_); }

void Agent::start_memory_extraction(const EventCallback& on_event) {
    KnowledgeBase::ExtractionHooks hooks;
    hooks.ask = [this](const std::vector<ChatMessage>& request) {
        std::string answer;
        gate_.call([&](LLMClient& client) { answer = client.chat_completion(request); },
                   ModelGate::WhenCancelled::run);
        return answer;
    };
    hooks.notify_start = [this, &on_event](const std::string& text) { events_.notice(text, on_event); };
    hooks.notify = [this](const std::string& text) { events_.notice(text, {}); };
    hooks.on_end = [this] { session_.reset_completed_turns(); };
    knowledge_.maybe_start_extraction(session_.completed_turns(), session_.conversation().messages(),
                                      std::move(hooks));
}

// ---- the host's settings ---------------------------------------------------------

bool Agent::set_llm_override(const LlmOverride& llm_override) {
    bool ok = false;
    gate_.call([&](LLMClient& client) { ok = client.set_override(llm_override); }, ModelGate::WhenCancelled::run);
    if (!ok) last_error_.set(llm_.last_error());
    return ok;
}

bool Agent::set_host_llm_context(const HostLlmContext& context) {
    if (llm_.set_host_llm_context(context)) return true;
    last_error_.set(llm_.last_error());
    return false;
}

int Agent::load_skills_from_memory(const std::string& skills_json) {
    std::string error;
    auto skills = parse_host_skills(skills_json, error);
    if (!skills) {
        last_error_.set(error);
        return -1;
    }
    const int count = skills_.replace_with_host_skills(std::move(*skills));
    events_.notice("Injected " + std::to_string(count) + " skill(s) from host memory.", {});
    return count;
}

}  // namespace vexa
