#pragma once
// What an agent knows about itself and its user: the persona (identity and
// soul, from config_dir or the host), the memory store and the user profile
// (loaded at start-up, saved at shutdown) and the background extraction that
// adds memories every few completed turns.

#include "config/agent_config.hpp"
#include "conversation/chat_message.hpp"
#include "knowledge/background_runner.hpp"
#include "knowledge/identity.hpp"
#include "knowledge/memory_extractor.hpp"
#include "knowledge/memory_store.hpp"
#include "knowledge/user_profile.hpp"
#include "support/error_slot.hpp"

#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class KnowledgeBase {
public:
    // Both must outlive the knowledge base; the host's failures are
    // reported in `last_error`.
    KnowledgeBase(const AgentConfig& config, ErrorSlot& last_error);
    // Waits for a running extraction.
    ~KnowledgeBase();
    KnowledgeBase(const KnowledgeBase&) = delete;
    KnowledgeBase& operator=(const KnowledgeBase&) = delete;

    // Loads what the host policy allows. A file that did not load completely
    // is moved aside (or, when that is impossible, never written); the
    // warnings say which, one per file.
    std::vector<std::string> load();
    // Saves the memory store and the profile (shutdown).
    void save();

    // The host's persona texts replace whatever was loaded. The identity
    // answers false, with kHostIdentityParseError, for text that is not an
    // identity object; an empty soul text clears the soul.
    bool set_identity_from_json(const std::string& identity_json);
    bool set_soul_text(const std::string& soul_text);
    // Never changed during a turn (the session lock), so the prompt reads
    // them without a lock.
    std::string identity_block() const { return identity_.prompt_block(); }
    std::string soul_block() const { return soul_.prompt_block(); }
    // The memory overview and the profile's block; nothing when local memory
    // is off. Under the memory lock.
    void add_memory_blocks(std::vector<std::string>& blocks) const;

    // Runs `fn(store, profile, profile_path)` under the memory lock (for
    // commands and reports). `fn` must not call back into the agent.
    template <typename Fn>
    auto with_memory(Fn&& fn) {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        return fn(memory_, profile_, profile_path_);
    }
    template <typename Fn>
    auto with_memory(Fn&& fn) const {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        return fn(memory_, profile_, profile_path_);
    }

    // Starts the background extraction when it is due after
    // `completed_turns` turns and none runs. `ask` makes the model call (the
    // caller's model lock), `notify` tells the host, `on_end` runs on the
    // extraction thread when the job ends. Called on the turn's thread.
    struct ExtractionHooks {
        std::function<std::string(const std::vector<ChatMessage>&)> ask;
        std::function<void(const std::string&)> notify_start;
        std::function<void(const std::string&)> notify;
        std::function<void()> on_end;
    };
    void maybe_start_extraction(int completed_turns, const std::vector<ChatMessage>& history,
                                ExtractionHooks hooks);
    // Waits for a running extraction, if any (not from its own thread).
    void wait_for_extraction();
    bool extraction_running() const { return extraction_.running(); }

private:
    bool memory_disabled() const { return config_.has_policy(policy_no_local_memory); }

    const AgentConfig& config_;
    ErrorSlot& last_error_;
    Identity identity_;
    Soul soul_;
    // Guards the memory store and the user profile.
    mutable std::mutex memory_mutex_;
    MemoryStore memory_;
    UserProfile profile_;
    std::string profile_path_;
    MemoryExtractor extractor_;
    // Last: destroyed first, so a running extraction is joined while
    // everything it uses still exists.
    BackgroundRunner extraction_;
};

}  // namespace vexa
