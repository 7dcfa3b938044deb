/*
 * Implements the gate's serialized model calls. A Hold takes the model lock and marks the thread
 * as inside this gate's call. stream uses the client's parallel path or a locked call, and records
 * the response id of a sent call. The request id has a lock of its own, so reading it never waits
 * for a running model call.
 */
#include "agent/model_gate.hpp"

namespace vexa {

ModelGate::Hold::Hold(const ModelGate& gate)
    : lock_(gate.model_mutex_), mark_(ThreadMark::Kind::model_call, &gate) {}

ModelGate::ModelGate(LLMClient& client, const std::atomic<bool>& cancel, const AgentConfig& config)
    : client_(client), cancel_(cancel), config_(config) {}

bool ModelGate::held_on_this_thread() const { return ThreadMark::is_marked(ThreadMark::Kind::model_call, this); }

StreamResult ModelGate::stream(const std::vector<ChatMessage>& request, const std::vector<ToolDefinition>& tools,
                               const StreamCallbacks& callbacks, bool parallel, bool& not_sent) {
    StreamResult result;
    not_sent = false;
    bool done = false;
    if (parallel) done = client_.parallel_chat_completion_stream(request, tools, callbacks, cancel_, result, not_sent);
    if (!done) {
        // Reached when the parallel path was not asked for or did not take the call; the locked
        // call then decides not_sent, overwriting what the parallel attempt set.
        const bool sent = call([&](LLMClient& client) { result = client.chat_completion_stream(request, tools, callbacks); });
        not_sent = !sent;
    }
    if (not_sent) {
        result.ok = false;
        result.error = kRequestCancelledError;
    } else {
        set_request_id(result.response_id);
    }
    return result;
}

void ModelGate::clear_request_id() {
    // Taking the model lock makes the clear wait for a running call, which could otherwise store
    // its response id after the clear.
    Hold hold(*this);
    set_request_id({});
}

void ModelGate::set_request_id(std::string id) {
    std::lock_guard<std::mutex> lock(request_id_mutex_);
    last_request_id_ = std::move(id);
}

std::string ModelGate::last_request_id() const {
    std::lock_guard<std::mutex> lock(request_id_mutex_);
    return last_request_id_;
}

void ModelGate::set_record_model_info(RoundBuilder& round, std::string request_id, std::string finish_reason) const {
    const LLMConfig in_force = client_.has_backend() ? client_.effective_config() : config_.llm;
    round.set_model_info(in_force.model, in_force.backend, std::move(request_id), std::move(finish_reason));
}

}  // namespace vexa
