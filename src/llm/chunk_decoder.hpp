#pragma once
// Decoding of chat-completions JSON (streamed chunks and whole answers) into
// ChatCompletionChunk, for the SSE session and the backend.

#include "llm/sse_stream_session.hpp"

#include <nlohmann/json.hpp>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa::detail {

// Decodes chat-completions JSON straight from the parser's events into a
// reused ChatCompletionChunk instead of building a document first: once its
// buffers have grown it allocates nothing per event (short texts stay inline).
//
// Members are taken only when present and of the expected kind. Those whose
// kind matters (choice and tool-call "index": a number or boolean;
// "finish_reason", "reasoning_content", a tool call's "id", "name" and
// "arguments": a string; "content": a string or an array of content parts;
// "tool_calls", "reasoning_details": arrays; "function": an object; null is
// always "absent") raise a ChunkFormatError naming the member, deferred to
// finish() so that a parse error or an "error" member anywhere in the document
// is reported first. Unknown members are skipped unread; "usage" and "error"
// values, content-part arrays and "reasoning_details" are kept as small
// documents and read once complete. Nothing here recurses, so nesting depth
// costs heap, never stack.
//
// parse() reads the common shape of a streamed chunk with a hand-written
// reader and hands anything else (and anything invalid) to the general
// parser, which then decodes the whole text again: both give the same result.
class ChunkDecoder {
public:
    using json = nlohmann::json;
    using string_t = json::string_t;

    void begin(ChatCompletionChunk& out, bool buffered);

    // Decodes one chunk's text, between begin() and finish(). Raises
    // json::parse_error (or out_of_range for numbers beyond double) for text
    // that is not JSON.
    void parse(std::string_view text);

    // The hand-written reader alone: true when it decoded the whole text,
    // false when the text needs the general parser (the output is then
    // partial and begin() must be called again).
    bool parse_common(std::string_view text);

    // After a successful parse: raises a deferred type error, then reads usage.
    void finish();

    const json& root_error() const { return root_error_; }
    const json& choice_error(std::size_t i) const;
    // True inside a value that is being skipped: its contents need not be fed.
    bool skipping() const { return skip_depth_ > 0; }

    // --- the parser's event interface

    bool null() { return scalar(Kind::Null); }
    bool boolean(bool v) {
        bool_ = v;
        return scalar(Kind::Boolean);
    }
    bool number_integer(json::number_integer_t v) {
        int_ = v;
        return scalar(Kind::Integer);
    }
    bool number_unsigned(json::number_unsigned_t v) {
        uint_ = v;
        return scalar(Kind::Unsigned);
    }
    bool number_float(json::number_float_t v, const string_t& /*text*/) {
        float_ = v;
        return scalar(Kind::Float);
    }
    bool string(string_t& v) {
        string_ = &v;
        return scalar(Kind::String);
    }
    bool binary(json::binary_t& /*v*/) { return scalar(Kind::Binary); }
    bool start_object(std::size_t /*size*/) { return open(true); }
    bool start_array(std::size_t /*size*/) { return open(false); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }
    bool key(string_t& k);
    template <class Exception>
    bool parse_error(std::size_t /*position*/, const std::string& /*last_token*/, const Exception& error) {
        throw error;
    }

private:
    enum class Frame : std::uint8_t { Root, Choices, Choice, Delta, ToolCalls, ToolCall, Function, Revoke };
    enum class Key : std::uint8_t {
        Other, Id, Object, Choices, Usage, Error, Index, FinishReason, Delta, Message, Role, Content,
        ReasoningContent, Reasoning, ReasoningDetails, SegId, Revoke, Reset, ToolCalls, Function, Name, Arguments,
        Mode,
    };
    enum class Kind : std::uint8_t { Null, Boolean, Integer, Unsigned, Float, String, Binary, Object, Array };
    // What the value at the current position is read as.
    enum class Slot : std::uint8_t {
        Ignore, Top, Id, Object, Choices, ChoiceElement, ChoiceIndex, FinishReason, Delta, AltDelta, Role,
        Content, ReasoningContent, Reasoning, ReasoningDetails, SegId, Revoke, RevokeSegId, RevokeMode, Reset,
        ToolCalls, ToolCallElement, ToolIndex, ToolId, Function, Name, Arguments, RootUsage, RootError,
        ChoiceUsage, ChoiceError,
    };
    struct Level {
        Frame frame;
        Key key = Key::Other;
    };

    static Key classify(Frame frame, std::string_view k);
    Slot slot() const;
    static json::value_t value_type(Kind kind);
    static Kind kind_of(const json& value);
    // Records the first member of a wrong kind: `member` is the name below
    // the choice ("index") or, with in_delta, below the delta ("content").
    void wrong_type(Kind actual, const char* member, const char* expected, bool in_delta = true);
    ChunkChoice& choice() { return out_->choices.back(); }
    ToolCall& tool_call() { return delta_->tool_calls.back(); }
    bool integer_value(Kind kind, long long& out, const char* member, bool in_delta);
    void required_text(Kind kind, std::optional<std::string>& out, const char* member, bool in_delta);
    void optional_text(Kind kind, std::string& out, const char* member);
    void new_choice();
    void new_tool_call();
    void start_delta(ChoiceDelta& target, const char* name);
    void open_delta(ChoiceDelta& target, const char* name);
    void close_delta();
    void captured();
    void read_content_parts();
    void read_thinking(const json& thinking);
    void read_reasoning_details();
    void skipped_part(const json& part);
    void check_estimated(const json& usage, const char* member) const;
    json* capture_target(Slot s);
    json scalar_json(Kind kind) const;
    bool scalar(Kind kind);
    bool open(bool object);
    bool close();

    ChatCompletionChunk* out_ = nullptr;
    bool buffered_ = false;
    std::vector<Level> stack_;
    std::size_t skip_depth_ = 0;

    std::vector<json*> capture_stack_;
    std::string capture_key_;
    // What the running capture is read as once complete.
    enum class Capture : std::uint8_t { Kept, ContentParts, ReasoningDetails } capture_kind_ = Capture::Kept;
    json root_usage_;
    json root_error_;
    json first_choice_usage_;
    std::vector<json> choice_errors_;

    ChoiceDelta* delta_ = nullptr;
    const char* delta_name_ = "delta";  // "message" in a whole answer
    ChoiceDelta alt_delta_;
    bool message_seen_ = false;
    bool alt_delta_seen_ = false;
    std::string reasoning_;
    bool reasoning_seen_ = false;
    // The open delta's content-part array, and the reasoning gathered from
    // its "thinking" parts and from its "reasoning_details".
    json content_parts_;
    std::string thinking_text_;
    std::string details_text_;
    SegmentRevoke revoke_;

    bool type_error_ = false;
    std::string type_error_text_;

    // The scalar being reported.
    bool bool_ = false;
    json::number_integer_t int_ = 0;
    json::number_unsigned_t uint_ = 0;
    json::number_float_t float_ = 0;
    string_t* string_ = nullptr;
};

// Feeds a document to the decoder as the parser would, without recursion;
// values the decoder skips are not walked.
void replay(const nlohmann::json& document, ChunkDecoder& decoder);

}  // namespace vexa::detail
