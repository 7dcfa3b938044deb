/*
 * Tests DynamicTool, which turns a ToolSpec into a tool; make_host_executor, which wraps a host
 * function taking and returning text; and DynamicToolManager, which adds host tools to a
 * ToolRegistry and picks them per message by keyword. A call travels from
 * registry.execute_tool_call through the tool's executor to the host function, and the registry
 * returns the outcome as JSON text. The manager tests use a fixture whose registry already holds
 * built-in tools, because registration rules depend on those names.
 */
#include "tools/dynamic_tool.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;

// The fixed description "host tool" lets the tests tell a host tool from a built-in by description
// alone.
ToolSpec spec_named(std::string name, std::vector<std::string> keywords = {}) {
    ToolSpec spec;
    spec.name = std::move(name);
    spec.description = "host tool";
    spec.keywords = std::move(keywords);
    return spec;
}

// --- schema -----------------------------------------------------------------

struct SchemaCase {
    const char* label;
    const char* type;
    json properties;
    std::vector<std::string> required;
    json parameters;
    const char* expected;  // compact JSON text of parameters()
};

// A non-empty parameters value (object, non-empty array or scalar) is returned verbatim. Null, an
// empty object and an empty array count as absent: the schema is then built from type (default
// "object"), properties (default {}) and required, which is left out when empty. A properties
// value that is not an object is still copied as it is.
TEST(DynamicTool, SchemaPrecedence) {
    const json one_prop = {{"q", {{"type", "string"}}}};
    const SchemaCase cases[] = {
        {"built from parts", "", one_prop, {"q"}, json::object(),
         R"({"properties":{"q":{"type":"string"}},"required":["q"],"type":"object"})"},
        {"no required member when the list is empty", "", one_prop, {}, json(),
         R"({"properties":{"q":{"type":"string"}},"type":"object"})"},
        {"empty array counts as no schema", "", json(), {}, json::array(), R"({"properties":{},"type":"object"})"},
        {"type given", "array", json(), {"a", "b"}, json(), R"({"properties":{},"required":["a","b"],"type":"array"})"},
        {"properties of another type kept", "", json::array({1}), {}, json(), R"({"properties":[1],"type":"object"})"},
        {"complete schema wins", "array", one_prop, {"q"}, json{{"type", "object"}, {"x", 1}},
         R"({"type":"object","x":1})"},
        {"non-empty array schema verbatim", "", one_prop, {}, json::array({1, 2}), "[1,2]"},
        {"scalar schema verbatim", "", json(), {}, json("free"), R"("free")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolSpec spec = spec_named("t");
        spec.type = c.type;
        spec.properties = c.properties;
        spec.required = c.required;
        spec.parameters = c.parameters;
        EXPECT_EQ(DynamicTool(spec).parameters().dump(), c.expected);
    }
}

// --- execution through the host adapter ----------------------------------------

struct HostCase {
    const char* label;
    const char* arguments;     // as the model sent them
    const char* reply;         // what the host function returns
    const char* expected_in;   // what the host function must receive
    const char* expected_out;  // the registry's outcome text
};

// Arguments text is parsed first: empty or "null" reaches the host as "{}", and objects arrive
// re-serialised compactly, so {"b":1,"a":2} comes through as {"a":2,"b":1}. A reply that parses as
// JSON as a whole is returned as it is (" 42\n" becomes 42). Any other reply, including empty text
// or JSON followed by more words, is wrapped as result with success true.
TEST(DynamicTool, HostExecutorOutcomes) {
    const HostCase cases[] = {
        {"plain word is a success", "", "done", "{}", R"({"result":"done","success":true})"},
        {"object reply unchanged", R"({"b":1,"a":2})", R"({"ok":1})", R"({"a":2,"b":1})", R"({"ok":1})"},
        {"reply with trailing text wrapped", "[1]", R"({"ok":1} more)", "[1]",
         R"({"result":"{\"ok\":1} more","success":true})"},
        {"empty reply", "null", "", "{}", R"({"result":"","success":true})"},
        {"scalar reply", "\"s\"", " 42\n", "\"s\"", "42"},
        {"array arguments", "[1,{\"k\":\"v\"}]", "[]", R"([1,{"k":"v"}])", "[]"},
        {"multi-byte text survives", R"({"city":"北京"})", "晴", R"({"city":"北京"})",
         R"({"result":"晴","success":true})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::string received;
        ToolSpec spec = spec_named("host");
        // The lambda captures received and c by reference; that is sound because spec and registry
        // are loop locals and die before them.
        spec.executor = make_host_executor([&](const std::string& text) {
            received = text;
            return std::string(c.reply);
        });
        ToolRegistry registry;
        registry.register_tool(std::make_shared<DynamicTool>(spec));
        EXPECT_EQ(registry.execute_tool_call(ToolCall{"c1", "host", c.arguments}), c.expected_out);
        EXPECT_EQ(received, c.expected_in);
    }
}

// Failures come back as an error text with success false rather than as an exception: no executor,
// a std::exception with its message appended, or any other thrown value with a fixed message.
TEST(DynamicTool, ExecutorFailures) {
    struct Case {
        const char* label;
        HostToolFunction function;  // empty: no executor
        const char* expected;
    };
    const Case cases[] = {
        {"no executor", HostToolFunction{}, R"({"error":"No executor registered for tool: host","success":false})"},
        {"standard exception",
         [](const std::string&) -> std::string { throw std::runtime_error("disk full"); },
         R"({"error":"Tool executor error: disk full","success":false})"},
        {"other exception", [](const std::string&) -> std::string { throw 7; },
         R"({"error":"Tool executor error: unknown exception.","success":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ToolSpec spec = spec_named("host");
        spec.executor = make_host_executor(c.function);
        // An empty HostToolFunction yields an empty executor, which is what makes the registry
        // report that no executor is registered.
        EXPECT_EQ(static_cast<bool>(spec.executor), static_cast<bool>(c.function));
        ToolRegistry registry;
        registry.register_tool(std::make_shared<DynamicTool>(spec));
        EXPECT_EQ(registry.execute_tool_call(ToolCall{"c1", "host", "{}"}), c.expected);
    }
}

// --- the host tool manager ---------------------------------------------------

// A built-in tool as the agent registers it before host tools arrive.
class BuiltinTool : public ITool {
public:
    explicit BuiltinTool(std::string name) : name_(std::move(name)) {}
    std::string name() const override { return name_; }
    std::string description() const override { return "built in"; }
    json parameters() const override { return json::object(); }
    // Always succeeds; these tools exist only so their names occupy the registry.
    json execute(const json&) override { return json{{"success", true}}; }

private:
    std::string name_;
};

// Built-ins go into the registry before set_registry, so the manager starts with names it must not
// replace or remove.
class DynamicToolManagerTest : public ::testing::Test {
protected:
    void SetUp() override {
        registry.register_tool(std::make_shared<BuiltinTool>("model_management"));
        registry.register_tool(std::make_shared<BuiltinTool>("skill_inspect_tool"));
        manager.set_registry(&registry);
    }
    ToolRegistry registry;
    DynamicToolManager manager;
};

// Before set_registry, the manager registers and removes nothing, reports no tool as a host tool
// and lists no names.
TEST(DynamicToolManager, NothingBeforeTheRegistryArrives) {
    DynamicToolManager manager;
    EXPECT_FALSE(manager.register_host_tool(spec_named("early")));
    EXPECT_FALSE(manager.unregister_host_tool("early"));
    EXPECT_FALSE(manager.is_host_tool("early"));
    EXPECT_TRUE(manager.host_tool_names().empty());
}

// An empty name or a built-in's name is refused, and the built-in keeps its own description.
// Registering a host name again replaces the earlier spec in full: the new description, only the
// new keywords ("rain" no longer matches), and one entry in the name list.
TEST_F(DynamicToolManagerTest, RegistrationRules) {
    EXPECT_FALSE(manager.register_host_tool(spec_named("")));
    EXPECT_FALSE(manager.register_host_tool(spec_named("skill_inspect_tool")));
    EXPECT_EQ(registry.find_tool("skill_inspect_tool")->description(), "built in");

    ToolSpec first = spec_named("weather", {"rain"});
    first.description = "first";
    ToolSpec second = spec_named("weather", {"sun"});
    second.description = "second";
    EXPECT_TRUE(manager.register_host_tool(first));
    EXPECT_TRUE(manager.register_host_tool(second));
    EXPECT_EQ(registry.find_tool("weather")->description(), "second");
    EXPECT_EQ(manager.host_tool_names(), (std::vector<std::string>{"weather"}));
    EXPECT_EQ(manager.select_host_tools("rain today"), std::vector<std::string>{});
    EXPECT_EQ(manager.select_host_tools("sun today"), (std::vector<std::string>{"weather"}));

    EXPECT_TRUE(manager.is_host_tool("weather"));
    EXPECT_FALSE(manager.is_host_tool("model_management"));
}

// Removal works only on names this manager registered: a built-in stays in the registry, and an
// unknown or already removed name returns false.
TEST_F(DynamicToolManagerTest, UnregisterOnlyHostTools) {
    EXPECT_FALSE(manager.unregister_host_tool("model_management"));
    EXPECT_TRUE(registry.has_tool("model_management"));
    EXPECT_FALSE(manager.unregister_host_tool("never_registered"));

    ASSERT_TRUE(manager.register_host_tool(spec_named("notes")));
    EXPECT_TRUE(manager.unregister_host_tool("notes"));
    EXPECT_FALSE(registry.has_tool("notes"));
    EXPECT_FALSE(manager.is_host_tool("notes"));
    EXPECT_TRUE(manager.host_tool_names().empty());
    EXPECT_FALSE(manager.unregister_host_tool("notes"));
}

// Tools without keywords are always selected and come first, in registration order, followed by
// keyword-gated tools whose keyword occurs in the message. Matching finds substrings and folds
// only ASCII case, so "File" matches "PROFILE" but "Ünï" does not match "ünï". Empty keywords are
// ignored, so "blank", whose only keyword is "", is never picked.
TEST_F(DynamicToolManagerTest, KeywordSelection) {
    // Registered first but gated: it must still come after the ungated tools.
    ASSERT_TRUE(manager.register_host_tool(spec_named("files", {"", "File"})));
    ASSERT_TRUE(manager.register_host_tool(spec_named("always")));
    ASSERT_TRUE(manager.register_host_tool(spec_named("weather", {"天气", "Ünï"})));
    ASSERT_TRUE(manager.register_host_tool(spec_named("blank", {""})));

    struct Case {
        const char* message;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"please open the file", {"always", "files"}},
        {"hello there", {"always"}},
        {"EDIT MY PROFILE", {"always", "files"}},
        {"今天天气怎么样", {"always", "weather"}},
        {"ünï", {"always"}},  // only ASCII letters are folded
        {"Ünï and a FILE", {"always", "files", "weather"}},
        {"", {"always"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.message);
        EXPECT_EQ(manager.select_host_tools(c.message), c.expected);
    }
    // host_tool_names follows registration order whatever the gating, unlike the selection order
    // above.
    EXPECT_EQ(manager.host_tool_names(), (std::vector<std::string>{"files", "always", "weather", "blank"}));
}

}  // namespace
}  // namespace vexa
