// The host gateway backend: the context checks, the request body with its
// "user" and "qorbin_ext" members, the headers, streamed answers with segment
// events, buffered answers, selection through the client, and a context
// replaced while requests run.

#include "llm/host_backend.hpp"

#include "fixtures/scripted_server.hpp"
#include "llm/llm_client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::ScriptedResponse;
using test::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Not;
using ::testing::StartsWith;

const char* const kNoGateway = "Host LLM gateway_url is not set. Call set_host_llm_context() before chat.";

// Host settings whose temperature, max_tokens and model must reach the request body, while
// base_url and api_key must not: the gateway URL comes from the context and no Authorization
// header is expected on the wire.
LLMConfig host_config(const std::string& model = "gw-model") {
    LLMConfig config;
    config.backend = "host";
    config.base_url = "http://unused.invalid/v1";  // the gateway URL comes from the context
    config.api_key = "sk-never-sent";
    config.model = model;
    config.temperature = 0.25;
    config.max_tokens = 321;
    config.timeout_seconds = 10;
    return config;
}

// Fills all four required members, so the result passes validate_host_context whenever url is
// non-empty. An empty qorbin_ext means there is no extension object, and the tests then expect no
// context members in the body.
HostLlmContext context_for(const std::string& url, const std::string& qorbin_ext = "") {
    HostLlmContext context;
    context.gateway_url = url;
    context.cookie = "session=abc; theme=dark";
    context.referer = "https://app.example/chat";
    context.user = "user-42";
    context.qorbin_ext = qorbin_ext;
    return context;
}

// The error string starts as "stale" so that the following check proves a successful configure
// clears it rather than leaving old text behind.
std::unique_ptr<HostBackend> configured(const LLMConfig& config) {
    auto backend = std::make_unique<HostBackend>();
    std::string error = "stale";
    EXPECT_TRUE(backend->configure(config, error, nullptr));
    EXPECT_EQ(error, "");
    return backend;
}

// The non-ASCII user text is expected back byte for byte in the wire messages, so the body builder
// must keep UTF-8 unchanged.
std::vector<ChatMessage> question() { return {make_message(MessageRole::user, "天气如何?")}; }

// The first definition has no name and is expected to be dropped: the wire tools hold only
// get_weather, and the streamed request carries one tool.
std::vector<ToolDefinition> tools() {
    ToolDefinition unnamed;
    ToolDefinition named;
    named.name = "get_weather";
    named.parameters = json{{"type", "object"}};
    return {unnamed, named};
}

// Flattens every callback into one ordered log, so a test can check how states, content and
// segment events interleave. Segment entries hold the action as an integer, the text, and the raw
// extension members. The lambdas capture this, so the Recorder must outlive any stream using its
// callbacks.
struct Recorder {
    std::vector<std::string> log;
    StreamCallbacks callbacks() {
        StreamCallbacks cb;
        cb.on_content = [this](const std::string& t) { log.push_back("content:" + t); };
        cb.on_reasoning = [this](const std::string& t) { log.push_back("reasoning:" + t); };
        cb.on_state = [this](LLMState s) { log.push_back("state:" + state_name(s)); };
        cb.on_segment = [this](SegmentAction a, const std::string& text, const std::string& raw) {
            log.push_back("segment:" + std::to_string(static_cast<int>(a)) + "|" + text + "|" + raw);
        };
        return cb;
    }
};

// Returns the index of name in the recorded header order, or -1 when absent. This lets a test
// compare positions to check the order headers were written in.
std::ptrdiff_t header_position(const test::RecordedRequest& request, const std::string& name) {
    const auto names = request.header_names();
    const auto it = std::find(names.begin(), names.end(), name);
    return it == names.end() ? -1 : it - names.begin();
}

// A minimal streamed answer: one content delta carrying text, then an empty delta with
// finish_reason stop.
std::string sse_answer(const std::string& text) {
    return test::sse_body({json{{"choices", {{{"index", 0}, {"delta", {{"content", text}}}}}}}.dump(),
                           R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})"});
}

// ------------------------------------------------------------ the context

TEST(HostBackendTest, EveryContextCheckFirstFailureWins) {
    struct Case {
        const char* label;
        HostLlmContext context;
        std::string message;
    };
    // The table expects checks in a fixed order: gateway, cookie, referer, user, then whether
    // qorbin_ext parses, then whether it is an object. A context with several faults reports only
    // the first. The 300-deep brackets count as invalid JSON, not as a non-object, so depth is
    // limited while parsing. Surrounding whitespace is accepted.
    const std::vector<Case> cases = {
        {"all empty", {}, kNoGateway},
        {"gateway only: cookie reported although referer and user are empty too",
         {"https://gw", "", "", "", ""},
         "Host LLM cookie is not set."},
        {"no referer", {"https://gw", "c=1", "", "u", ""}, "Host LLM referer is not set."},
        {"no user", {"https://gw", "c=1", "https://ref", "", ""}, "Host LLM user is not set."},
        {"gateway missing wins over everything", {"", "", "", "", "["}, kNoGateway},
        {"unclosed brace", {"https://gw", "c=1", "https://ref", "u", "{\"a\":1"}, "Host LLM qorbin_ext is not valid JSON."},
        {"text after the object", {"https://gw", "c=1", "https://ref", "u", "{} x"}, "Host LLM qorbin_ext is not valid JSON."},
        {"too deep", {"https://gw", "c=1", "https://ref", "u", std::string(300, '[') + std::string(300, ']')},
         "Host LLM qorbin_ext is not valid JSON."},
        {"array", {"https://gw", "c=1", "https://ref", "u", "[1,2]"}, "Host LLM qorbin_ext must be a JSON object."},
        {"string", {"https://gw", "c=1", "https://ref", "u", "\"x\""}, "Host LLM qorbin_ext must be a JSON object."},
        {"null", {"https://gw", "c=1", "https://ref", "u", "null"}, "Host LLM qorbin_ext must be a JSON object."},
        {"usable without qorbin_ext", {"https://gw", "c=1", "https://ref", "u", ""}, ""},
        {"usable with an object", {"https://gw", "c=1", "https://ref", "u", " {\"a\":{}} "}, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(validate_host_context(c.context), c.message);
        // Valid contexts stop after the validator, because sending a request would need a server.
        if (c.message.empty()) continue;

        // Both calls report the same message without sending anything.
        auto backend = configured(host_config());
        backend->set_host_llm_context(c.context);
        Recorder rec;
        // The failure happens before any request is sent. The log therefore holds only the error
        // state and no waiting state, unlike the 401 case, where waiting comes first.
        const StreamResult stream = backend->chat_completion_stream(question(), {}, rec.callbacks());
        EXPECT_FALSE(stream.ok);
        EXPECT_EQ(stream.error, c.message);
        EXPECT_THAT(rec.log, ElementsAre("state:error"));
        // A buffered call with a scene goes through the same check and reports the same message.
        CompletionOptions options;
        options.scene = "compress";
        const CompletionResult buffered = backend->chat_completion_result(question(), options);
        EXPECT_FALSE(buffered.ok);
        EXPECT_EQ(buffered.error, c.message);
    }
}

TEST(HostBackendTest, FreshBackendHasAnEmptyContext) {
    HostBackend backend;
    // A backend that never received a context reports empty members, and the plain chat_completion
    // call yields an empty string instead of an answer.
    const HostLlmContext context = backend.host_llm_context();
    EXPECT_EQ(context.gateway_url, "");
    EXPECT_EQ(context.qorbin_ext, "");
    EXPECT_EQ(backend.chat_completion({make_message(MessageRole::user, "q")}), "");
}

// --------------------------------------------------------------- the body

TEST(HostBackendTest, RequestBodies) {
    const std::vector<ChatMessage> messages = question();
    const json wire_messages = json::array({{{"role", "user"}, {"content", "天气如何?"}}});
    const json wire_tools =
        json::parse(R"([{"type":"function","function":{"name":"get_weather","parameters":{"type":"object"}}}])");

    // Streaming: configured settings, tools, no scene whatever happens.
    json body = build_host_request_body(host_config(), context_for("https://gw"), messages, tools(), true, nullptr);
    // The streaming body has exactly these members. stream_options with include_usage appears only
    // when streaming, the user comes from the context, and neither the API key nor the base URL
    // shows up.
    EXPECT_EQ(body, json({{"model", "gw-model"},
                          {"temperature", 0.25},
                          {"max_tokens", 321},
                          {"stream", true},
                          {"user", "user-42"},
                          {"messages", wire_messages},
                          {"tools", wire_tools},
                          {"stream_options", {{"include_usage", true}}}}));

    // The context's qorbin_ext goes along as an object.
    body = build_host_request_body(host_config(), context_for("https://gw", R"({"trace":"t1","n":2})"), messages, {},
                                   true, nullptr);
    // The qorbin_ext string is parsed and sent as a JSON object, not as a string.
    EXPECT_EQ(body["qorbin_ext"], json({{"trace", "t1"}, {"n", 2}}));
    // An empty tool list leaves the tools member out entirely rather than sending an empty array.
    EXPECT_FALSE(body.contains("tools"));

    // Buffered with a scene and no qorbin_ext: an object with only the scene.
    CompletionOptions compress;
    compress.scene = "compress";
    // Buffered bodies carry stream false and no stream_options. With no context qorbin_ext, the
    // scene alone creates the object.
    body = build_host_request_body(host_config(), context_for("https://gw"), messages, {}, false, &compress);
    EXPECT_EQ(body, json({{"model", "gw-model"},
                          {"temperature", 0.25},
                          {"max_tokens", 321},
                          {"stream", false},
                          {"user", "user-42"},
                          {"messages", wire_messages},
                          {"qorbin_ext", {{"scene", "compress"}}}}));

    // A context qorbin_ext with members (one of them a scene): they stay, the call's scene wins.
    body = build_host_request_body(host_config(), context_for("https://gw", R"({"trace":"t1","scene":"chat"})"),
                                   messages, {}, false, &compress);
    // Context members are kept and merged with the call's scene. If the context has its own scene,
    // the call's value replaces it: "chat" becomes "compress".
    EXPECT_EQ(body["qorbin_ext"], json({{"trace", "t1"}, {"scene", "compress"}}));

    // Options without a scene leave qorbin_ext alone; their model and numbers apply.
    CompletionOptions oneshot;
    oneshot.model = "other";
    oneshot.temperature = 1.5;
    oneshot.max_tokens = 7;
    // Model, temperature and max_tokens in the options replace the configured 0.25 and 321 for
    // this call only.
    body = build_host_request_body(host_config(), context_for("https://gw"), messages, {}, false, &oneshot);
    // Without a scene and without a context qorbin_ext there is nothing to merge, so the member is
    // absent.
    EXPECT_FALSE(body.contains("qorbin_ext"));
    EXPECT_EQ(body["model"], "other");
    EXPECT_EQ(body["temperature"], 1.5);
    EXPECT_EQ(body["max_tokens"], 7);

    // An empty configured model leaves the member out.
    body = build_host_request_body(host_config(""), context_for("https://gw"), messages, {}, true, nullptr);
    EXPECT_FALSE(body.contains("model"));
    CompletionOptions empty_model;
    // Default options supply no model either, so an empty configured model still leaves the member
    // out of a buffered body.
    body = build_host_request_body(host_config(""), context_for("https://gw"), messages, {}, false, &empty_model);
    EXPECT_FALSE(body.contains("model"));
}

// ---------------------------------------------------------- over loopback

TEST(HostBackendTest, StreamedAnswerWithSegmentsOnTheWire) {
    ScriptedServer server;
    const std::string body = test::sse_body({
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"A"}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"B","x_qorbin_seg_id":"s1"}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"C","x_qorbin_revoke":{"seg_id":"s1","mode":"replace"}}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"E","x_qorbin_seg_id":"s2"}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"x_qorbin_revoke":{"seg_id":"s2","mode":"delete"}}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":3,"completion_tokens":2}})",
    });
    ScriptedResponse response = ScriptedResponse::sse(body);
    // Eleven-byte chunks cut SSE lines and JSON payloads across reads, so the stream parser must
    // reassemble partial lines before decoding.
    response.chunks = test::split_chunks(body, 11);
    server.enqueue(response);

    auto backend = configured(host_config());
    backend->set_host_llm_context(context_for(server.url("/gateway/chat?x=1"), R"({"trace":"t1"})"));
    Recorder rec;
    const StreamResult r = backend->chat_completion_stream(question(), tools(), rec.callbacks());

    ASSERT_TRUE(r.ok) << r.error;
    // The answer is traced as follows. "A" is plain text. "B" opens segment s1, giving "AB". A
    // replace revoke of s1 puts "C" in its place, giving "AC". "E" opens s2, giving "ACE". A
    // delete revoke of s2 removes it, leaving "AC".
    EXPECT_EQ(r.message.content, "AC");
    EXPECT_EQ(r.response_id, "gw-1");
    // Total tokens are derived as prompt plus completion: 3 + 2 = 5.
    EXPECT_EQ(r.usage.total_tokens, 5);
    // Only plain text reaches on_content. Segmented text goes through on_segment with its
    // extension members re-serialized. nlohmann orders object keys alphabetically, so "mode"
    // precedes "seg_id" whatever the server sent. A revoke without content passes empty text.
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:generating", "content:A",
                                     "segment:0|B|{\"x_qorbin_seg_id\":\"s1\"}",
                                     "segment:1|C|{\"x_qorbin_revoke\":{\"mode\":\"replace\",\"seg_id\":\"s1\"}}",
                                     "segment:0|E|{\"x_qorbin_seg_id\":\"s2\"}",
                                     "segment:1||{\"x_qorbin_revoke\":{\"mode\":\"delete\",\"seg_id\":\"s2\"}}",
                                     "state:done"));

    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    // The target keeps the path and query exactly as given in the gateway URL.
    EXPECT_EQ(request.target, "/gateway/chat?x=1") << "the gateway URL is used as it is";
    EXPECT_EQ(request.header("Cookie"), "session=abc; theme=dark");
    EXPECT_EQ(request.header("Referer"), "https://app.example/chat");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    EXPECT_FALSE(request.has_header("Authorization")) << "no API key goes to the gateway";
    // The headers are expected in the order Content-Type, Cookie, Referer. The later comparisons
    // check that order, and they also fail if Cookie or Referer is missing, since their position
    // is then -1.
    const std::ptrdiff_t content_type = header_position(request, "Content-Type");
    const std::ptrdiff_t cookie = header_position(request, "Cookie");
    const std::ptrdiff_t referer = header_position(request, "Referer");
    ASSERT_GE(content_type, 0);
    EXPECT_LT(content_type, cookie);
    EXPECT_LT(cookie, referer);

    const json sent = json::parse(request.body);
    EXPECT_EQ(sent["user"], "user-42");
    EXPECT_EQ(sent["qorbin_ext"], json({{"trace", "t1"}}));
    EXPECT_EQ(sent["stream"], true);
    // One tool, because the unnamed definition from tools() is filtered out before sending.
    EXPECT_EQ(sent["tools"].size(), 1u);
    EXPECT_EQ(sent["model"], "gw-model");
}

TEST(HostBackendTest, ResetEmptiesTheAnswerAndLaterTextStartsAgain) {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::sse(test::sse_body({
        R"({"choices":[{"delta":{"content":"draft "}}]})",
        R"({"choices":[{"delta":{"content":"more","x_qorbin_seg_id":"s"}}]})",
        R"({"choices":[{"delta":{"x_qorbin_reset":true}}]})",
        R"({"choices":[{"delta":{"content":"final"},"finish_reason":"stop"}]})",
    })));
    auto backend = configured(host_config());
    backend->set_host_llm_context(context_for(server.url("/gw")));
    Recorder rec;
    const StreamResult r = backend->chat_completion_stream(question(), {}, rec.callbacks());
    ASSERT_TRUE(r.ok) << r.error;
    // The reset event discards everything accumulated so far ("draft more"), so only text arriving
    // after it counts, and the answer is "final". The reset is logged as a segment event with
    // empty text.
    EXPECT_EQ(r.message.content, "final");
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:generating", "content:draft ",
                                     "segment:0|more|{\"x_qorbin_seg_id\":\"s\"}",
                                     "segment:2||{\"x_qorbin_reset\":true}", "content:final", "state:done"));
}

TEST(HostBackendTest, BufferedCallSendsTheSceneAndReadsTheAnswer) {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::json(
        R"({"id":"c1","choices":[{"message":{"role":"assistant","content":"summary"}}],"usage":{"prompt_tokens":9,"completion_tokens":1}})"));
    auto backend = configured(host_config());
    backend->set_host_llm_context(context_for(server.url("/gw"), R"({"trace":"t"})"));
    CompletionOptions options;
    options.scene = "compress";
    const CompletionResult r = backend->chat_completion_result(question(), options);
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.content, "summary");
    // Buffered usage is also summed: 9 prompt + 1 completion = 10.
    EXPECT_EQ(r.usage.total_tokens, 10);

    const auto request = server.requests().at(0);
    EXPECT_EQ(request.target, "/gw");
    EXPECT_EQ(request.header("Cookie"), "session=abc; theme=dark");
    const json sent = json::parse(request.body);
    // The context's trace and the call's scene end up in one object.
    EXPECT_EQ(sent["qorbin_ext"], json({{"trace", "t"}, {"scene", "compress"}}));
    EXPECT_EQ(sent["stream"], false);
    EXPECT_FALSE(sent.contains("stream_options"));
    EXPECT_FALSE(sent.contains("tools"));
}

TEST(HostBackendTest, BufferedFailures) {
    struct Case {
        const char* name;
        ScriptedResponse response;
        // An error ending in "*" is compared as a prefix, because the parser's full message text
        // is not fixed here.
        std::string error;  // exact, or a prefix when ending in "*"
        // A value of -1 is expected where no usage was read. The null-content case expects usage
        // to be kept even though the call fails.
        int prompt_tokens;
    };
    const std::vector<Case> cases = {
        {"502", ScriptedResponse::json(R"({"error":"down"})", 502), "host sync HTTP 502", -1},
        {"not JSON", ScriptedResponse::text("<html/>"), "host sync JSON: [json.exception.parse_error.101]*", -1},
        {"member of the wrong type", ScriptedResponse::json(R"({"choices":[{"message":{"content":3}}]})"),
         "host sync JSON: message.content must be a string or an array of content parts, not a number", -1},
        {"null content keeps usage",
         ScriptedResponse::json(R"({"choices":[{"message":{"content":null}}],"usage":{"prompt_tokens":4}})"),
         "host sync response has no content", 4},
        {"no choices", ScriptedResponse::json(R"({"choices":[]})"), "host sync response has no content", -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedServer server;
        server.enqueue(c.response);
        auto backend = configured(host_config());
        backend->set_host_llm_context(context_for(server.url("/gw")));
        const CompletionResult r = backend->chat_completion_result(question(), {});
        EXPECT_FALSE(r.ok);
        // Strips the trailing "*" before the prefix comparison.
        if (c.error.back() == '*') {
            EXPECT_THAT(r.error, StartsWith(c.error.substr(0, c.error.size() - 1)));
        } else {
            EXPECT_EQ(r.error, c.error);
        }
        EXPECT_EQ(r.usage.prompt_tokens, c.prompt_tokens);
    }

    // A connection to a port with no listener fails at the transport level. It must still produce
    // an error, but not one shaped like an HTTP status failure.
    auto refused = configured(host_config());
    refused->set_host_llm_context(
        context_for("http://127.0.0.1:" + std::to_string(test::unused_loopback_port()) + "/gw"));
    const CompletionResult r = refused->chat_completion_result(question(), {});
    EXPECT_FALSE(r.ok);
    EXPECT_THAT(r.error, Not(IsEmpty()));
    EXPECT_THAT(r.error, Not(StartsWith("host sync HTTP")));
}

TEST(HostBackendTest, StreamRejectedWith401) {
    ScriptedServer server;
    server.enqueue(ScriptedResponse::json(R"({"error":"login expired"})", 401));
    auto backend = configured(host_config());
    backend->set_host_llm_context(context_for(server.url("/gw")));
    Recorder rec;
    const StreamResult r = backend->chat_completion_stream(question(), {}, rec.callbacks());
    EXPECT_FALSE(r.ok);
    // A rejected stream reports the status and the raw response body together.
    EXPECT_EQ(r.error, R"(HTTP 401: {"error":"login expired"})");
    // Waiting is logged before error here, because the request was actually sent before the status
    // came back.
    EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:error"));
}

// ------------------------------------------------------- through the client

TEST(HostBackendTest, ClientSelectsItAndAReconfigurationDropsTheContext) {
    ScriptedServer server;
    // The fallback answers every request, so this test never needs to enqueue more responses.
    server.set_fallback(ScriptedResponse::sse(sse_answer("pong")));
    LLMClient client;
    ASSERT_TRUE(client.configure(host_config()));
    EXPECT_FALSE(client.is_local());

    // Until the host gives a context every call says so.
    StreamResult r = client.chat_completion_stream(question(), {}, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoGateway);

    // A successful set returns true and leaves last_error empty.
    ASSERT_TRUE(client.set_host_llm_context(context_for(server.url("/gw"))));
    EXPECT_EQ(client.last_error(), "");
    r = client.chat_completion_stream(question(), {}, {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.message.content, "pong");

    // A reconfiguration builds a new backend: the context is gone.
    ASSERT_TRUE(client.configure(host_config("next-model")));
    r = client.chat_completion_stream(question(), {}, {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoGateway);
    CompletionResult buffered = client.chat_completion_result(question(), {});
    EXPECT_EQ(buffered.error, kNoGateway);
    EXPECT_EQ(client.last_error(), kNoGateway);

    // So does one caused by an override (whose base_url the host backend ignores).
    ASSERT_TRUE(client.set_host_llm_context(context_for(server.url("/gw"))));
    LlmOverride override_settings;
    override_settings.model = "override-model";
    override_settings.base_url = "http://ignored.invalid";
    // Setting an override also rebuilds the backend and drops the context. The override's base_url
    // is ignored for host, so the effective base_url stays the configured one.
    ASSERT_TRUE(client.set_override(override_settings));
    EXPECT_EQ(client.effective_config().base_url, host_config().base_url);
    EXPECT_EQ(client.chat_completion_stream(question(), {}, {}).error, kNoGateway);
    ASSERT_TRUE(client.set_host_llm_context(context_for(server.url("/gw"))));
    ASSERT_TRUE(client.chat_completion_stream(question(), {}, {}).ok);
    // After the context is given again, the override's model reaches the request body.
    EXPECT_EQ(json::parse(server.requests().back().body)["model"], "override-model");

    // Another backend refuses the context.
    LLMConfig openai = host_config();
    openai.backend = "openai";
    // An empty override is set first so the later openai configuration is not combined with the
    // earlier model override.
    ASSERT_TRUE(client.set_override({}));
    ASSERT_TRUE(client.configure(openai));
    // Only the host backend accepts a context; any other backend returns false and sets
    // last_error.
    EXPECT_FALSE(client.set_host_llm_context(context_for(server.url("/gw"))));
    EXPECT_EQ(client.last_error(), "Current LLM backend is not host.");
}

TEST(HostBackendTest, SideCompletionCarriesTheGatewayContext) {
    ScriptedServer server;
    server.set_fallback(ScriptedResponse::json(R"({"choices":[{"message":{"content":"A title"}}]})"));
    LLMClient client;
    ASSERT_TRUE(client.configure(host_config()));
    // Side completions use the same context and fail the same way before it is set.
    CompletionResult r = client.side_completion(question(), {});
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, kNoGateway);

    ASSERT_TRUE(client.set_host_llm_context(context_for(server.url("/gw"))));
    r = client.side_completion(question(), {});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.content, "A title");
    EXPECT_EQ(server.requests().at(0).header("Cookie"), "session=abc; theme=dark");
    EXPECT_EQ(json::parse(server.requests().at(0).body)["user"], "user-42");
}

// ---------------------------------------------------------------- threads

// The host replaces the context while requests stream: every request carries
// one context whole (its cookie, referer, user and qorbin_ext belong together)
// and nothing is read while it is being written (this suite runs under TSan).
TEST(HostBackendConcurrency, ContextReplacedWhileRequestsStream) {
    ScriptedServer server;
    server.set_fallback(ScriptedResponse::sse(sse_answer("ok")));
    const std::string url = server.url("/gw");
    // Every member encodes the same version number. Each recorded request can therefore be checked
    // for belonging to a single context, with no mixing across a concurrent replacement.
    auto versioned = [&](int v) {
        HostLlmContext context;
        context.gateway_url = url;
        context.cookie = "v=" + std::to_string(v);
        context.referer = "https://ref/" + std::to_string(v);
        context.user = "u" + std::to_string(v);
        context.qorbin_ext = json{{"v", v}}.dump();
        return context;
    };

    LLMClient client;
    ASSERT_TRUE(client.configure(host_config()));
    ASSERT_TRUE(client.set_host_llm_context(versioned(0)));

    std::atomic<bool> done{false};
    std::atomic<int> replaced{0};
    // Replaces the context as fast as possible, incrementing the version each time, until the main
    // thread sets done.
    std::thread host([&] {
        for (int v = 1; !done.load(); ++v) {
            EXPECT_TRUE(client.set_host_llm_context(versioned(v)));
            replaced.store(v);
            std::this_thread::yield();
        }
    });

    constexpr int kRequests = 40;
    int ok = 0;
    // Each iteration streams once, and every even iteration also sends a buffered call. The
    // buffered call fails on the streamed fallback answer, but its request is still recorded and
    // checked.
    for (int i = 0; i < kRequests; ++i) {
        StreamCallbacks callbacks;
        callbacks.on_content = [](const std::string&) {};
        if (client.chat_completion_stream(question(), {}, callbacks).ok) ++ok;
        // Buffered calls too (the streamed fallback answer fails them; they
        // only have to carry one whole context).
        if (i % 2 == 0) (void)client.chat_completion_result(question(), {});
    }
    done.store(true);
    host.join();
    // Every streamed request must succeed even while the context is being swapped underneath it.
    EXPECT_EQ(ok, kRequests);
    EXPECT_GT(replaced.load(), 0);

    const auto requests = server.requests();
    // 40 streamed plus 20 buffered requests (i = 0, 2, …, 38) give 60 recorded requests.
    ASSERT_EQ(requests.size(), static_cast<std::size_t>(kRequests + kRequests / 2));
    for (const auto& request : requests) {
        const std::string cookie = request.header("Cookie");
        ASSERT_THAT(cookie, StartsWith("v="));
        // The version taken from the cookie must match the referer, user and qorbin_ext of the
        // same request. A mismatch would mean the members were read from two different contexts.
        const std::string v = cookie.substr(2);
        EXPECT_EQ(request.header("Referer"), "https://ref/" + v);
        const json body = json::parse(request.body);
        EXPECT_EQ(body["user"], "u" + v);
        EXPECT_EQ(body["qorbin_ext"]["v"], std::stoi(v));
    }
}

}  // namespace
}  // namespace vexa
