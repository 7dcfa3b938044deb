/*
 * Translates between the host-facing vexa_core records and the engine's vexa records in both
 * directions. Chat options and images go into the engine, and events and responses come back out,
 * with most outgoing texts passed through valid_utf8. check_tool_spec validates a host's tool
 * description, and map_tool_spec turns one into a ToolSpec whose executor wraps the host's. The
 * file also works out where the configuration file lives and sets a UTF-8 C locale; no function
 * here keeps state between calls.
 */
#include "api/facade_convert.hpp"

#include "support/ensure_utf8.hpp"

#include "config/agent_config.hpp"
#include "config/json_util.hpp"
#include "llm/llm_state.hpp"
#include "tools/dynamic_tool.hpp"
#include "support/fs_util.hpp"

#include <nlohmann/json.hpp>

#include <clocale>
#include <filesystem>
#include <utility>

namespace vexa_core::detail {

namespace {

using nlohmann::json;

// Strict: the whole text must be one JSON value.
json parse_or_discarded(const std::string& text) {
    // Failure is signalled by a discarded value rather than an exception, so every caller tests
    // is_discarded().
    return vexa::parse_json_bounded(text);
}

}  // namespace

bool convert_images(const std::vector<ImageInput>& images, std::vector<vexa::ImageInput>& out,
                    std::string& error) {
    // The count is checked before any image is validated, so an oversized list fails at once and
    // leaves out untouched.
    if (images.size() > vexa::kMaxImagesPerTurn) {
        error = kTooManyImages;
        return false;
    }
    // Converting into a local and moving it at the end keeps out unchanged when a later image is
    // refused.
    std::vector<vexa::ImageInput> converted;
    converted.reserve(images.size());
    for (const ImageInput& image : images) {
        vexa::ImageInput engine_image{image.url, image.detail};
        // validate_image writes its own message into error; the partly filled local vector is
        // simply dropped.
        if (!vexa::validate_image(engine_image, error)) {
            return false;
        }
        converted.push_back(std::move(engine_image));
    }
    out = std::move(converted);
    // Cleared on success so that a message from an earlier failed call does not survive.
    error.clear();
    return true;
}

bool to_agent_options(const ChatOptions& options, vexa::AgentChatOptions& out, std::string& error) {
    vexa::AgentChatOptions converted;
    converted.stream_content = options.stream_content;
    converted.stream_reasoning = options.stream_reasoning;
    converted.emit_tool_events = options.emit_tool_events;
    converted.max_tool_rounds = options.max_tool_rounds;
    converted.extended_tool_rounds = options.extended_tool_rounds;
    // The cast relies on the public and engine enumerations sharing numeric values; no range check
    // is made here.
    converted.orchestration = static_cast<vexa::OrchestrationMode>(options.orchestration);
    converted.tools = options.tools;
    converted.turn_system_prompt = options.turn_system_prompt;
    converted.include_history_tools = options.include_history_tools;
    // Images are converted last, so a refusal returns before out is assigned and out keeps its
    // previous value.
    if (!convert_images(options.images, converted.images, error)) {
        return false;
    }
    out = std::move(converted);
    return true;
}

AgentEvent to_public_event(const vexa::AgentEvent& event) {
    AgentEvent out;
    const auto kind = static_cast<std::int32_t>(event.type);
    // The kind is compared as a number. For example, engine value 3 becomes public kind 3, while 0
    // or 15 becomes Notice.
    out.type = (kind >= 1 && kind <= 14) ? static_cast<AgentEventType>(kind) : AgentEventType::Notice;
    out.state = vexa::state_name(event.state);
    // Model output, server errors and tool results may hold bytes that are
    // not UTF-8; the host is promised UTF-8 in every text.
    out.text = vexa::valid_utf8(event.text);
    out.tool_name = vexa::valid_utf8(event.tool_name);
    out.tool_arguments = vexa::valid_utf8(event.tool_arguments);
    out.tool_result = vexa::valid_utf8(event.tool_result);
    out.task_id = vexa::valid_utf8(event.task_id);
    out.segment = vexa::valid_utf8(event.segment);
    out.success = event.success;
    return out;
}

vexa::EventCallback wrap_event_callback(EventCallback callback) {
    // The host callback is moved into the lambda and tested for each event, so an empty one turns
    // every event into a no-op.
    return [callback = std::move(callback)](const vexa::AgentEvent& event) {
        if (callback) {
            callback(to_public_event(event));
        }
    };
}

std::string tool_call_json(const vexa::ToolCall& call) {
    // Arguments that parse, such as {"a":1}, stay a JSON object in the output; text like a=1 is
    // stored as the JSON string "a=1".
    json arguments = parse_or_discarded(call.arguments);
    if (arguments.is_discarded()) {
        arguments = call.arguments;
    }
    json object = json::object();
    object["arguments"] = std::move(arguments);
    object["id"] = call.id;
    object["name"] = call.name;
    // An indent of -1 gives compact single-line output.
    return vexa::dump_json(object, -1);
}

ChatResult to_chat_result(const vexa::AgentResponse& response) {
    ChatResult result;
    result.success = response.success;
    result.cancelled = response.cancelled;
    result.error = vexa::valid_utf8(response.error);
    result.content = vexa::valid_utf8(response.content);
    result.reasoning = vexa::valid_utf8(response.reasoning);
    result.tool_calls.reserve(response.tool_calls.size());
    for (const vexa::ToolCall& call : response.tool_calls) {
        result.tool_calls.push_back(tool_call_json(call));
    }
    result.tool_results = response.tool_results;
    return result;
}

vexa::LlmOverride to_engine(const LlmOverride& llm_override) {
    vexa::LlmOverride out;
    out.backend = llm_override.backend;
    out.base_url = llm_override.base_url;
    out.api_key = llm_override.api_key;
    out.model = llm_override.model;
    out.temperature = llm_override.temperature;
    out.max_tokens = llm_override.max_tokens;
    out.timeout_seconds = llm_override.timeout_seconds;
    return out;
}

vexa::HostLlmContext to_engine(const HostLlmContext& context) {
    vexa::HostLlmContext out;
    out.gateway_url = context.gateway_url;
    out.cookie = context.cookie;
    out.referer = context.referer;
    out.user = context.user;
    out.qorbin_ext = context.qorbin_ext;
    return out;
}

ConfigLocation locate_config(const InitializeOptions& options) {
    ConfigLocation location;
    // An explicit config_path is used as given, neither joined to base_dir nor normalised.
    location.base_dir = options.base_dir.empty() ? vexa::executable_directory() : options.base_dir;
    if (!options.config_path.empty()) {
        location.config_path = options.config_path;
    } else {
        const std::filesystem::path path =
            vexa::path_from_utf8(location.base_dir) / "config" / "agent_config.json";
        location.config_path = vexa::path_to_utf8(path.lexically_normal());
    }
    return location;
}

std::string config_warning(const std::string& path) {
    return "Warning: Could not load config from " + path + ". Using default configuration.";
}

std::string set_utf8_locale() {
    // ".UTF-8" is the form the Windows C runtime accepts, and "C.UTF-8" is the usual name on POSIX
    // systems; the first one accepted wins.
    for (const char* name : {".UTF-8", "C.UTF-8"}) {
        if (std::setlocale(LC_ALL, name) != nullptr) {
            return name;
        }
    }
    return {};
}

vexa::ToolSpec map_tool_spec(const ToolParameterSpec& spec, ToolExecutor executor) {
    vexa::ToolSpec mapped;
    mapped.name = spec.name;
    mapped.description = spec.description;
    // An empty type defaults to "object".
    mapped.type = spec.type.empty() ? std::string("object") : spec.type;
    mapped.properties = vexa::parse_json_bounded(spec.properties_json);
    if (mapped.properties.is_discarded()) {
        mapped.properties = nlohmann::json::object();  // also for an empty text
    }
    // An empty parameters_json leaves parameters at the ToolSpec default, so only a non-empty,
    // unparsable text is turned into null.
    if (!spec.parameters_json.empty()) {
        mapped.parameters = vexa::parse_json_bounded(spec.parameters_json);
        if (mapped.parameters.is_discarded()) {
            mapped.parameters = nullptr;
        }
    }
    mapped.required = spec.required;
    mapped.keywords = spec.keywords;
    mapped.executor = vexa::make_host_executor(std::move(executor));
    return mapped;
}

bool check_tool_spec(const ToolParameterSpec& spec, std::string& reason) {
    reason.clear();
    if (spec.name.empty()) {
        reason = "the tool name is empty";
        return false;
    }
    // Properties stay lenient (unusable ones become an empty object); a
    // complete schema replaces everything, so a broken one must not pass.
    auto check_object = [&](const std::string& text, const char* what) {
        // No complete schema means there is nothing to replace the parts, so an empty text passes.
        if (text.empty()) return true;
        std::string error;
        // This overload fills error with the parser's message, which is copied into reason.
        const nlohmann::json value = vexa::parse_json_bounded(text, error);
        if (value.is_discarded()) {
            reason = std::string(what) + " is not valid JSON: " + error;
            return false;
        }
        if (!value.is_object()) {
            reason = std::string(what) + " must be a JSON object";
            return false;
        }
        return true;
    };
    // Only parameters_json is checked; properties_json is never rejected here.
    return check_object(spec.parameters_json, "parameters_json");
}

}  // namespace vexa_core::detail
