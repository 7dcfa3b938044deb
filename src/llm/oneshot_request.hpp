#pragma once
// The host's one-shot call as text: the messages and options it sends, and
// the result object it gets back.

#include "conversation/chat_message.hpp"
#include "llm/llm_backend.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace vexa {

struct OneshotRequest {
    std::vector<ChatMessage> messages;
    CompletionOptions options;
};

// `messages_json` is an array of messages or an object with a "messages"
// array (non-objects skipped); `options_json` may give "model",
// "temperature" and "max_tokens" (anything else, or text that is not an
// object, is ignored). False with the host's error text otherwise.
bool parse_oneshot_request(const std::string& messages_json, const std::string& options_json, OneshotRequest& out,
                           std::string& error);

struct OneshotResult {
    bool success = false;
    std::string content;
    std::string error;
    std::int64_t total_ms = 0;
    TokenUsage usage;
};

// {"content","error","success","timing":{"total_ms"},"usage"} compact.
std::string oneshot_result_json(const OneshotResult& result);

}  // namespace vexa
