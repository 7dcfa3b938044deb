/*
 * Delivers agent events to the callback passed with each call, or else to the default callback,
 * holding one mutex through the whole delivery so deliveries from different threads never
 * interleave. ThreadMark pushes an owner pointer onto a per-thread stack for its lifetime, letting
 * code ask whether the current thread is inside a model call or inside a delivery for a given
 * sink. set_state emits only on a real change of state.
 */
#include "agent/event_sink.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace vexa {

namespace {

// Per-thread stacks; because ThreadMark is scoped, marks are popped in reverse order of creation,
// so pop_back always removes this mark's own entry.
thread_local std::vector<const void*> t_model_calls;
thread_local std::vector<const void*> t_deliveries;

std::vector<const void*>& marks(ThreadMark::Kind kind) {
    return kind == ThreadMark::Kind::model_call ? t_model_calls : t_deliveries;
}

}  // namespace

ThreadMark::ThreadMark(Kind kind, const void* owner) : kind_(kind) { marks(kind).push_back(owner); }

ThreadMark::~ThreadMark() { marks(kind_).pop_back(); }

// Searches the whole stack, so an outer mark still counts while inner marks for other owners are
// active.
bool ThreadMark::is_marked(Kind kind, const void* owner) {
    const auto& list = marks(kind);
    return std::find(list.begin(), list.end(), owner) != list.end();
}

void EventSink::set_default_callback(EventCallback callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    default_callback_ = std::move(callback);
}

void EventSink::deliver_locked(const AgentEvent& event, const EventCallback& callback) {
    ThreadMark mark(ThreadMark::Kind::delivery, this);
    if (callback) {
        callback(event);
    } else if (default_callback_) {
        default_callback_(event);
    }
}

void EventSink::emit(const AgentEvent& event, const EventCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    deliver_locked(event, callback);
}

void EventSink::set_state(LLMState state, const EventCallback& callback) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Compares and stores under the mutex, so repeating the current state emits nothing and two
    // threads cannot both announce the same change.
    if (state_.load() == state) return;
    state_.store(state);
    AgentEvent event;
    event.type = AgentEventType::StateChanged;
    event.state = state;
    event.text = state_name(state);
    deliver_locked(event, callback);
}

void EventSink::notice(const std::string& text, const EventCallback& callback) {
    AgentEvent event;
    event.type = AgentEventType::Notice;
    event.text = text;
    emit(event, callback);
}

void EventSink::error(const std::string& text, const EventCallback& callback) {
    AgentEvent event;
    event.type = AgentEventType::Error;
    event.text = text;
    event.success = false;
    emit(event, callback);
}

// Lets a callback see that it runs inside this sink's delivery on this thread, where emitting
// again would lock the non-recursive mutex a second time.
bool EventSink::delivering_on_this_thread() const { return ThreadMark::is_marked(ThreadMark::Kind::delivery, this); }

}  // namespace vexa
