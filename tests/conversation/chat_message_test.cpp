/*
 * Tests the message layer used for chat requests: role names, conversion of ChatMessage to and
 * from chat-completions JSON, image URL and detail checks, images_json parsing, token usage
 * parsing and merging, and rough token estimates. Most tests are tables of inputs with expected
 * results, each traced by its label or input text so a failing case names itself. Serialising and
 * reading back are checked as a pair in round trips, and the error-reporting functions are checked
 * both for their message and for leaving earlier output untouched on failure.
 */
#include "conversation/chat_message.hpp"

#include <gtest/gtest.h>

#include <climits>

namespace vexa {
namespace {

using nlohmann::json;

// Defaults detail to empty so cases can show that an empty detail is stored or written as "high".
ImageInput img(std::string url, std::string detail = "") { return ImageInput{std::move(url), std::move(detail)}; }

TEST(ChatMessageRole, NamesBothWays) {
    EXPECT_EQ(role_name(MessageRole::system), "system");
    EXPECT_EQ(role_name(MessageRole::user), "user");
    EXPECT_EQ(role_name(MessageRole::assistant), "assistant");
    EXPECT_EQ(role_name(MessageRole::tool), "tool");
    // Out-of-range enum values fall back to "user"; role_from_name is case sensitive, so
    // "Assistant" and the empty name also give user.
    EXPECT_EQ(role_name(static_cast<MessageRole>(7)), "user");
    EXPECT_EQ(role_name(static_cast<MessageRole>(-1)), "user");

    EXPECT_EQ(role_from_name("system"), MessageRole::system);
    EXPECT_EQ(role_from_name("assistant"), MessageRole::assistant);
    EXPECT_EQ(role_from_name("tool"), MessageRole::tool);
    EXPECT_EQ(role_from_name("user"), MessageRole::user);
    EXPECT_EQ(role_from_name("Assistant"), MessageRole::user);
    EXPECT_EQ(role_from_name(""), MessageRole::user);
}

TEST(ChatMessageJson, ImagesWithAndWithoutIncludeImages) {
    ChatMessage user;
    user.role = MessageRole::user;
    user.images = {img("https://a.example/1.png", "low"), img("https://a.example/2.png")};

    // With images included, content becomes an array: one text part first, even for empty text,
    // then one image_url part per image in order.
    json with = message_to_json(user, true);
    ASSERT_TRUE(with["content"].is_array());
    ASSERT_EQ(with["content"].size(), 3u);
    EXPECT_EQ(with["content"][0], (json{{"type", "text"}, {"text", ""}}));
    EXPECT_EQ(with["content"][1],
              (json{{"type", "image_url"}, {"image_url", {{"url", "https://a.example/1.png"}, {"detail", "low"}}}}));
    // The second image was built with an empty detail, which is written out as "high".
    EXPECT_EQ(with["content"][2]["image_url"]["detail"], "high");

    // Without images, a user message that has images but no text gets a fixed placeholder string
    // as its content.
    EXPECT_EQ(message_to_json(user, false)["content"], "[图片]");

    ChatMessage assistant;
    assistant.role = MessageRole::assistant;
    assistant.images = {img("https://a.example/1.png")};
    // An assistant gets no placeholder, only empty content.
    EXPECT_EQ(message_to_json(assistant, false)["content"], "");
    // Every role gets the array form when images are included.
    EXPECT_TRUE(message_to_json(assistant, true)["content"].is_array());

    ChatMessage user_text = user;
    user_text.content = "look";
    // Once there is text, the placeholder is not used and the text stands alone.
    EXPECT_EQ(message_to_json(user_text, false)["content"], "look");
}

TEST(ChatMessageJson, ToolCallsAndOptionalMembers) {
    ChatMessage m;
    m.role = MessageRole::assistant;
    // The first call has an empty id and empty arguments; the expected JSON shows the id kept as
    // "" and the arguments written as "{}".
    m.tool_calls = {{"", "search", ""}, {"call_1", "read", "{\"a\":1}"}};
    json j = message_to_json(m, false);
    EXPECT_EQ(j, (json{{"role", "assistant"},
                       {"content", ""},
                       {"tool_calls",
                        {{{"id", ""}, {"type", "function"}, {"function", {{"name", "search"}, {"arguments", "{}"}}}},
                         {{"id", "call_1"},
                          {"type", "function"},
                          {"function", {{"name", "read"}, {"arguments", "{\"a\":1}"}}}}}}}));
    // Arguments stay a JSON string holding the text; they are not parsed into an object.
    EXPECT_TRUE(j["tool_calls"][1]["function"]["arguments"].is_string());
    // Unset optional members are left out entirely rather than written as null.
    EXPECT_FALSE(j.contains("reasoning_content"));
    EXPECT_FALSE(j.contains("tool_call_id"));
    EXPECT_FALSE(j.contains("name"));

    ChatMessage plain;
    // A default message is a user message with empty content, and include_images changes nothing
    // when there are no images.
    EXPECT_EQ(message_to_json(plain, true), (json{{"role", "user"}, {"content", ""}}));
    // Keys come out in ascending byte order.
    ChatMessage tool;
    tool.role = MessageRole::tool;
    tool.content = "r";
    tool.tool_call_id = "c";
    tool.name = "n";
    // Comparing the dump text pins both the key order and that a tool message carries tool_call_id
    // and name at top level.
    EXPECT_EQ(message_to_json(tool, false).dump(),
              R"({"content":"r","name":"n","role":"tool","tool_call_id":"c"})");
}

// Each case is written with and without images and read back; every field, including the optionals
// and each tool call, must survive either way.
TEST(ChatMessageJson, RoundTrip) {
    struct Case {
        const char* label;
        ChatMessage message;
    };
    ChatMessage full;
    full.role = MessageRole::assistant;
    full.content = "答案 text";
    full.reasoning_content = "why";
    full.tool_calls = {{"c1", "t1", "{\"x\":\"y\"}"}, {"c2", "t2", "[]"}};
    full.name = "bot";
    full.reasoning_details = {json{{"type", "reasoning.text"}, {"text", "why"}, {"index", 0}},
                              json{{"type", "reasoning.encrypted"}, {"data", "b64=="}, {"format", "f-v1"}}};
    // An engaged but empty reasoning_content must come back engaged, not as absent.
    ChatMessage empty_reasoning;
    empty_reasoning.role = MessageRole::assistant;
    empty_reasoning.reasoning_content = "";
    ChatMessage tool;
    tool.role = MessageRole::tool;
    tool.content = "{\"success\":true}";
    // Likewise an empty tool_call_id must be written and read back as present.
    tool.tool_call_id = "";
    tool.name = "t1";
    ChatMessage system;
    system.role = MessageRole::system;
    system.content = "sys";

    const Case cases[] = {{"full assistant", full},
                          {"present-but-empty reasoning", empty_reasoning},
                          {"tool with empty id", tool},
                          {"system", system}};
    for (const auto& c : cases) {
        for (bool include_images : {false, true}) {
            ChatMessage back = message_from_json(message_to_json(c.message, include_images));
            // The trace is set after the conversion but still labels every expectation below it in
            // this iteration.
            SCOPED_TRACE(c.label);
            EXPECT_EQ(back.role, c.message.role);
            EXPECT_EQ(back.content, c.message.content);
            EXPECT_EQ(back.reasoning_content, c.message.reasoning_content);
            EXPECT_EQ(back.tool_call_id, c.message.tool_call_id);
            EXPECT_EQ(back.name, c.message.name);
            EXPECT_EQ(back.reasoning_details, c.message.reasoning_details);
            ASSERT_EQ(back.tool_calls.size(), c.message.tool_calls.size());
            for (std::size_t i = 0; i < back.tool_calls.size(); ++i) {
                EXPECT_EQ(back.tool_calls[i].id, c.message.tool_calls[i].id);
                EXPECT_EQ(back.tool_calls[i].name, c.message.tool_calls[i].name);
                EXPECT_EQ(back.tool_calls[i].arguments, c.message.tool_calls[i].arguments);
            }
        }
    }
}

// Reasoning entries go out and come back exactly as received; a message
// without them has the JSON it always had, so saved files and request bodies
// of such messages do not change.
TEST(ChatMessageJson, ReasoningDetailsKeptAsReceived) {
    // The entries mix unknown keys, a null, nested arrays and a non-ASCII escape, so passing the
    // test shows entries are carried as opaque JSON values.
    const json entries = json::parse(R"([
        {"type":"reasoning.summary","summary":"Looked it up.","id":"rs_1","format":"f-v1","index":0},
        {"type":"reasoning.encrypted","data":"gAAAA\u00e9==","id":"rs_1","format":"f-v1","index":1},
        {"type":"reasoning.text","text":"step","signature":null,"extra":{"nested":[1,2.5,true]}}])");
    ChatMessage m;
    m.role = MessageRole::assistant;
    m.content = "x";
    m.reasoning_details.assign(entries.begin(), entries.end());
    for (bool include_images : {false, true}) {
        const json out = message_to_json(m, include_images);
        EXPECT_EQ(out["reasoning_details"], entries);
        EXPECT_EQ(message_from_json(out).reasoning_details, m.reasoning_details);
    }

    m.reasoning_details.clear();
    // An empty list writes no reasoning_details key at all.
    EXPECT_EQ(message_to_json(m, false).dump(), R"({"content":"x","role":"assistant"})");
    // A null or empty array reads as an empty list, and an empty list read in is not written back
    // out.
    EXPECT_TRUE(message_from_json(json::parse(R"({"reasoning_details":null})")).reasoning_details.empty());
    EXPECT_TRUE(message_from_json(json::parse(R"({"reasoning_details":[]})")).reasoning_details.empty());
    EXPECT_EQ(message_to_json(message_from_json(json::parse(R"({"content":"x","reasoning_details":[]})")), false).dump(),
              R"({"content":"x","role":"user"})");
}

TEST(ChatMessageJson, ImagesSurviveOnlyWithIncludeImagesAndValidation) {
    ChatMessage m;
    m.content = "see";
    // The first image has an upper-case detail and the second uses plain http.
    m.images = {img("https://a.example/x.png", "LOW"), img("http://insecure.example/y.png")};
    // Reading validates each image: the http one is dropped and "LOW" comes back lowercased.
    ChatMessage back = message_from_json(message_to_json(m, true));
    EXPECT_EQ(back.content, "see");
    ASSERT_EQ(back.images.size(), 1u);
    EXPECT_EQ(back.images[0].url, "https://a.example/x.png");
    EXPECT_EQ(back.images[0].detail, "low");

    // Images written without include_images cannot be recovered.
    EXPECT_TRUE(message_from_json(message_to_json(m, false)).images.empty());
}

TEST(ChatMessageJson, ReadsContentForms) {
    struct Case {
        const char* json_text;
        const char* content;
        std::size_t images;
    };
    // Text parts are concatenated in order; non-object elements, non-string type or text and
    // unknown types are skipped; image_url must be an object with a string url; scalar, null or
    // missing content gives empty text.
    const Case cases[] = {
        {R"({"content":[{"type":"text","text":"ab"},{"type":"text","text":"cd"}]})", "abcd", 0},
        {R"({"content":[1,"x",{"type":7,"text":"no"},{"type":"text","text":5},{"type":"other","text":"z"}]})", "", 0},
        {R"({"content":[{"type":"image_url","image_url":{"url":" https://h/i.png ","detail":"Auto"}}]})", "", 1},
        {R"({"content":[{"type":"image_url","image_url":"https://h/i.png"}]})", "", 0},
        {R"({"content":[{"type":"image_url","image_url":{"url":5}}]})", "", 0},
        {R"({"content":42})", "", 0},
        {R"({"content":null})", "", 0},
        {R"({})", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        ChatMessage m = message_from_json(json::parse(c.json_text));
        // No role member means user.
        EXPECT_EQ(m.role, MessageRole::user);
        EXPECT_EQ(m.content, c.content);
        EXPECT_EQ(m.images.size(), c.images);
    }
    ChatMessage m = message_from_json(
        json::parse(R"({"content":[{"type":"image_url","image_url":{"url":" https://h/i.png ","detail":"Auto"}}]})"));
    // The url is trimmed and the detail lowercased on the way in.
    EXPECT_EQ(m.images[0].url, "https://h/i.png");
    EXPECT_EQ(m.images[0].detail, "auto");
}

TEST(ChatMessageJson, ReadsToolCallsAndNulls) {
    // Nulls leave the optionals empty; a tool call missing its function or members gets empty
    // strings instead of failing.
    ChatMessage m = message_from_json(json::parse(
        R"({"role":"assistant","reasoning_content":null,"tool_call_id":null,"name":null,
            "tool_calls":[{"id":"a","function":{"name":"f","arguments":"{\"k\":1}"}},{"id":"b"},{"function":{}}]})"));
    EXPECT_EQ(m.role, MessageRole::assistant);
    EXPECT_FALSE(m.reasoning_content.has_value());
    EXPECT_FALSE(m.tool_call_id.has_value());
    EXPECT_FALSE(m.name.has_value());
    ASSERT_EQ(m.tool_calls.size(), 3u);
    EXPECT_EQ(m.tool_calls[0].id, "a");
    EXPECT_EQ(m.tool_calls[0].name, "f");
    EXPECT_EQ(m.tool_calls[0].arguments, "{\"k\":1}");
    EXPECT_EQ(m.tool_calls[1].id, "b");
    EXPECT_EQ(m.tool_calls[1].name, "");
    EXPECT_EQ(m.tool_calls[2].id, "");
    EXPECT_EQ(m.tool_calls[2].arguments, "");

    // tool_calls that is not an array is ignored.
    EXPECT_TRUE(message_from_json(json::parse(R"({"tool_calls":{"id":"a"}})")).tool_calls.empty());
}

TEST(ChatMessageJson, WrongTypesRaiseTypeErrors) {
    // A member that is present with the wrong JSON type throws json::type_error, unlike null or
    // missing ones; reasoning_details that is not an array throws, while a non-array tool_calls is
    // ignored.
    const char* cases[] = {
        R"({"role":1})",
        R"({"reasoning_content":5})",
        R"({"tool_call_id":[]})",
        R"({"name":{}})",
        R"({"tool_calls":[{"id":"a","function":"f"}]})",
        R"({"tool_calls":[{"id":"a","function":{"name":"f","arguments":{"k":1}}}]})",
        R"({"tool_calls":[{"id":3}]})",
        R"({"tool_calls":[7]})",
        R"({"reasoning_details":{"type":"reasoning.text"}})",
        R"({"reasoning_details":"text"})",
    };
    for (const char* text : cases) {
        SCOPED_TRACE(text);
        EXPECT_THROW(message_from_json(json::parse(text)), json::type_error);
    }
}

TEST(ImageValidation, Table) {
    const std::string long_url = "https://" + std::string(2048 - 8, 'a');
    struct Case {
        std::string url;
        std::string detail;
        bool ok;
        std::string error_or_url;  // the error on failure, the stored url on success
        std::string stored_detail;
    };
    const Case cases[] = {
        {"  https://x.example/a.png \t\r\n", "", true, "https://x.example/a.png", "high"},
        {"HTTPS://x.example/a.png", "HIGH", true, "HTTPS://x.example/a.png", "high"},
        {"https://x.example/图.png", "Low", true, "https://x.example/图.png", "low"},
        {"https://x.example/a.png", "auto", true, "https://x.example/a.png", "auto"},
        {"", "", false, "image url must be a non-empty https url.", ""},
        {" \t ", "", false, "image url must be a non-empty https url.", ""},
        {long_url, "", true, long_url, "high"},
        {long_url + "a", "", false, "image url exceeds length limit.", ""},
        {"https://x.example/a b.png", "", false, "image url contains whitespace or control characters.", ""},
        {"https://x.example/a\t\\b.png", "", false, "image url contains whitespace or control characters.", ""},
        {"https://x.example/a\x7f", "", false, "image url contains whitespace or control characters.", ""},
        {"https://x.example/a\\b.png", "", false, "image url must not contain backslash.", ""},
        {"http://x.example/a.png", "", false, "image url must be an https absolute url.", ""},
        {"https://", "", false, "image url must be an https absolute url.", ""},
        {"ftp://x.example/a.png", "", false, "image url must be an https absolute url.", ""},
        {"https://x.example/a.png", "medium", false, "images_json detail must be high, low, or auto.", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url.substr(0, 60) + " / " + c.detail);
        ImageInput image{c.url, c.detail};
        // Preset so a success must clear the error rather than leave it alone.
        std::string error = "stale";
        bool ok = validate_image(image, error);
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(error, "");
            EXPECT_EQ(image.url, c.error_or_url);
            EXPECT_EQ(image.detail, c.stored_detail);
        } else {
            EXPECT_EQ(error, c.error_or_url);
        }
    }
}

TEST(ImageValidation, NormalizeDetail) {
    struct Case {
        const char* in;
        bool ok;
        const char* out;
    };
    // Empty becomes "high" and case is folded, but no trimming happens here, so " low" fails. On
    // failure the detail is left as it was and an error is set.
    const Case cases[] = {{"", true, "high"}, {"HIGH", true, "high"}, {"Low", true, "low"},
                          {"auto", true, "auto"}, {"best", false, "best"}, {" low", false, " low"}};
    for (const auto& c : cases) {
        std::string detail = c.in;
        std::string error;
        EXPECT_EQ(normalize_image_detail(detail, error), c.ok) << c.in;
        EXPECT_EQ(detail, c.out);
        EXPECT_EQ(error.empty(), c.ok);
    }
}

TEST(ImagesJson, Table) {
    std::string ten = "[";
    // Builds arrays of ten and nine image objects; nine is accepted and ten exceeds the count
    // limit.
    for (int i = 0; i < 10; ++i) ten += std::string(i ? "," : "") + R"({"url":"https://h/)" + std::to_string(i) + R"("})";
    ten += "]";
    std::string nine = "[";
    for (int i = 0; i < 9; ++i) nine += std::string(i ? "," : "") + R"({"url":"https://h/)" + std::to_string(i) + R"("})";
    nine += "]";

    struct Case {
        std::string text;
        bool ok;
        std::size_t count;  // images on success; on failure the untouched previous list (1)
        std::string error_prefix;
    };
    // Empty, whitespace-only, null and empty-array text mean no images. One bad element fails the
    // whole list. data_url is used when url is empty or not a string, and detail is trimmed here,
    // unlike in normalize_image_detail.
    const Case cases[] = {
        {"", true, 0, ""},
        {"   \n\t", true, 0, ""},
        {"null", true, 0, ""},
        {" [] ", true, 0, ""},
        {nine, true, 9, ""},
        {ten, false, 1, "images_json count exceeds limit."},
        {"{\"url\":\"https://h/a\"}", false, 1, "images_json must be a JSON array."},
        {"\"https://h/a\"", false, 1, "images_json must be a JSON array."},
        {"[\"https://h/a\"]", false, 1, "images_json element must be a JSON object."},
        {"[{\"url\":\"https://h/a\"},{\"url\":\"http://h/b\"}]", false, 1, "image url must be an https absolute url."},
        {"[{\"url\":\"\",\"data_url\":\" https://h/d \"}]", true, 1, ""},
        {"[{\"url\":5,\"data_url\":\"https://h/d\"}]", true, 1, ""},
        {"[{\"url\":\"https://h/a\",\"detail\":\" LOW \"}]", true, 1, ""},
        {"[{\"url\":\"https://h/a\",\"detail\":\"tiny\"}]", false, 1, "images_json detail must be high, low, or auto."},
        {"[{}]", false, 1, "image url must be a non-empty https url."},
        {"[{\"url\":", false, 1, "images_json is not valid JSON: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text.substr(0, 80));
        // The list starts with one image, so success must replace it (count 0 for empty input) and
        // failure must leave it as it was.
        std::vector<ImageInput> images = {img("https://prev/x", "high")};
        std::string error = "stale";
        EXPECT_EQ(parse_images_json(c.text, images, error), c.ok);
        EXPECT_EQ(images.size(), c.count);
        if (c.ok) {
            EXPECT_EQ(error, "");
        } else {
            // rfind at position 0 is a starts-with test, needed because the invalid-JSON message
            // ends with the parser's own text.
            EXPECT_EQ(error.rfind(c.error_prefix, 0), 0u) << error;
            EXPECT_EQ(images[0].url, "https://prev/x");
        }
    }

    std::vector<ImageInput> images;
    std::string error;
    ASSERT_TRUE(parse_images_json("[{\"url\":\"\",\"data_url\":\" https://h/d \"},{\"url\":\"https://h/a\",\"detail\":\" LOW \"}]",
                                  images, error));
    // The data_url fallback is trimmed and given "high"; the padded " LOW " becomes "low".
    EXPECT_EQ(images[0].url, "https://h/d");
    EXPECT_EQ(images[0].detail, "high");
    EXPECT_EQ(images[1].detail, "low");
}

TEST(Usage, ParseTable) {
    struct Case {
        const char* json_text;
        int prompt, completion, total, cached;
        bool estimated;
    };
    // -1 means unknown. input/output_tokens are aliases and a negative prompt_tokens counts as
    // missing. A missing total is the sum (10 + 5 = 15), but a given total wins (100). 3.9
    // truncates to 3, 4294967296 clamps to INT_MAX, so the derived total clamps too. Strings and
    // booleans are ignored. For cached tokens, prompt_tokens_details wins over top-level
    // cached_tokens and prompt_cache_hit_tokens over cache_read_input_tokens. Non-object input
    // gives all unknown.
    const Case cases[] = {
        {R"({"input_tokens":10,"output_tokens":5})", 10, 5, 15, -1, false},
        {R"({"prompt_tokens":-1,"input_tokens":7})", 7, -1, -1, -1, false},
        {R"({"prompt_tokens":3,"completion_tokens":4,"total_tokens":100})", 3, 4, 100, -1, false},
        {R"({"prompt_tokens":3.9,"completion_tokens":4294967296,"total_tokens":null})", 3, INT_MAX, INT_MAX, -1, false},
        {R"({"prompt_tokens":"3","completion_tokens":true})", -1, -1, -1, -1, false},
        {R"({"prompt_tokens_details":{"cached_tokens":2},"cached_tokens":9})", -1, -1, -1, 2, false},
        {R"({"prompt_tokens_details":5,"cached_tokens":9})", -1, -1, -1, 9, false},
        {R"({"prompt_cache_hit_tokens":4,"cache_read_input_tokens":8})", -1, -1, -1, 4, false},
        {R"({"cache_read_input_tokens":8})", -1, -1, -1, 8, false},
        {R"({"input_tokens_details":{"cached_tokens":6}})", -1, -1, -1, 6, false},
        {R"({"prompt_tokens":1,"estimated":true})", 1, -1, -1, -1, true},
        {R"([1,2])", -1, -1, -1, -1, false},
        {R"("usage")", -1, -1, -1, -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.json_text);
        TokenUsage u = parse_usage(json::parse(c.json_text));
        EXPECT_EQ(u.prompt_tokens, c.prompt);
        EXPECT_EQ(u.completion_tokens, c.completion);
        EXPECT_EQ(u.total_tokens, c.total);
        EXPECT_EQ(u.cached_tokens, c.cached);
        EXPECT_EQ(u.estimated, c.estimated);
    }
    // estimated must be a boolean when present, otherwise a type error.
    EXPECT_THROW(parse_usage(json::parse(R"({"estimated":"yes"})")), json::type_error);
}

TEST(Usage, FromResponseAndToJson) {
    // The total is derived as 2 + 3 = 5, but estimated is cleared because the usage came from a
    // response.
    TokenUsage u = usage_from_response(json::parse(R"({"usage":{"prompt_tokens":2,"completion_tokens":3,"estimated":true}})"));
    EXPECT_EQ(u.total_tokens, 5);
    EXPECT_FALSE(u.estimated);
    // A non-object usage, a missing one, or a non-object response all give no usage.
    for (const char* text : {R"({"usage":5})", R"({})", R"([])"}) {
        TokenUsage none = usage_from_response(json::parse(text));
        EXPECT_FALSE(has_usage(none)) << text;
        EXPECT_EQ(none.total_tokens, -1);
        EXPECT_EQ(none.cached_tokens, -1);
    }

    // Members in order: prompt, completion, total, cached, estimated.
    TokenUsage full{10, 5, 15, 3, true};
    // Known counts are written at top level, with cached nested under prompt_tokens_details;
    // parse_usage reads that shape back unchanged.
    json j = usage_to_json(full);
    EXPECT_EQ(j, (json{{"prompt_tokens", 10},
                       {"completion_tokens", 5},
                       {"total_tokens", 15},
                       {"estimated", true},
                       {"prompt_tokens_details", {{"cached_tokens", 3}}}}));
    TokenUsage back = parse_usage(j);
    EXPECT_EQ(back.prompt_tokens, 10);
    EXPECT_EQ(back.completion_tokens, 5);
    EXPECT_EQ(back.total_tokens, 15);
    EXPECT_EQ(back.cached_tokens, 3);
    EXPECT_TRUE(back.estimated);

    // Unknown counts are left out, but estimated is always written.
    EXPECT_EQ(usage_to_json(TokenUsage{}), (json{{"estimated", false}}));
    EXPECT_FALSE(has_usage(TokenUsage{}));
    // A zero count still counts as usage; only -1 means unknown.
    EXPECT_TRUE(has_usage(TokenUsage{0, -1, -1, -1, false}));
    EXPECT_TRUE(has_usage(TokenUsage{-1, 0, -1, -1, false}));
}

TEST(Usage, AddTable) {
    struct Case {
        const char* label;
        TokenUsage a, b, want;
    };
    // Unknown sides do not spoil known ones and known values are summed. In "sum known sides" the
    // total is 16 although b has none, matching 11 + 5. Estimated is kept only from a side that
    // has usage. Sums clamp: INT_MAX + 5 gives INT_MAX.
    const Case cases[] = {
        {"unknown + estimated", {}, {10, 5, 15, -1, true}, {10, 5, 15, -1, true}},
        {"both unknown", {}, {}, {-1, -1, -1, -1, false}},
        {"sum known sides", {10, 5, 15, 2, false}, {1, -1, -1, -1, false}, {11, 5, 16, 2, false}},
        {"totals only", {-1, -1, 7, -1, false}, {-1, -1, 3, -1, false}, {-1, -1, 10, -1, false}},
        {"estimated without usage ignored", {-1, -1, -1, -1, true}, {1, 1, 2, -1, false}, {1, 1, 2, -1, false}},
        {"cached sums", {1, 1, 2, 4, false}, {1, 1, 2, 6, true}, {2, 2, 4, 10, true}},
        {"clamped", {INT_MAX, 1, INT_MAX, -1, false}, {5, 1, 6, -1, false}, {INT_MAX, 2, INT_MAX, -1, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        TokenUsage u = add_usage(c.a, c.b);
        EXPECT_EQ(u.prompt_tokens, c.want.prompt_tokens);
        EXPECT_EQ(u.completion_tokens, c.want.completion_tokens);
        EXPECT_EQ(u.total_tokens, c.want.total_tokens);
        EXPECT_EQ(u.cached_tokens, c.want.cached_tokens);
        EXPECT_EQ(u.estimated, c.want.estimated);
    }
}

TEST(TokenEstimate, TextTable) {
    struct Case {
        std::string text;
        int tokens;
    };
    // Each ASCII run counts as its length divided by four rounded up (5 gives 2, 4 gives 1); each
    // non-ASCII character, a cut-off sequence and each invalid byte count as one. "ab中cd" is 1 + 1
    // + 1.
    const Case cases[] = {
        {"", 0},
        {"abcde", 2},
        {"abcd", 1},
        {"中文字", 3},
        {"ab中", 2},
        {"ab中cd", 3},
        {"😀", 1},
        {"\xE4\xB8", 1},           // cut-off 3-byte sequence
        {"\x80\x80", 2},           // stray continuation bytes count one each
        {"\xF8" "abcd", 2},        // invalid lead byte: one, then the ASCII run
        {"é", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(estimate_text_tokens(c.text), c.tokens) << c.text;
    }
}

TEST(TokenEstimate, MessagesAndFinalize) {
    ChatMessage m;
    m.content = "abcde";                    // 2
    m.reasoning_content = "abcd";           // 1
    m.tool_calls = {{"ignored-id-long", "ab", "abcdefgh"}};  // 1 + 2
    m.images = {img("https://h/a", "low"), img("https://h/b", "high"), img("https://h/c", "")};
    // Content 2 and reasoning 1; the tool call counts name "ab" as 1 and arguments as 2 but not
    // its id; images count 85 for low and 765 for high or empty detail.
    EXPECT_EQ(estimate_message_tokens(m), 2 + 1 + 3 + 85 + 765 + 765);

    ChatMessage response;
    response.content = "abcdefgh";  // 2
    std::vector<ChatMessage> request(2);
    request[0].content = "abcd";
    request[1].content = "中文";

    // With no reported usage, the prompt is estimated from the request (1 for "abcd" plus 2 for
    // the two CJK characters) and the completion from the response (2), giving 5.
    TokenUsage est = finalize_usage(TokenUsage{}, request, response);
    EXPECT_EQ(est.prompt_tokens, 3);
    EXPECT_EQ(est.completion_tokens, 2);
    EXPECT_EQ(est.total_tokens, 5);
    EXPECT_EQ(est.cached_tokens, -1);
    EXPECT_TRUE(est.estimated);

    // Reported usage is kept as is, its total derived as 100 + 20 = 120, and estimated is cleared.
    TokenUsage reported = finalize_usage(TokenUsage{100, 20, -1, 50, true}, request, response);
    EXPECT_EQ(reported.prompt_tokens, 100);
    EXPECT_EQ(reported.completion_tokens, 20);
    EXPECT_EQ(reported.total_tokens, 120);
    EXPECT_EQ(reported.cached_tokens, 50);
    EXPECT_FALSE(reported.estimated);

    // A partial report is not filled in from estimates, so an unknown prompt and total stay -1.
    TokenUsage partial = finalize_usage(TokenUsage{-1, 20, -1, -1, false}, request, response);
    EXPECT_EQ(partial.prompt_tokens, -1);
    EXPECT_EQ(partial.total_tokens, -1);

    // estimate_usage ignores any report and always marks the result as estimated.
    TokenUsage always = estimate_usage(request, response);
    EXPECT_TRUE(always.estimated);
    EXPECT_EQ(always.total_tokens, 5);
}

TEST(TrimWs, OnlyFourBytes) {
    EXPECT_EQ(trim_ws(" \t\r\nab c\n\r\t "), "ab c");
    // Only space, tab, CR and LF are stripped; vertical tab and form feed stay.
    EXPECT_EQ(trim_ws("\vx\f"), "\vx\f");
    EXPECT_EQ(trim_ws("   "), "");
    EXPECT_EQ(trim_ws(""), "");
}

}  // namespace
}  // namespace vexa
