/*
 * Keeps a name-to-tool map and a parallel list of names in registration order under one shared
 * mutex, and turns a model's tool call into compact JSON outcome text. Lookups hand out shared_ptr
 * copies, so a tool's execute runs outside the lock, and a tool replaced or unregistered meanwhile
 * stays alive until that call returns. definitions, runs_alone and execute_tool_call reach the map
 * only through find_tool, which takes the lock briefly for each name. Every failure of a call
 * becomes a {"success":false,"error":...} object instead of an exception: an unknown name,
 * arguments that do not parse, or an exception thrown by execute.
 */
#include "tools/tool_registry.hpp"

#include "config/json_util.hpp"

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <utility>

namespace vexa {

namespace {

// The shared shape of every failure outcome built in this file; nlohmann sorts object keys, so the
// dumped text reads {"error":...,"success":false}.
nlohmann::json failure(const std::string& error) {
    return nlohmann::json{{"success", false}, {"error", error}};
}

}  // namespace

void ToolRegistry::register_tool(std::shared_ptr<ITool> tool) {
    if (!tool) {
        throw std::invalid_argument("Cannot register null tool");
    }
    std::string name = tool->name();
    // The replaced object is released after the lock is dropped, or later by
    // a call that is still using it.
    std::shared_ptr<ITool> replaced;
    std::unique_lock lock(mutex_);
    // try_emplace adds an empty slot only when the name is new; exchange then puts the new tool
    // into the slot and hands any previous tool to `replaced`.
    auto [it, inserted] = tools_.try_emplace(name);
    replaced = std::exchange(it->second, std::move(tool));
    // Only a new name is appended to order_, so re-registering a name keeps its original place in
    // tool_names().
    if (inserted) {
        order_.push_back(std::move(name));
    }
}

void ToolRegistry::unregister_tool(const std::string& name) {
    std::shared_ptr<ITool> released;  // destroyed after the lock is dropped
    std::unique_lock lock(mutex_);
    auto it = tools_.find(name);
    if (it == tools_.end()) {
        return;
    }
    released = std::move(it->second);
    tools_.erase(it);
    // order_ holds exactly the keys of tools_, so find reaches an element here; both containers
    // must change together under the same lock to keep that true.
    order_.erase(std::find(order_.begin(), order_.end(), name));
}

bool ToolRegistry::has_tool(const std::string& name) const {
    std::shared_lock lock(mutex_);
    return tools_.count(name) != 0;
}

std::shared_ptr<ITool> ToolRegistry::find_tool(const std::string& name) const {
    std::shared_lock lock(mutex_);
    auto it = tools_.find(name);
    return it == tools_.end() ? nullptr : it->second;
}

std::vector<std::string> ToolRegistry::tool_names() const {
    std::shared_lock lock(mutex_);
    return order_;
}

nlohmann::json ToolRegistry::tool_definitions(const std::vector<std::string>& names) const {
    return tool_definitions_json(definitions(names));
}

std::vector<ToolDefinition> ToolRegistry::definitions(const std::vector<std::string>& names) const {
    std::vector<ToolDefinition> out;
    out.reserve(names.size());
    // Each name takes the lock on its own, so a tool unregistered between two names is simply left
    // out. Unknown names are skipped, so the result can be shorter than `names`.
    for (const auto& name : names) {
        std::shared_ptr<ITool> tool = find_tool(name);
        if (!tool) continue;
        ToolDefinition definition;
        definition.name = tool->name();
        definition.description = tool->description();
        definition.parameters = tool->parameters();
        out.push_back(std::move(definition));
    }
    return out;
}

bool ToolRegistry::runs_alone(const std::string& name) const {
    std::shared_ptr<ITool> tool = find_tool(name);
    return tool && tool->runs_alone();
}

nlohmann::json tool_definitions_json(const std::vector<ToolDefinition>& definitions) {
    nlohmann::json out = nlohmann::json::array();
    for (const auto& definition : definitions) {
        out.push_back({{"type", "function"},
                       {"function",
                        {{"name", definition.name},
                         {"description", definition.description},
                         {"parameters", definition.parameters}}}});
    }
    return out;
}

std::string ToolRegistry::execute_tool_call(const ToolCall& call) const {
    // Holding our own reference keeps the tool alive even if it is
    // unregistered while it runs.
    std::shared_ptr<ITool> tool = find_tool(call.name);
    nlohmann::json outcome;
    if (!tool) {
        outcome = failure("Tool not found: " + call.name);
    } else {
        try {
            // Stays null for an empty argument string, because parsing is skipped; a tool
            // therefore has to accept null as well as an object.
            nlohmann::json arguments;  // null when the model sent nothing
            std::string parse_error;
            if (!call.arguments.empty()) {
                arguments = parse_json_bounded(call.arguments, parse_error);
            }
            // A parse failure can come back through parse_error or as a thrown nlohmann
            // parse_error (caught below); both produce the same "Failed to parse arguments"
            // prefix.
            if (!parse_error.empty()) {
                outcome = failure("Failed to parse arguments: " + parse_error);
            } else {
                outcome = tool->execute(arguments);
            }
        } catch (const nlohmann::json::parse_error& e) {
            outcome = failure(std::string("Failed to parse arguments: ") + e.what());
        } catch (const std::exception& e) {
            outcome = failure(std::string("Tool execution error: ") + e.what());
        }
    }
    // An indent of -1 gives single-line text, which becomes the tool message content.
    return dump_json(outcome, -1);
}

}  // namespace vexa
