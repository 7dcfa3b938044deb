#pragma once
// Delivers an agent's events: to the turn's callback when it has one, else to
// the session's default callback, one event at a time, and keeps the state
// the host last saw.

#include "agent/agent_event.hpp"
#include "llm/llm_state.hpp"

#include <atomic>
#include <mutex>
#include <string>

namespace vexa {

class EventSink {
public:
    EventSink() = default;
    EventSink(const EventSink&) = delete;
    EventSink& operator=(const EventSink&) = delete;

    void set_default_callback(EventCallback callback);

    // Any thread. Deliveries are serialised by the event lock, so the host
    // never sees two at once; the callback runs with only that lock held.
    void emit(const AgentEvent& event, const EventCallback& callback);
    void notice(const std::string& text, const EventCallback& callback);
    void error(const std::string& text, const EventCallback& callback);

    // Changes the state and announces it under one lock, so the host sees
    // the changes in the order they happened. No event when unchanged.
    void set_state(LLMState state, const EventCallback& callback);
    LLMState state() const { return state_.load(); }

    // True while the calling thread is inside a delivery of this sink.
    bool delivering_on_this_thread() const;

private:
    void deliver_locked(const AgentEvent& event, const EventCallback& callback);

    mutable std::mutex mutex_;
    EventCallback default_callback_;
    std::atomic<LLMState> state_{LLMState::idle};
};

// Marks the calling thread as being inside something of `owner` (a model
// call, an event delivery) for the mark's lifetime. A thread is inside at
// most a few of these at once, so a small list per thread is enough.
class ThreadMark {
public:
    enum class Kind { model_call, delivery };
    ThreadMark(Kind kind, const void* owner);
    ~ThreadMark();
    ThreadMark(const ThreadMark&) = delete;
    ThreadMark& operator=(const ThreadMark&) = delete;

    static bool is_marked(Kind kind, const void* owner);

private:
    Kind kind_;
};

}  // namespace vexa
