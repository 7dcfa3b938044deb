/*
 * Keeps the session's conversation, its interaction recorder and the turn counters in step while
 * the session is opened, saved, loaded, injected into, replaced or rolled back. Each operation
 * that swaps the conversation first saves the old one, then repoints the recorder at the new
 * session id, then resets or recomputes the counters. A turn goes through begin_turn, then
 * rollback_turn on any early end, then finish_turn. turn_start_ is the index of the open turn's
 * first message; once it equals the message count no turn is open and rollback_turn does nothing.
 * Failures go to the shared error slot.
 */
#include "conversation/session_controller.hpp"

#include "conversation/context_compression.hpp"
#include "conversation/history_repair.hpp"
#include "support/log.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <utility>

namespace vexa {

namespace {

// Appended to the last assistant answer of an interrupted turn that is kept; ends_with checks for
// it first, so marking the same turn twice adds it only once.
constexpr const char* kInterruptedMark = "[已被用户中断]";

// False when the suffix is longer than the text; an empty suffix always matches.
bool ends_with(const std::string& text, const std::string& suffix) {
    return text.size() >= suffix.size() && text.compare(text.size() - suffix.size(), suffix.size(), suffix) == 0;
}

}  // namespace

SessionController::SessionController(const AgentConfig& config, ErrorSlot& last_error, Notice notice, Notice loaded)
    : config_(config), last_error_(last_error), notice_(std::move(notice)), loaded_(std::move(loaded)) {}

// completed_turns_ is not reset here: start_new and clear keep the memory extraction's count, and
// only open_fresh zeroes it.
void SessionController::reset_counters() {
    user_turns_ = 0;
    turn_start_ = 0;
}

void SessionController::open_fresh() {
    conversation_.new_session();
    point_recorder_at_session();
    reset_counters();
    completed_turns_.store(0);
}

void SessionController::close() {
    autosave();
    recorder_.close();
}

// The record file is flushed only when a save was tried, so it follows the session file and stays
// untouched while persistence is off.
void SessionController::autosave() {
    if (autosave_session(config_, conversation_) != AutosaveResult::skipped) recorder_.flush();
}

bool SessionController::save() {
    std::string error;
    const bool saved = save_session_file(config_, conversation_, error);
    // Whatever the save did, the record file is brought up to date with it
    // (nothing happens while no records are kept).
    recorder_.flush();
    if (!saved) last_error_.set(error);
    return saved;
}

// With persistence off the recorder keeps no file but still needs the session id for the records
// it holds in memory.
void SessionController::point_recorder_at_session() {
    if (persistence_disabled(config_)) {
        recorder_.close();
        recorder_.set_session_only(conversation_.session_id());
        return;
    }
    recorder_.set_compact(config_.agent.compact_interaction_records);
    recorder_.open(conversation_.session_id(), config_.resolve_path(config_.paths.conversations_full_dir));
}

bool SessionController::load(const std::string& id) {
    if (persistence_disabled(config_)) {
        last_error_.set(kPersistenceDisabledError);
        return false;
    }
    // The current session is saved before the loaded one replaces it.
    autosave();
    std::string error;
    bool ok = false;
    try {
        ok = load_session_file(config_, conversation_, id, error);
    } catch (const std::exception&) {
        // A session file with members of the wrong type is as unusable as a
        // missing one; the store is left as it was.
        ok = false;
        error = kLoadSessionErrorPrefix + id;
    }
    if (!ok) {
        last_error_.set(error);
        return false;
    }
    // The host hears of the loaded id before the recorder is repointed at it.
    if (loaded_) loaded_(conversation_.session_id());
    point_recorder_at_session();
    // The count takes the larger of the turns found in the messages and the last turn index
    // already recorded, so the next turn never reuses a recorded index. Example: 3 completed turns
    // in the messages and a last recorded index of 5 give 5, and the next begin_turn records turn
    // 6.
    user_turns_ = std::max(count_completed_turns(conversation_.messages()), recorder_.last_user_turn_index());
    // No turn is open after a load, so a rollback before the next begin_turn changes nothing.
    turn_start_ = conversation_.message_count();
    // The recorded usage replaces the conversation's only when some usage is known.
    if (const TokenUsage recorded = recorder_.session_usage(); has_usage(recorded)) conversation_.set_usage(recorded);
    return true;
}

std::vector<std::string> SessionController::list() const { return list_session_files(config_); }

// A skipped save (persistence off) counts as success, since there is no file to lose.
bool SessionController::save_before_replacing() {
    const AutosaveResult saved = autosave_session(config_, conversation_);
    if (saved != AutosaveResult::skipped) recorder_.flush();
    if (saved != AutosaveResult::failed) return true;
    // The conversation is about to be dropped: without its file it would be lost.
    last_error_.set(kSaveConversationError);
    return false;
}

bool SessionController::start_new() {
    if (!save_before_replacing()) return false;
    conversation_.new_session();
    point_recorder_at_session();
    reset_counters();
    return true;
}

bool SessionController::clear() {
    if (!save_before_replacing()) return false;
    conversation_.clear();
    conversation_.new_session();
    point_recorder_at_session();
    reset_counters();
    return true;
}

int SessionController::append_json(const std::string& json) {
    return after_injection(conversation_.append_from_json(json), false);
}

int SessionController::replace_json(const std::string& json) {
    return after_injection(conversation_.replace_from_json(json), true);
}

// A negative count is the conversation's refusal of the JSON; nothing else changes then.
int SessionController::after_injection(int count, bool replace) {
    if (count < 0) {
        last_error_.set(kHostConversationError);
        return -1;
    }
    user_turns_ = std::max({user_turns_, count_completed_turns(conversation_.messages()),
                            recorder_.last_user_turn_index()});
    turn_start_ = conversation_.message_count();
    if (notice_) {
        notice_(std::string(replace ? "Injected " : "Appended ") + std::to_string(count) +
                " conversation message(s) from host memory.");
    }
    return count;
}

// The history is repaired before the user message is added, so the new turn starts on a consistent
// history. turn_start_ points at that user message, and the recorder gets the incremented count,
// so the first turn is recorded as 1.
void SessionController::begin_turn(const std::string& text, const std::vector<ImageInput>& images) {
    repair_conversation(conversation_);
    conversation_.add_user_message(text, images);
    turn_start_ = conversation_.message_count() - 1;
    ++user_turns_;
    recorder_.begin_turn(user_turns_, text);
}

void SessionController::rollback_turn(bool mark) {
    auto& messages = conversation_.messages();
    // Nothing to undo when no turn is open.
    if (turn_start_ >= messages.size()) return;
    // The turn's messages are moved out, repaired on their own, and put back only when more than
    // the user message survives the repair. Example: with turn_start_ 2 and messages [u1, a1, u2,
    // a2], the tail [u2, a2] is kept and a2 is marked; a tail of only [u2] is dropped together
    // with its turn count.
    const auto first = messages.begin() + static_cast<std::ptrdiff_t>(turn_start_);
    std::vector<ChatMessage> tail(std::make_move_iterator(first), std::make_move_iterator(messages.end()));
    messages.erase(first, messages.end());
    repair_history(tail);
    if (tail.size() > 1) {
        if (mark) {
            // Searches backwards for the last assistant message and stops there, whether or not it
            // needed the mark.
            for (auto it = tail.rbegin(); it != tail.rend(); ++it) {
                if (it->role != MessageRole::assistant) continue;
                if (!ends_with(it->content, kInterruptedMark)) {
                    if (!it->content.empty()) it->content += "\n";
                    it->content += kInterruptedMark;
                }
                break;
            }
        }
        messages.insert(messages.end(), std::make_move_iterator(tail.begin()), std::make_move_iterator(tail.end()));
    } else {
        if (user_turns_ > 0) --user_turns_;
        log_line(LogLevel::INFO, "本轮无产出，已整段回滚（含入口 user 消息）。");
    }
    // Closes the turn, so a second rollback is a no-op.
    turn_start_ = messages.size();
}

void SessionController::finish_turn(std::size_t records_at_start) {
    // During the turn the records are written at most every few seconds;
    // whatever way the turn ended, its last records reach the file now.
    recorder_.flush();
    // Without records (persistence off) the turn's usage is unknown and the
    // session usage stays as it is.
    conversation_.add_usage(recorder_.usage_since(records_at_start));
    // Images are dropped only after the turn's usage has been added.
    conversation_.strip_images();
}

void SessionController::compress_if_needed(const Summarise& ask) {
    const AgentSettings& agent = config_.agent;
    if (!needs_compression(conversation_.messages(), agent.compression_threshold)) return;
    if (!compress_conversation(conversation_, agent.compression_keep_recent, ask)) return;
    repair_conversation(conversation_);
    // Compression changes the message indices, so the turn start is re-pointed at the last
    // message.
    turn_start_ = conversation_.message_count() - 1;
}

void SessionController::store_system_prompt(const std::string& prompt) {
    // This lock guards only the prompt store; the conversation's other mutations rely on the
    // session lock.
    std::lock_guard<std::mutex> lock(stored_prompt_mutex_);
    conversation_.set_system_prompt(prompt);
}

}  // namespace vexa
