/*
 * Reads the host's one-shot request from JSON text into chat messages and completion options, and
 * writes the result object back as compact JSON. Messages are checked strictly, so a bad shape or
 * an empty list fails with error text, while options are read leniently and anything unusable is
 * skipped.
 */
#include "llm/oneshot_request.hpp"

#include "config/json_util.hpp"

#include <nlohmann/json.hpp>

#include <utility>

namespace vexa {

bool parse_oneshot_request(const std::string& messages_json, const std::string& options_json, OneshotRequest& out,
                           std::string& error) {
    auto parsed = parse_json_bounded(messages_json);
    if (parsed.is_discarded()) {
        error = "oneshot messages_json is not valid JSON";
        return false;
    }
    nlohmann::json list;
    if (parsed.is_array()) {
        list = std::move(parsed);
    } else if (parsed.is_object()) {
        // An object without "messages" yields an empty list, which fails below as "oneshot
        // messages is empty".
        list = parsed.contains("messages") ? parsed["messages"] : nlohmann::json::array();
    }
    // A root that is neither an array nor an object is refused the same way.
    if (!list.is_array()) {
        error = "oneshot messages_json must be an array";
        return false;
    }
    out.messages.clear();
    try {
        // Non-object elements are skipped silently; if all are skipped the request is refused as
        // empty.
        for (const auto& element : list) {
            if (element.is_object()) out.messages.push_back(message_from_json(element));
        }
    } catch (const nlohmann::json::exception& e) {
        error = std::string("oneshot messages_json is not valid JSON: ") + e.what();
        return false;
    }
    if (out.messages.empty()) {
        error = "oneshot messages is empty";
        return false;
    }
    // Reset first, so options left over in a reused `out` never carry over; options text that does
    // not parse leaves the defaults.
    out.options = CompletionOptions{};
    if (!options_json.empty()) {
        auto opts = parse_json_bounded(options_json);
        if (!opts.is_discarded() && opts.is_object()) {
            if (auto it = opts.find("model"); it != opts.end() && it->is_string()) {
                out.options.model = it->get<std::string>();
            }
            if (auto it = opts.find("temperature"); it != opts.end() && it->is_number()) {
                out.options.temperature = it->get<double>();
            }
            // Only integers count: "max_tokens": 3.0 is ignored, while temperature takes any
            // number.
            if (auto it = opts.find("max_tokens"); it != opts.end() && it->is_number_integer()) {
                out.options.max_tokens = it->get<int>();
            }
        }
    }
    return true;
}

std::string oneshot_result_json(const OneshotResult& result) {
    nlohmann::json out = nlohmann::json::object();
    out["content"] = result.content;
    out["error"] = result.error;
    out["success"] = result.success;
    out["timing"] = {{"total_ms", result.total_ms}};
    out["usage"] = usage_to_json(result.usage);
    return dump_json(out, -1);
}

}  // namespace vexa
