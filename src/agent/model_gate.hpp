#pragma once
// Every model call of an agent goes through its gate: calls never overlap
// (the model lock), a call whose turn was cancelled while it waited is not
// sent, and the last request id and the model in force are kept for the
// records.

#include "agent/event_sink.hpp"
#include "config/agent_config.hpp"
#include "conversation/chat_message.hpp"
#include "conversation/interaction_record.hpp"
#include "llm/llm_client.hpp"
#include "llm/stream_types.hpp"

#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

inline constexpr const char* kRequestCancelledError = "Request cancelled";

class ModelGate {
public:
    // All arguments must outlive the gate. `cancel` is the agent's turn flag.
    ModelGate(LLMClient& client, const std::atomic<bool>& cancel, const AgentConfig& config);
    ModelGate(const ModelGate&) = delete;
    ModelGate& operator=(const ModelGate&) = delete;

    enum class WhenCancelled { skip, run };
    // Runs `fn` under the model lock. With WhenCancelled::skip a turn
    // cancelled by the time the lock is held (another call held it) gets no
    // call: false, `fn` not run. Otherwise true.
    template <typename Fn>
    bool call(Fn&& fn, WhenCancelled when = WhenCancelled::skip) {
        Hold hold(*this);
        if (when == WhenCancelled::skip && cancel_.load()) return false;
        fn(client_);
        return true;
    }

    // One streamed call. With `parallel` (a planned turn's task) it runs on a
    // connection of its own beside the other tasks' calls when the backend
    // allows, else under the model lock. A call not sent because the turn was
    // cancelled answers with kRequestCancelledError and `not_sent`. The
    // response id of a sent call becomes the last request id.
    StreamResult stream(const std::vector<ChatMessage>& request, const std::vector<ToolDefinition>& tools,
                        const StreamCallbacks& callbacks, bool parallel, bool& not_sent);

    // True while the calling thread holds the model lock of this gate.
    bool held_on_this_thread() const;

    // Clears the last request id, once no call runs (a turn's start).
    void clear_request_id();
    std::string last_request_id() const;

    // The model and backend in force (the client's effective configuration
    // when it has a backend, else the configured one) into `round`.
    void set_record_model_info(RoundBuilder& round, std::string request_id, std::string finish_reason) const;

    LLMClient& client() { return client_; }
    const LLMClient& client() const { return client_; }

private:
    class Hold {
    public:
        explicit Hold(const ModelGate& gate);
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;

    private:
        std::lock_guard<std::mutex> lock_;
        ThreadMark mark_;
    };
    void set_request_id(std::string id);

    LLMClient& client_;
    const std::atomic<bool>& cancel_;
    const AgentConfig& config_;
    mutable std::mutex model_mutex_;
    mutable std::mutex request_id_mutex_;
    std::string last_request_id_;
};

}  // namespace vexa
