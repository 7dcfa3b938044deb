#pragma once
// The slash commands and the reports shown to the user. Commands never
// involve the model: they act on the session, the skill library, the memory
// store and profile (under the memory lock), the configuration and the model
// manager directly, and answer with texts meant to be shown as they are.

#include <string>

namespace vexa {

class Agent;

struct CommandResult {
    bool success = false;
    bool should_exit = false;
    std::string message;
};

class CommandProcessor {
public:
    // `agent` owns the processor.
    explicit CommandProcessor(Agent& agent) : agent_(agent) {}

    // /exit, /save, /load, /clear, /skill, /memory, /config, /model, /status
    // and /profile; any other command answers "Unknown command: /<word>".
    // Never during a turn (the caller serialises). `/config set` refuses a
    // value its key does not take with a failed result naming key, value and
    // the expected range, with nothing changed.
    CommandResult execute(const std::string& command, const std::string& args);

    // The /config show and /status texts.
    std::string config_text() const;
    std::string status_text() const;
    // The model in force (the client's effective one once it has a backend).
    std::string current_model() const;

private:
    Agent& agent_;
};

}  // namespace vexa
