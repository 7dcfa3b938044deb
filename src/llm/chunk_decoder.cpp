/*
 * Decodes chat-completion chunks and whole answers into ChatCompletionChunk. ChunkDecoder is a SAX
 * handler: begin resets it, and the events, from nlohmann's sax_parse or from replay walking an
 * already parsed document, move it through a stack of frames (root, choices, choice, delta, tool
 * calls, function, revoke). Containers without a frame are skipped by a depth count. Usage, error,
 * content parts and reasoning details are captured whole as JSON and read when they close. finish
 * raises the first deferred type error and reads usage. For streamed text, parse_common first
 * tries a hand-written reader of the common chunk shape and falls back to the full parse when it
 * gives up.
 */
#include "llm/chunk_decoder.hpp"

#include "support/utf8.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

namespace vexa {

namespace detail {

namespace {

using json = nlohmann::json;

// Integers given as floating or unsigned numbers: truncated toward zero and
// saturated at the 64-bit range, never an undefined conversion.
long long saturate(double d) {
    // Finite values between the bounds are truncated: 2.7 gives 2, -2.7 gives -2, and 1e19 gives
    // LLONG_MAX.
    if (d >= 9.0e18) return LLONG_MAX;
    if (d <= -9.0e18) return LLONG_MIN;
    return static_cast<long long>(d);
}
long long saturate(std::uint64_t u) {
    // Example: 2^64 - 1 becomes LLONG_MAX.
    return u > static_cast<std::uint64_t>(LLONG_MAX) ? LLONG_MAX : static_cast<long long>(u);
}

int clamp_to_int(long long v) {
    // Example: 5000000000 becomes INT_MAX and -5000000000 becomes INT_MIN.
    return static_cast<int>(std::clamp<long long>(v, INT_MIN, INT_MAX));
}

void clear_delta(ChoiceDelta& d) {
    // Empties every member, so a delta that is filled again keeps nothing of an earlier member or
    // chunk; reasoning_details is reassigned only when it holds something.
    d.role.reset();
    d.content.reset();
    d.reasoning_content.reset();
    if (!d.reasoning_details.is_null()) d.reasoning_details = nullptr;
    d.tool_calls.clear();
    d.tool_call_indices.clear();
    d.x_qorbin_seg_id.reset();
    d.x_qorbin_revoke.reset();
    d.x_qorbin_reset = false;
}

// Equality with a literal: its constant length lets the compiler compare inline.
template <std::size_t N>
bool is(std::string_view k, const char (&literal)[N]) {
    // N counts the literal's terminating NUL, so "id" (N = 3) compares two bytes.
    return k.size() == N - 1 && std::memcmp(k.data(), literal, N - 1) == 0;
}

void assign_text(std::optional<std::string>& out, const std::string& text) {
    // Reuses the storage of a string already held instead of constructing a new one.
    if (out) {
        *out = text;
    } else {
        out.emplace(text);
    }
}

// Null and empty both count as no text, which lets close_delta fill an empty reasoning_content
// from a later source.
bool has_text(const std::optional<std::string>& text) { return text && !text->empty(); }

// The member `key` of an object, or nullptr.
const json* find_member(const json& object, const char* key) {
    // The library's find answers end() for a value that is not an object, so such a value also
    // gives nullptr.
    auto it = object.find(key);
    return it == object.end() ? nullptr : &*it;
}

const char* kind_name(json::value_t type) {
    // Names the kind in error texts; the three number kinds share one name.
    switch (type) {
        case json::value_t::null: return "null";
        case json::value_t::boolean: return "a boolean";
        case json::value_t::number_integer:
        case json::value_t::number_unsigned:
        case json::value_t::number_float: return "a number";
        case json::value_t::string: return "a string";
        case json::value_t::object: return "an object";
        case json::value_t::array: return "an array";
        case json::value_t::binary: return "binary data";
        case json::value_t::discarded: break;
    }
    return "nothing";
}

// Expected-kind texts shared by several error messages.
constexpr const char* kString = "a string";
constexpr const char* kNumber = "a number";
constexpr const char* kContent = "a string or an array of content parts";

}  // namespace

void ChunkDecoder::begin(ChatCompletionChunk& out, bool buffered) {
    // Called before every document: all parse state is reset and out's id, object, choices, usage
    // and skipped part are cleared, so one decoder can be reused. `buffered` selects the reading
    // of a whole answer ("message") over that of a streamed chunk ("delta").
    out_ = &out;
    buffered_ = buffered;
    out.id.clear();
    out.object.clear();
    out.choices.clear();
    out.usage = TokenUsage{};
    stack_.clear();
    skip_depth_ = 0;
    capture_stack_.clear();
    capture_kind_ = Capture::Kept;
    root_usage_ = nullptr;
    root_error_ = nullptr;
    first_choice_usage_ = nullptr;
    choice_errors_.clear();
    out.skipped_part_type.reset();
    type_error_ = false;
    type_error_text_.clear();
}

// The usage reader wants a boolean "estimated"; anything else is named here
// rather than left to the library's own error text.
void ChunkDecoder::check_estimated(const json& usage, const char* member) const {
    // Unlike the type errors inside choices, this one is thrown at once, since it is only checked
    // from finish.
    if (const json* estimated = find_member(usage, "estimated"); estimated && !estimated->is_boolean()) {
        throw ChunkFormatError(std::string(member) + " must be a boolean, not " + kind_name(estimated->type()));
    }
}

// After a successful parse: raises a deferred type error, then reads usage.
void ChunkDecoder::finish() {
    // The first type error recorded during the parse is thrown only here, after the whole document
    // was read.
    if (type_error_) throw ChunkFormatError(type_error_text_);
    // Top-level usage wins; usage that the server reports is marked as not estimated.
    if (root_usage_.is_object()) {
        check_estimated(root_usage_, "usage.estimated");
        out_->usage = parse_usage(root_usage_);
        out_->usage.estimated = false;
    }
    // Some servers report usage inside the first choice instead.
    if (!buffered_ && !has_usage(out_->usage) && first_choice_usage_.is_object()) {
        // Reached only when streaming and when the top-level usage was absent or gave no counts;
        // first_choice_usage_ is filled only from the first choice (see slot).
        check_estimated(first_choice_usage_, "choices[].usage.estimated");
        out_->usage = parse_usage(first_choice_usage_);
        out_->usage.estimated = false;
    }
}

const ChunkDecoder::json& ChunkDecoder::choice_error(std::size_t i) const {
    // A shared null value answers for an index without a captured error; choice_errors_ runs
    // parallel to out's choices.
    static const json none;
    return i < choice_errors_.size() ? choice_errors_[i] : none;
}

bool ChunkDecoder::key(string_t& k) {
    // Keys inside a skipped container are ignored; inside a captured one the key is remembered for
    // the value that follows.
    if (skip_depth_ > 0) return true;
    if (!capture_stack_.empty()) {
        capture_key_ = k;
        return true;
    }
    Level& top = stack_.back();
    // Otherwise the key is classified once against the current frame, and slot() later routes the
    // value by it.
    top.key = classify(top.frame, k);
    return true;
}

ChunkDecoder::Key ChunkDecoder::classify(Frame frame, std::string_view k) {
    // The same text means different things in different frames ("id" at the root and in a tool
    // call, "index" in a choice and in a tool call); any key not listed is Other, which is ignored
    // or skipped.
    switch (frame) {
        case Frame::Root:
            if (is(k, "id")) return Key::Id;
            if (is(k, "object")) return Key::Object;
            if (is(k, "choices")) return Key::Choices;
            if (is(k, "usage")) return Key::Usage;
            if (is(k, "error")) return Key::Error;
            break;
        case Frame::Choice:
            if (is(k, "index")) return Key::Index;
            if (is(k, "delta")) return Key::Delta;
            if (is(k, "finish_reason")) return Key::FinishReason;
            if (is(k, "message")) return Key::Message;
            if (is(k, "usage")) return Key::Usage;
            if (is(k, "error")) return Key::Error;
            break;
        case Frame::Delta:
            if (is(k, "content")) return Key::Content;
            if (is(k, "role")) return Key::Role;
            if (is(k, "reasoning_content")) return Key::ReasoningContent;
            if (is(k, "reasoning")) return Key::Reasoning;
            if (is(k, "reasoning_details")) return Key::ReasoningDetails;
            if (is(k, "tool_calls")) return Key::ToolCalls;
            if (is(k, "x_qorbin_seg_id")) return Key::SegId;
            if (is(k, "x_qorbin_revoke")) return Key::Revoke;
            if (is(k, "x_qorbin_reset")) return Key::Reset;
            break;
        case Frame::ToolCall:
            if (is(k, "index")) return Key::Index;
            if (is(k, "id")) return Key::Id;
            if (is(k, "function")) return Key::Function;
            break;
        case Frame::Function:
            if (is(k, "name")) return Key::Name;
            if (is(k, "arguments")) return Key::Arguments;
            break;
        case Frame::Revoke:
            if (is(k, "seg_id")) return Key::SegId;
            if (is(k, "mode")) return Key::Mode;
            break;
        case Frame::Choices:
        case Frame::ToolCalls:
            break;
    }
    return Key::Other;
}

ChunkDecoder::Slot ChunkDecoder::slot() const {
    // Where the next value belongs, from the innermost frame and its last key; an empty stack
    // means the document's own top value.
    if (stack_.empty()) return Slot::Top;
    const Level& top = stack_.back();
    switch (top.frame) {
        case Frame::Root:
            switch (top.key) {
                case Key::Id: return Slot::Id;
                case Key::Object: return Slot::Object;
                case Key::Choices: return Slot::Choices;
                case Key::Usage: return Slot::RootUsage;
                case Key::Error: return Slot::RootError;
                default: return Slot::Ignore;
            }
        case Frame::Choices: return Slot::ChoiceElement;
        case Frame::Choice:
            switch (top.key) {
                case Key::Index: return Slot::ChoiceIndex;
                case Key::FinishReason: return Slot::FinishReason;
                // A buffered answer carries "message"; "delta" only stands in when there is none.
                case Key::Delta: return buffered_ ? Slot::AltDelta : Slot::Delta;
                // In a streamed chunk "message" is ignored entirely.
                case Key::Message: return buffered_ ? Slot::Delta : Slot::Ignore;
                // Choice usage is taken only while streaming, and only while the current choice is
                // the first one (choices then has one element).
                case Key::Usage: return !buffered_ && out_->choices.size() == 1 ? Slot::ChoiceUsage : Slot::Ignore;
                case Key::Error: return Slot::ChoiceError;
                default: return Slot::Ignore;
            }
        case Frame::Delta:
            switch (top.key) {
                case Key::Role: return Slot::Role;
                case Key::Content: return Slot::Content;
                case Key::ReasoningContent: return Slot::ReasoningContent;
                case Key::Reasoning: return Slot::Reasoning;
                case Key::ReasoningDetails: return Slot::ReasoningDetails;
                case Key::ToolCalls: return Slot::ToolCalls;
                // The segment members are read only from streamed chunks.
                case Key::SegId: return buffered_ ? Slot::Ignore : Slot::SegId;
                case Key::Revoke: return buffered_ ? Slot::Ignore : Slot::Revoke;
                case Key::Reset: return buffered_ ? Slot::Ignore : Slot::Reset;
                default: return Slot::Ignore;
            }
        case Frame::ToolCalls: return Slot::ToolCallElement;
        case Frame::ToolCall:
            switch (top.key) {
                // A buffered answer's tool-call index is ignored; each call keeps the 0 that
                // new_tool_call gives it.
                case Key::Index: return buffered_ ? Slot::Ignore : Slot::ToolIndex;
                case Key::Id: return Slot::ToolId;
                case Key::Function: return Slot::Function;
                default: return Slot::Ignore;
            }
        case Frame::Function:
            switch (top.key) {
                case Key::Name: return Slot::Name;
                case Key::Arguments: return Slot::Arguments;
                default: return Slot::Ignore;
            }
        case Frame::Revoke:
            switch (top.key) {
                case Key::SegId: return Slot::RevokeSegId;
                case Key::Mode: return Slot::RevokeMode;
                default: return Slot::Ignore;
            }
    }
    return Slot::Ignore;
}

ChunkDecoder::Kind ChunkDecoder::kind_of(const json& value) {
    // Anything the library reports beyond these, such as a discarded value, counts as Null.
    switch (value.type()) {
        case json::value_t::boolean: return Kind::Boolean;
        case json::value_t::number_integer: return Kind::Integer;
        case json::value_t::number_unsigned: return Kind::Unsigned;
        case json::value_t::number_float: return Kind::Float;
        case json::value_t::string: return Kind::String;
        case json::value_t::binary: return Kind::Binary;
        case json::value_t::object: return Kind::Object;
        case json::value_t::array: return Kind::Array;
        default: return Kind::Null;
    }
}

ChunkDecoder::json::value_t ChunkDecoder::value_type(Kind kind) {
    // The inverse of kind_of, used to name the actual kind in type errors.
    switch (kind) {
        case Kind::Null: return json::value_t::null;
        case Kind::Boolean: return json::value_t::boolean;
        case Kind::Integer: return json::value_t::number_integer;
        case Kind::Unsigned: return json::value_t::number_unsigned;
        case Kind::Float: return json::value_t::number_float;
        case Kind::String: return json::value_t::string;
        case Kind::Binary: return json::value_t::binary;
        case Kind::Object: return json::value_t::object;
        case Kind::Array: return json::value_t::array;
    }
    return json::value_t::null;
}

void ChunkDecoder::wrong_type(Kind actual, const char* member, const char* expected, bool in_delta) {
    // Only the first type error of a document is kept; the rest is still read. Example: a choice
    // "index" of "2" gives "choices[].index must be a number, not a string", and a
    // "reasoning_content" of 5 in a streamed delta gives "delta.reasoning_content must be a
    // string, not a number".
    if (type_error_) return;
    type_error_ = true;
    type_error_text_ = in_delta ? std::string(delta_name_) + "." + member : std::string("choices[].") + member;
    type_error_text_ += " must be ";
    type_error_text_ += expected;
    type_error_text_ += ", not ";
    type_error_text_ += kind_name(value_type(actual));
}

// The current value as an integer; false (with a deferred type error)
// when it is neither a number nor a boolean.
bool ChunkDecoder::integer_value(Kind kind, long long& out, const char* member, bool in_delta) {
    switch (kind) {
        // Booleans count as 0 or 1; unsigned values saturate and floats are truncated, so 3.9
        // gives 3.
        case Kind::Boolean: out = bool_ ? 1 : 0; return true;
        case Kind::Integer: out = int_; return true;
        case Kind::Unsigned: out = saturate(uint_); return true;
        case Kind::Float: out = saturate(float_); return true;
        default: wrong_type(kind, member, kNumber, in_delta); return false;
    }
}

// A text member that must be a string when it is not null.
void ChunkDecoder::required_text(Kind kind, std::optional<std::string>& out, const char* member, bool in_delta) {
    // Null leaves the member as it was; a string replaces its text.
    if (kind == Kind::Null) return;
    if (kind != Kind::String) {
        wrong_type(kind, member, kString, in_delta);
        return;
    }
    assign_text(out, *string_);
}

// A tool-call text member: a string, or null for none.
void ChunkDecoder::optional_text(Kind kind, std::string& out, const char* member) {
    // Writes a plain string, unlike required_text; null leaves it unchanged.
    if (kind == Kind::String) {
        out = *string_;
    } else if (kind != Kind::Null) {
        wrong_type(kind, member, kString);
    }
}

void ChunkDecoder::new_choice() {
    // Each choice gets a matching null error slot, so choice_errors_.back() belongs to the current
    // choice; the message and alternative-delta flags start over for it.
    out_->choices.emplace_back();
    choice_errors_.emplace_back();
    message_seen_ = false;
    alt_delta_seen_ = false;
}

void ChunkDecoder::new_tool_call() {
    // A tool call's index is 0 until an "index" member sets it.
    delta_->tool_calls.emplace_back();
    delta_->tool_call_indices.push_back(0);
}

void ChunkDecoder::start_delta(ChoiceDelta& target, const char* name) {
    // Points the decoder at the delta to fill and clears it together with the reasoning gathered
    // from thinking parts and details, without touching the frame stack; parse_common uses it
    // directly.
    delta_ = &target;
    delta_name_ = name;
    clear_delta(target);
    reasoning_seen_ = false;
    thinking_text_.clear();
    details_text_.clear();
}

void ChunkDecoder::open_delta(ChoiceDelta& target, const char* name) {
    // The SAX path also needs a Delta frame so that the delta's keys are classified.
    start_delta(target, name);
    stack_.push_back({Frame::Delta});
}

// Reasoning may come under several names; the first that holds text is
// taken, so a server that repeats it under a second name is not doubled.
void ChunkDecoder::close_delta() {
    ChoiceDelta& d = *delta_;
    // Some servers name the reasoning text "reasoning".
    if (!has_text(d.reasoning_content) && reasoning_seen_ && !reasoning_.empty()) {
        assign_text(d.reasoning_content, reasoning_);
    }
    // The order of precedence is reasoning_content itself, then "reasoning", then the thinking
    // parts of the content, then the reasoning_details text. Example: an empty reasoning_content
    // with a reasoning of "abc" ends as "abc", while a reasoning_content of "x" stays "x" whatever
    // else came.
    if (!has_text(d.reasoning_content) && !thinking_text_.empty()) assign_text(d.reasoning_content, thinking_text_);
    if (!has_text(d.reasoning_content) && !details_text_.empty()) assign_text(d.reasoning_content, details_text_);
    // An empty list is no list: the entries are what is kept.
    if (d.reasoning_details.is_array() && d.reasoning_details.empty()) d.reasoning_details = nullptr;
}

// A captured value is complete: those that are read, not just kept, are read
// now, so that a member of a wrong kind inside them is found in document order.
void ChunkDecoder::captured() {
    const Capture kind = capture_kind_;
    // The kind is reset before reading, so the next capture defaults to keeping its JSON as it is.
    capture_kind_ = Capture::Kept;
    if (kind == Capture::ContentParts) {
        read_content_parts();
    } else if (kind == Capture::ReasoningDetails) {
        read_reasoning_details();
    }
}

void ChunkDecoder::skipped_part(const json& part) {
    // Only the first skipped part's type is reported; a part without a string type reports an
    // empty string.
    if (out_->skipped_part_type) return;
    const json* type = find_member(part, "type");
    out_->skipped_part_type = type && type->is_string() ? type->get<std::string>() : std::string();
}

// "content" as an array of parts: "text" parts are the visible text,
// "thinking" parts the reasoning, each joined in order; parts of other types
// are skipped (and reported through skipped_part_type).
void ChunkDecoder::read_content_parts() {
    // Example: [{"type":"text","text":"a"},{"type":"image"},{"type":"text","text":"b"}] gives
    // content "ab" and skipped_part_type "image". The first malformed part records its type error
    // and ends the reading.
    ChoiceDelta& d = *delta_;
    for (const json& part : content_parts_) {
        if (!part.is_object()) {
            wrong_type(kind_of(part), "content[]", "a content part (an object)");
            return;
        }
        const json* type = find_member(part, "type");
        if (type && !type->is_null() && !type->is_string()) {
            wrong_type(kind_of(*type), "content[].type", kString);
            return;
        }
        const std::string_view name = type && type->is_string() ? std::string_view(type->get_ref<const std::string&>())
                                                                 : std::string_view();
        // A part whose type is missing or null has an empty name and is skipped as unknown.
        if (name == "text") {
            const json* text = find_member(part, "text");
            // A text part without text adds nothing, not even an empty content.
            if (!text || text->is_null()) continue;
            if (!text->is_string()) {
                wrong_type(kind_of(*text), "content[].text", kString);
                return;
            }
            if (!d.content) d.content.emplace();
            d.content->append(text->get_ref<const std::string&>());
        } else if (name == "thinking") {
            const json* thinking = find_member(part, "thinking");
            if (thinking && !thinking->is_null()) read_thinking(*thinking);
            // read_thinking may have recorded a type error; reading stops with it.
            if (type_error_) return;
        } else {
            skipped_part(part);
        }
    }
}

// A "thinking" part's text: a string, or an array of text parts.
void ChunkDecoder::read_thinking(const json& thinking) {
    if (thinking.is_string()) {
        // The text goes into thinking_text_, which close_delta uses only when no earlier reasoning
        // source had text.
        thinking_text_ += thinking.get_ref<const std::string&>();
        return;
    }
    if (!thinking.is_array()) {
        wrong_type(kind_of(thinking), "content[].thinking", "a string or an array of text parts");
        return;
    }
    for (const json& part : thinking) {
        if (!part.is_object()) {
            wrong_type(kind_of(part), "content[].thinking[]", "a text part (an object)");
            return;
        }
        const json* type = find_member(part, "type");
        if (type && !type->is_null() && !type->is_string()) {
            wrong_type(kind_of(*type), "content[].thinking[].type", kString);
            return;
        }
        // Inside a thinking part a text part may leave its type out.
        if (type && type->is_string() && type->get_ref<const std::string&>() != "text") {
            skipped_part(part);
            continue;
        }
        const json* text = find_member(part, "text");
        if (!text || text->is_null()) continue;
        if (!text->is_string()) {
            wrong_type(kind_of(*text), "content[].thinking[].text", kString);
            return;
        }
        thinking_text_ += text->get_ref<const std::string&>();
    }
}

// The entries stay as they are (they go back to the server unchanged); the
// readable ones also give the delta's reasoning text.
void ChunkDecoder::read_reasoning_details() {
    // Example:
    // [{"type":"reasoning.text","text":"a"},{"type":"reasoning.encrypted"},{"type":"reasoning.summary","summary":"b"}]
    // gives "ab", and all three entries stay in reasoning_details.
    for (const json& entry : delta_->reasoning_details) {
        if (!entry.is_object()) {
            wrong_type(kind_of(entry), "reasoning_details[]", "an object");
            return;
        }
        const json* type = find_member(entry, "type");
        // An entry without a type is kept and gives no text.
        if (!type || type->is_null()) continue;
        if (!type->is_string()) {
            wrong_type(kind_of(*type), "reasoning_details[].type", kString);
            return;
        }
        const std::string& name = type->get_ref<const std::string&>();
        const char* member = name == "reasoning.text" ? "text" : name == "reasoning.summary" ? "summary" : nullptr;
        if (!member) continue;  // encrypted or unknown: kept, nothing to show
        const json* text = find_member(entry, member);
        if (!text || text->is_null()) continue;
        if (!text->is_string()) {
            wrong_type(kind_of(*text), name == "reasoning.text" ? "reasoning_details[].text" : "reasoning_details[].summary",
                       kString);
            return;
        }
        details_text_ += text->get_ref<const std::string&>();
    }
}

ChunkDecoder::json* ChunkDecoder::capture_target(Slot s) {
    // Where a captured value is stored, for the slots that capture; ChoiceError targets the slot
    // that new_choice added for the current choice.
    switch (s) {
        case Slot::RootUsage: return &root_usage_;
        case Slot::RootError: return &root_error_;
        case Slot::ChoiceUsage: return &first_choice_usage_;
        case Slot::ChoiceError: return &choice_errors_.back();
        case Slot::Content: return &content_parts_;
        case Slot::ReasoningDetails: return &delta_->reasoning_details;
        default: return nullptr;
    }
}

ChunkDecoder::json ChunkDecoder::scalar_json(Kind kind) const {
    // Rebuilds the current scalar as JSON for captured values; any other kind becomes null.
    switch (kind) {
        case Kind::Boolean: return json(bool_);
        case Kind::Integer: return json(int_);
        case Kind::Unsigned: return json(uint_);
        case Kind::Float: return json(float_);
        case Kind::String: return json(*string_);
        default: return json(nullptr);
    }
}

bool ChunkDecoder::scalar(Kind kind) {
    if (skip_depth_ > 0) return true;
    // Inside a captured value the scalar is stored under the remembered key, or appended when the
    // captured container is an array.
    if (!capture_stack_.empty()) {
        json& top = *capture_stack_.back();
        if (top.is_object()) {
            top[capture_key_] = scalar_json(kind);
        } else {
            top.push_back(scalar_json(kind));
        }
        return true;
    }
    const bool is_string = kind == Kind::String;
    long long index = 0;
    // Otherwise the value is routed by its slot. A value of the wrong kind records a deferred type
    // error for the checked members and is dropped without error for id, object, role, reasoning
    // and the segment members.
    const Slot s = slot();
    switch (s) {
        case Slot::Id:
            if (is_string) out_->id = *string_;
            break;
        case Slot::Object:
            if (is_string) out_->object = *string_;
            break;
        // A scalar where a choice object belongs still adds an empty choice.
        case Slot::ChoiceElement: new_choice(); break;
        case Slot::ChoiceIndex:
            if (integer_value(kind, index, "index", false)) choice().index = clamp_to_int(index);
            break;
        case Slot::FinishReason: required_text(kind, choice().finish_reason, "finish_reason", false); break;
        // A scalar "message" (buffered) or "delta" (streamed), null included, still counts as
        // seen, so close() does not swap in the alternative delta.
        case Slot::Delta: message_seen_ = true; break;
        case Slot::Role:
            if (is_string) assign_text(delta_->role, *string_);
            break;
        case Slot::Content:
            if (kind == Kind::Null) break;
            if (!is_string) {
                wrong_type(kind, "content", kContent);
                break;
            }
            assign_text(delta_->content, *string_);
            thinking_text_.clear();  // a repeated member replaces the earlier one
            break;
        case Slot::ReasoningContent: required_text(kind, delta_->reasoning_content, "reasoning_content", true); break;
        case Slot::ReasoningDetails:
            if (kind != Kind::Null) wrong_type(kind, "reasoning_details", "an array");
            break;
        case Slot::Reasoning:
            if (is_string) {
                reasoning_ = *string_;
                reasoning_seen_ = true;
            }
            break;
        case Slot::SegId:
            // An empty segment id is ignored.
            if (is_string && !string_->empty()) assign_text(delta_->x_qorbin_seg_id, *string_);
            break;
        case Slot::Reset:
            // Any value but a boolean leaves the reset flag as it was.
            if (kind == Kind::Boolean) delta_->x_qorbin_reset = bool_;
            break;
        case Slot::RevokeSegId:
            if (is_string) revoke_.seg_id = *string_;
            break;
        case Slot::RevokeMode:
            if (is_string) revoke_.mode = *string_;
            break;
        case Slot::ToolCalls:
            if (kind != Kind::Null) wrong_type(kind, "tool_calls", "an array");
            break;
        case Slot::ToolCallElement:
            // A null element still adds an empty tool call.
            if (kind == Kind::Null) {
                new_tool_call();
            } else {
                wrong_type(kind, "tool_calls[]", "an object");
            }
            break;
        case Slot::ToolIndex:
            if (integer_value(kind, index, "tool_calls[].index", true)) {
                // Indices below 0 or above kMaxToolCallIndex become -1.
                delta_->tool_call_indices.back() =
                    (index < 0 || index > kMaxToolCallIndex) ? -1 : static_cast<int>(index);
            }
            break;
        case Slot::ToolId: optional_text(kind, tool_call().id, "tool_calls[].id"); break;
        case Slot::Function:
            if (kind != Kind::Null) wrong_type(kind, "tool_calls[].function", "an object");
            break;
        case Slot::Name: optional_text(kind, tool_call().name, "tool_calls[].function.name"); break;
        case Slot::Arguments: optional_text(kind, tool_call().arguments, "tool_calls[].function.arguments"); break;
        case Slot::RootUsage:
        case Slot::RootError:
        case Slot::ChoiceUsage:
        // A scalar usage or error is stored as it is; finish() reads usage only when it is an
        // object.
        case Slot::ChoiceError: *capture_target(s) = scalar_json(kind); break;
        default: break;  // a scalar where a container was expected, or an unknown member
    }
    return true;
}

bool ChunkDecoder::open(bool object) {
    // A container nested in a skipped one only deepens the count.
    if (skip_depth_ > 0) {
        ++skip_depth_;
        return true;
    }
    const Kind kind = object ? Kind::Object : Kind::Array;
    // Inside a captured value the new container is added to its parent (under the remembered key
    // when the parent is an object) and becomes the capture's top.
    if (!capture_stack_.empty()) {
        json& top = *capture_stack_.back();
        json child = object ? json::object() : json::array();
        if (top.is_object()) {
            capture_stack_.push_back(&(top[capture_key_] = std::move(child)));
        } else {
            top.push_back(std::move(child));
            capture_stack_.push_back(&top.back());
        }
        return true;
    }
    const Slot s = slot();
    switch (s) {
        // Only an object is taken as the document; a top-level array is skipped whole.
        case Slot::Top:
            if (object) {
                stack_.push_back({Frame::Root});
                return true;
            }
            break;
        case Slot::Choices:
            if (!object) {
                // Together with the choices, their error slots are cleared too, so the two stay
                // parallel.
                out_->choices.clear();  // a repeated member replaces the earlier one
                choice_errors_.clear();
                stack_.push_back({Frame::Choices});
                return true;
            }
            break;
        case Slot::ChoiceElement:
            // new_choice runs before the kind check, so an array where a choice belongs adds an
            // empty choice and is then skipped.
            new_choice();
            if (object) {
                stack_.push_back({Frame::Choice});
                return true;
            }
            break;
        case Slot::ChoiceIndex: wrong_type(kind, "index", kNumber, false); break;
        case Slot::ToolIndex: wrong_type(kind, "tool_calls[].index", kNumber); break;
        case Slot::FinishReason: wrong_type(kind, "finish_reason", kString, false); break;
        case Slot::ReasoningContent: wrong_type(kind, "reasoning_content", kString); break;
        case Slot::ToolId: wrong_type(kind, "tool_calls[].id", kString); break;
        case Slot::Name: wrong_type(kind, "tool_calls[].function.name", kString); break;
        case Slot::Arguments: wrong_type(kind, "tool_calls[].function.arguments", kString); break;
        case Slot::Content:
            if (object) {
                wrong_type(kind, "content", kContent);
                break;
            }
            // Content parts: gathered whole, read once complete.
            delta_->content.reset();  // a repeated member replaces the earlier one
            thinking_text_.clear();
            content_parts_ = json::array();
            capture_kind_ = Capture::ContentParts;
            capture_stack_.push_back(&content_parts_);
            return true;
        case Slot::ReasoningDetails:
            if (object) {
                wrong_type(kind, "reasoning_details", "an array");
                break;
            }
            // A repeated reasoning_details replaces the earlier list and its text.
            details_text_.clear();
            delta_->reasoning_details = json::array();
            capture_kind_ = Capture::ReasoningDetails;
            capture_stack_.push_back(&delta_->reasoning_details);
            return true;
        case Slot::Delta:
            message_seen_ = true;
            if (object) {
                // The name given here prefixes the type errors raised inside this delta.
                open_delta(choice().delta, buffered_ ? "message" : "delta");
                return true;
            }
            break;
        case Slot::AltDelta:
            if (object) {
                // alt_delta_ receives a buffered answer's "delta" so that close() can use it when
                // the choice has no "message".
                alt_delta_seen_ = true;
                open_delta(alt_delta_, "delta");
                return true;
            }
            break;
        case Slot::Revoke:
            if (object) {
                // Cleared so that a revoke object without seg_id sets nothing when it closes.
                revoke_.seg_id.clear();
                revoke_.mode.clear();
                stack_.push_back({Frame::Revoke});
                return true;
            }
            break;
        case Slot::ToolCalls:
            if (!object) {
                // A repeated tool_calls replaces the earlier list.
                delta_->tool_calls.clear();
                delta_->tool_call_indices.clear();
                stack_.push_back({Frame::ToolCalls});
                return true;
            }
            wrong_type(kind, "tool_calls", "an array");
            break;
        case Slot::ToolCallElement:
            if (object) {
                new_tool_call();
                stack_.push_back({Frame::ToolCall});
                return true;
            }
            wrong_type(kind, "tool_calls[]", "an object");
            break;
        case Slot::Function:
            if (object) {
                stack_.push_back({Frame::Function});
                return true;
            }
            wrong_type(kind, "tool_calls[].function", "an object");
            break;
        case Slot::RootUsage:
        case Slot::RootError:
        case Slot::ChoiceUsage:
        case Slot::ChoiceError: {
            json* target = capture_target(s);
            *target = object ? json::object() : json::array();
            capture_stack_.push_back(target);
            return true;
        }
        default: break;
    }
    // Anything without a frame or capture, or of a kind that does not fit its slot, is skipped
    // whole; the matching close brings the depth back to 0.
    skip_depth_ = 1;
    return true;
}

bool ChunkDecoder::close() {
    if (skip_depth_ > 0) {
        --skip_depth_;
        return true;
    }
    if (!capture_stack_.empty()) {
        capture_stack_.pop_back();
        // Only when the outermost captured container closes is the capture complete and read.
        if (capture_stack_.empty()) captured();
        return true;
    }
    // Otherwise a frame ends, and the frames that gathered something settle it.
    const Frame frame = stack_.back().frame;
    stack_.pop_back();
    switch (frame) {
        case Frame::Delta: close_delta(); break;
        case Frame::Revoke:
            // A revoke counts only with a non-empty seg_id.
            if (!revoke_.seg_id.empty()) delta_->x_qorbin_revoke = revoke_;
            break;
        case Frame::Choice:
            // A buffered choice without "message" but with "delta" takes that delta as its
            // content; alt_delta_ then holds what the choice had before.
            if (buffered_ && !message_seen_ && alt_delta_seen_) std::swap(choice().delta, alt_delta_);
            break;
        default: break;
    }
    return true;
}

// --- the reader for the common chunk shape
//
// It accepts only what it can decode exactly as the general parser would and
// gives up (returns false) on everything else: invalid JSON of any kind,
// numbers it would have to convert, nesting deeper than kMaxSkipDepth, a
// key that needs unescaping, and the members whose decoding is rarer and
// richer ("usage", "error", tool calls, segments, non-object choices).
namespace {

#if defined(__GNUC__)
// GCC and Clang both define __GNUC__ and take this attribute; elsewhere only the plain inline hint
// remains.
#define VEXA_ALWAYS_INLINE [[gnu::always_inline]] inline
#else
#define VEXA_ALWAYS_INLINE inline
#endif

// The deepest nesting that skip_value follows; anything deeper makes the fast reader give up.
constexpr int kMaxSkipDepth = 32;

// Bytes that stand for themselves inside a JSON string: printable ASCII
// other than the quote and the backslash.
constexpr std::array<bool, 256> kPlain = [] {
    // Example: 'a' and '~' are plain, while '"', '\\', bytes below 0x20 and every byte from 0x80
    // up are not.
    std::array<bool, 256> t{};
    for (int c = 0x20; c < 0x80; ++c) t[static_cast<std::size_t>(c)] = c != '"' && c != '\\';
    return t;
}();

struct Cursor {
    // The unread text is [p, end); peek needs p != end, which callers check first.
    const char* p;
    const char* end;

    bool at_end() const { return p == end; }
    unsigned char peek() const { return static_cast<unsigned char>(*p); }

    void skip_ws() {
        while (p != end && (*p == ' ' || *p == '\n' || *p == '\r' || *p == '\t')) ++p;
    }
    // Skips whitespace, then consumes `c` if it comes next. Called for
    // every structural character, so the usual case (compact JSON) is kept
    // inline and the rest out of line.
    VEXA_ALWAYS_INLINE bool eat(char c) {
        // Compact JSON has the character right here, so the whitespace skip runs out of line.
        if (p != end && *p == c) {
            ++p;
            return true;
        }
        return eat_after_ws(c);
    }
    bool eat_after_ws(char c) {
        skip_ws();
        if (p == end || *p != c) return false;
        ++p;
        return true;
    }

    // Advances over bytes that stand for themselves in a string.
    VEXA_ALWAYS_INLINE void skip_plain() {
        // On other byte orders, and for the last bytes of the text, the table loop at the end does
        // all the work.
        if constexpr (std::endian::native == std::endian::little) {
            // Eight bytes at a time: stop at the first quote, backslash,
            // control character or non-ASCII byte.
            constexpr std::uint64_t ones = 0x0101010101010101u;
            constexpr std::uint64_t highs = 0x8080808080808080u;
            while (end - p >= 8) {
                std::uint64_t v;
                std::memcpy(&v, p, 8);
                const std::uint64_t quote = v ^ (ones * '"');
                const std::uint64_t backslash = v ^ (ones * '\\');
                // (x - 0x01) & ~x sets a byte's high bit when x is zero, and after the XORs zero
                // bytes were quotes or backslashes; (v - 0x20) & ~v marks bytes below 0x20, and
                // or-ing v marks bytes from 0x80 up. Borrows spread only to higher bytes, so the
                // lowest marked byte is a real stop, and countr_zero / 8 is its offset in a
                // little-endian load.
                const std::uint64_t special = ((quote - ones) & ~quote) | ((backslash - ones) & ~backslash) |
                                              ((v - ones * 0x20) & ~v) | v;
                if (const std::uint64_t found = special & highs) {
                    p += std::countr_zero(found) / 8;
                    return;
                }
                p += 8;
            }
        }
        while (p != end && kPlain[peek()]) ++p;
    }
};

int hex_digit(char c) {
    // The value of one hex digit in either case, or -1.
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits after "\u"; -1 when they are not.
long read_hex4(Cursor& c) {
    // The cursor moves only when all four digits are valid; for example "00e9" gives 0xE9.
    if (c.end - c.p < 4) return -1;
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = hex_digit(c.p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    c.p += 4;
    return v;
}

// One well-formed UTF-8 sequence (no overlong forms, no surrogates, nothing
// past U+10FFFF) starting at a byte >= 0x80; its length, or 0.
std::size_t utf8_sequence(const char* p, const char* end) {
    // cont also checks that the byte lies inside the text, so a sequence cut off at the end gives
    // 0.
    const auto b = [&](std::ptrdiff_t i) { return static_cast<unsigned char>(p[i]); };
    const auto cont = [&](std::ptrdiff_t i, unsigned lo = 0x80, unsigned hi = 0xBF) {
        return end - p > i && b(i) >= lo && b(i) <= hi;
    };
    const unsigned lead = b(0);
    // The second-byte ranges follow the well-formed UTF-8 table: E0 needs A0..BF and F0 needs
    // 90..BF (no overlong forms), ED needs 80..9F (no surrogates), F4 needs 80..8F (nothing past
    // U+10FFFF), and C0, C1 and F5..FF never lead. Example: C3 A9 gives 2.
    if (lead >= 0xC2 && lead <= 0xDF) return cont(1) ? 2 : 0;
    if (lead == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
    if ((lead >= 0xE1 && lead <= 0xEC) || lead == 0xEE || lead == 0xEF) return cont(1) && cont(2) ? 3 : 0;
    if (lead == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
    if (lead == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
    if (lead >= 0xF1 && lead <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
    if (lead == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
    return 0;
}

// Advances over bytes that stand for themselves in a string: printable ASCII
// and well-formed UTF-8 sequences. False at ill-formed UTF-8.
bool skip_literal_run(Cursor& c) {
    for (;;) {
        c.skip_plain();
        // A byte below 0x80 where skip_plain stopped (a quote, a backslash or a control byte) ends
        // the run for the caller to handle.
        if (c.at_end() || c.peek() < 0x80) return true;
        const std::size_t n = utf8_sequence(c.p, c.end);
        if (n == 0) return false;
        c.p += n;
    }
}

// The rest of a string after its opening quote, decoded into *out (or only
// checked when out is null). False for anything the JSON grammar rejects.
bool read_string(Cursor& c, std::string* out) {
    // The plain run before the first escape is copied in one piece; each escape then appends its
    // character followed by the next run.
    const char* run = c.p;
    if (!skip_literal_run(c)) return false;
    if (out) out->assign(run, static_cast<std::size_t>(c.p - run));
    for (;;) {
        if (c.at_end()) return false;
        if (*c.p == '"') {
            ++c.p;
            return true;
        }
        // Only a quote or a backslash may end a run; any other byte here is an unescaped control
        // byte.
        if (*c.p != '\\') return false;  // a control character
        ++c.p;
        if (c.at_end()) return false;
        const char e = *c.p++;
        char plain = 0;
        switch (e) {
            case '"': plain = '"'; break;
            case '\\': plain = '\\'; break;
            case '/': plain = '/'; break;
            case 'b': plain = '\b'; break;
            case 'f': plain = '\f'; break;
            case 'n': plain = '\n'; break;
            case 'r': plain = '\r'; break;
            case 't': plain = '\t'; break;
            case 'u': {
                long cp = read_hex4(c);
                if (cp < 0 || (cp >= 0xDC00 && cp <= 0xDFFF)) return false;
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // A high surrogate counts only with the low one after it.
                    if (c.end - c.p < 2 || c.p[0] != '\\' || c.p[1] != 'u') return false;
                    c.p += 2;
                    const long low = read_hex4(c);
                    if (low < 0xDC00 || low > 0xDFFF) return false;
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
                }
                if (out) append_utf8(*out, static_cast<char32_t>(cp));
                break;
            }
            default: return false;
        }
        if (out && plain) out->push_back(plain);
        run = c.p;
        if (!skip_literal_run(c)) return false;
        if (out) out->append(run, static_cast<std::size_t>(c.p - run));
    }
}

// A key after its opening quote, followed by its colon: only plain ASCII
// keys are read here (any other is rare and goes to the general parser).
bool read_key(Cursor& c, std::string_view& key) {
    // The view points into the text itself and is valid only as long as the text.
    const char* start = c.p;
    c.skip_plain();
    if (c.p == c.end || *c.p != '"') return false;
    key = std::string_view(start, static_cast<std::size_t>(c.p - start));
    ++c.p;
    return c.eat(':');
}

// A number in JSON's grammar. Only integers of up to 18 digits are taken as
// values; other numbers are accepted for skipping when they stay finite as
// doubles (no exponent, not too long), since the general parser rejects those
// that do not.
bool read_number(Cursor& c, long long* value) {
    // Examples: "-12" gives -12; "1.5" is accepted only for skipping; "1e3", "01" and a lone "-"
    // are refused, and so is a 19-digit integer when a value is asked for.
    const char* start = c.p;
    bool negative = false;
    if (*c.p == '-') {
        negative = true;
        ++c.p;
    }
    const char* digits = c.p;
    if (c.p == c.end || *c.p < '0' || *c.p > '9') return false;
    if (*c.p == '0') {
        ++c.p;
    } else {
        while (c.p != c.end && *c.p >= '0' && *c.p <= '9') ++c.p;
    }
    const std::ptrdiff_t int_digits = c.p - digits;
    bool integral = true;
    if (c.p != c.end && *c.p == '.') {
        integral = false;
        ++c.p;
        const char* frac = c.p;
        while (c.p != c.end && *c.p >= '0' && *c.p <= '9') ++c.p;
        if (c.p == frac) return false;
    }
    if (c.p != c.end && (*c.p == 'e' || *c.p == 'E')) return false;
    if (c.p != c.end && *c.p >= '0' && *c.p <= '9') return false;  // a leading zero
    // Without an exponent, a number of at most 300 characters stays far below the largest double
    // (about 1.8e308).
    if (c.p - start > 300) return false;
    if (value) {
        // 18 digits are at most 999,999,999,999,999,999, which fits a long long, so v cannot
        // overflow.
        if (!integral || int_digits > 18) return false;
        long long v = 0;
        for (const char* d = digits; d != c.p; ++d) v = v * 10 + (*d - '0');
        *value = negative ? -v : v;
    }
    return true;
}

template <std::size_t N>
bool read_literal(Cursor& c, const char (&word)[N]) {
    // A word cut off at the end of the text fails without reading past end.
    if (c.end - c.p < static_cast<std::ptrdiff_t>(N - 1) || std::memcmp(c.p, word, N - 1) != 0) return false;
    c.p += N - 1;
    return true;
}

// Skips one value of any kind, checking it; nesting is tracked in a small
// fixed stack, deeper values are left to the general parser.
bool skip_value(Cursor& c) {
    // open[] holds the opener of each container entered; at depth 0 the value just read was the
    // one asked for.
    char open[kMaxSkipDepth];
    int depth = 0;
    for (;;) {
        // A value is due.
        c.skip_ws();
        if (c.at_end()) return false;
        const char ch = *c.p;
        if (ch == '{' || ch == '[') {
            if (depth == kMaxSkipDepth) return false;
            open[depth++] = ch;
            ++c.p;
            // An empty container closes at once; otherwise an object's first key and colon are
            // read, and the loop goes on to the first value.
            if (c.eat(ch == '{' ? '}' : ']')) {
                --depth;
            } else if (ch == '{') {
                if (!c.eat('"') || !read_string(c, nullptr) || !c.eat(':')) return false;
                continue;
            } else {
                continue;
            }
        } else if (ch == '"') {
            ++c.p;
            if (!read_string(c, nullptr)) return false;
        } else if (ch == 't') {
            if (!read_literal(c, "true")) return false;
        } else if (ch == 'f') {
            if (!read_literal(c, "false")) return false;
        } else if (ch == 'n') {
            if (!read_literal(c, "null")) return false;
        } else if (ch == '-' || (ch >= '0' && ch <= '9')) {
            if (!read_number(c, nullptr)) return false;
        } else {
            return false;
        }
        // A value has ended: close containers or move to the next element.
        for (;;) {
            // After each value, every container whose closer follows is closed; otherwise a comma
            // must follow and, in an object, the next key and its colon.
            if (depth == 0) return true;
            const char closer = open[depth - 1] == '{' ? '}' : ']';
            if (c.eat(closer)) {
                --depth;
                continue;
            }
            if (!c.eat(',')) return false;
            if (open[depth - 1] == '{') {
                if (!c.eat('"') || !read_string(c, nullptr) || !c.eat(':')) return false;
            }
            break;
        }
    }
}

}  // namespace

bool ChunkDecoder::parse_common(std::string_view text) {
    // Only streamed chunks take the fast path; a buffered answer always goes to the general
    // parser.
    if (buffered_) return false;
    Cursor c{text.data(), text.data() + text.size()};

    // Reads the members of an object whose '{' was just consumed, calling
    // member(key) with the cursor on each value; member returns false to give up.
    auto members = [&c](auto&& member) {
        // An empty object is accepted; members are separated by commas, and a trailing comma is
        // refused.
        if (c.eat('}')) return true;
        for (;;) {
            std::string_view key;
            if (!c.eat('"') || !read_key(c, key)) return false;
            c.skip_ws();
            if (c.at_end() || !member(key)) return false;
            if (c.eat(',')) continue;
            return c.eat('}');
        }
    };
    // A string, or null where allowed (null leaves out as it was). The optional is created before
    // reading, so a failed read can leave it partly filled; parse() starts over in that case.
    auto text_value = [&c](std::optional<std::string>& out, bool null_allowed) {
        if (c.peek() == '"') {
            ++c.p;
            if (!out) out.emplace();
            return read_string(c, &*out);
        }
        return null_allowed && read_literal(c, "null");
    };

    // Decodes the plain text members of a streamed delta; tool calls and the segment members reach
    // default and give up.
    auto delta_member = [&](std::string_view key) {
        ChoiceDelta& d = *delta_;
        switch (classify(Frame::Delta, key)) {
            case Key::Content: return text_value(d.content, true);
            case Key::ReasoningContent: return text_value(d.reasoning_content, true);
            // A role must be a string here; anything else is left to the general parser.
            case Key::Role: return c.peek() == '"' && text_value(d.role, false);
            case Key::Reasoning:
                if (c.peek() != '"') return false;
                ++c.p;
                reasoning_seen_ = true;
                return read_string(c, &reasoning_);
            case Key::ReasoningDetails:
                // Some gateways send an empty list with every chunk; any
                // entries are for the general parser.
                if (c.peek() == 'n') return read_literal(c, "null");
                return c.eat('[') && c.eat(']');
            // Unknown members are checked and skipped.
            case Key::Other: return skip_value(c);
            default: return false;
        }
    };
    auto choice_member = [&](std::string_view key) {
        switch (classify(Frame::Choice, key)) {
            case Key::Index: {
                long long index = 0;
                // A fractional, exponent or over-18-digit index gives up, so its conversion is
                // left to the general parser.
                if (!read_number(c, &index)) return false;
                choice().index = clamp_to_int(index);
                return true;
            }
            case Key::Delta:
                // Only an object delta is read here; any other kind goes to the general parser,
                // which reports or ignores it.
                if (c.peek() != '{') return false;
                ++c.p;
                // Only the delta state is reset; the fast reader keeps no frame stack.
                start_delta(choice().delta, "delta");
                if (!members(delta_member)) return false;
                close_delta();
                return true;
            case Key::FinishReason: return text_value(choice().finish_reason, true);
            case Key::Message: return skip_value(c);  // read only in whole answers
            case Key::Other: return skip_value(c);
            // Usage and error members give up, since only the general parser captures them.
            default: return false;
        }
    };
    auto root_member = [&](std::string_view key) {
        switch (classify(Frame::Root, key)) {
            case Key::Id:
                // A non-string id or object is skipped, as the general parser also ignores it.
                if (c.peek() != '"') return skip_value(c);
                ++c.p;
                return read_string(c, &out_->id);
            case Key::Object:
                if (c.peek() != '"') return skip_value(c);
                ++c.p;
                return read_string(c, &out_->object);
            case Key::Choices:
                // A non-array choices is skipped, as the general parser also ignores it.
                if (c.peek() != '[') return skip_value(c);
                ++c.p;
                out_->choices.clear();  // a repeated member replaces the earlier one
                choice_errors_.clear();
                if (c.eat(']')) return true;
                for (;;) {
                    // A choice that is not an object gives up, since the general parser makes an
                    // empty choice for it.
                    if (!c.eat('{')) return false;
                    new_choice();
                    if (!members(choice_member)) return false;
                    if (c.eat(',')) continue;
                    return c.eat(']');
                }
            case Key::Other: return skip_value(c);
            default: return false;
        }
    };

    // Anything but whitespace after the object makes the whole fast parse fail.
    if (!c.eat('{') || !members(root_member)) return false;
    c.skip_ws();
    return c.at_end();
}

void ChunkDecoder::parse(std::string_view text) {
    if (parse_common(text)) return;
    // The fast reader may have filled out partly before giving up, so the decoder and out are
    // reset before the full parse.
    begin(*out_, buffered_);
    json::sax_parse(text.data(), text.data() + text.size(), this);
}

// Feeds the decoder the events that a SAX parse of the document's text would give, walking the
// tree with an explicit stack instead of recursion. A container that the decoder skips at once is
// closed without visiting its children. `text` carries keys and strings because the handler takes
// them by non-const reference.
void replay(const json& document, ChunkDecoder& decoder) {
    struct Position {
        const json* node;
        json::const_iterator next;
    };
    std::vector<Position> stack;
    std::string text;
    auto visit = [&](const json& v) {
        switch (v.type()) {
            case json::value_t::object:
            case json::value_t::array:
                if (v.is_object()) {
                    decoder.start_object(v.size());
                } else {
                    decoder.start_array(v.size());
                }
                if (decoder.skipping()) {
                    if (v.is_object()) {
                        decoder.end_object();
                    } else {
                        decoder.end_array();
                    }
                } else {
                    stack.push_back({&v, v.cbegin()});
                }
                break;
            case json::value_t::null: decoder.null(); break;
            case json::value_t::boolean: decoder.boolean(v.get<bool>()); break;
            case json::value_t::number_integer: decoder.number_integer(v.get<json::number_integer_t>()); break;
            case json::value_t::number_unsigned: decoder.number_unsigned(v.get<json::number_unsigned_t>()); break;
            case json::value_t::number_float: decoder.number_float(v.get<json::number_float_t>(), text); break;
            case json::value_t::string:
                text = v.get_ref<const std::string&>();
                decoder.string(text);
                break;
            case json::value_t::binary: {
                // The handler takes the bytes by reference, so a copy is passed.
                json::binary_t bytes = v.get_binary();
                decoder.binary(bytes);
                break;
            }
            case json::value_t::discarded: break;
        }
    };
    visit(document);
    while (!stack.empty()) {
        Position& top = stack.back();
        // All children are visited, so the container's end event is sent and its position popped.
        if (top.next == top.node->cend()) {
            if (top.node->is_object()) {
                decoder.end_object();
            } else {
                decoder.end_array();
            }
            stack.pop_back();
            continue;
        }
        const json& child = *top.next;
        if (top.node->is_object()) {
            text = top.next.key();
            decoder.key(text);
        }
        ++top.next;
        visit(child);  // may grow the stack: `top` is not used after this
    }
}

}  // namespace detail

using detail::ChunkDecoder;

ChatCompletionChunk parse_completion_document(const nlohmann::json& document, bool buffered) {
    // Decodes an already parsed answer or chunk; finish throws ChunkFormatError for the first
    // member of a wrong kind.
    ChatCompletionChunk out;
    ChunkDecoder decoder;
    decoder.begin(out, buffered);
    replay(document, decoder);
    decoder.finish();
    return out;
}

ChatCompletionChunk parse_stream_chunk(const nlohmann::json& chunk) {
    return parse_completion_document(chunk, false);
}

ChatCompletionChunk parse_stream_chunk_text(std::string_view text) {
    // Decodes raw text, trying the fast reader first and using the full parse when it gives up;
    // the type errors are raised the same way.
    ChatCompletionChunk out;
    ChunkDecoder decoder;
    decoder.begin(out, false);
    decoder.parse(text);
    decoder.finish();
    return out;
}

}  // namespace vexa
