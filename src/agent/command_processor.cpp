/*
 * Routes slash commands to handlers that act directly on the agent's session controller, skill
 * manager, memory store and profile, model manager and configuration, and turns every outcome into
 * a CommandResult through answer(). execute normalises the command word and the argument, then
 * dispatches on the exact word. Most handlers split the argument at single spaces and match a
 * lower-cased subcommand, falling back to a default one when the argument is empty. Memory and
 * profile work runs inside knowledge().with_memory, which hands its callback the store, the
 * profile and the profile path together. A change to the store is saved, then the profile is
 * rebuilt from the store and written out.
 */
#include "agent/command_processor.hpp"

#include "agent/agent.hpp"
#include "agent/command_text.hpp"

#include "agent/tool_judgement.hpp"
#include "config/agent_config.hpp"
#include "config/text_util.hpp"
#include "support/utf8.hpp"

#include <nlohmann/json.hpp>

#include <cmath>
#include <cstddef>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {

using namespace command_text;

namespace {

// Imbues the classic locale so the temperature always prints with a dot as the decimal separator,
// whatever the global locale is; the stream's default precision of six significant digits means
// 0.7 prints as 0.7.
std::string format_double(double value) {
    std::ostringstream out;
    out.imbue(std::locale::classic());
    out << value;
    return out.str();
}

// ---- /skill ---------------------------------------------------------------------

CommandResult skill_command(Agent& agent, const std::string& argument) {
    const std::vector<std::string> words = split_words(argument);
    // The subcommand is matched case-insensitively, but the skill name in words[1] keeps its case;
    // any words after the name are ignored.
    const std::string sub = words.empty() ? "list" : ascii_lower(words[0]);
    SkillManager& skills = agent.skills();
    if (sub == "list") {
        // Checks the names first, so an empty library gets a plain sentence instead of an empty
        // table.
        if (skills.all_skill_names().empty()) return answer(true, "No skills available.");
        return answer(true, skills.list_table());
    }
    // load or unload without a name falls through to the usage answer.
    if (sub == "load" && words.size() >= 2) {
        const std::string& name = words[1];
        return skills.mark_loaded(name) ? answer(true, "Skill loaded: " + name)
                                        : answer(false, "Failed to load skill: " + name);
    }
    if (sub == "unload" && words.size() >= 2) {
        const std::string& name = words[1];
        return skills.unload(name) ? answer(true, "Skill unloaded: " + name)
                                   : answer(false, "Failed to unload skill: " + name);
    }
    return answer(false, "Usage: /skill [list|load <name>|unload <name>]");
}

// ---- /memory and /profile ---------------------------------------------------------

// The profile file is known only when local memory is allowed; without it
// nothing is written.
void save_profile(const UserProfile& profile, const std::string& path) {
    if (!path.empty()) profile.save(path);
}

// For add, words[1] is the category, words[2] the title, and every later word, rejoined with
// single spaces, the content, so at least four words are required.
CommandResult memory_command(Agent& agent, const std::string& argument) {
    const std::vector<std::string> words = split_words(argument);
    const std::string sub = words.empty() ? "list" : ascii_lower(words[0]);
    if (sub == "list") {
        return agent.knowledge().with_memory([](MemoryStore& store, UserProfile&, const std::string&) {
            return answer(true, store.summary_line());
        });
    }
    if (sub == "add" && words.size() >= 4) {
        return agent.knowledge().with_memory([&](MemoryStore& store, UserProfile& profile, const std::string& profile_path) {
            const std::string id = store.add(words[1], words[2], join_words(words, 3));
            // On a failed save this returns before the profile is rebuilt, and the answer names
            // the new id.
            if (!store.save()) return answer(false, "Memory created but failed to save: " + id);
            // The profile is derived from the store, so it is rebuilt after a successful save and
            // written out only when a profile path is known.
            profile.rebuild_from_memory(store);
            save_profile(profile, profile_path);
            return answer(true, "Memory created with ID: " + id);
        });
    }
    if (sub == "search" && words.size() >= 2) {
        // The query is everything after the subcommand, rejoined with single spaces.
        const std::string query = join_words(words, 1);
        return agent.knowledge().with_memory([&](MemoryStore& store, UserProfile&, const std::string&) {
            const std::vector<MemoryEntry> found = store.search(query);
            if (found.empty()) return answer(true, "No memories found matching: " + query);
            std::string text = "Found " + std::to_string(found.size()) + " memory(ies):\n";
            for (const MemoryEntry& entry : found) {
                // Shows only the first eight characters of each id; substr also copes with ids
                // shorter than eight.
                text += "  [" + entry.id.substr(0, 8) + "] " + entry.title + " (" + entry.category + ")\n";
            }
            return answer(true, std::move(text));
        });
    }
    if (sub == "delete" && words.size() >= 2) {
        const std::string& id = words[1];
        return agent.knowledge().with_memory([&](MemoryStore& store, UserProfile& profile, const std::string& profile_path) {
            // A failed remove returns before anything is saved or rebuilt.
            if (!store.remove(id)) return answer(false, "Failed to delete memory: " + id);
            const bool saved = store.save();
            // The entry is gone from the store either way, so the profile
            // must no longer reflect it.
            profile.rebuild_from_memory(store);
            save_profile(profile, profile_path);
            return saved ? answer(true, "Memory deleted: " + id)
                         : answer(false, "Memory deleted but failed to save: " + id);
        });
    }
    return answer(false, "Usage: /memory [list|add <category> <title> <content>|search <query>|delete <id>]");
}

CommandResult profile_command(Agent& agent, const std::string& argument) {
    // Compares the whole lower-cased argument without splitting it, so "/profile show x" matches
    // no subcommand and gets the usage text.
    std::string sub = ascii_lower(argument);
    if (sub.empty()) sub = "show";
    if (sub == "show") {
        return agent.knowledge().with_memory([](MemoryStore&, UserProfile& profile, const std::string&) {
            // Even without an established profile the answer counts as a success.
            if (!profile.is_established()) return answer(true, "用户画像尚未建立，随着对话进行将自动学习。");
            return answer(true, "=== 用户画像 ===\n" + profile.summary_line());
        });
    }
    if (sub == "rebuild") {
        return agent.knowledge().with_memory([](MemoryStore& store, UserProfile& profile, const std::string& profile_path) {
            profile.rebuild_from_memory(store);
            save_profile(profile, profile_path);
            return answer(true, "用户画像已重建。");
        });
    }
    if (sub == "clear") {
        return agent.knowledge().with_memory([](MemoryStore&, UserProfile& profile, const std::string& profile_path) {
            // Replaces the profile with a default-constructed one and saves it; the memory store
            // is untouched, so /profile rebuild can derive it again from the stored memories.
            profile = UserProfile{};
            save_profile(profile, profile_path);
            return answer(true, "用户画像已清空。");
        });
    }
    return answer(false, "用法: /profile [show|rebuild|clear]");
}

// ---- /model -----------------------------------------------------------------------

std::string message_and_error(const std::string& message, const std::string& error) {
    // Gives the error alone when the message is empty, otherwise message and error on separate
    // lines; for example ("", "not found") yields "not found".
    return message.empty() ? error : message + "\n" + error;
}

CommandResult list_local_models(Agent& agent) {
    const std::vector<LocalModelInfo> models = agent.models().scan_local_models();
    if (models.empty()) {
        // The empty answer quotes the model directory resolved through the config rather than the
        // raw configured value.
        return answer(true, "No GGUF models found in: " + agent.config().resolve_path(agent.config().paths.model_dir));
    }
    std::string text = "Local GGUF models:\n";
    for (const LocalModelInfo& model : models) {
        text += "  " + model.id + ". " + model.name + "\n     " + model.config_path + "\n";
    }
    text += "Use /model use <id|name|path> to switch.";
    return answer(true, std::move(text));
}

CommandResult list_remote_models(Agent& agent) {
    ModelManager& manager = agent.models();
    std::string error;
    // When the list comes back empty, the error text filled in here is not shown; instead the
    // success flag and, when it is a string, the "error" field of remote_models_json decide the
    // answer.
    const std::vector<RemoteModelInfo> models = ModelManager::load_remote_models(manager.remote_models_path(), error);
    if (models.empty()) {
        const nlohmann::json report = manager.remote_models_json();
        const bool success = report.value("success", false);
        const auto found = report.find("error");
        if (found != report.end() && found->is_string()) return answer(success, found->get<std::string>());
        return answer(success, "No supported remote models are configured.");
    }
    std::string text = "Configured remote models:\n";
    for (const RemoteModelInfo& model : models) {
        text += "  " + model.id + ". " + model.model + " (" + model.provider + ")\n";
        text += "     Base URL: " + model.base_url + "\n";
        // The API key goes through api_key_display rather than being printed as stored.
        text += "     API Key: " + ModelManager::api_key_display(model.api_key) + "\n";
    }
    text += "Use /model remote <id|model|provider/model> to switch.";
    return answer(true, std::move(text));
}

CommandResult model_command(Agent& agent, const std::string& argument) {
    const std::vector<std::string> words = split_words(argument);
    const std::string sub = words.empty() ? "status" : ascii_lower(words[0]);
    // The second word is lower-cased only for comparison; the selector below keeps the original
    // case.
    const std::string second = words.size() >= 2 ? ascii_lower(words[1]) : std::string();
    // The selector keeps inner spaces (file paths, model names).
    const std::string selector = words.empty() ? std::string() : text_after(argument, words[0]);

    if (sub == "status" || sub == "current") return answer(true, agent.models().status_text());
    // Must be checked before the plain list branch, which would otherwise catch "list remote" and
    // show local models.
    if (sub == "list" && second == "remote") return list_remote_models(agent);
    if (sub == "list" || sub == "local") return list_local_models(agent);
    // use and load are synonyms; "/model use My Model.gguf" passes "My Model.gguf" whole, as the
    // selector.
    if (sub == "use" || sub == "load") {
        const ModelSwitchResult result = agent.models().switch_local_model(selector);
        if (result.success) return answer(true, result.message);
        return answer(false, message_and_error(result.message, result.error));
    }
    if (sub == "remote" || sub == "remotes") {
        // A bare "remote" or "remote list" lists; any other second word makes the rest of the text
        // a selector.
        if (words.size() < 2 || second == "list") return list_remote_models(agent);
        const ModelSwitchResult result = agent.models().switch_remote_model_by_config(selector);
        if (result.success) return answer(true, result.message);
        // The message may quote an endpoint or key the user typed.
        return answer(false, message_and_error(redact_arguments(result.message), result.error));
    }
    return answer(false,
                  "Usage: /model [status|list|list remote|use <id|name|path>|remote [list|id|model|provider/model]]");
}

CommandResult config_command(Agent& agent, const std::string& argument) {
    const std::vector<std::string> words = split_words(argument);
    const std::string sub = words.empty() ? "show" : ascii_lower(words[0]);
    if (sub == "show") return answer(true, agent.commands().config_text());
    // Needs a key and a value word; config_set_command rereads the value from the raw argument so
    // it may contain spaces.
    if (sub == "set" && words.size() >= 3) return config_set_command(agent, argument, words);
    return answer(false, "Usage: /config [show|set <key> <value>]");
}

// ---- sessions -----------------------------------------------------------------------

CommandResult load_command(Agent& agent, const std::string& argument) {
    // An argument is taken as a session id; on failure the answer carries the agent's last_error
    // text.
    if (!argument.empty()) {
        if (agent.sessions().load(argument)) return answer(true, "Loaded session: " + argument);
        return answer(false, agent.last_error());
    }
    const std::vector<std::string> sessions = agent.sessions().list();
    if (sessions.empty()) return answer(true, "No saved sessions found.");
    std::string text = "Available sessions:\n";
    for (std::size_t i = 0; i < sessions.size(); ++i) {
        // Numbered from 1 for display only; the closing hint asks for the session id.
        text += "  " + std::to_string(i + 1) + ". " + sessions[i] + "\n";
    }
    text += "Use /load <session_id> to load a specific session.";
    return answer(true, std::move(text));
}

}  // namespace

// Trims and lower-cases the command word and trims the argument once, so every handler gets the
// argument already trimmed.
CommandResult CommandProcessor::execute(const std::string& command, const std::string& args) {
    std::string word = ascii_lower(trim_space(command));
    // Strips every leading slash, so "/save", "//save" and "save" all match; a word made only of
    // slashes has no non-slash character, is erased completely and ends at the unknown-command
    // answer.
    word.erase(0, word.find_first_not_of('/') == std::string::npos ? word.size() : word.find_first_not_of('/'));
    const std::string argument = trim_space(args);
    SessionController& session = agent_.sessions();

    if (word == "exit") {
        CommandResult result = answer(true, "Goodbye!");
        // Only exit sets should_exit; acting on it is left to the caller.
        result.should_exit = true;
        return result;
    }
    if (word == "save") {
        // The session id is quoted so the user can give it to /load later.
        if (session.save()) return answer(true, "Conversation saved. Session: " + session.session_id());
        return answer(false, agent_.last_error());
    }
    if (word == "load") return load_command(agent_, argument);
    if (word == "clear") {
        // Like clear_session, it refuses to drop a conversation whose autosave failed.
        if (session.clear()) return answer(true, "Conversation cleared. New session started.");
        return answer(false, agent_.last_error());
    }
    if (word == "skill") return skill_command(agent_, argument);
    if (word == "memory") return memory_command(agent_, argument);
    if (word == "config") return config_command(agent_, argument);
    if (word == "model") return model_command(agent_, argument);
    if (word == "status") return answer(true, status_text());
    if (word == "profile") return profile_command(agent_, argument);
    return answer(false, "Unknown command: /" + word);
}

// Reports the stored AgentConfig, which after a model switch may differ from the client's
// effective settings that current_model prefers.
std::string CommandProcessor::config_text() const {
    const AgentConfig& cfg = agent_.config();
    std::string text = "Current Configuration:\n";
    text += "  Backend: " + cfg.llm.backend + "\n";
    text += "  Model: " + cfg.llm.model + "\n";
    text += "  Base URL: " + cfg.llm.base_url + "\n";
    text += "  Temperature: " + format_double(cfg.llm.temperature) + "\n";
    text += "  Max Tokens: " + std::to_string(cfg.llm.max_tokens) + "\n";
    text += "  Timeout: " + std::to_string(cfg.llm.timeout_seconds) + "s\n";
    text += "  Llama Model Path: " + cfg.llm.llama_cpp.model_path + "\n";
    text += "  Llama Context Size: " + std::to_string(cfg.llm.llama_cpp.context_size) + "\n";
    text += "  Llama GPU Layers: " + std::to_string(cfg.llm.llama_cpp.gpu_layers) + "\n";
    text += "  Model Directory: " + cfg.paths.model_dir + "\n";
    text += "  Agent Name: " + cfg.agent.name + "\n";
    text += "  Max Turns: " + std::to_string(cfg.agent.max_conversation_turns) + "\n";
    // A value of zero or below is shown with the "(default 16)" note beside it.
    text += "  Max Tool Rounds: " + std::to_string(cfg.agent.max_tool_rounds) +
            (cfg.agent.max_tool_rounds <= 0 ? " (default 16)" : "") + "\n";
    // The last line has no trailing newline, unlike the lines before it.
    text += "  Compression Threshold: " + std::to_string(cfg.agent.compression_threshold);
    return text;
}

std::string CommandProcessor::status_text() const {
    const AgentConfig& cfg = agent_.config();
    const SessionController& session = agent_.sessions();
    std::string text = "Agent Status:\n";
    text += "  Session ID: " + session.session_id() + "\n";
    text += "  Messages: " + std::to_string(session.message_count()) + "\n";
    text += "  Loaded Skills: " + std::to_string(agent_.skills().loaded_skill_names().size()) + "\n";
    bool established = false;
    // One with_memory call yields both the store size, as its return value, and the profile flag,
    // set through the captured reference.
    const std::size_t memories = agent_.knowledge().with_memory(
        [&](const MemoryStore& store, const UserProfile& profile, const std::string&) {
            established = profile.is_established();
            return store.size();
        });
    text += "  Memories: " + std::to_string(memories) + "\n";
    text += "  Backend: " + cfg.llm.backend + "\n";
    text += "  Model: " + cfg.llm.model + "\n";
    text += "  State: " + state_name(agent_.state()) + "\n";
    text += std::string("  用户画像: ") + (established ? "已建立" : "学习中");
    return text;
}

std::string CommandProcessor::current_model() const {
    const LLMClient& client = agent_.model().client();
    // Once the client has a backend, its effective model wins; otherwise the configured llm.model
    // is reported.
    if (client.has_backend()) return client.effective_config().model;
    return agent_.config().llm.model;
}

}  // namespace vexa
