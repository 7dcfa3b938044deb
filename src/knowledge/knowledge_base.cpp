/*
 * Holds the agent's persona texts, its memory store and user profile, and the runner of the
 * background memory extraction. load reads whatever the host policy allows from the config
 * directory and the memory paths. Each incomplete load becomes a warning, and the file concerned
 * is then not written back. save writes the store and the profile back at shutdown. The store and
 * the profile are shared with the extraction thread, so every access goes through memory_mutex_;
 * the extraction takes it only around reading the overview and applying candidates, never across
 * the model call. The destructor waits for a running extraction.
 */
#include "knowledge/knowledge_base.hpp"

#include "knowledge/knowledge_io.hpp"
#include "support/log.hpp"

#include <system_error>
#include <utility>

namespace vexa {

KnowledgeBase::KnowledgeBase(const AgentConfig& config, ErrorSlot& last_error)
    : config_(config), last_error_(last_error) {
    // The interval decides after how many completed turns is_due lets an extraction start.
    extractor_.set_interval(kMemoryExtractionInterval);
}

// Waits so the extraction thread never outlives the store and profile it writes to.
KnowledgeBase::~KnowledgeBase() { wait_for_extraction(); }

std::vector<std::string> KnowledgeBase::load() {
    // Saving what could be read over a file that did not load completely
    // would lose the rest of it.
    std::vector<std::string> warnings;
    // Collects each file's warning and answers whether that file may be written.
    const auto settle = [&warnings](const std::string& path, const knowledge_io::LoadOutcome& outcome) {
        bool may_write = true;
        std::string warning = knowledge_io::settle_load(path, outcome, may_write);
        if (!warning.empty()) warnings.push_back(std::move(warning));
        return may_write;
    };
    const std::string config_dir = config_.resolve_path(config_.paths.config_dir);
    knowledge_io::LoadOutcome outcome;
    if (!config_.has_policy(policy_no_local_identity)) {
        const std::string path = config_dir + "/" + kIdentityFileName;
        identity_.load(path, &outcome);
        settle(path, outcome);
    }
    if (!config_.has_policy(policy_no_local_soul)) {
        const std::string path = config_dir + "/" + kSoulFileName;
        soul_.load(path, &outcome);
        settle(path, outcome);
    }
    if (!memory_disabled()) {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        const std::string memory_path = config_.resolve_path(config_.paths.memory_file);
        memory_.load(memory_path);
        // A memory file that did not load completely is kept but not persisted.
        memory_.set_persistent(settle(memory_path, memory_.load_outcome()));
        profile_path_ = config_.resolve_path(kUserProfileFile);
        profile_.load(profile_path_, &outcome);
        // An empty profile path is what keeps both the save below and save() from writing the
        // profile.
        if (!settle(profile_path_, outcome)) profile_path_.clear();
        // The profile counts this start-up as an interaction and is rebuilt from the loaded
        // memories before its first save.
        profile_.record_interaction();
        profile_.rebuild_from_memory(memory_);
        if (!profile_path_.empty()) profile_.save(profile_path_);
    }
    return warnings;
}

void KnowledgeBase::save() {
    std::lock_guard<std::mutex> lock(memory_mutex_);
    memory_.save();
    // The profile is only written when local memory is on and its file loaded completely.
    if (!memory_disabled() && !profile_path_.empty()) profile_.save(profile_path_);
}

bool KnowledgeBase::set_identity_from_json(const std::string& identity_json) {
    if (identity_.set_from_json(identity_json)) return true;
    last_error_.set(kHostIdentityParseError);
    return false;
}

bool KnowledgeBase::set_soul_text(const std::string& soul_text) {
    soul_.set_text(soul_text);
    // Any text is accepted, so this never fails.
    return true;
}

void KnowledgeBase::add_memory_blocks(std::vector<std::string>& blocks) const {
    if (memory_disabled()) return;
    std::lock_guard<std::mutex> lock(memory_mutex_);
    blocks.push_back(memory_.overview_block());
    blocks.push_back(profile_.prompt_block());
}

void KnowledgeBase::wait_for_extraction() {
    try {
        extraction_.join();
    } catch (const std::system_error& e) {
        // Only from the extraction thread itself (a host callback of its
        // notice): waiting there would never end.
        log_line(LogLevel::WARNING, std::string("Memory extraction not awaited: ") + e.what());
    }
}

void KnowledgeBase::maybe_start_extraction(int completed_turns, const std::vector<ChatMessage>& history,
                                           ExtractionHooks hooks) {
    // The runner's running state goes into is_due, so no second extraction starts while one runs.
    if (memory_disabled() || !extractor_.is_due(completed_turns, extraction_.running())) return;
    if (hooks.notify_start) hooks.notify_start(kMemoryExtractionStartNotice);
    auto recent = recent_messages_for_extraction(history);
    // With nothing to extract no thread starts; on_end still runs here, on the turn's thread, so
    // the caller's end handling is not skipped.
    if (recent.empty()) {
        if (hooks.on_end) hooks.on_end();
        return;
    }
    MemoryExtractionSteps steps;
    // The overview is copied under the memory lock and the lock released
    // before the model call: the two locks are never held together, and
    // /memory or the host may change the store meanwhile.
    steps.read_overview = [this] {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        return memory_.overview_block();
    };
    // The model call runs on the extraction thread through the caller's function, outside
    // memory_mutex_.
    steps.ask_model = std::move(hooks.ask);
    steps.apply = [this](const std::vector<MemoryCandidate>& candidates) {
        std::lock_guard<std::mutex> lock(memory_mutex_);
        // Candidates are applied to the store and the profile under the lock, with the profile
        // path, which is empty when the profile is not to be written.
        return apply_extraction(memory_, profile_, profile_path_, candidates);
    };
    steps.notify = std::move(hooks.notify);
    // The recent messages and the steps are moved into the job, so it holds no reference into the
    // caller's history.
    extraction_.start(
        [recent = std::move(recent), steps = std::move(steps)] { run_memory_extraction(recent, steps); },
        std::move(hooks.on_end));
}

}  // namespace vexa
