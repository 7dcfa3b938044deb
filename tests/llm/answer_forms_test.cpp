// Answers in the forms some providers and gateways use instead of plain text
// members, through both remote backends on real loopback HTTP: content sent
// as an array of parts (text and thinking), reasoning carried only in
// "reasoning_details" (whose entries go back unchanged with the assistant
// message), and members of a wrong kind failing with an error that names them.

#include "llm/host_backend.hpp"
#include "llm/openai_backend.hpp"

#include "fixtures/scripted_server.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::ScriptedResponse;
using test::ScriptedServer;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// One backend on one scripted server; "openai" or "host".
struct Endpoint {
    std::string kind;
    // The server is declared before backend, so it is destroyed after it. The backend never
    // outlives the loopback server it sends requests to.
    ScriptedServer server;
    // The backend is held through the ILLMBackend interface, so every test body calls both kinds
    // in exactly the same way.
    std::unique_ptr<ILLMBackend> backend;

    // kind selects both the backend that is built and the label that sync_label returns. Only
    // "host" builds a HostBackend; any other string builds the OpenAI-compatible one. A configure
    // failure is reported through the non-fatal EXPECT_TRUE along with its error text, so
    // construction still finishes and the failure shows up again in the later calls.
    explicit Endpoint(std::string k) : kind(std::move(k)) {
        LLMConfig config;
        config.backend = kind;
        // Each Endpoint owns its own server. Request counts such as requests().at(1) therefore
        // cover only this endpoint's calls. The host backend is also pointed at "/gw" on that same
        // server.
        config.base_url = server.base_url() + "/v1";
        config.model = "m";
        config.timeout_seconds = 10;
        std::string error;
        if (kind == "host") {
            auto host = std::make_unique<HostBackend>();
            EXPECT_TRUE(host->configure(config, error, nullptr)) << error;
            // The host backend takes a gateway context after configure. Every field gets a fixed
            // placeholder value, and none of them is checked by these tests.
            HostLlmContext context;
            context.gateway_url = server.url("/gw");
            context.cookie = "c=1";
            context.referer = "https://app.example/";
            context.user = "u";
            host->set_host_llm_context(context);
            backend = std::move(host);
        } else {
            auto openai = std::make_unique<OpenAICompatibleBackend>();
            EXPECT_TRUE(openai->configure(config, error, nullptr)) << error;
            backend = std::move(openai);
        }
    }
    // The label of the buffered call's error texts.
    std::string sync_label() const { return kind == "host" ? "host sync" : "openai sync"; }
};

// Each table-driven test below runs every case against both backends, in this order.
const std::vector<std::string> kBackends = {"openai", "host"};

// The recorder turns each callback into a line of the form "kind:text". A test can then compare
// the whole order of states and deltas with a single ElementsAre.
struct Recorder {
    std::vector<std::string> log;
    // The lambdas capture this, so the Recorder must outlive any call that is given these
    // callbacks. In every test it is a local that lives through the call.
    StreamCallbacks callbacks() {
        StreamCallbacks cb;
        cb.on_content = [this](const std::string& t) { log.push_back("content:" + t); };
        cb.on_reasoning = [this](const std::string& t) { log.push_back("reasoning:" + t); };
        // state_name produces the names seen in the expectations: waiting, thinking, generating,
        // tool_calling, done and error.
        cb.on_state = [this](LLMState s) { log.push_back("state:" + state_name(s)); };
        return cb;
    }
};

ChatMessage user(const std::string& text) { return make_message(MessageRole::user, text); }

// A stream whose body arrives one byte per write: every byte boundary of it
// is a boundary the client may see.
ScriptedResponse byte_by_byte(const std::vector<std::string>& chunks) {
    // sse_body frames the chunks as a server-sent-events body. The split below then delivers that
    // body one byte per write.
    const std::string body = test::sse_body(chunks);
    ScriptedResponse r = ScriptedResponse::sse(body);
    // With one-byte pieces, a JSON chunk, an SSE line end or a multi-byte character can each
    // arrive cut at any point.
    r.chunks = test::split_chunks(body, 1);
    return r;
}

// Each tool call is flattened into "id|name|arguments;", so a case states its expected calls as
// one string, and the empty string means no calls. For example, the Oslo case expects
// "D681PevKs|get_weather|{\"city\": \"Oslo\"};".
std::string calls_of(const StreamResult& r) {
    std::string out;
    for (const ToolCall& c : r.message.tool_calls) out += c.id + "|" + c.name + "|" + c.arguments + ";";
    return out;
}

// ------------------------------------------------------------- content parts

// A provider that streams its reasoning models' content as arrays of parts:
// "text" parts are the answer, "thinking" parts (their "thinking" a list of
// text parts) the reasoning.
TEST(AnswerFormsTest, ContentPartsStreamed) {
    // reasoning is nullopt when the case expects no reasoning at all. log is the exact callback
    // order, including state changes.
    struct Case {
        const char* name;
        std::vector<std::string> chunks;
        std::string content;
        std::optional<std::string> reasoning;
        std::string calls;
        std::vector<std::string> log;
    };
    // In the last case, a text part whose text is null and a thinking part with no thinking member
    // add nothing and raise no error. An empty parts array is skipped in the same way.
    const std::vector<Case> cases = {
        {"text parts only",
         {R"({"id":"a1","object":"chat.completion.chunk","choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})",
          R"({"id":"a1","choices":[{"index":0,"delta":{"content":[{"type":"text","text":"2 + 2"}]},"finish_reason":null}]})",
          R"({"id":"a1","choices":[{"index":0,"delta":{"content":[{"type":"text","text":" = 4"}]},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":6,"total_tokens":15}})"},
         "2 + 2 = 4", std::nullopt, "",
         {"state:waiting", "state:generating", "content:2 + 2", "content: = 4", "state:done"}},
        {"thinking then text",
         {R"({"id":"a2","choices":[{"index":0,"delta":{"role":"assistant","content":""}}]})",
          R"({"id":"a2","choices":[{"index":0,"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"The user adds "}]}]}}]})",
          R"({"id":"a2","choices":[{"index":0,"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"two and two."}]}]}}]})",
          R"({"id":"a2","choices":[{"index":0,"delta":{"content":[{"type":"text","text":"4"}]},"finish_reason":"stop"}]})"},
         "4", "The user adds two and two.", "",
         {"state:waiting", "state:thinking", "reasoning:The user adds ", "reasoning:two and two.",
          "state:generating", "content:4", "state:done"}},
        {"thinking and text in one delta, thinking as a string",
         {R"({"choices":[{"index":0,"delta":{"content":[{"type":"thinking","thinking":"Short."},{"type":"text","text":"Yes."}]},"finish_reason":"stop"}]})"},
         "Yes.", "Short.", "",
         {"state:waiting", "state:thinking", "reasoning:Short.", "state:generating", "content:Yes.", "state:done"}},
        {"mixed with tool calls",
         {R"({"choices":[{"index":0,"delta":{"content":[{"type":"thinking","thinking":[{"type":"text","text":"Need the weather."}]}]}}]})",
          R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"Checking."}]}}]})",
          R"({"choices":[{"index":0,"delta":{"content":"","tool_calls":[{"id":"D681PevKs","function":{"name":"get_weather","arguments":"{\"city\": \"Oslo\"}"},"index":0}]},"finish_reason":"tool_calls"}]})"},
         "Checking.", "Need the weather.", "D681PevKs|get_weather|{\"city\": \"Oslo\"};",
         {"state:waiting", "state:thinking", "reasoning:Need the weather.", "state:generating", "content:Checking.",
          "state:tool_calling", "state:done"}},
        {"parts of other types skipped, strings and arrays alternate",
         {R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":"See "},{"type":"reference","reference_ids":[1]},{"type":"text","text":"the docs"}]}}]})",
          R"({"choices":[{"index":0,"delta":{"content":"."}}]})",
          R"({"choices":[{"index":0,"delta":{"content":[]}}]})",
          R"({"choices":[{"index":0,"delta":{"content":[{"type":"text","text":null},{"type":"thinking"}]},"finish_reason":"stop"}]})"},
         "See the docs.", std::nullopt, "",
         {"state:waiting", "state:generating", "content:See the docs", "content:.", "state:done"}},
    };
    // A fresh Endpoint per case gives each server exactly one queued response. Nothing is carried
    // over from the previous case.
    for (const std::string& kind : kBackends) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ": " + c.name);
            Endpoint e(kind);
            e.server.enqueue(byte_by_byte(c.chunks));
            Recorder rec;
            // The call passes no tools. The single user message is enough because the server
            // replies with its script regardless of the request.
            const StreamResult r = e.backend->chat_completion_stream({user("q")}, {}, rec.callbacks());
            ASSERT_TRUE(r.ok) << r.error;
            EXPECT_EQ(r.message.content, c.content);
            // Text-only answers leave reasoning_content as nullopt rather than an empty string.
            EXPECT_EQ(r.message.reasoning_content, c.reasoning);
            EXPECT_EQ(calls_of(r), c.calls);
            // Thinking parts inside content fill reasoning_content only. reasoning_details stays
            // empty because no entries of that member were sent.
            EXPECT_TRUE(r.message.reasoning_details.empty());
            // The logs show one state change per phase. Two text parts in one chunk come out as a
            // single delta: "See " and "the docs" arrive as "content:See the docs".
            EXPECT_THAT(rec.log, ElementsAreArray(c.log));
        }
    }
}

// Parts of types this library does not read leave one log line per call,
// however many chunks hold them.
TEST(AnswerFormsTest, SkippedPartsAreLoggedOncePerCall) {
    // Only the OpenAI-compatible backend is checked here. The log lines are read from stderr.
    Endpoint e("openai");
    const std::string with_reference =
        R"({"choices":[{"index":0,"delta":{"content":[{"type":"reference","reference_ids":[1]},{"type":"text","text":"a"}]}}]})";
    // The same chunk three times, each with a "reference" part, tests that repeats across chunks
    // of one call add no further lines.
    e.server.enqueue(ScriptedResponse::sse(test::sse_body({with_reference, with_reference, with_reference})));
    // This second queued response answers the buffered call. It holds two unread part types,
    // image_url and then audio.
    e.server.enqueue(ScriptedResponse::json(
        R"({"choices":[{"message":{"content":[{"type":"image_url","image_url":{"url":"https://x"}},{"type":"audio"},{"type":"text","text":"b"}]}}]})"));

    ::testing::internal::CaptureStderr();
    // The callbacks are empty, which the stream call accepts.
    const StreamResult streamed = e.backend->chat_completion_stream({user("q")}, {}, {});
    const CompletionResult buffered = e.backend->chat_completion_result({user("q")}, {});
    const std::string log = ::testing::internal::GetCapturedStderr();
    // "aaa" is the text part of each of the three chunks, joined in order.
    EXPECT_EQ(streamed.message.content, "aaa");
    EXPECT_EQ(buffered.content, "b");

    std::vector<std::string> lines;
    // The captured text is split at each '\n', and only lines mentioning "content parts" are kept.
    // Text after the last newline is not examined.
    for (std::size_t at = 0, end; (end = log.find('\n', at)) != std::string::npos; at = end + 1) {
        const std::string line = log.substr(at, end - at);
        if (line.find("content parts") != std::string::npos) lines.push_back(line);
    }
    // Exactly two lines are expected: one from the streamed call naming "reference" and one from
    // the buffered call naming "image_url". audio, the second unread type in that answer, adds no
    // line of its own.
    EXPECT_THAT(lines, ElementsAre(::testing::HasSubstr("(\"reference\")"), ::testing::HasSubstr("(\"image_url\")")));
}

// Whole answers: the buffered call and a server that ignores "stream".
TEST(AnswerFormsTest, ContentPartsInWholeAnswers) {
    // The usage member gives no total_tokens, and the message holds both thinking and text parts
    // plus one encrypted reasoning_details entry.
    const std::string answer = R"({"id":"w1","object":"chat.completion","choices":[{"index":0,"finish_reason":"stop",
        "message":{"role":"assistant","content":[{"type":"thinking","thinking":[{"type":"text","text":"Simple sum."}]},
                   {"type":"text","text":"2 + 2 = 4"}],
                   "reasoning_details":[{"type":"reasoning.encrypted","data":"eA==","index":0}]}}],
        "usage":{"prompt_tokens":3,"completion_tokens":4}})";
    for (const std::string& kind : kBackends) {
        SCOPED_TRACE(kind);
        Endpoint e(kind);
        e.server.enqueue(ScriptedResponse::json(answer));
        const CompletionResult buffered = e.backend->chat_completion_result({user("q")}, {});
        ASSERT_TRUE(buffered.ok) << buffered.error;
        EXPECT_EQ(buffered.content, "2 + 2 = 4");
        // 7 is prompt_tokens 3 plus completion_tokens 4, derived because the answer states no
        // total.
        EXPECT_EQ(buffered.usage.total_tokens, 7);

        // The server answers the streaming request with plain JSON. The backend must still return
        // the whole message and replay it through the callbacks.
        e.server.enqueue(ScriptedResponse::json(answer));
        Recorder rec;
        const StreamResult streamed = e.backend->chat_completion_stream({user("q")}, {}, rec.callbacks());
        ASSERT_TRUE(streamed.ok) << streamed.error;
        EXPECT_EQ(streamed.message.content, "2 + 2 = 4");
        EXPECT_EQ(streamed.message.reasoning_content, std::optional<std::string>("Simple sum."));
        // The encrypted entry is kept exactly as received, compared as parsed JSON.
        EXPECT_THAT(streamed.message.reasoning_details,
                    ElementsAre(json::parse(R"({"type":"reasoning.encrypted","data":"eA==","index":0})")));
        // The whole answer replays as one reasoning delta and then one content delta, with the
        // same states a stream would produce.
        EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:thinking", "reasoning:Simple sum.",
                                         "state:generating", "content:2 + 2 = 4", "state:done"));
    }
}

// ---------------------------------------------------------- reasoning_details

// A gateway that carries the reasoning only in "reasoning_details" entries:
// readable and summarised ones become reasoning deltas, every entry (the
// encrypted one too) is kept as it came and goes back with the assistant
// message in the next request of the tool round.
TEST(AnswerFormsTest, ReasoningDetailsAcrossAToolRound) {
    // Three reasoning.text entries share index 0, and the last of them has empty text and a
    // signature. A summary and an encrypted entry follow under their own indices.
    const std::vector<std::string> entries = {
        R"({"type":"reasoning.text","text":"Let me","format":"f-v1","index":0})",
        R"({"type":"reasoning.text","text":" check.","format":"f-v1","index":0})",
        R"({"type":"reasoning.text","text":"","signature":"c2ln","format":"f-v1","index":0})",
        R"({"type":"reasoning.summary","summary":"Looked up the weather.","id":"rs_1","format":"f-v2","index":1})",
        R"({"type":"reasoning.encrypted","data":"gAAAAABpZ3Vl\u00e9==","id":"rs_1","format":"f-v2","index":2})",
    };
    // The first chunk also carries "reasoning":null, which must not count as reasoning.
    std::vector<std::string> chunks;
    chunks.push_back(R"({"id":"gen-1","choices":[{"index":0,"delta":{"role":"assistant","content":"","reasoning":null,"reasoning_details":[)" +
                     entries[0] + "]}}]}");
    // Every further entry arrives in a chunk of its own, with content always an empty string.
    for (std::size_t i = 1; i < entries.size(); ++i) {
        chunks.push_back(R"({"id":"gen-1","choices":[{"index":0,"delta":{"content":"","reasoning_details":[)" + entries[i] +
                         "]}}]}");
    }
    // The last chunk carries an empty entry list alongside the tool call and finish_reason
    // tool_calls.
    chunks.push_back(R"({"id":"gen-1","choices":[{"index":0,"delta":{"reasoning_details":[],"tool_calls":[{"index":0,"id":"call_1","type":"function","function":{"name":"weather","arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
    // All five entries are expected back in order, including the empty-text entry and the
    // encrypted one that produce no reasoning text.
    json expected_entries = json::array();
    for (const std::string& e : entries) expected_entries.push_back(json::parse(e));

    for (const std::string& kind : kBackends) {
        SCOPED_TRACE(kind);
        Endpoint e(kind);
        // Two responses are queued: the tool-round stream first, then the follow-up answer.
        e.server.enqueue(byte_by_byte(chunks));
        e.server.enqueue(ScriptedResponse::sse(test::sse_body(
            {R"({"choices":[{"index":0,"delta":{"content":"Sunny."},"finish_reason":"stop"}]})"})));

        Recorder rec;
        const StreamResult first = e.backend->chat_completion_stream({user("Weather?")}, {}, rec.callbacks());
        ASSERT_TRUE(first.ok) << first.error;
        // The reasoning text is "Let me" + " check." + "Looked up the weather.", joined with no
        // separator. The empty-text entry and the encrypted entry add nothing.
        EXPECT_EQ(first.message.reasoning_content, std::optional<std::string>("Let me check.Looked up the weather."));
        EXPECT_EQ(json(first.message.reasoning_details), expected_entries);
        // Three reasoning deltas appear, not five, and there is no generating state because every
        // content string was empty.
        EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:thinking", "reasoning:Let me", "reasoning: check.",
                                         "reasoning:Looked up the weather.", "state:tool_calling", "state:done"));

        // The tool result is built as a user message and then switched to the tool role. It is
        // tied to the call by tool_call_id "call_1".
        ChatMessage result = user(R"({"success":true,"sky":"clear"})");
        result.role = MessageRole::tool;
        result.tool_call_id = "call_1";
        // first.message is sent back unchanged as the assistant turn, carrying the kept entries.
        const std::vector<ChatMessage> round_two = {user("Weather?"), first.message, result};
        const StreamResult second = e.backend->chat_completion_stream(round_two, {}, {});
        ASSERT_TRUE(second.ok) << second.error;

        // at(1) is the second request this endpoint's server received, which is the follow-up. It
        // throws if that request never arrived.
        const json sent = json::parse(e.server.requests().at(1).body)["messages"];
        ASSERT_EQ(sent.size(), 3u);
        // Only the assistant message carries reasoning_details. The user and tool messages must
        // not gain the member.
        EXPECT_FALSE(sent[0].contains("reasoning_details"));
        EXPECT_EQ(sent[1]["reasoning_details"], expected_entries);
        EXPECT_FALSE(sent[2].contains("reasoning_details"));
    }
}

// Where reasoning arrives under more than one name, one of them is shown.
TEST(AnswerFormsTest, ReasoningTakenFromOneSourceOnly) {
    // reasoning is the only text expected from whichever source wins.
    struct Case {
        const char* name;
        std::string delta;
        std::string reasoning;
    };
    // The precedence checked is: a non-empty reasoning_content first, then thinking parts ahead of
    // reasoning_details. A reasoning string with identical detail text is shown once, and an empty
    // reasoning_content falls through to the details.
    const std::vector<Case> cases = {
        {"reasoning beside the same text in reasoning_details",
         R"({"reasoning":"same","reasoning_details":[{"type":"reasoning.text","text":"same"}]})", "same"},
        {"reasoning_content before everything else",
         R"({"reasoning_content":"rc","reasoning":"r","content":[{"type":"thinking","thinking":"t"}],"reasoning_details":[{"type":"reasoning.text","text":"d"}]})",
         "rc"},
        {"thinking parts before reasoning_details",
         R"({"content":[{"type":"thinking","thinking":"t"}],"reasoning_details":[{"type":"reasoning.summary","summary":"d"}]})",
         "t"},
        {"empty reasoning_content gives way",
         R"({"reasoning_content":"","reasoning_details":[{"type":"reasoning.summary","summary":"d"}]})", "d"},
    };
    // Only the OpenAI-compatible backend is used, with a single chunk that ends the stream.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Endpoint e("openai");
        e.server.enqueue(ScriptedResponse::sse(test::sse_body(
            {R"({"choices":[{"index":0,"delta":)" + c.delta + R"(,"finish_reason":"stop"}]})"})));
        Recorder rec;
        const StreamResult r = e.backend->chat_completion_stream({user("q")}, {}, rec.callbacks());
        ASSERT_TRUE(r.ok) << r.error;
        EXPECT_EQ(r.message.reasoning_content, std::optional<std::string>(c.reasoning));
        // Exactly one reasoning delta is expected, so the losing sources must not be emitted as
        // well. There is no generating state because no case sends text content.
        EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:thinking", "reasoning:" + c.reasoning, "state:done"));
    }
}

// ------------------------------------------------------------ wrong kinds

TEST(AnswerFormsTest, WrongKindsAreNamedInTheError) {
    // Each error text is the path to the wrong member followed by the kind that was found instead.
    struct Case {
        const char* message;  // the "message" (whole answer) / "delta" (stream) object
        std::string error;    // what follows "message." or "delta."
    };
    // Paths use "[]" for any array element, for example "content[].text" and
    // "tool_calls[].function.arguments".
    const std::vector<Case> cases = {
        {R"({"content":7})", "content must be a string or an array of content parts, not a number"},
        {R"({"content":{"type":"text","text":"x"}})",
         "content must be a string or an array of content parts, not an object"},
        {R"({"content":["x"]})", "content[] must be a content part (an object), not a string"},
        {R"({"content":[{"type":"text","text":["x"]}]})", "content[].text must be a string, not an array"},
        {R"({"content":[{"type":"thinking","thinking":{"text":"x"}}]})",
         "content[].thinking must be a string or an array of text parts, not an object"},
        {R"({"reasoning_details":"x"})", "reasoning_details must be an array, not a string"},
        {R"({"reasoning_details":[{"type":"reasoning.summary","summary":3}]})",
         "reasoning_details[].summary must be a string, not a number"},
        {R"({"tool_calls":[{"id":"c","function":{"name":"f","arguments":{"city":"Oslo"}}}]})",
         "tool_calls[].function.arguments must be a string, not an object"},
        {R"({"tool_calls":[{"id":5,"function":{"name":"f"}}]})", "tool_calls[].id must be a string, not a number"},
    };
    // Each case is tried three ways on one endpoint: as a streamed delta, as a buffered whole
    // answer, and as a whole answer given to a streaming request.
    for (const std::string& kind : kBackends) {
        for (const Case& c : cases) {
            SCOPED_TRACE(kind + ": " + c.message);
            Endpoint e(kind);
            // The first chunk is valid, so the test can check that content received before the bad
            // chunk survives the failure.
            e.server.enqueue(ScriptedResponse::sse(test::sse_body(
                {R"({"choices":[{"index":0,"delta":{"content":"partial"}}]})",
                 R"({"choices":[{"index":0,"delta":)" + std::string(c.message) + R"(,"finish_reason":"stop"}]})"})));
            Recorder rec;
            const StreamResult streamed = e.backend->chat_completion_stream({user("q")}, {}, rec.callbacks());
            EXPECT_FALSE(streamed.ok);
            // Stream errors read "Stream error: delta." followed by the path.
            EXPECT_EQ(streamed.error, "Stream error: delta." + c.error);
            EXPECT_EQ(streamed.message.content, "partial");
            // The error state follows the generating state that the partial content caused, with
            // no done state.
            EXPECT_THAT(rec.log, ElementsAre("state:waiting", "state:generating", "content:partial", "state:error"));

            // The same object is embedded as "message", the member whole answers use.
            const std::string whole = R"({"choices":[{"index":0,"message":)" + std::string(c.message) + "}]}";
            e.server.enqueue(ScriptedResponse::json(whole));
            const CompletionResult buffered = e.backend->chat_completion_result({user("q")}, {});
            EXPECT_FALSE(buffered.ok);
            // The buffered call prefixes the backend's label and " JSON: " instead of "Stream
            // error: ".
            EXPECT_EQ(buffered.error, e.sync_label() + " JSON: message." + c.error);

            e.server.enqueue(ScriptedResponse::json(whole));
            const StreamResult ignored_stream = e.backend->chat_completion_stream({user("q")}, {}, {});
            EXPECT_FALSE(ignored_stream.ok);
            // A whole answer to a streaming request reports the path under "message." rather than
            // "delta.", while keeping the stream prefix.
            EXPECT_EQ(ignored_stream.error, "Stream error: message." + c.error);
        }
    }
}

}  // namespace
}  // namespace vexa
