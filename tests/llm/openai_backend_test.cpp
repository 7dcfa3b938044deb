// The chat-completions backend against a scripted server on real loopback
// HTTP: wire bodies, headers, streamed and buffered answers, and failures.

#include "llm/openai_backend.hpp"

#include "fixtures/scripted_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::ScriptedResponse;
using test::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::StartsWith;
using namespace std::chrono_literals;

// Temperature 0.25 and max_tokens 321 differ from the request defaults of 0.7 and 4096 seen in
// RequestBodyAndToolDefinitions, so a wire body shows whether a value came from this config or
// from a default. The default key "sk-test" is what later turns into the "Bearer sk-test" header.
LLMConfig config_for(const std::string& base_url, const std::string& api_key = "sk-test") {
    LLMConfig config;
    config.backend = "openai";
    config.base_url = base_url;
    config.api_key = api_key;
    config.model = "test-model";
    config.temperature = 0.25;
    config.max_tokens = 321;
    config.timeout_seconds = 10;
    return config;
}

// EXPECT rather than ASSERT is used because gtest's ASSERT macros only work in functions returning
// void. The error string is filled with "stale" first, so a configure that succeeds but leaves the
// caller's error untouched fails the second check.
std::unique_ptr<OpenAICompatibleBackend> configured(const LLMConfig& config) {
    auto backend = std::make_unique<OpenAICompatibleBackend>();
    std::string error = "stale";
    EXPECT_TRUE(backend->configure(config, error, nullptr));
    EXPECT_EQ(error, "");
    return backend;
}

// One message per role. The user's image makes its content an array of parts on the wire. The
// assistant's tool call has empty arguments, which kWireMessages expects to be sent as "{}". The
// tool reply carries the call id it answers.
std::vector<ChatMessage> conversation() {
    ChatMessage user = make_message(MessageRole::user, "天气如何?");
    user.images.push_back({"https://example.com/a.png", "low"});
    ChatMessage assistant = make_message(MessageRole::assistant, "");
    assistant.tool_calls.push_back({"call_1", "get_weather", ""});
    ChatMessage tool = make_message(MessageRole::tool, "{\"t\":21}");
    tool.tool_call_id = "call_1";
    return {make_message(MessageRole::system, "Be brief."), user, assistant, tool};
}

// The nameless tool must be left out of the wire form, so kWireTools has two entries for these
// three tools. "bare" has no description and must get no "description" member.
std::vector<ToolDefinition> tools() {
    ToolDefinition unnamed;
    unnamed.description = "dropped";
    ToolDefinition bare;
    bare.name = "bare";
    bare.parameters = json{{"type", "object"}};
    ToolDefinition described;
    described.name = "get_weather";
    described.description = "Weather for a city";
    described.parameters = json{{"type", "object"}, {"properties", {{"city", {{"type", "string"}}}}}};
    return {unnamed, bare, described};
}

// The exact wire form of conversation(), used to compare both the built body and the body the
// server receives.
const json kWireMessages = json::parse(R"([
    {"role": "system", "content": "Be brief."},
    {"role": "user", "content": [
        {"type": "text", "text": "天气如何?"},
        {"type": "image_url", "image_url": {"url": "https://example.com/a.png", "detail": "low"}}]},
    {"role": "assistant", "content": "", "tool_calls": [
        {"id": "call_1", "type": "function", "function": {"name": "get_weather", "arguments": "{}"}}]},
    {"role": "tool", "content": "{\"t\":21}", "tool_call_id": "call_1"}])");

const json kWireTools = json::parse(R"([
    {"type": "function", "function": {"name": "bare", "parameters": {"type": "object"}}},
    {"type": "function", "function": {"name": "get_weather", "description": "Weather for a city",
        "parameters": {"type": "object", "properties": {"city": {"type": "string"}}}}}])");

std::string sse_chunks(const std::vector<std::string>& chunks) {
    return test::sse_body(chunks, true);
}

// The server sends the body as the chunks that split_chunks makes from it, not as one write. The
// parser therefore has to rebuild lines that are cut across reads.
ScriptedResponse split_sse(const std::string& body, std::size_t piece) {
    ScriptedResponse r = ScriptedResponse::sse(body);
    r.chunks = test::split_chunks(body, piece);
    return r;
}

// Flattens every callback into one tagged string log, so ElementsAre can check the order across
// content, reasoning and state reports together.
struct Recorder {
    std::vector<std::string> log;
    StreamCallbacks callbacks() {
        StreamCallbacks cb;
        cb.on_content = [this](const std::string& t) { log.push_back("content:" + t); };
        cb.on_reasoning = [this](const std::string& t) { log.push_back("reasoning:" + t); };
        cb.on_state = [this](LLMState s) { log.push_back("state:" + state_name(s)); };
        return cb;
    }
};

// Returns the header's position in the order the server received the headers, or -1 when the
// header is absent.
std::ptrdiff_t header_position(const test::RecordedRequest& request, const std::string& name) {
    const auto names = request.header_names();
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : it - names.begin();
}

// ---------------------------------------------------------------- the body

TEST(OpenAIBackendTest, RequestBodyAndToolDefinitions) {
    // Model, temperature and max_tokens are not set here, so the body shows the defaults: an empty
    // model stays "", with 0.7 and 4096. Stream is on by default, which also adds stream_options
    // with include_usage.
    ChatCompletionRequest request;
    request.model = "";
    request.messages = conversation();
    request.tools = tools();
    EXPECT_EQ(build_request_body(request), json({{"model", ""},
                                                 {"temperature", 0.7},
                                                 {"max_tokens", 4096},
                                                 {"stream", true},
                                                 {"messages", kWireMessages},
                                                 {"tools", kWireTools},
                                                 {"stream_options", {{"include_usage", true}}}}));
    // Turning streaming off must also drop stream_options, not just flip "stream".
    request.stream = false;
    request.tools = {tools()[0]};  // only a nameless tool: no "tools" member at all
    const json buffered = build_request_body(request);
    EXPECT_FALSE(buffered.contains("tools"));
    EXPECT_FALSE(buffered.contains("stream_options"));
    EXPECT_EQ(buffered["stream"], false);
    // The kinds are checked separately because a JSON comparison alone would not show a float
    // temperature sent as an integer, or the reverse.
    EXPECT_TRUE(buffered["temperature"].is_number_float());
    EXPECT_TRUE(buffered["max_tokens"].is_number_integer());

    // A tool of another type keeps that type, still nests its name under "function", and sends
    // parameters as null when none were set.
    ToolDefinition custom;
    custom.type = "custom";
    custom.name = "n";
    EXPECT_EQ(tool_to_json(custom), json::parse(R"({"type":"custom","function":{"name":"n","parameters":null}})"));
}

// The buffered parser reads a choice's "message" into the same delta fields the stream uses. It
// also accepts a choice that only has "delta". A missing total_tokens is derived, here 1 + 2 = 3.
TEST(OpenAIBackendTest, ParseCompletionResponse) {
    const ChatCompletionResponse r = parse_completion_response(json::parse(R"({
        "id": "cmpl-1",
        "choices": [{"index": 0, "finish_reason": "stop",
                     "message": {"role": "assistant", "content": "hi", "reasoning_content": "r",
                                 "tool_calls": [{"id": "t", "function": {"name": "f", "arguments": "{}"}}]}},
                    {"index": 1, "delta": {"content": "from delta"}}],
        "usage": {"prompt_tokens": 1, "completion_tokens": 2}})"));
    EXPECT_EQ(r.id, "cmpl-1");
    ASSERT_EQ(r.choices.size(), 2u);
    EXPECT_EQ(r.choices[0].delta.content, std::optional<std::string>("hi"));
    EXPECT_EQ(r.choices[0].delta.reasoning_content, std::optional<std::string>("r"));
    ASSERT_EQ(r.choices[0].delta.tool_calls.size(), 1u);
    EXPECT_EQ(r.choices[0].delta.tool_calls[0].name, "f");
    EXPECT_EQ(r.choices[0].finish_reason, std::optional<std::string>("stop"));
    EXPECT_EQ(r.choices[1].delta.content, std::optional<std::string>("from delta"));
    EXPECT_EQ(r.usage.total_tokens, 3);
    // A choice index that is not a number makes the whole parse throw ChunkFormatError instead of
    // yielding a partial response.
    EXPECT_THROW(parse_completion_response(json::parse(R"({"choices":[{"index":"x"}]})")), ChunkFormatError);
}

// ------------------------------------------------------------ over loopback

TEST(OpenAIBackendTest, StreamingCallOnTheWire) {
    // Reasoning arrives first, then text, then one tool call whose arguments are split in two
    // ("{\"city\":" then "\"Oslo\"}", joined into one string). The last chunk has no choices and
    // only carries usage, 49 tokens in all.
    ScriptedServer server;
    const std::string body = sse_chunks({
        R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"role":"assistant","reasoning_content":"hmm"}}]})",
        R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"content":"Let me check 天气."}}]})",
        R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"id":"call_7","type":"function","function":{"name":"get_weather","arguments":"{\"city\":"}}]}}]})",
        R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"arguments":"\"Oslo\"}"}}]}}]})",
        R"({"id":"chatcmpl-9","choices":[{"index":0,"delta":{},"finish_reason":"tool_calls"}]})",
        R"({"id":"chatcmpl-9","choices":[],"usage":{"prompt_tokens":40,"completion_tokens":9,"total_tokens":49}})",
    });
    // The body holds a multi-byte character, so splitting it into pieces also checks that bytes
    // cut across reads are joined before decoding.
    server.enqueue(split_sse(body, 7));

    // With base_url ending in "/v1", the request goes to "/v1/chat/completions".
    auto backend = configured(config_for(server.base_url() + "/v1"));
    Recorder rec;
    const StreamResult r = backend->chat_completion_stream(conversation(), tools(), rec.callbacks());

    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.message.content, "Let me check 天气.");
    EXPECT_EQ(r.message.reasoning_content, std::optional<std::string>("hmm"));
    ASSERT_EQ(r.message.tool_calls.size(), 1u);
    EXPECT_EQ(r.message.tool_calls[0].arguments, "{\"city\":\"Oslo\"}");
    EXPECT_EQ(r.usage.total_tokens, 49);
    EXPECT_EQ(r.response_id, "chatcmpl-9");
    EXPECT_EQ(r.finish_reason, "tool_calls");
    // One state is reported per change. It goes from waiting to thinking on reasoning, to
    // generating on text, to tool_calling at the tool-call finish, and then to done.
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:thinking", "reasoning:hmm", "state:generating",
                                     "content:Let me check 天气.", "state:tool_calling", "state:done"));

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/v1/chat/completions");
    EXPECT_EQ(json::parse(request.body), json({{"model", "test-model"},
                                               {"temperature", 0.25},
                                               {"max_tokens", 321},
                                               {"stream", true},
                                               {"messages", kWireMessages},
                                               {"tools", kWireTools},
                                               {"stream_options", {{"include_usage", true}}}}));
    // The key is sent as "Bearer <key>". The User-Agent is a fixed value, not one taken from the
    // config.
    EXPECT_EQ(request.header("Authorization"), "Bearer sk-test");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_EQ(request.header("User-Agent"), "Vexa/1.0");
    EXPECT_LT(header_position(request, "Authorization"), header_position(request, "Content-Type"));
    // This guards the line above: a missing Authorization header has position -1, which would pass
    // the ordering check on its own.
    EXPECT_GE(header_position(request, "Authorization"), 0);
}

// The same answer is queued twice, once for chat_completion_result and once for chat_completion.
TEST(OpenAIBackendTest, BufferedCallOnTheWire) {
    ScriptedServer server;
    const std::string answer =
        R"({"id":"cmpl-2","choices":[{"index":0,"message":{"role":"assistant","content":"42","reasoning_content":"r"},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,"completion_tokens":1}})";
    server.enqueue(ScriptedResponse::json(answer));
    server.enqueue(ScriptedResponse::json(answer));

    auto backend = configured(config_for(server.base_url() + "/v1/"));  // trailing slash kept as given
    // Per-call options override the configured model, temperature and max_tokens for that call
    // only. The scene does not appear in the body at all, as expected_with_options shows.
    CompletionOptions options;
    options.model = "other-model";
    options.temperature = 1.5;
    options.max_tokens = 7;
    options.scene = "compress";
    const CompletionResult r = backend->chat_completion_result({make_message(MessageRole::user, "q")}, options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.content, "42");
    EXPECT_EQ(r.usage.prompt_tokens, 5);
    // The response has no total_tokens, so the total is derived as 5 + 1 = 6.
    EXPECT_EQ(r.usage.total_tokens, 6);
    // chat_completion returns only the content text and uses the configured defaults, as the
    // second request body shows.
    EXPECT_EQ(backend->chat_completion({make_message(MessageRole::user, "q")}), "42");

    ASSERT_EQ(server.request_count(), 2u);
    const auto requests = server.requests();
    // The path is appended to base_url without collapsing the slash, which gives a double slash.
    EXPECT_EQ(requests[0].target, "/v1//chat/completions");
    const json expected_with_options = json::parse(
        R"({"model":"other-model","temperature":1.5,"max_tokens":7,"stream":false,"messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(json::parse(requests[0].body), expected_with_options);
    const json expected_defaults = json::parse(
        R"({"model":"test-model","temperature":0.25,"max_tokens":321,"stream":false,"messages":[{"role":"user","content":"q"}]})");
    EXPECT_EQ(json::parse(requests[1].body), expected_defaults);
    // Both call forms send the same headers in the same order.
    EXPECT_EQ(requests[1].header_names(), requests[0].header_names());
}

TEST(OpenAIBackendTest, EmptyApiKeyStillSendsAuthorization) {
    ScriptedServer server;
    // The chunk has no id, usage or finish reason, yet the stream still counts as a success.
    server.enqueue(ScriptedResponse::sse(sse_chunks({R"({"choices":[{"delta":{"content":"x"}}]})"})));
    auto backend = configured(config_for(server.base_url(), ""));
    // Empty callbacks and an empty tool list are accepted, so each callback is optional. With no
    // tools, the body has no "tools" member, as checked below.
    EXPECT_TRUE(backend->chat_completion_stream({make_message(MessageRole::user, "q")}, {}, {}).ok);
    const auto request = server.requests().at(0);
    ASSERT_TRUE(request.has_header("Authorization"));
    // The server records values without surrounding blanks: "Bearer " reads "Bearer".
    EXPECT_EQ(request.header("Authorization"), "Bearer");
    EXPECT_FALSE(json::parse(request.body).contains("tools"));
}

// Each case gets its own server and backend, so a response queued for one case cannot reach
// another. A prompt_tokens of -1 means that no usage was reported.
TEST(OpenAIBackendTest, BufferedFailures) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        std::string error;  // exact, or a prefix when ending in "*"
        int prompt_tokens;
    };
    const std::vector<Case> cases = {
        {"500", ScriptedResponse::json(R"({"error":"boom"})", 500), "openai sync HTTP 500", -1},
        {"not JSON", ScriptedResponse::text("<html>busy</html>"), "openai sync JSON: [json.exception.parse_error.101]*",
         -1},
        {"member of the wrong type", ScriptedResponse::json(R"({"choices":[{"message":{"content":3}}]})"),
         "openai sync JSON: message.content must be a string or an array of content parts, not a number", -1},
        {"null content keeps usage",
         ScriptedResponse::json(R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":8}})"),
         "openai sync response has no content", 8},
        {"no choices", ScriptedResponse::json(R"({"choices":[]})"), "openai sync response has no content", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.enqueue(c.response);
        auto backend = configured(config_for(server.base_url()));
        const CompletionResult r = backend->chat_completion_result({make_message(MessageRole::user, "q")}, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.content, "");
        // A trailing "*" marks the expected error as a prefix. This lets the JSON library's parse
        // message vary after its error code.
        if (c.error.back() == '*') {
            EXPECT_THAT(r.error, StartsWith(c.error.substr(0, c.error.size() - 1)));
        } else {
            EXPECT_EQ(r.error, c.error);
        }
        // Usage that the server reported still reaches the result when the answer fails for lack
        // of content, as in the null-content case with 8 tokens.
        EXPECT_EQ(r.usage.prompt_tokens, c.prompt_tokens);
    }
}

TEST(OpenAIBackendTest, StreamRejectedWith401) {
    ScriptedServer server;
    // A rejected stream request returns the status and the server's body word for word. It never
    // reports generating or content.
    server.enqueue(ScriptedResponse::json(R"({"error":{"message":"invalid api key"}})", 401));
    auto backend = configured(config_for(server.base_url()));
    Recorder rec;
    const StreamResult r = backend->chat_completion_stream({make_message(MessageRole::user, "q")}, {}, rec.callbacks());
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, R"(HTTP 401: {"error":{"message":"invalid api key"}})");
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:error"));
}

TEST(OpenAIBackendTest, ConnectionRefused) {
    // The port is unused, so the connection is refused. The streamed and the buffered paths must
    // both report the libcurl connect failure with the same prefix.
    auto backend = configured(config_for("http://127.0.0.1:" + std::to_string(test::unused_loopback_port())));
    Recorder rec;
    const StreamResult stream = backend->chat_completion_stream({make_message(MessageRole::user, "q")}, {}, rec.callbacks());
    EXPECT_FALSE(stream.ok);
    EXPECT_THAT(stream.error, StartsWith("HTTP request failed (libcurl) while connecting: "));
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:error"));
    const CompletionResult buffered = backend->chat_completion_result({make_message(MessageRole::user, "q")}, {});
    EXPECT_FALSE(buffered.ok);
    EXPECT_THAT(buffered.error, StartsWith("HTTP request failed (libcurl) while connecting: "));
}

// After a broken data line, the stream must end at once, even though the server keeps the
// connection open. "before" stays delivered, and "after", sent 50 ms later, is never read.
TEST(OpenAIBackendTest, InvalidJsonInADataLineEndsTheCallPromptly) {
    ScriptedServer server;
    ScriptedResponse response = ScriptedResponse::sse("");
    response.chunks = {{"data: {\"choices\":[{\"delta\":{\"content\":\"before\"}}]}\n\n", 0ms},
                       {"data: {not json}\n\n", 0ms},
                       {"data: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n\n", 50ms}};
    response.end = ScriptedResponse::End::Hang;  // the server would keep the stream open
    server.enqueue(response);
    auto backend = configured(config_for(server.base_url()));
    Recorder rec;
    const auto started = std::chrono::steady_clock::now();
    const StreamResult r = backend->chat_completion_stream({make_message(MessageRole::user, "q")}, {}, rec.callbacks());
    // A call that waited for the open stream to close would run into this bound, since the server
    // never closes it.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, StartsWith("Stream error: [json.exception.parse_error.101] parse error at line 1, column 3: syntax error"));
    EXPECT_EQ(r.message.content, "before");
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:generating", "content:before", "state:error"));
}

// on_content runs while the stream is still open. It starts a thread that calls cancel() from
// outside 50 ms later, and only that cancel can end the hanging stream. The body has one content
// delta, so the thread is started only once.
TEST(OpenAIBackendTest, CancelFromAnotherThreadEndsAStream) {
    ScriptedServer server;
    ScriptedResponse response = ScriptedResponse::sse("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n\n");
    response.end = ScriptedResponse::End::Hang;
    server.enqueue(response);
    auto backend = configured(config_for(server.base_url()));
    StreamCallbacks cb;
    std::thread canceller;
    cb.on_content = [&](const std::string&) {
        canceller = std::thread([&] {
            std::this_thread::sleep_for(50ms);
            backend->cancel();
        });
    };
    const auto started = std::chrono::steady_clock::now();
    const StreamResult r = backend->chat_completion_stream({make_message(MessageRole::user, "q")}, {}, cb);
    // The thread is joined before the checks, because it refers to backend and to this frame's
    // locals by reference.
    if (canceller.joinable()) canceller.join();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
    EXPECT_FALSE(r.ok);
    // A cancelled stream reports "Request cancelled" but keeps the text received so far.
    EXPECT_EQ(r.error, "Request cancelled");
    EXPECT_EQ(r.message.content, "a");
}

// How a host points the backend at any chat-completions server. The same
// settings live in agent_config.json under "llm":
//   {"backend": "openai", "base_url": "http://127.0.0.1:8080/v1", "api_key": "",
//    "model": "qwen2.5-7b-instruct", "temperature": 0.7, "max_tokens": 4096, "timeout_seconds": 120}
TEST(OpenAIBackendTest, ConfigurationForAnyChatCompletionsServer) {
    ScriptedServer server;  // stands in for the real server
    server.enqueue(ScriptedResponse::sse(sse_chunks({R"({"choices":[{"delta":{"content":"pong"}}]})"})));

    LLMConfig config;
    config.backend = "openai";                    // also "openai_compatible", "http" or empty
    config.base_url = server.base_url() + "/v1";  // requests go to <base_url>/chat/completions
    config.api_key = "sk-your-key";               // empty for servers without authentication
    config.model = "qwen2.5-7b-instruct";         // the server's model name
    config.timeout_seconds = 60;                  // inactivity limit per connect or wait for data

    OpenAICompatibleBackend backend;
    std::string error;
    ASSERT_TRUE(backend.configure(config, error, nullptr));
    StreamCallbacks callbacks;
    std::string streamed;
    // The text is collected from the callback, and it must match what the server streamed in full.
    callbacks.on_content = [&](const std::string& text) { streamed += text; };
    const StreamResult result = backend.chat_completion_stream({make_message(MessageRole::user, "ping")}, {}, callbacks);
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_EQ(streamed, "pong");
    EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions");
}

}  // namespace
}  // namespace vexa
