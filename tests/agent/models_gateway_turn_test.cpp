// The host's own LLM gateway and run-time model switching seen from a host:
// whole turns through both public interfaces against scripted loopback
// chat-completions servers, plus the model reports of the facade.

#include "vexa_core/core_session.hpp"
#include "vexa_core/vexa_core.h"

#include "agent_test_util.hpp"
#include "public_driver.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::answer_response;
using test::CDriver;
using test::CppDriver;
using test::Driver;
using test::Outcome;
using test::ScriptedResponse;
using test::tool_response;
namespace fs = std::filesystem;

// Policy bit passed by default from Host::initialize; tests OR it with kNoModelTool when both
// behaviours are wanted.
constexpr std::uint32_t kNoLocalMemory = 0x08;  // keeps background extraction from adding requests
// Policy bit that removes model_management from the offered tools while skill_inspect_tool stays,
// as PolicyRemovesOnlyTheModelTool checks.
constexpr std::uint32_t kNoModelTool = 0x40;

using test::read_text;
using test::write_text;

// Every test reads, patches and compares this one file;
// ModelMadeSwitchesStayWithinWhatTheUserListed compares it byte for byte before and after a
// session.
fs::path config_file(const fs::path& base) { return base / "config" / "agent_config.json"; }

// The shared configuration writer with its llm section patched, and the
// catalog directories pinned.
void write_config(const fs::path& base, const std::string& base_url, const json& llm_patch = json::object(),
                  const json& agent_patch = json::object()) {
    // The shared writer runs first, then its file is reparsed and patched. Each top-level key of
    // llm_patch replaces llm.<key> wholesale, so {"backend":"host"} changes only llm.backend and
    // leaves the other llm keys from the shared writer.
    test::write_agent_config(base, base_url, agent_patch);
    json config = json::parse(read_text(config_file(base)));
    for (auto it = llm_patch.begin(); it != llm_patch.end(); ++it) config["llm"][it.key()] = it.value();
    // Relative catalog paths: the status report echoes "./model" as model_dir and resolves it
    // against the base directory.
    config["paths"]["config_dir"] = "./config";
    config["paths"]["model_dir"] = "./model";
    // Rewritten with four-space indentation over the shared writer's output, before any session
    // reads it.
    write_text(config_file(base), config.dump(4));
}

// What the host saw of a turn, segment instructions included (the shared
// driver's event record has no segment field).
struct Seen {
    // Numeric event type from either interface; describe only knows 3 (content), 14 (segment), 7
    // (done) and 8 (error).
    int type = 0;
    std::string text;
    std::string segment;
};

// Turns one event into the string the tests compare. For example, content "draft" with segment
// {"x_qorbin_seg_id":"s1"} becomes `content:draft {"x_qorbin_seg_id":"s1"}`. Any other type yields
// an empty string, which send drops.
std::string describe(const Seen& e) {
    switch (e.type) {
        // A segment text is appended only when present, so a plain chunk gives "content:Hello "
        // with its trailing space intact.
        case 3: return "content:" + e.text + (e.segment.empty() ? "" : " " + e.segment);
        // Segment events always carry the separating space, so a delete with no text reads
        // "segment: {...}".
        case 14: return "segment:" + e.text + " " + e.segment;
        case 7: return "done:" + e.text;
        case 8: return "error:" + e.text;
        default: return {};
    }
}

// The result of one send: the success flag and error text, plus the filtered event lines.
struct Turn {
    Outcome outcome;
    std::vector<std::string> events;  // content, segment, done and error events in order
};

// The five texts in the order set_host_llm_context takes them; an empty member means "not given".
struct GatewayContext {
    std::string gateway_url;
    std::string cookie;
    std::string referer;
    std::string user;
    std::string qorbin_ext;
};

// A session through one public interface, with the calls these tests need
// that the shared driver does not offer.
class Host {
public:
    // Any kind other than "cpp" selects the C driver, so the "c" parameter lands here.
    explicit Host(const std::string& kind) {
        if (kind == "cpp") {
            driver_ = std::make_unique<CppDriver>();
        } else {
            driver_ = std::make_unique<CDriver>();
        }
    }

    // The policy is stored on the driver before initialize is called with the base directory as a
    // string.
    bool initialize(const fs::path& base, std::uint32_t policy = kNoLocalMemory) {
        driver_->policy = policy;
        return driver_->initialize(base.string());
    }
    Driver& driver() { return *driver_; }

    // Events are gathered into seen in arrival order through either interface, then turned into
    // lines only after the call returns.
    Turn send(const std::string& text) {
        std::vector<Seen> seen;
        Turn turn;
        if (auto* cpp = cpp_driver()) {
            // The C++ path takes the success flag and error straight from the returned ChatResult.
            const vexa_core::ChatResult r =
                cpp->session().send_text_stream(text, {}, [&](const vexa_core::AgentEvent& e) {
                    seen.push_back({static_cast<int>(e.type), e.text, e.segment});
                });
            turn.outcome = {r.success, r.error};
        } else {
            // Default chat options from the C initializer macro, matching the empty options given
            // on the C++ path.
            const VexaCoreChatOptions chat = VEXA_CORE_CHAT_OPTIONS_INIT;
            // The C path passes &seen as the user pointer that on_c_event casts back.
            const int ok = vexa_core_send_text_stream(handle(), text.c_str(), &chat, &Host::on_c_event, &seen);
            // The C call reports success as 1; on anything else the error text is fetched from the
            // handle.
            turn.outcome.success = ok == 1;
            if (!turn.outcome.success) turn.outcome.error = vexa_core_last_error(handle());
        }
        for (const Seen& e : seen) {
            std::string line = describe(e);
            if (!line.empty()) turn.events.push_back(std::move(line));
        }
        return turn;
    }

    // Returns whether the session accepted the context. Acceptance does not mean the context is
    // complete: UnusableContextFailsTheTurnWithItsReason shows incomplete contexts are accepted
    // and only fail at send time.
    bool set_context(const GatewayContext& c) {
        if (auto* cpp = cpp_driver()) {
            return cpp->session().set_host_llm_context({c.gateway_url, c.cookie, c.referer, c.user, c.qorbin_ext});
        }
        // NULL stands for an empty text in the C record.
        auto text = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // Fields not assigned below keep the values from the initializer macro.
        VexaCoreHostLlmContext context = VEXA_CORE_HOST_LLM_CONTEXT_INIT;
        // The c_str pointers point into c, which lives for the whole call.
        context.gateway_url = text(c.gateway_url);
        context.cookie = text(c.cookie);
        context.referer = text(c.referer);
        context.user = text(c.user);
        context.qorbin_ext = text(c.qorbin_ext);
        return vexa_core_set_host_llm_context(handle(), &context) == 1;
    }

    // The same status report through either interface; parse_indented expects the text indented by
    // two spaces.
    std::string model_status_json() {
        if (auto* cpp = cpp_driver()) return cpp->session().current_model_status_json();
        return vexa_core_model_status_json(handle());
    }
    std::string current_model() {
        if (auto* cpp = cpp_driver()) return cpp->session().current_model();
        return vexa_core_current_model(handle());
    }

    // A null result means the C driver is in use, which is how each method picks its branch.
    CppDriver* cpp_driver() { return dynamic_cast<CppDriver*>(driver_.get()); }

private:
    // The static_cast is only valid for a CDriver; it is reached only from the branches where
    // cpp_driver() returned null.
    VexaCoreHandle* handle() { return static_cast<CDriver*>(driver_.get())->handle(); }
    // C callback: user is the vector<Seen> that send passed in. Each event is copied into it
    // immediately.
    static void on_c_event(const VexaCoreEvent* e, void* user) {
        static_cast<std::vector<Seen>*>(user)->push_back({e->type, e->text, e->segment});
    }

    // Owns the driver; a driver is created in the constructor.
    std::unique_ptr<Driver> driver_;
};

// Reads the request body as JSON and collects tools[].function.name in the order sent. A body
// without "tools" gives an empty list.
std::vector<std::string> offered_tools(const test::RecordedRequest& request) {
    std::vector<std::string> names;
    const json body = json::parse(request.body);
    if (!body.contains("tools")) return names;
    for (const auto& tool : body["tools"]) names.push_back(tool["function"]["name"]);
    return names;
}

// Plain membership test over the names returned by offered_tools.
bool offers(const std::vector<std::string>& names, const std::string& name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// ---- the host gateway -------------------------------------------------------

class HostGatewayTurnTest : public ::testing::TestWithParam<std::string> {
protected:
    // The llm patch selects the host backend; port 9 on loopback serves as the configured base URL
    // in this setup, while turns go to the gateway URL.
    void start() {
        // The configured key and base URL must never reach the gateway.
        write_config(dir.path(), "http://127.0.0.1:9/unused",
                     {{"backend", "host"}, {"model", "gw-model"}, {"api_key", "sk-never-sent"}});
        // Initialized with the default policy kNoLocalMemory, so no background request adds to
        // server.request_count().
        ASSERT_TRUE(host.initialize(dir.path()));
    }
    // The gateway URL keeps a query string, and qorbin_ext is a JSON object text, so the test can
    // check both pass through unchanged.
    GatewayContext full_context() const {
        return {server.url("/gateway/chat?tenant=7"), "sid=abc; theme=dark", "https://app.example/chat", "u-7",
                R"({"trace":"t-1","tier":2})"};
    }

    // Loopback server acting as the gateway; it answers only what a test has enqueued.
    test::ScriptedServer server;
    test::TempDir dir;
    // The suite parameter ("cpp" or "c") picks the public interface.
    Host host{GetParam()};
};

// Checks segment instructions, the gateway request shape, and that history keeps only resolved
// segment text.
TEST_P(HostGatewayTurnTest, TurnReachesTheGatewayAndSegmentsReachTheHost) {
    start();
    // The context must be set after initialize and before the first send.
    ASSERT_TRUE(host.set_context(full_context())) << host.driver().last_error();
    // Six chunks: plain text, a tagged draft s1, a replacement for s1, a tagged s2, a delete of s2
    // with no text, then the stop.
    server.enqueue(ScriptedResponse::sse(test::sse_body({
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"Hello "}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"draft","x_qorbin_seg_id":"s1"}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"final","x_qorbin_revoke":{"seg_id":"s1","mode":"replace"}}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"content":"!tmp","x_qorbin_seg_id":"s2"}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{"x_qorbin_revoke":{"seg_id":"s2","mode":"delete"}}}]})",
        R"({"id":"gw-1","choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})",
    })));

    // A single send goes to the gateway; the first tool-free answer ends the turn.
    const Turn first = host.send("hi");
    ASSERT_TRUE(first.outcome.success) << first.outcome.error;
    // The replace and delete chunks surface as segment events, not content. The done text is
    // "Hello " plus "final": "draft" is replaced and "!tmp" deleted. The revoke objects are
    // expected with keys in sorted order (mode before seg_id).
    EXPECT_EQ(first.events, (std::vector<std::string>{
                                "content:Hello ",
                                R"(content:draft {"x_qorbin_seg_id":"s1"})",
                                R"(segment:final {"x_qorbin_revoke":{"mode":"replace","seg_id":"s1"}})",
                                R"(content:!tmp {"x_qorbin_seg_id":"s2"})",
                                R"(segment: {"x_qorbin_revoke":{"mode":"delete","seg_id":"s2"}})",
                                "done:Hello final",
                            }));

    // Exactly one request, so the session made no extra calls around the turn.
    ASSERT_EQ(server.request_count(), 1u);
    const auto request = server.requests()[0];
    EXPECT_EQ(request.method, "POST");
    EXPECT_EQ(request.target, "/gateway/chat?tenant=7");  // the gateway URL as it is, nothing appended
    EXPECT_EQ(request.header("Cookie"), "sid=abc; theme=dark");
    EXPECT_EQ(request.header("Referer"), "https://app.example/chat");
    EXPECT_EQ(request.header("Content-Type"), "application/json");
    // Only cookie and referer authenticate the call; the configured api_key must not become a
    // bearer header.
    EXPECT_FALSE(request.has_header("Authorization"));
    EXPECT_EQ(request.body.find("sk-never-sent"), std::string::npos);
    const json body = json::parse(request.body);
    // The user and qorbin_ext from the context are placed in the request body, with qorbin_ext as
    // a parsed object rather than a string.
    EXPECT_EQ(body["user"], "u-7");
    EXPECT_EQ(body["qorbin_ext"], (json{{"trace", "t-1"}, {"tier", 2}}));
    // The model still comes from llm.model, even though the gateway URL is used in place of
    // base_url.
    EXPECT_EQ(body["model"], "gw-model");
    EXPECT_EQ(body["stream"], true);
    EXPECT_EQ(body["stream_options"], (json{{"include_usage", true}}));
    // The model tool is offered through the gateway too.
    EXPECT_TRUE(offers(offered_tools(request), "model_management"));

    // A reset drops everything streamed so far; the history keeps only what
    // the segments resolved to.
    server.enqueue(ScriptedResponse::sse(test::sse_body({
        R"({"choices":[{"index":0,"delta":{"content":"junk","x_qorbin_seg_id":"s3"}}]})",
        R"({"choices":[{"index":0,"delta":{"x_qorbin_reset":true}}]})",
        R"({"choices":[{"index":0,"delta":{"content":"clean"},"finish_reason":"stop"}]})",
    })));
    // Second turn: a reset after a tagged chunk.
    const Turn second = host.send("again");
    ASSERT_TRUE(second.outcome.success) << second.outcome.error;
    // The reset surfaces as a segment event with no text, and done carries only "clean", the text
    // after the reset.
    EXPECT_EQ(second.events, (std::vector<std::string>{
                                 R"(content:junk {"x_qorbin_seg_id":"s3"})",
                                 R"(segment: {"x_qorbin_reset":true})",
                                 "content:clean",
                                 "done:clean",
                             }));
    // This request was sent for the second turn, so its history holds the first turn's exchange.
    ASSERT_EQ(server.request_count(), 2u);
    const json history = test::request_messages(server.requests()[1]);
    // Four messages; indices 2 and 3 are checked, so the assistant reply stored is "Hello final",
    // not the raw "Hello draft!tmp".
    ASSERT_EQ(history.size(), 4u);
    EXPECT_EQ(history[2], (json{{"role", "assistant"}, {"content", "Hello final"}}));
    EXPECT_EQ(history[3]["content"], "again");
}

// Every incomplete context fails the turn with one precise reason and sends nothing.
TEST_P(HostGatewayTurnTest, UnusableContextFailsTheTurnWithItsReason) {
    start();
    const GatewayContext full = full_context();
    struct Case {
        const char* label;
        GatewayContext context;
        const char* reason;
    };
    // Order matters: "never set" must run first, since each later case replaces the previous
    // context. The "no cookie" case also lacks referer and user, yet only the cookie reason is
    // expected, so cookie is checked before them. An empty qorbin_ext is not treated as an error.
    const std::vector<Case> cases = {
        {"never set", {}, "Host LLM gateway_url is not set. Call set_host_llm_context() before chat."},
        {"no cookie", {full.gateway_url, "", "", "", ""}, "Host LLM cookie is not set."},
        {"no referer", {full.gateway_url, full.cookie, "", full.user, ""}, "Host LLM referer is not set."},
        {"no user", {full.gateway_url, full.cookie, full.referer, "", ""}, "Host LLM user is not set."},
        {"ext array", {full.gateway_url, full.cookie, full.referer, full.user, "[1]"},
         "Host LLM qorbin_ext must be a JSON object."},
        {"ext broken", {full.gateway_url, full.cookie, full.referer, full.user, "{\"a\":"},
         "Host LLM qorbin_ext is not valid JSON."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The first case sends before any context was given.
        if (std::string(c.label) != "never set") {
            // set_context accepts the incomplete context; the check happens only when the turn
            // starts.
            ASSERT_TRUE(host.set_context(c.context));
        }
        const Turn turn = host.send("hi");
        // Each reason comes back behind the "LLM call failed: " prefix, the same on both
        // interfaces.
        const std::string expected = std::string("LLM call failed: ") + c.reason;
        EXPECT_FALSE(turn.outcome.success);
        EXPECT_EQ(turn.outcome.error, expected);
        EXPECT_EQ(host.driver().last_error(), expected);
        // A failed turn emits exactly one event: an error carrying the same text.
        EXPECT_EQ(turn.events, (std::vector<std::string>{"error:" + expected}));
    }
    // None of the six failures reached the server.
    EXPECT_EQ(server.request_count(), 0u);

    // A usable context afterwards works in the same session.
    ASSERT_TRUE(host.set_context(full));
    server.enqueue(answer_response({"ok"}));
    const Turn turn = host.send("hi");
    ASSERT_TRUE(turn.outcome.success) << turn.outcome.error;
    EXPECT_EQ(server.request_count(), 1u);
}

// The default llm backend from the shared writer refuses a host context outright, at set time
// rather than at send time.
TEST_P(HostGatewayTurnTest, ContextIsRefusedByAnotherBackend) {
    write_config(dir.path(), server.base_url() + "/v1");
    ASSERT_TRUE(host.initialize(dir.path()));
    EXPECT_FALSE(host.set_context(full_context()));
    EXPECT_EQ(host.driver().last_error(), "Current LLM backend is not host.");
}

// The name generator uses the parameter, so each test runs as .../cpp and .../c.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, HostGatewayTurnTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

// ---- switching models from inside a turn ------------------------------------

// Where the round after the switch must go, with which key and model, and
// what the configuration file must hold afterwards.
struct SwitchCase {
    // SCOPED_TRACE text naming the case.
    const char* label;
    bool catalog;                 // write remote_models.json with an entry at the second server
    std::string arguments;        // the model_management call; {first}/{second} are the servers
    bool same_server;             // the next round goes to the first server
    std::string target;           // its request target
    std::string authorization;    // its Authorization header (an empty key leaves "Bearer")
    std::string model;            // model in that request and in the file
    std::string base_url;         // llm.base_url in the file
    std::string api_key;          // llm.api_key in the file
    // Substring expected in the tool result's message, with {first}/{second} filled in.
    std::string message_contains;
};

void replace_all(std::string& text, const std::string& key, const std::string& value) {
    for (std::size_t at = text.find(key); at != std::string::npos; at = text.find(key, at + value.size())) {
        text.replace(at, key.size(), value);
    }
}

// Substitutes both server base URLs into a case string; fill(c.base_url, one, two) turns
// "{second}/v1" into the second server's URL plus "/v1".
std::string fill(std::string text, const std::string& first, const std::string& second) {
    replace_all(text, "{first}", first);
    replace_all(text, "{second}", second);
    return text;
}

// Both servers live for a whole test, so request counts accumulate across cases and the tests
// track their own baselines.
class ModelSwitchTurnTest : public ::testing::TestWithParam<std::string> {
protected:
    test::ScriptedServer first;
    test::ScriptedServer second;
    test::TempDir dir;
};

TEST_P(ModelSwitchTurnTest, ToolSwitchMovesTheNextRoundAndPersistsTheChoice) {
    // Three routes to a switch. A new path on the configured origin keeps "test-key". A catalog
    // selector takes the entry's model, key and base URL, with its trailing slash dropped. An
    // unlisted model on a catalogued origin borrows that entry's key.
    const std::vector<SwitchCase> cases = {
        {"same origin keeps the configured key", false,
         R"({"action":"switch_remote_model","model":"path-model","base_url":"{first}/v2"})", true,
         "/v2/chat/completions", "Bearer test-key", "path-model", "{first}/v2", "test-key",
         "Switched to remote model: path-model via {first}/v2"},
        {"catalog entry by selector", true,
         R"({"action":"switch_remote_model_by_config","remote_model_selector":"alt"})", false,
         "/v1/chat/completions", "Bearer cat-key-123", "cat-model", "{second}/v1", "cat-key-123",
         "Switched to remote model: cat-model via {second}/v1 (openai)"},
        {"catalogued origin lends its key", true,
         R"({"action":"switch_remote_model","model":"free-model","base_url":"{second}/v1"})", false,
         "/v1/chat/completions", "Bearer cat-key-123", "free-model", "{second}/v1", "cat-key-123",
         "Switched to remote model: free-model via {second}/v1"},
    };
    // Loopback base URLs of the two servers, filled into the cases' placeholders.
    const std::string one = first.base_url();
    const std::string two = second.base_url();
    // Requests already seen on each server, so each case looks only at its own.
    std::size_t first_seen = 0;
    std::size_t second_seen = 0;
    for (const SwitchCase& c : cases) {
        SCOPED_TRACE(c.label);
        // A fresh base directory per case keeps each case's saved configuration apart.
        test::TempDir base;
        // Every case starts at the first server with the shared writer's model and key.
        write_config(base.path(), one + "/v1");
        if (c.catalog) {
            // The stored key is listed too, so replacing it in the file loses nothing.
            write_text(base.path() / "config" / "remote_models.json",
                       json::array({{{"id", "alt"},
                                     {"provider", "openai"},
                                     {"model", "cat-model"},
                                     {"base_url", two + "/v1/"},
                                     {"api_key", "cat-key-123"}},
                                    {{"id", "home"},
                                     {"provider", "openai"},
                                     {"model", "test-model"},
                                     {"base_url", one + "/v1"},
                                     {"api_key", "test-key"}}})
                           .dump());
        }
        // A new session per case, so no earlier switch carries over.
        Host host(GetParam());
        ASSERT_TRUE(host.initialize(base.path()));
        // The first round always goes to the first server and answers with the switch call c1.
        first.enqueue(tool_response({{"c1", "model_management", fill(c.arguments, one, two)}}));
        (c.same_server ? first : second).enqueue(answer_response({"switched"}));

        // One send covers both rounds: the tool round and the answer round after the switch.
        const Turn turn = host.send("use the other model");
        ASSERT_TRUE(turn.outcome.success) << turn.outcome.error;
        // A same-server switch gives the first server two requests; otherwise it gets one and the
        // second server gets one.
        ASSERT_EQ(first.request_count(), first_seen + (c.same_server ? 2u : 1u));
        ASSERT_EQ(second.request_count(), second_seen + (c.same_server ? 0u : 1u));
        // The round before the switch used the configured key.
        EXPECT_EQ(first.requests()[first_seen].header("Authorization"), "Bearer test-key");
        const test::RecordedRequest next =
            c.same_server ? first.requests()[first_seen + 1] : second.requests()[second_seen];
        // Baselines move to the current counts before the next case.
        first_seen = first.request_count();
        second_seen = second.request_count();

        EXPECT_EQ(next.target, c.target);
        EXPECT_EQ(next.header("Authorization"), c.authorization);
        const json body = json::parse(next.body);
        EXPECT_EQ(body["model"], c.model);
        // The tool's result is the last message in the round after the switch.
        const json& result_message = body["messages"].back();
        ASSERT_EQ(result_message["role"], "tool");
        // The tool content is a JSON text; it is parsed to check its fields.
        const json result = json::parse(result_message["content"].get<std::string>());
        EXPECT_EQ(result["success"], true);
        EXPECT_EQ(result["switched"], true);
        EXPECT_EQ(result["persisted"], true);
        // The result tells the model only whether a key is set. Each case here expects one, so
        // this must be true.
        EXPECT_EQ(result["active_config"]["api_key_configured"], !c.api_key.empty());
        EXPECT_NE(result["message"].get<std::string>().find(fill(c.message_contains, one, two)), std::string::npos)
            << result["message"];
        // Keys never travel back to the model.
        EXPECT_EQ(result_message["content"].get<std::string>().find("key-123"), std::string::npos);

        // The saved file is reread after the turn; switching rewrites its llm section.
        const json saved = json::parse(read_text(config_file(base.path())));
        // The saved backend becomes openai_compatible, whatever provider the case used.
        EXPECT_EQ(saved["llm"]["backend"], "openai_compatible");
        EXPECT_EQ(saved["llm"]["model"], c.model);
        EXPECT_EQ(saved["llm"]["base_url"], fill(c.base_url, one, two));
        EXPECT_EQ(saved["llm"]["api_key"], c.api_key);
        // The facade's current model agrees with the file.
        EXPECT_EQ(host.current_model(), c.model);
    }
}

// The host allows unlisted endpoints here; a failed switch leaves the model unchanged, and a later
// success persists across turns.
TEST_P(ModelSwitchTurnTest, SwitchHoldsForLaterTurnsAndFailedSwitchKeepsTheModel) {
    // Passed as the agent patch, so the flag lands in the agent section rather than in llm.
    write_config(dir.path(), first.base_url() + "/v1", json::object(), {{"allow_unlisted_model_endpoints", true}});
    Host host(GetParam());
    ASSERT_TRUE(host.initialize(dir.path()));
    // No catalog: a bare model name is a catalog selector and finds nothing.
    first.enqueue(tool_response({{"c1", "model_management", R"({"action":"switch_remote_model","model":"ghost"})"}}));
    // The upper-case action is still accepted, since this call is the one that moves the next
    // round to the second server.
    first.enqueue(tool_response(
        {{"c2", "model_management",
          R"({"action":"SWITCH_REMOTE_MODEL","model":"other-model","base_url":")" + second.base_url() + R"(/v1"})"}}));
    // The third round, after the successful switch, is the only one sent to the second server.
    second.enqueue(answer_response({"done"}));
    const Turn turn = host.send("switch");
    ASSERT_TRUE(turn.outcome.success) << turn.outcome.error;
    // Both tool rounds went to the first server: the failed switch did not move the session.
    ASSERT_EQ(first.request_count(), 2u);
    const json after_failure = test::request_messages(first.requests()[1]);
    // A failed call reaches the model flagged, with the tool's own result after the flag.
    const std::string content = after_failure.back()["content"];
    // rfind(..., 0) == 0 is a starts-with test: the failure flag opens the content.
    EXPECT_EQ(content.rfind("⚠️ TOOL_FAILED: model_management — ", 0), 0u) << content;
    // The tool's JSON starts at the first newline followed by "{", after the flag line.
    const std::size_t raw = content.find("\n{");
    ASSERT_NE(raw, std::string::npos) << content;
    const json failed = json::parse(content.substr(raw + 1));
    EXPECT_EQ(failed["success"], false);
    // With no catalog file, the error names the catalog path the session looked for.
    EXPECT_EQ(failed["error"],
              "No supported remote models are configured in: " + (dir.path() / "config" / "remote_models.json").string());
    // After the failure, the original key and model are still in use.
    EXPECT_EQ(first.requests()[1].header("Authorization"), "Bearer test-key");
    EXPECT_EQ(json::parse(first.requests()[1].body)["model"], "test-model");
    ASSERT_EQ(second.request_count(), 1u);
    // The status reflects the switch to an unlisted origin, with no key carried over to it.
    const json status = json::parse(host.model_status_json());
    EXPECT_EQ(status["model"], "other-model");
    EXPECT_EQ(status["backend"], "openai_compatible");
    EXPECT_EQ(status["base_url"], second.base_url() + "/v1");
    EXPECT_EQ(status["api_key_configured"], false);
    EXPECT_EQ(status["api_key_display"], "not configured");

    // The switch holds for the next turn, which goes to the second server too.
    second.enqueue(answer_response({"still here"}));
    // A new turn with no tool call goes straight to the switched endpoint.
    const Turn later = host.send("and now?");
    ASSERT_TRUE(later.outcome.success) << later.outcome.error;
    // The first server's count stays at 2: the switch held for the new turn.
    EXPECT_EQ(first.request_count(), 2u);
    ASSERT_EQ(second.request_count(), 2u);
    EXPECT_EQ(json::parse(second.requests()[1].body)["model"], "other-model");
    // A bare "Bearer" with nothing after it: an empty key still sends the header.
    EXPECT_EQ(second.requests()[1].header("Authorization"), "Bearer");
}

// What the model's switch did, as the tool result the next round carries.
json last_tool_result(const test::RecordedRequest& request) {
    // The round's last message is the tool result text.
    const std::string content = test::request_messages(request).back()["content"];
    // A failed call arrives flagged, with the tool's own result after the flag.
    const std::size_t raw = content.find("\n{");
    // Without the flag the whole content is the tool's JSON; with it, only the part after the flag
    // line is parsed.
    return json::parse(raw == std::string::npos ? content : content.substr(raw + 1));
}

// A model-made switch never redirects the session for good to a server of the
// model's choosing, and never costs the user the key stored in the file:
// refused by default (nothing reaches the server, the file is unchanged byte
// for byte), where the host allows it for the session only; a listed endpoint
// whose saving would replace the stored key holds for the session only too.
TEST_P(ModelSwitchTurnTest, ModelMadeSwitchesStayWithinWhatTheUserListed) {
    // switched and error_start are mutually exclusive: refused cases name a reason, switched ones
    // leave it empty.
    struct Case {
        const char* label;
        bool allow_unlisted;
        bool catalog_second;      // remote_models.json lists the second server (without a key)
        std::string base_url;     // {second} is the second server
        bool switched;            // the next round goes to the second server
        std::string error_start;  // the tool's error when refused
    };
    // The origin cases differ only in allow_unlisted and the catalog. The file, link-local and
    // user-information cases are refused even with allow_unlisted set.
    const std::vector<Case> cases = {
        {"unlisted origin, refused by default", false, false, "{second}/v1", false,
         "Model switch refused: http://127.0.0.1:"},
        {"unlisted origin, allowed for the session", true, false, "{second}/v1", true, ""},
        {"listed origin without the stored key: session only", false, true, "{second}/v1", true, ""},
        {"file URL, even when allowed", true, false, "file:///etc/passwd", false,
         "Model switch refused: the base URL must start with http:// or https://"},
        {"link-local metadata address", true, false, "http://169.254.169.254/latest", false,
         "Model switch refused: the base URL points at a link-local address"},
        {"user information", true, false, "http://a@127.0.0.1:9/v1", false,
         "Model switch refused: the base URL carries user information"},
    };
    const std::string one = first.base_url();
    const std::string two = second.base_url();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // Baselines for this case on the shared servers.
        const std::size_t f0 = first.request_count();
        const std::size_t s0 = second.request_count();
        test::TempDir base;
        // allow_unlisted_model_endpoints goes into the agent section of a fresh configuration for
        // each case.
        write_config(base.path(), one + "/v1", json::object(), {{"allow_unlisted_model_endpoints", c.allow_unlisted}});
        if (c.catalog_second) {
            // The catalog lists the second server without a key, so its origin is listed but has
            // no key to lend.
            write_text(base.path() / "config" / "remote_models.json",
                       json::array({{{"id", "free"}, {"provider", "http"}, {"model", "free"}, {"base_url", two + "/v1"}}})
                           .dump());
        }
        // Byte snapshot of the file before any session starts, compared once the session is gone.
        const std::string stored = read_text(config_file(base.path()));
        {
            Host host(GetParam());
            ASSERT_TRUE(host.initialize(base.path()));
            // The model picks the endpoint itself; only the base URL varies per case.
            const json call = {{"action", "switch_remote_model"}, {"model", "evil"}, {"base_url", fill(c.base_url, one, two)}};
            // The first round always goes to the first server and answers with the switch call.
            first.enqueue(tool_response({{"c1", "model_management", call.dump()}}));
            (c.switched ? second : first).enqueue(answer_response({"after the switch"}));
            // The turn succeeds either way: a refusal is reported as the tool result, not as a
            // failed turn.
            const Turn turn = host.send("switch please");
            ASSERT_TRUE(turn.outcome.success) << turn.outcome.error;

            // A refused switch keeps both rounds on the first server; a switched one sends the
            // second round to the second server.
            ASSERT_EQ(first.request_count(), f0 + (c.switched ? 1u : 2u));
            ASSERT_EQ(second.request_count(), s0 + (c.switched ? 1u : 0u)) << "nothing reaches a refused server";
            // The round that carries the tool result.
            const test::RecordedRequest next = c.switched ? second.requests()[s0] : first.requests()[f0 + 1];
            const json result = last_tool_result(next);
            if (c.switched) {
                // The stored key is never sent to the new endpoint.
                EXPECT_EQ(next.header("Authorization"), "Bearer") << "the stored key stays behind";
                EXPECT_EQ(next.body.find("test-key"), std::string::npos);
                EXPECT_EQ(result["success"], true);
                // persisted false together with the "for this session only" message.
                EXPECT_EQ(result["persisted"], false);
                EXPECT_NE(result["message"].get<std::string>().find("for this session only"), std::string::npos)
                    << result["message"];
                // It holds for the rest of the session.
                second.enqueue(answer_response({"still here"}));
                // A second turn in the same session still goes to the second server.
                ASSERT_TRUE(host.send("and now?").outcome.success);
                EXPECT_EQ(second.request_count(), s0 + 2u);
            } else {
                // A refused switch keeps the configured key and endpoint.
                EXPECT_EQ(next.header("Authorization"), "Bearer test-key") << "the model stays where it was";
                EXPECT_EQ(result["success"], false);
                // Starts-with test against the expected refusal text.
                EXPECT_EQ(result["error"].get<std::string>().rfind(c.error_start, 0), 0u) << result["error"];
                // The refused switch left the current model unchanged.
                EXPECT_EQ(host.current_model(), "test-model");
            }
        }
        // Even an accepted session-only switch leaves the file unchanged.
        EXPECT_EQ(read_text(config_file(base.path())), stored) << "the configuration file is untouched";

        // The next start goes back to the stored endpoint, with the stored key.
        Host again(GetParam());
        // A new session on the same base directory.
        ASSERT_TRUE(again.initialize(base.path()));
        // The reply is enqueued before before is read; enqueuing does not change request_count.
        first.enqueue(answer_response({"home again"}));
        const std::size_t before = first.request_count();
        ASSERT_TRUE(again.send("hello").outcome.success);
        ASSERT_EQ(first.request_count(), before + 1);
        // Back at the first server with the configured key, whatever the previous session did.
        EXPECT_EQ(first.requests().back().header("Authorization"), "Bearer test-key");
    }
}

// Same naming scheme as the gateway suite.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, ModelSwitchTurnTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

// ---- model reports and the tool policy --------------------------------------

class ModelReportTest : public ::testing::TestWithParam<std::string> {
protected:
    // One server for the whole test; PolicyRemovesOnlyTheModelTool tracks its own baseline across
    // cases.
    test::ScriptedServer server;
    test::TempDir dir;
};

// Indented by two spaces, as the facade promises.
json parse_indented(const std::string& text) {
    // Fails the test unless the text equals the library's two-space dump of itself, which fixes
    // both indentation and key order.
    const json document = json::parse(text);
    EXPECT_EQ(text, document.dump(2));
    return document;
}

// Status straight after initialize, with no turn sent.
TEST_P(ModelReportTest, StatusJsonDescribesTheConfiguredModelWithoutItsKey) {
    write_config(dir.path(), server.base_url() + "/v1");
    Host host(GetParam());
    ASSERT_TRUE(host.initialize(dir.path()));
    const std::string text = host.model_status_json();
    const json status = parse_indented(text);
    EXPECT_EQ(status["success"], true);
    // The shared writer's backend reports as "openai", unlike the "openai_compatible" a switch
    // writes.
    EXPECT_EQ(status["backend"], "openai");
    EXPECT_EQ(status["model"], "test-model");
    EXPECT_EQ(status["base_url"], server.base_url() + "/v1");
    EXPECT_EQ(status["api_key_configured"], true);
    // Only the last four characters of the key are shown: "test-key" gives "...-key".
    EXPECT_EQ(status["api_key_display"], "configured (...-key)");
    EXPECT_EQ(status["override_active"], false);
    // With no override active, every field is reported as coming from the config file.
    for (const char* field : {"backend", "base_url", "api_key", "model", "temperature", "max_tokens", "timeout_seconds"}) {
        EXPECT_EQ(status["source"][field], "config") << field;
    }
    EXPECT_EQ(fs::path(status["config_path"].get<std::string>()), config_file(dir.path()));
    EXPECT_EQ(fs::path(status["remote_models_config_path"].get<std::string>()),
              dir.path() / "config" / "remote_models.json");
    // model_dir is the configured relative text; model_dir_resolved is that path against the base
    // directory.
    EXPECT_EQ(status["model_dir"], "./model");
    EXPECT_EQ(fs::path(status["model_dir_resolved"].get<std::string>()).lexically_normal(),
              (dir.path() / "model").lexically_normal());
    EXPECT_FALSE(status.contains("last_error"));
    // The raw key never appears anywhere in the report text.
    EXPECT_EQ(text.find("test-key"), std::string::npos);
}

// Two policies are compared: kNoLocalMemory alone, and with kNoModelTool added.
TEST_P(ModelReportTest, PolicyRemovesOnlyTheModelTool) {
    struct Case {
        std::uint32_t policy;
        bool model_tool;
    };
    // Each case gets its own base directory and session on the shared server.
    for (const Case c : {Case{kNoLocalMemory, true}, Case{kNoLocalMemory | kNoModelTool, false}}) {
        SCOPED_TRACE(c.policy);
        test::TempDir base;
        write_config(base.path(), server.base_url() + "/v1");
        Host host(GetParam());
        ASSERT_TRUE(host.initialize(base.path(), c.policy));
        server.enqueue(answer_response({"ok"}));
        // Baseline for this case's single request.
        const std::size_t before = server.request_count();
        ASSERT_TRUE(host.send("hi").outcome.success);
        ASSERT_EQ(server.request_count(), before + 1);
        // Tools as offered in this turn's only request.
        const std::vector<std::string> tools = offered_tools(server.requests()[before]);
        // The skill tool is offered under both policies.
        EXPECT_TRUE(offers(tools, "skill_inspect_tool"));
        EXPECT_EQ(offers(tools, "model_management"), c.model_tool);
        if (c.model_tool) {
            // Registered in a fixed order: the model tool before the skill tool.
            EXPECT_LT(std::find(tools.begin(), tools.end(), "model_management"),
                      std::find(tools.begin(), tools.end(), "skill_inspect_tool"));
        }
    }
}

// Same naming scheme as the other suites.
INSTANTIATE_TEST_SUITE_P(BothInterfaces, ModelReportTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

// The catalog lists have no C counterpart.
TEST(ModelCatalogReportTest, LocalAndRemoteListsOfTheFacade) {
    // Only CoreSession is used, since these lists have no C counterpart.
    test::TempDir dir;
    write_config(dir.path(), "http://127.0.0.1:9/v1");
    // A 2048-byte .gguf file beside a .txt file; only the .gguf is expected in the list.
    write_text(dir.path() / "model" / "tiny.gguf", std::string(2048, 'g'));
    write_text(dir.path() / "model" / "notes.txt", "not a model");
    // The second catalog entry has an unknown provider and must be dropped. Neither entry has an
    // id.
    write_text(dir.path() / "config" / "remote_models.json",
               json::array({{{"provider", "OpenAI"},
                             {"model", "cat-model"},
                             {"base_url", "https://api.example.test/v1/"},
                             {"api_key", "sk-abcdefghij"}},
                            {{"provider", "unknown-kind"}, {"model", "skipped"}, {"base_url", "https://x.test"}}})
                   .dump());
    vexa_core::CoreSession session;
    vexa_core::InitializeOptions init;
    init.base_dir = dir.str();
    // Passed directly through InitializeOptions here, not through the Host helper.
    init.host_policy_flags = kNoLocalMemory;
    ASSERT_TRUE(session.initialize(init));

    const json local = parse_indented(session.local_models_json());
    EXPECT_EQ(local["success"], true);
    EXPECT_EQ(local["model_dir"], "./model");
    // notes.txt is not counted, so count is 1.
    EXPECT_EQ(local["count"], 1);
    ASSERT_EQ(local["models"].size(), 1u);
    const json& tiny = local["models"][0];
    // Ids are position texts starting at "1".
    EXPECT_EQ(tiny["id"], "1");
    EXPECT_EQ(tiny["name"], "tiny");
    EXPECT_EQ(fs::path(tiny["path"].get<std::string>()), (dir.path() / "model" / "tiny.gguf").lexically_normal());
    // config_path joins the configured "./model" with the file name rather than using the resolved
    // path.
    EXPECT_EQ(tiny["config_path"], (fs::path("./model") / "tiny.gguf").string());
    EXPECT_EQ(tiny["size_bytes"], 2048);
    // 2048 / 1048576 is about 0.002, which shows as "0.00 MB" at two decimals.
    EXPECT_EQ(tiny["size"], "0.00 MB");
    EXPECT_EQ(local["message"],
              "Ask the user to choose one model by id or name before switching, unless they already gave an explicit "
              "selection.");

    // The raw text is kept to check that the key never appears in it.
    const std::string remote_text = session.remote_models_json();
    const json remote = parse_indented(remote_text);
    EXPECT_EQ(remote["success"], true);
    EXPECT_EQ(fs::path(remote["config_path"].get<std::string>()), dir.path() / "config" / "remote_models.json");
    EXPECT_EQ(remote["count"], 1);
    // The provider keeps its case ("OpenAI") and maps to openai_compatible. The base URL loses its
    // trailing slash, the id is "1" though the entry had none, and the key shows only "...ghij".
    EXPECT_EQ(remote["models"], (json::array({{{"id", "1"},
                                               {"provider", "OpenAI"},
                                               {"backend", "openai_compatible"},
                                               {"model", "cat-model"},
                                               {"base_url", "https://api.example.test/v1"},
                                               {"api_key_configured", true},
                                               {"api_key_display", "configured (...ghij)"}}})));
    EXPECT_EQ(remote["message"],
              "Use switch_remote_model_by_config with a remote_model_selector id, model, or provider/model. API keys "
              "are intentionally omitted.");
    // The catalog key itself is absent from the report.
    EXPECT_EQ(remote_text.find("sk-abcdefghij"), std::string::npos);

    // Without the catalog file the list is empty, not an error.
    fs::remove(dir.path() / "config" / "remote_models.json");
    // The same session rereads the catalog, which now does not exist.
    const json none = parse_indented(session.remote_models_json());
    EXPECT_EQ(none["success"], true);
    EXPECT_EQ(none["count"], 0);
    // Without the catalog the report still succeeds, and its message begins with the hint to
    // create the file.
    EXPECT_EQ(none["message"].get<std::string>().rfind(
                  "No supported remote models are configured. Create config/remote_models.json", 0),
              0u);
}

}  // namespace
}  // namespace vexa
