// LlamaCppBackend: prompt construction (template, folded template, ChatML), the
// tool protocol text, stop strings, streaming deltas and states, the buffered call,
// configuration; with a scripted runtime, and with llama.cpp on generated models.

#include "llm/local/local_backend.hpp"

#include "config/agent_config.hpp"
#include "llm/llm_client.hpp"
#include "llm/local/local_test_support.hpp"
#include "llm/openai_backend.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace vexa {
namespace {

using local_test::ProgressLog;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Three backticks, kept as a constant so tests can assemble fenced tool_call blocks without
// nesting backticks in literals.
const std::string kFence = "```";

// A runtime whose template acceptance and generated text are set by the test.
class ScriptedRuntime : public ILocalRuntime {
public:
    // This setting controls which roles apply_chat_template accepts. all accepts every role,
    // user_assistant_only accepts only "user" and "assistant", and none rejects any turn.
    enum class Templates { all, user_assistant_only, none };

    Templates templates = Templates::all;
    std::vector<std::string> pieces;
    // ok, stopped and error are copied unchanged into every GenerationResult. This lets a test
    // pick failure, cancellation or success independently of the pieces produced.
    bool ok = true;
    bool stopped = false;
    std::string error;
    bool load_result = true;

    // What the backend asked for.
    std::vector<ChatTurns> template_calls;
    std::string last_prompt;
    GenerationParams last_params;
    LocalLoadOptions last_options;
    int loads = 0;
    int cancels = 0;

    // Each call counts itself and keeps the options it was given. When a client is passed, it
    // reports progress 100 labelled "scripted load". err is written only when load_result is
    // false.
    bool load(const LocalLoadOptions& options, std::string& err, LLMClient* client) override {
        ++loads;
        last_options = options;
        if (client != nullptr) client->report_progress("scripted load", 100);
        if (!load_result) err = "scripted load failure";
        return load_result;
    }
    // Each turn is rendered as "[role]content", so tests can read prompts back. For example,
    // {user:"one\n\ntwo"} with a generation prompt becomes "[user]one\n\ntwo[assistant]". Every
    // call is recorded before checking roles, so rejected attempts still count in template_calls.
    // The first disallowed role fails the whole call.
    bool apply_chat_template(const ChatTurns& turns, bool add_generation_prompt, std::string& prompt,
                             std::string& err) override {
        template_calls.push_back(turns);
        prompt.clear();
        for (const auto& [role, content] : turns) {
            const bool allowed = templates == Templates::all ||
                                 (templates == Templates::user_assistant_only && (role == "user" || role == "assistant"));
            if (!allowed) {
                err = "role rejected";
                return false;
            }
            prompt += "[" + role + "]" + content;
        }
        if (add_generation_prompt) prompt += "[assistant]";
        return true;
    }
    // Every piece is passed to on_piece before the result is returned. A failing or stopped result
    // has therefore still streamed its full text.
    GenerationResult generate(const std::string& prompt, const GenerationParams& params,
                              const PieceCallback& on_piece) override {
        last_prompt = prompt;
        last_params = params;
        GenerationResult r;
        for (const std::string& p : pieces) {
            r.text += p;
            if (on_piece) on_piece(p);
        }
        r.ok = ok;
        r.stopped = stopped;
        r.error = error;
        return r;
    }
    // Cancel only counts calls, so tests can check that cancellation reached the runtime.
    void cancel() override { ++cancels; }
    // One token per byte, so tests can size a context exactly; -1: unknown.
    int context = -1;
    int count_tokens(const std::string& prompt) override {
        return context < 0 ? -1 : static_cast<int>(prompt.size());
    }
    int context_size() const override { return context; }
};

// The raw runtime pointer stays valid only while backend, which owns the runtime, is alive.
struct Fixture {
    ScriptedRuntime* runtime = nullptr;
    std::unique_ptr<LlamaCppBackend> backend;

    Fixture() {
        auto r = std::make_unique<ScriptedRuntime>();
        // The pointer is taken before the unique_ptr is moved into the backend. After the move, r
        // no longer refers to the runtime.
        runtime = r.get();
        backend = std::make_unique<LlamaCppBackend>(std::move(r));
    }
};

// Everything a streaming call reported, in order.
struct Recorder {
    std::vector<LLMState> states;
    std::vector<std::string> content;
    std::vector<std::string> reasoning;

    // The lambdas capture this, so the Recorder must outlive every call that uses these callbacks.
    StreamCallbacks callbacks() {
        StreamCallbacks cb;
        cb.on_state = [this](LLMState s) { states.push_back(s); };
        cb.on_content = [this](const std::string& s) { content.push_back(s); };
        cb.on_reasoning = [this](const std::string& s) { reasoning.push_back(s); };
        return cb;
    }
    std::string joined_content() const {
        std::string out;
        for (const auto& s : content) out += s;
        return out;
    }
};

// A tool named "search" whose schema has a single string property q. Several expected prompts
// embed its rendered form.
ToolDefinition search_tool() {
    ToolDefinition t;
    t.name = "search";
    t.description = "Find things";
    t.parameters = nlohmann::json{{"type", "object"}, {"properties", {{"q", {{"type", "string"}}}}}};
    return t;
}

// ---- the tool protocol ------------------------------------------------------

TEST(LocalPromptTest, ToolInstructionsAreWordForWord) {
    // With no tools the instructions are an empty string, so callers add no system preamble.
    EXPECT_EQ(tool_instructions({}), "");
    ToolDefinition nameless;
    nameless.parameters = nlohmann::json::object();
    const std::vector<ToolDefinition> tools = {search_tool(), nameless};
    // The tool list is dumped with a 2-space indent. That is why the checks below look for
    // "\"name\": \"search\"" with a space after the colon.
    const nlohmann::json list = nlohmann::json::array({tool_to_json(tools[0]), tool_to_json(tools[1])});
    const std::string expected =
        "You can call tools only when they are required to satisfy the user's explicit request.\n"
        "Do not call tools for greetings, casual conversation, explanations, or questions that can be answered "
        "directly.\n"
        "Available tools are described as JSON Schema below.\n" +
        list.dump(2) +
        "\n\n"
        "When a tool is truly needed, output exactly one fenced block and no extra prose.\n"
        "The tool name MUST be the top-level JSON field named \"name\". Never put the tool name inside "
        "\"arguments\".\n"
        "The top-level \"name\" value MUST exactly match one available function name.\n"
        "Example:\n" +
        kFence + "tool_call\n" + "{\"name\":\"skill_inspect_tool\",\"arguments\":{\"action\":\"list\"}}\n" + kFence +
        "\n"
        "If no tool is needed, answer normally without a tool_call block.\n"
        "After a tool result appears in the conversation, inspect its JSON strictly. If success is false, timed_out "
        "is true, exit_code is non-zero, stderr is non-empty, or error exists, tell the user the tool failed and "
        "include the relevant error. Never claim success after a failed tool result.";
    EXPECT_EQ(tool_instructions(tools), expected);
    EXPECT_THAT(expected, HasSubstr("\"name\": \"search\""));
    EXPECT_THAT(expected, HasSubstr("\"name\": \"\""));  // nameless tools are listed too
}

// ---- one message as template text ------------------------------------------

TEST(LocalPromptTest, RenderMessageText) {
    // The trailing newline in the content is trimmed in the rendered text.
    ChatMessage tool = make_message(MessageRole::tool, "{\"success\":true}\n");
    tool.tool_call_id = "call_7";
    EXPECT_EQ(render_message_text(tool),
              "Tool call id: call_7\nIMPORTANT: The following is the actual tool result JSON. success=false, "
              "timed_out=true, non-zero exit_code, stderr, or error means the operation failed. Do not report "
              "success unless this JSON clearly indicates success=true.\n{\"success\":true}");
    ChatMessage anonymous_tool = make_message(MessageRole::tool, "r");
    // An empty tool_call_id still produces the header, with nothing after "Tool call id: ".
    EXPECT_THAT(render_message_text(anonymous_tool), ::testing::StartsWith("Tool call id: \nIMPORTANT:"));

    ChatMessage picture = make_message(MessageRole::user, "");
    picture.images.push_back({"data:image/png;base64,AAAA", "auto"});
    // An image-only user message renders as a fixed placeholder. Once text is present, only the
    // trimmed text is rendered and the image is dropped.
    EXPECT_EQ(render_message_text(picture), "[图片]");
    picture.content = "  what is this?  ";
    EXPECT_EQ(render_message_text(picture), "what is this?");

    ChatMessage call = make_message(MessageRole::assistant, "Let me look.");
    call.tool_calls.push_back({"c1", "search", "{\"q\": \"x\"}"});
    call.tool_calls.push_back({"c2", "broken", "{not json"});
    // Each tool call becomes its own fenced tool_call block after the content. Arguments that
    // parse as JSON are embedded as objects, and unparsable ones are kept as a JSON string. Keys
    // come out in nlohmann's sorted order: arguments, id, name.
    EXPECT_EQ(render_message_text(call),
              "Let me look.\n" + kFence + "tool_call\n{\"arguments\":{\"q\":\"x\"},\"id\":\"c1\",\"name\":\"search\"}\n" +
                  kFence + "\n" + kFence + "tool_call\n{\"arguments\":\"{not json\",\"id\":\"c2\",\"name\":\"broken\"}\n" +
                  kFence);
    ChatMessage only_call = make_message(MessageRole::assistant, "");
    only_call.tool_calls.push_back({"c3", "search", ""});
    // With no content, the block starts without a leading newline, and empty arguments stay the
    // string "".
    EXPECT_EQ(render_message_text(only_call),
              kFence + "tool_call\n{\"arguments\":\"\",\"id\":\"c3\",\"name\":\"search\"}\n" + kFence);
}

// ---- turns ------------------------------------------------------------------

TEST(LocalPromptTest, MergeChatTurn) {
    // Consecutive turns with the same role are trimmed and joined with a blank line. A
    // whitespace-only turn is dropped, so "third" still merges into the preceding user turn:
    // "first" + "second" + "third" becomes "first\n\nsecond\n\nthird".
    ChatTurns turns;
    merge_chat_turn(turns, "user", "  first ");
    merge_chat_turn(turns, "user", "second\n");
    merge_chat_turn(turns, "assistant", " \n\t ");  // empty: adds nothing
    merge_chat_turn(turns, "user", "third");
    merge_chat_turn(turns, "assistant", "answer");
    EXPECT_THAT(turns, ElementsAre(Pair("user", "first\n\nsecond\n\nthird"), Pair("assistant", "answer")));
}

TEST(LocalPromptTest, FoldRoles) {
    struct Case {
        const char* label;
        ChatTurns in;
        ChatTurns out;
    };
    // fold_roles leaves only user and assistant turns. An empty history becomes a single "Hello"
    // user turn. A leading assistant is turned into prefixed user text. System and tool turns are
    // prefixed ("System instructions:", "Tool result:") and merged into the following user turn.
    const std::vector<Case> cases = {
        {"empty", {}, {{"user", "Hello"}}},
        {"leading assistant", {{"assistant", "hi there"}, {"user", "q"}},
         {{"user", "Previous assistant message:\nhi there\n\nq"}}},
        {"system and tool",
         {{"system", "rules"}, {"user", "q"}, {"assistant", "call"}, {"tool", "{}"}, {"user", "more"}},
         {{"user", "System instructions:\nrules\n\nq"}, {"assistant", "call"}, {"user", "Tool result:\n{}\n\nmore"}}},
        {"leading system then assistant", {{"system", "s"}, {"assistant", "a"}},
         {{"user", "System instructions:\ns"}, {"assistant", "a"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(fold_roles(c.in), c.out);
    }
}

TEST(LocalPromptTest, ChatmlFallback) {
    // Each message is wrapped in im_start/im_end with a newline after its content, and the prompt
    // ends with an open assistant turn.
    EXPECT_EQ(render_chatml({make_message(MessageRole::user, "hi")}, {}),
              "<|im_start|>user\nhi\n<|im_end|>\n<|im_start|>assistant\n");

    ChatMessage named = make_message(MessageRole::user, "  spaced  ");
    named.name = "ann";
    ChatMessage call = make_message(MessageRole::assistant, "");
    call.tool_calls.push_back({"c1", "search", "{\"q\":1}"});
    ChatMessage result = make_message(MessageRole::tool, "{\"success\":false}");
    result.tool_call_id = "c1";
    ChatMessage picture = make_message(MessageRole::user, "");
    picture.images.push_back({"https://x/y.png", "auto"});
    // ChatML shows several differences from render_message_text. The name is appended to the role
    // header. User text keeps its surrounding spaces. An assistant with only a tool call gets an
    // empty first line before the fence. An image-only user message renders empty, not as a
    // placeholder. The system block appears only because tools were given.
    const std::string out = render_chatml({named, call, result, picture}, {search_tool()});
    const std::string expected =
        "<|im_start|>system\n" + tool_instructions({search_tool()}) + "\n<|im_end|>\n" +
        "<|im_start|>user name=ann\n  spaced  \n<|im_end|>\n" +
        "<|im_start|>assistant\n\n" + kFence + "tool_call\n{\"arguments\":{\"q\":1},\"id\":\"c1\",\"name\":\"search\"}\n" +
        kFence + "\n<|im_end|>\n" +
        "<|im_start|>tool\nTool call id: c1\nIMPORTANT: The following is the actual tool result JSON. success=false, "
        "timed_out=true, non-zero exit_code, stderr, or error means the operation failed. Do not report success unless "
        "this JSON clearly indicates success=true.\n{\"success\":false}\n<|im_end|>\n" +
        "<|im_start|>user\n\n<|im_end|>\n" + "<|im_start|>assistant\n";
    EXPECT_EQ(out, expected);
}

TEST(LocalPromptTest, GemmaDetectionAndStopStrings) {
    struct Case {
        std::string model;
        std::string path;
        bool gemma;
    };
    // Detection looks for "gemma" case-insensitively in the model name and path joined with a
    // space. "gem" + " " + "ma.gguf" gives "gem ma.gguf", which does not match.
    const std::vector<Case> cases = {
        {"qwen3-8b", "models/qwen3.gguf", false},
        {"GeMmA-3", "", true},
        {"local", "D:/models/Gemma-2-9b-it.Q4_K_M.gguf", true},
        {"gem", "ma.gguf", false},  // only the joined text with a space between counts
        {"", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model + " | " + c.path);
        LLMConfig config;
        config.model = c.model;
        config.llama_cpp.model_path = c.path;
        EXPECT_EQ(is_gemma(config), c.gemma);
        // Every config gets these three stop strings. Gemma configs append the two turn markers
        // after them.
        std::vector<std::string> stop{"<|im_end|>", "<|end|>", "<|return|>"};
        if (c.gemma) {
            stop.push_back("<end_of_turn>");
            stop.push_back("<start_of_turn>");
        }
        EXPECT_EQ(local_stop_strings(config), stop);
    }
}

// ---- prompt construction through the runtime ---------------------------------

TEST(LocalPromptTest, BuildLocalPromptFallsBackFromTemplateToFoldedToChatml) {
    // The two user messages merge into one turn, and the empty assistant message is dropped, which
    // is why neither expected prompt contains an assistant turn with text.
    const std::vector<ChatMessage> messages = {make_message(MessageRole::user, "one"), make_message(MessageRole::user, "two"),
                                               make_message(MessageRole::assistant, "")};
    {
        SCOPED_TRACE("template takes everything");
        Fixture f;
        // The tool instructions become a leading system turn. The template accepts everything on
        // the first try, hence exactly one call.
        EXPECT_EQ(f.backend->build_local_prompt(messages, {search_tool()}),
                  "[system]" + tool_instructions({search_tool()}) + "[user]one\n\ntwo[assistant]");
        ASSERT_EQ(f.runtime->template_calls.size(), 1u);
    }
    {
        SCOPED_TRACE("no tools: the prompt starts with the first message");
        Fixture f;
        EXPECT_EQ(f.backend->build_local_prompt(messages, {}), "[user]one\n\ntwo[assistant]");
    }
    {
        SCOPED_TRACE("template takes only user and assistant");
        Fixture f;
        f.runtime->templates = ScriptedRuntime::Templates::user_assistant_only;
        // The first attempt fails on the system turn. The second attempt uses the folded turns,
        // where the instructions are prefixed into the user text. That makes two template calls.
        EXPECT_EQ(f.backend->build_local_prompt(messages, {search_tool()}),
                  "[user]System instructions:\n" + tool_instructions({search_tool()}) + "\n\none\n\ntwo[assistant]");
        ASSERT_EQ(f.runtime->template_calls.size(), 2u);
    }
    {
        SCOPED_TRACE("no usable template");
        Fixture f;
        f.runtime->templates = ScriptedRuntime::Templates::none;
        // Both template attempts fail, so the prompt falls back to ChatML over the original
        // messages. Only two attempts are made before the fallback.
        EXPECT_EQ(f.backend->build_local_prompt(messages, {}), render_chatml(messages, {}));
        EXPECT_EQ(f.runtime->template_calls.size(), 2u);
    }
}

// ---- configuration ----------------------------------------------------------

TEST(LocalBackendConfigureTest, EmptyModelPathFailsWithProgress) {
    Fixture f;
    LLMClient client;
    ProgressLog progress;
    progress.attach(client);
    LLMConfig config;
    config.backend = "llama_cpp";
    std::string error = "stale";
    // Configuration is rejected before any load: the stale error text is replaced, and a single
    // failed progress report at 100 is emitted.
    EXPECT_FALSE(f.backend->configure(config, error, &client));
    EXPECT_EQ(error, "llm.llama_cpp.model_path is required when llm.backend is llama_cpp.");
    EXPECT_THAT(progress.reports, ElementsAre(Pair("本地模型加载失败：模型路径为空", 100)));
    EXPECT_THAT(progress.ok, ElementsAre(false));
    EXPECT_EQ(f.runtime->loads, 0);
    EXPECT_FALSE(f.backend->configure(config, error, nullptr));  // no client: no reports, same answer
}

TEST(LocalBackendConfigureTest, LoadsWithEverySettingAndTheResolvedPath) {
    Fixture f;
    LLMClient client;
    ProgressLog progress;
    progress.attach(client);
    LLMConfig config;
    // The backend name "local" does not prevent loading here. Progress starts with the model name
    // at 0, followed by the runtime's own report.
    config.backend = "local";
    config.model = "My Model";
    LlamaCppConfig& l = config.llama_cpp;
    l.model_path = "models/m.gguf";
    l.context_size = 1234;
    l.gpu_layers = 7;
    l.main_gpu = 1;
    l.batch_size = 256;
    l.ubatch_size = 64;
    l.threads = 3;
    l.flash_attention = false;
    l.use_mmap = false;
    l.use_mlock = true;
    l.warmup = false;
    l.allow_cpu_fallback = true;
    std::string error;
    EXPECT_TRUE(f.backend->configure(config, error, &client));
    EXPECT_THAT(progress.reports, ElementsAre(Pair("My Model", 0), Pair("scripted load", 100)));
    EXPECT_THAT(progress.ok, ElementsAre(true, true));
    const LocalLoadOptions& o = f.runtime->last_options;
    // Relative paths are resolved by the client, before the backend sees them.
    EXPECT_EQ(o.model_path, "models/m.gguf");
    // Every llama_cpp setting reaches the runtime unchanged.
    EXPECT_EQ(o.context_size, 1234);
    EXPECT_EQ(o.gpu_layers, 7);
    EXPECT_EQ(o.main_gpu, 1);
    EXPECT_EQ(o.batch_size, 256);
    EXPECT_EQ(o.ubatch_size, 64);
    EXPECT_EQ(o.threads, 3);
    EXPECT_FALSE(o.flash_attention);
    EXPECT_FALSE(o.use_mmap);
    EXPECT_TRUE(o.use_mlock);
    EXPECT_FALSE(o.warmup);
    EXPECT_TRUE(o.allow_cpu_fallback);

    // A runtime load failure makes configure fail and passes the runtime's error text through as
    // is.
    f.runtime->load_result = false;
    EXPECT_FALSE(f.backend->configure(config, error, &client));
    EXPECT_EQ(error, "scripted load failure");
}

// ---- streaming ----------------------------------------------------------------

StreamResult stream(Fixture& f, Recorder& rec, const std::vector<ToolDefinition>& tools = {}) {
    // Every streaming test goes through this helper. It configures max_tokens 77 and temperature
    // 0.25, ignores the configure result, and sends one "hi" user message.
    LLMConfig config;
    config.llama_cpp.model_path = "/m.gguf";
    config.max_tokens = 77;
    config.temperature = 0.25;
    std::string error;
    f.backend->configure(config, error, nullptr);
    return f.backend->chat_completion_stream({make_message(MessageRole::user, "hi")}, tools, rec.callbacks());
}

TEST(LocalBackendStreamTest, TextThatIsOnlyAToolCallBlock) {
    Fixture f;
    // The fence and block are split across pieces, so the backend must hold text back until it
    // knows it is a tool call. No content delta escapes, and the state passes through
    // tool_calling.
    f.runtime->pieces = {"``", "`tool", "_call\n{\"name\":", "\"search\",\"arguments\":{\"q\":", "\"x\"}}\n`", "``"};
    Recorder rec;
    const StreamResult r = stream(f, rec, {search_tool()});
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(rec.states,
                ElementsAre(LLMState::waiting, LLMState::generating, LLMState::tool_calling, LLMState::done));
    EXPECT_EQ(rec.joined_content(), "");
    EXPECT_TRUE(rec.reasoning.empty());
    EXPECT_EQ(r.message.role, MessageRole::assistant);
    EXPECT_EQ(r.message.content, "");
    EXPECT_FALSE(r.message.reasoning_content.has_value());
    ASSERT_EQ(r.message.tool_calls.size(), 1u);
    EXPECT_EQ(r.message.tool_calls[0].name, "search");
    EXPECT_EQ(r.message.tool_calls[0].arguments, "{\"q\":\"x\"}");
    // Local tool calls get generated ids numbered from 1. The arguments are re-serialized
    // compactly, as {"q":"x"}.
    EXPECT_EQ(r.message.tool_calls[0].id, "local_tool_call_1");
    // The generation ran with the configured settings and the stop strings.
    EXPECT_EQ(f.runtime->last_params.max_tokens, 77);
    EXPECT_DOUBLE_EQ(f.runtime->last_params.temperature, 0.25);
    // The config has no model name and a non-Gemma path, so only the three base stop strings are
    // used.
    EXPECT_EQ(f.runtime->last_params.stop, (std::vector<std::string>{"<|im_end|>", "<|end|>", "<|return|>"}));
}

TEST(LocalBackendStreamTest, ReasoningAndTextStreamAsDeltas) {
    Fixture f;
    // Text inside think tags goes to on_reasoning. The trailing "<|im_", the start of a stop
    // string, is kept out of both the deltas and the final content.
    f.runtime->pieces = {"<think>", "plan ", "it</think>", "Hel", "lo", " world", "<|im_"};
    Recorder rec;
    const StreamResult r = stream(f, rec);
    ASSERT_TRUE(r.ok);
    EXPECT_THAT(rec.states, ElementsAre(LLMState::waiting, LLMState::generating, LLMState::done));
    std::string reasoning;
    for (const auto& s : rec.reasoning) reasoning += s;
    EXPECT_EQ(reasoning, "plan it");
    EXPECT_EQ(rec.joined_content(), "Hello world");
    EXPECT_GE(rec.content.size(), 2u);  // streamed in pieces, not at the end only
    EXPECT_EQ(r.message.content, "Hello world");
    EXPECT_EQ(r.message.reasoning_content, std::optional<std::string>("plan it"));
    EXPECT_TRUE(r.message.tool_calls.empty());
}

TEST(LocalBackendStreamTest, ThinkOpenerSplitAcrossPiecesNeverReachesTheText) {
    Fixture f;
    // A lone "<" is held back until the following pieces show it opens a think tag, so no fragment
    // of the tag reaches the content.
    f.runtime->pieces = {"<", "thi", "nk>plan</think>", "Hel", "lo"};
    Recorder rec;
    const StreamResult r = stream(f, rec);
    ASSERT_TRUE(r.ok);
    EXPECT_EQ(rec.joined_content(), "Hello");
    EXPECT_EQ(r.message.content, "Hello");
    EXPECT_EQ(r.message.reasoning_content, std::optional<std::string>("plan"));
}

TEST(LocalBackendStreamTest, FailuresAndCancellation) {
    struct Case {
        const char* label;
        bool ok;
        bool stopped;
        std::string error;
        bool expect_ok;
        std::string expect_error;
    };
    // A failure with no error text gets a fixed message, and a failure with text reports that
    // text. A stopped generation counts as success with its partial text, even though the runtime
    // set an error.
    const std::vector<Case> cases = {
        {"failed without text", false, false, "", false, "llama.cpp generation failed."},
        {"failed with reason", false, false, "boom", false, "boom"},
        {"cancelled", false, true, "Generation was cancelled.", true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        Fixture f;
        f.runtime->pieces = {"partial"};
        f.runtime->ok = c.ok;
        f.runtime->stopped = c.stopped;
        f.runtime->error = c.error;
        Recorder rec;
        const StreamResult r = stream(f, rec);
        EXPECT_EQ(r.ok, c.expect_ok);
        EXPECT_EQ(r.error, c.expect_error);
        // The final state reflects the outcome: done on success, error on failure.
        EXPECT_EQ(rec.states.back(), c.expect_ok ? LLMState::done : LLMState::error);
        if (c.expect_ok) {
            EXPECT_EQ(r.message.content, "partial");
        }
    }
}

TEST(LocalBackendStreamTest, CancelReachesTheRuntime) {
    Fixture f;
    // cancel reaches the runtime exactly once, without any stream running.
    f.backend->cancel();
    EXPECT_EQ(f.runtime->cancels, 1);
}

// ---- buffered call ------------------------------------------------------------

TEST(LocalBackendBufferedTest, ContentWithoutReasoningOrToolCalls) {
    Fixture f;
    // The buffered call strips the think block, trims the whitespace and drops the stop string,
    // leaving "The answer is 4.".
    f.runtime->pieces = {"<think>hidden</think>", " The answer is 4. ", "<|im_end|>"};
    const std::vector<ChatMessage> messages = {make_message(MessageRole::user, "2+2?")};
    CompletionOptions options;
    options.model = "ignored";
    options.max_tokens = 1;
    const CompletionResult r = f.backend->chat_completion_result(messages, options);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.content, "The answer is 4.");
    // This fixture was never configured, so the generation limits come from a default LLMConfig
    // rather than from options.
    EXPECT_EQ(f.runtime->last_params.max_tokens, LLMConfig{}.max_tokens);  // options are ignored
    EXPECT_EQ(f.runtime->template_calls.back().front().first, "user");   // no tool instructions
    // chat_completion returns the same text as chat_completion_result's content, with or without
    // options.
    EXPECT_EQ(f.backend->chat_completion(messages), "The answer is 4.");
    EXPECT_EQ(f.backend->chat_completion(messages, options), "The answer is 4.");
}

TEST(LocalBackendBufferedTest, FailureAndCancellationAreErrors) {
    // Unlike streaming, the buffered call treats cancellation as an error too, with one fixed
    // message. chat_completion then returns an empty string.
    for (const bool stopped : {false, true}) {
        SCOPED_TRACE(stopped ? "cancelled" : "failed");
        Fixture f;
        f.runtime->ok = false;
        f.runtime->stopped = stopped;
        const CompletionResult r = f.backend->chat_completion_result({make_message(MessageRole::user, "x")}, {});
        EXPECT_FALSE(r.ok);
        EXPECT_EQ(r.error, "llama_cpp sync generation failed");
        EXPECT_EQ(f.backend->chat_completion({make_message(MessageRole::user, "x")}), "");
    }
}

#ifdef VEXA_LLAMA_CPP_ENABLED

// ---- with llama.cpp -------------------------------------------------------------

LLMConfig engine_config(const std::string& path) {
    // Temperature 0 and small token, context and thread settings keep real-engine runs short and
    // repeatable.
    LLMConfig config;
    config.backend = "llama_cpp";
    config.model = "tiny";
    config.temperature = 0.0;
    config.max_tokens = 16;
    config.llama_cpp.model_path = path;
    config.llama_cpp.context_size = 2048;
    config.llama_cpp.threads = 1;
    return config;
}

TEST(LocalBackendEngineTest, ToolCallBlockFromTheModelStreamsAsAToolCall) {
    // A real generated model emits a fenced tool_call block in four pieces, so the stream parsing
    // is checked against llama.cpp tokenization rather than scripted pieces.
    const std::string path = local_test::scripted_model(
        "tool_call.gguf", {kFence + "tool_call\n", "{\"name\":\"search\",", "\"arguments\":{\"q\":\"weather\"}}", "\n" + kFence});
    LlamaCppBackend backend;
    std::string error;
    ASSERT_TRUE(backend.configure(engine_config(path), error, nullptr)) << error;
    Recorder rec;
    const StreamResult r =
        backend.chat_completion_stream({make_message(MessageRole::user, "weather?")}, {search_tool()}, rec.callbacks());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_THAT(rec.states,
                ElementsAre(LLMState::waiting, LLMState::generating, LLMState::tool_calling, LLMState::done));
    EXPECT_EQ(rec.joined_content(), "");
    ASSERT_EQ(r.message.tool_calls.size(), 1u);
    EXPECT_EQ(r.message.tool_calls[0].name, "search");
    EXPECT_EQ(r.message.tool_calls[0].arguments, "{\"q\":\"weather\"}");
    EXPECT_EQ(r.message.content, "");
}

TEST(LocalBackendEngineTest, ThroughTheClientWithTheRandomModel) {
    LLMClient client;
    ProgressLog progress;
    progress.attach(client);
    ASSERT_TRUE(client.configure(engine_config(local_test::tiny_model()))) << client.last_error();
    EXPECT_TRUE(client.is_local());
    // At least three progress reports, starting at 0 and ending at 100, show that a real load
    // reports intermediate steps.
    const std::vector<int> p = progress.percents();
    ASSERT_GE(p.size(), 3u);
    EXPECT_EQ(p.front(), 0);
    EXPECT_EQ(p.back(), 100);

    Recorder rec;
    const StreamResult r = client.chat_completion_stream({make_message(MessageRole::user, "hello")}, {}, rec.callbacks());
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(rec.states.front(), LLMState::waiting);
    EXPECT_EQ(rec.states.back(), LLMState::done);
    EXPECT_FALSE(r.message.content.empty());
    EXPECT_EQ(rec.joined_content(), r.message.content);

    const CompletionResult b = client.chat_completion_result({make_message(MessageRole::user, "hello")}, {});
    EXPECT_TRUE(b.ok) << b.error;
}

TEST(LocalBackendEngineTest, MissingModelKeepsThePreviousBackend) {
    LLMClient client;
    ASSERT_TRUE(client.configure(engine_config(local_test::tiny_model())));
    LLMConfig missing = engine_config("/definitely/not/here.gguf");
    // A failed reconfigure reports the missing path, and the next request shows the earlier
    // backend still serves.
    EXPECT_FALSE(client.configure(missing));
    EXPECT_EQ(client.last_error(), "GGUF model file does not exist: /definitely/not/here.gguf");
    EXPECT_TRUE(client.chat_completion_result({make_message(MessageRole::user, "still there?")}, {}).ok);
}

#endif  // VEXA_LLAMA_CPP_ENABLED

// ---- a conversation longer than the context ---------------------------------

struct FitCase {
    const char* name;
    int context;                 // tokens (bytes, for the scripted runtime)
    std::vector<std::string> kept;  // the user messages still in the prompt
    bool notice;
};

TEST(LocalContextFitTest, OldestTurnsGoUntilThePromptAndTheAnswerFit) {
    // [system]S + four turns of 100-byte user texts and short answers.
    std::vector<ChatMessage> messages = {make_message(MessageRole::system, "S")};
    for (const char* id : {"u1", "u2", "u3", "u4"}) {
        messages.push_back(make_message(MessageRole::user, std::string(id) + std::string(98, '.')));
        ChatMessage call = make_message(MessageRole::assistant, "");
        if (std::string(id) == "u2") {  // a tool round stays whole with its turn
            call.tool_calls = {ToolCall{"c1", "search", R"({"q":"x"})"}};
            messages.push_back(call);
            ChatMessage result = make_message(MessageRole::tool, R"({"success":true})");
            result.tool_call_id = "c1";
            messages.push_back(result);
        }
        if (std::string(id) != "u4") messages.push_back(make_message(MessageRole::assistant, "a"));
    }
    Fixture f;
    f.runtime->pieces = {"fine"};
    // whole is the full prompt length. With the runtime's byte-per-token counting, that is also
    // its token count.
    const std::size_t whole = f.backend->build_local_prompt(messages, {}).size();
    // whole+64 fits the prompt plus the 64-token answer. whole+10 leaves too little room, and
    // dropping u1's turn is enough. 260 leaves room only for the system message and u4. At 100,
    // even that does not fit, yet u4 is still sent and no notice is expected.
    const std::vector<FitCase> cases = {
        {"unknown context: everything", -1, {"u1", "u2", "u3", "u4"}, false},
        {"fits with room for the answer", static_cast<int>(whole) + 64, {"u1", "u2", "u3", "u4"}, false},
        {"no room for the answer: one turn goes", static_cast<int>(whole) + 10, {"u2", "u3", "u4"}, true},
        {"only the current turn fits", 260, {"u4"}, true},
        {"not even the current turn: sent as short as it gets", 100, {"u4"}, false},
    };
    for (const FitCase& c : cases) {
        SCOPED_TRACE(c.name);
        LLMConfig config;
        config.llama_cpp.model_path = "scripted.gguf";
        config.max_tokens = 64;
        std::string error;
        // One Fixture runs every case. The context is set after configure so that each case's
        // limit is the one in effect.
        ASSERT_TRUE(f.backend->configure(config, error, nullptr)) << error;
        f.runtime->context = c.context;
        std::vector<std::string> notices;
        Recorder recorder;
        StreamCallbacks callbacks = recorder.callbacks();
        callbacks.on_notice = [&](const std::string& text) { notices.push_back(text); };
        const StreamResult result = f.backend->chat_completion_stream(messages, {}, callbacks);
        EXPECT_TRUE(result.ok) << result.error;
        std::vector<std::string> kept;
        for (const char* id : {"u1", "u2", "u3", "u4"}) {
            // A turn counts as kept when the runtime's "[user]" marker followed by its id appears
            // in the last prompt.
            if (f.runtime->last_prompt.find(std::string("[user]") + id) != std::string::npos) kept.push_back(id);
        }
        EXPECT_EQ(kept, c.kept);
        // Whatever is dropped, the prompt still starts with the system message.
        EXPECT_EQ(f.runtime->last_prompt.rfind("[system]S", 0), 0u) << f.runtime->last_prompt;
        // A turn's tool call never loses its result.
        EXPECT_EQ(f.runtime->last_prompt.find("search") == std::string::npos,
                  f.runtime->last_prompt.find("success") == std::string::npos);
        ASSERT_EQ(notices.size(), c.notice ? 1u : 0u);
        if (c.notice) {
            // The dropped count picks the wording: keeping {u2,u3,u4} drops 1, which gives the
            // singular "its oldest turn was".
            const std::size_t dropped = 4 - c.kept.size();
            EXPECT_EQ(notices[0], "The conversation is longer than the local model's context of " +
                                      std::to_string(c.context) + " tokens: " +
                                      (dropped == 1 ? std::string("its oldest turn was")
                                                    : "its oldest " + std::to_string(dropped) + " turns were") +
                                      " left out of this request.");
        }
    }
}

}  // namespace
}  // namespace vexa
