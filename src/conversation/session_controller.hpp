#pragma once
// The session an agent works on: its conversation, the interaction records of
// its model calls, the turn counters, and what opens, saves, replaces and
// rolls them back. Not thread-safe beyond what the members say: the session
// lock (turns and commands never overlap) serialises every mutating call.

#include "config/agent_config.hpp"
#include "conversation/chat_message.hpp"
#include "conversation/conversation_manager.hpp"
#include "conversation/interaction_recorder.hpp"
#include "support/error_slot.hpp"

#include <atomic>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vexa {

class SessionController {
public:
    // `config` and `last_error` must outlive the controller; failures are
    // reported in `last_error`. `notice` receives the texts the host is told
    // (injections), `loaded` the id of a session loaded from its file; both
    // may be empty.
    using Notice = std::function<void(const std::string&)>;
    SessionController(const AgentConfig& config, ErrorSlot& last_error, Notice notice, Notice loaded = {});
    SessionController(const SessionController&) = delete;
    SessionController& operator=(const SessionController&) = delete;

    // A fresh session at start-up, counters at zero.
    void open_fresh();
    // Saves the session and closes the record file (shutdown).
    void close();

    // ---- the host's session operations; false/-1 with the last error set ----
    bool save();
    bool load(const std::string& id);
    std::vector<std::string> list() const;
    // Both save the current session first; when that save fails they change
    // nothing and answer false with kSaveConversationError.
    bool start_new();
    bool clear();
    // Host conversation injection: the count of messages taken, or -1.
    int append_json(const std::string& json);
    int replace_json(const std::string& json);
    // Saves unless persistence is off; flushes the records with it.
    void autosave();

    // ---- a turn --------------------------------------------------------------
    // Repairs the history, appends the user's message and opens the turn.
    void begin_turn(const std::string& text, const std::vector<ImageInput>& images);
    // Removes the turn's messages. A turn that produced something (more than
    // its user message) is kept, repaired, and with `mark` its last answer is
    // marked as interrupted; otherwise the whole turn goes and the turn count
    // with it.
    void rollback_turn(bool mark);
    // Whatever way the turn ended: records flushed, the turn's recorded usage
    // added to the session's, images dropped.
    void finish_turn(std::size_t records_at_start);
    // Summarises the older history when it grew past the configured
    // threshold; `ask` makes the model call (empty answer: no change).
    using Summarise = std::function<std::string(const std::vector<ChatMessage>&)>;
    void compress_if_needed(const Summarise& ask);
    // A turn that ended with an answer.
    void count_completed_turn() { ++completed_turns_; }
    int completed_turns() const { return completed_turns_.load(); }
    // The memory extraction resets it when its job ends (any thread).
    void reset_completed_turns() { completed_turns_.store(0); }

    // The system prompt saved with the session; any thread (concurrent tasks).
    void store_system_prompt(const std::string& prompt);

    // ---- access ----------------------------------------------------------------
    ConversationManager& conversation() { return conversation_; }
    const ConversationManager& conversation() const { return conversation_; }
    // Locks itself; appended to from task worker threads too.
    InteractionRecorder& recorder() { return recorder_; }
    const InteractionRecorder& recorder() const { return recorder_; }
    std::string session_id() const { return conversation_.session_id(); }
    std::vector<ChatMessage> messages() const { return conversation_.messages(); }
    std::size_t message_count() const { return conversation_.message_count(); }
    TokenUsage session_usage() const { return conversation_.session_usage(); }
    int user_turn_count() const { return user_turns_; }
    std::vector<InteractionRecord> last_turn_records() const { return recorder_.turn_records(); }
    // <conversations_full_dir>/<session id>.json; empty while no records are kept.
    std::filesystem::path record_file_path() const { return recorder_.file_path(); }

private:
    // Points the recorder at the current session (or, with persistence off,
    // only tells it the id).
    void point_recorder_at_session();
    bool save_before_replacing();
    void reset_counters();
    int after_injection(int count, bool replace);

    const AgentConfig& config_;
    ErrorSlot& last_error_;
    Notice notice_;
    Notice loaded_;
    ConversationManager conversation_;
    InteractionRecorder recorder_;
    std::mutex stored_prompt_mutex_;
    int user_turns_ = 0;
    std::size_t turn_start_ = 0;
    std::atomic<int> completed_turns_{0};
};

}  // namespace vexa
