// libFuzzer target for the message JSON readers: message_from_json (and its
// round trip through message_to_json), the usage readers, the host's
// images_json and the host's conversation injection.

#include "conversation/chat_message.hpp"
#include "conversation/conversation_manager.hpp"

#include "fuzz_check.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using nlohmann::json;
using vexa::ChatMessage;

// Checks one accepted image: its URL is non-empty, at most kMaxImageUrlBytes and longer than 8
// bytes, and holds no space, control byte, DEL or backslash. Its detail must be exactly "high",
// "low" or "auto".
void check_image(const vexa::ImageInput& image) {
    FUZZ_CHECK(!image.url.empty() && image.url.size() <= vexa::kMaxImageUrlBytes);
    FUZZ_CHECK(image.url.size() > 8);
    for (char c : image.url) {
        const auto b = static_cast<unsigned char>(c);
        FUZZ_CHECK(b > 0x20 && b != 0x7F && c != '\\');
    }
    FUZZ_CHECK(image.detail == "high" || image.detail == "low" || image.detail == "auto");
}

// Compares two messages for the round trip: role, content, both reasoning fields, tool call id and
// name, and the tool calls and images paired by position, so any reordering counts as a change.
bool same_message(const ChatMessage& a, const ChatMessage& b) {
    if (a.role != b.role || a.content != b.content || a.reasoning_content != b.reasoning_content ||
        a.reasoning_details != b.reasoning_details || a.tool_call_id != b.tool_call_id || a.name != b.name || a.tool_calls.size() != b.tool_calls.size() ||
        a.images.size() != b.images.size()) {
        return false;
    }
    for (std::size_t i = 0; i < a.tool_calls.size(); ++i) {
        const vexa::ToolCall& x = a.tool_calls[i];
        const vexa::ToolCall& y = b.tool_calls[i];
        // Empty arguments are written as "{}", the form servers expect.
        const std::string& args = x.arguments.empty() ? std::string("{}") : x.arguments;
        if (x.id != y.id || x.name != y.name || args != y.arguments) return false;
    }
    for (std::size_t i = 0; i < a.images.size(); ++i) {
        if (a.images[i].url != b.images[i].url || a.images[i].detail != b.images[i].detail) return false;
    }
    return true;
}

// Only json::type_error from message_from_json skips a value; any other exception escapes and the
// fuzzer reports it. Only the form written with the flag set to true is read back and compared;
// the false form is only produced.
void read_message(const json& value) {
    ChatMessage message;
    try {
        message = vexa::message_from_json(value);
    } catch (const json::type_error&) {
        return;
    }
    for (const vexa::ImageInput& image : message.images) check_image(image);
    (void)vexa::estimate_message_tokens(message);

    // What the library writes it reads back unchanged.
    const ChatMessage again = vexa::message_from_json(vexa::message_to_json(message, true));
    FUZZ_CHECK(same_message(message, again));
    (void)vexa::message_to_json(message, false);
}

// parse_usage and usage_from_response are tried in separate blocks, so a type error in the first
// still lets the second run on the same value.
void read_usage(const json& value) {
    try {
        const vexa::TokenUsage usage = vexa::parse_usage(value);
        (void)vexa::add_usage(usage, usage);
        (void)vexa::usage_to_json(usage);
    } catch (const json::type_error&) {
        // "estimated" of another type than boolean
    }
    try {
        (void)vexa::usage_from_response(value);
    } catch (const json::type_error&) {
    }
}

// The list starts with one sentinel entry so a refusal can be told apart from a list that was
// cleared. On success the whole list is checked and error stays empty; on failure error is set and
// the sentinel is the only entry.
void read_images(const std::string& text) {
    std::vector<vexa::ImageInput> images = {{"https://sentinel.example/x.png", "low"}};
    std::string error;
    if (vexa::parse_images_json(text, images, error)) {
        FUZZ_CHECK(error.empty());
        FUZZ_CHECK(images.size() <= vexa::kMaxImagesPerTurn);
        for (const vexa::ImageInput& image : images) check_image(image);
    } else {
        FUZZ_CHECK(!error.empty());
        // A refused list leaves the caller's images alone.
        FUZZ_CHECK(images.size() == 1 && images[0].url == "https://sentinel.example/x.png");
    }
}

// The manager is static and outlives each input, so set_messages resets it to one user message
// before each mode. A negative count means refused, and the one message must stay. Otherwise
// replace drops it (index 0 onward is taken) and append keeps it at index 0, and no taken message
// may be a system message or carry images.
void inject(const std::string& text) {
    static vexa::ConversationManager conversation;
    const ChatMessage kept{vexa::MessageRole::user, "kept", {}, {}, {}, {}, {}};
    for (const bool replace : {true, false}) {
        conversation.set_messages({kept});
        const int taken = replace ? conversation.replace_from_json(text) : conversation.append_from_json(text);
        if (taken < 0) {
            FUZZ_CHECK(conversation.message_count() == 1);
            continue;
        }
        const std::size_t before = replace ? 0 : 1;
        FUZZ_CHECK(conversation.message_count() == before + static_cast<std::size_t>(taken));
        for (std::size_t i = before; i < conversation.message_count(); ++i) {
            const ChatMessage& m = conversation.messages()[i];
            FUZZ_CHECK(m.role != vexa::MessageRole::system);
            FUZZ_CHECK(m.images.empty());
        }
    }
}

}  // namespace

// The raw text feeds the string readers first, even when it is not JSON. Parsing with exceptions
// off gives a discarded value on bad JSON, which ends the input. Array elements and an object's
// "usage" member are read too.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    read_images(text);
    inject(text);

    const json value = json::parse(text, nullptr, false);
    if (value.is_discarded()) return 0;
    read_message(value);
    read_usage(value);
    if (value.is_array()) {
        for (const json& element : value) read_message(element);
    } else if (value.is_object()) {
        if (auto it = value.find("usage"); it != value.end()) read_usage(*it);
    }
    return 0;
}
