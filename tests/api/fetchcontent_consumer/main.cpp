// Streams one turn with a "clock" tool through a vexa_core built as part of
// this project. Reads VEXA_BASE_DIR, VEXA_BASE_URL, VEXA_MODEL, VEXA_API_KEY
// and VEXA_PROMPT like the examples, so examples/check_example.sh can drive it.
#include <vexa_core/core_session.hpp>

#include <cstdlib>
#include <iostream>
#include <string>

namespace {

// Returns the fallback both when the variable is unset and when it is set to an empty string, so
// an empty VEXA_PROMPT still asks the default question.
std::string env_or(const char* name, const char* fallback = "") {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0' ? value : fallback;
}

}  // namespace

int main() {
    vexa_core::CoreSession session;
    vexa_core::InitializeOptions init;
    init.base_dir = env_or("VEXA_BASE_DIR", ".");
    init.host_policy_flags = vexa_core::policy_no_local_memory;
    session.initialize(init);

    vexa_core::LlmOverride llm;
    llm.backend = "openai";
    llm.base_url = env_or("VEXA_BASE_URL");
    llm.model = env_or("VEXA_MODEL");
    llm.api_key = env_or("VEXA_API_KEY");
    // On rejection last_error carries the reason, and the program exits 1 before any turn is sent.
    if (!session.set_llm_override(llm)) {
        std::cerr << "set_llm_override: " << session.last_error() << '\n';
        return 1;
    }

    vexa_core::ToolParameterSpec clock;
    clock.name = "clock";
    clock.description = "Returns the current UTC date and time.";
    clock.parameters_json = R"({"type":"object","properties":{}})";
    // The handler ignores its arguments and always returns the same fixed JSON reply, so a run
    // exercises the tool path rather than a real clock.
    session.register_tool(clock, [](const std::string&) { return std::string(R"({"success":true,"utc":"2024-01-01T12:00:00Z"})"); });

    const vexa_core::ChatResult result =
        session.send_text_stream(env_or("VEXA_PROMPT", "What time is it?"), {}, [](const vexa_core::AgentEvent& event) {
            if (event.type == vexa_core::AgentEventType::ContentDelta) std::cout << event.text << std::flush;
            if (event.type == vexa_core::AgentEventType::ToolCallStarted)
                std::cout << "\n[tool] " << event.tool_name << ' ' << event.tool_arguments << '\n';
        });
    std::cout << '\n';
    if (!result.success) std::cerr << "turn failed: " << result.error << '\n';
    // The exit code follows result.success, so a script can tell a failed turn from a finished
    // one.
    return result.success ? 0 : 1;
}
