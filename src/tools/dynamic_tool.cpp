/*
 * Wraps tool specs supplied by the host as tools and tracks which registered tools came from the
 * host. DynamicTool serves a spec's name, description and schema and runs its executor, turning a
 * missing executor or a thrown exception into a {success: false, error} object. make_host_executor
 * adapts a host function that takes and returns JSON text. DynamicToolManager places these tools
 * in the ToolRegistry given to set_registry, which must be called before any registration
 * succeeds. Under one mutex it also keeps the host tools' names and keywords, which decide which
 * host tools a message offers.
 */
#include "tools/dynamic_tool.hpp"

#include "config/json_util.hpp"
#include "config/text_util.hpp"

#include <algorithm>
#include <memory>
#include <utility>

namespace vexa {

namespace {

nlohmann::json failure(const std::string& error) {
    return nlohmann::json{{"success", false}, {"error", error}};
}

// Null, {} and [] all count as no schema, so an empty parameters value falls back to the schema
// built from type, properties and required.
bool is_empty_schema(const nlohmann::json& value) {
    return value.is_null() || ((value.is_object() || value.is_array()) && value.empty());
}

}  // namespace

DynamicTool::DynamicTool(ToolSpec spec) : spec_(std::move(spec)) {}

std::string DynamicTool::name() const { return spec_.name; }

std::string DynamicTool::description() const { return spec_.description; }

nlohmann::json DynamicTool::parameters() const {
    if (!is_empty_schema(spec_.parameters)) {
        return spec_.parameters;
    }
    // Example: empty type, null properties and required ["q"] give
    // {"type":"object","properties":{},"required":["q"]}.
    nlohmann::json schema = nlohmann::json::object();
    schema["type"] = spec_.type.empty() ? std::string("object") : spec_.type;
    schema["properties"] = spec_.properties.is_null() ? nlohmann::json::object() : spec_.properties;
    if (!spec_.required.empty()) {
        schema["required"] = spec_.required;
    }
    return schema;
}

nlohmann::json DynamicTool::execute(const nlohmann::json& arguments) {
    if (!spec_.executor) {
        return failure("No executor registered for tool: " + spec_.name);
    }
    // Catching here turns a throwing executor into an ordinary error result instead of letting the
    // exception leave execute.
    try {
        return spec_.executor(arguments);
    } catch (const std::exception& e) {
        return failure(std::string("Tool executor error: ") + e.what());
    } catch (...) {
        return failure("Tool executor error: unknown exception.");
    }
}

ToolExecutorFn make_host_executor(HostToolFunction function) {
    if (!function) {
        // An empty function gives an empty executor, which DynamicTool::execute reports as no
        // executor registered.
        return {};
    }
    return [function = std::move(function)](const nlohmann::json& arguments) -> nlohmann::json {
        // Null arguments are sent as "{}" rather than "null".
        const std::string text = arguments.is_null() ? std::string("{}") : dump_json(arguments, -1);
        std::string reply = function(text);
        // A reply that parses as JSON is returned as it stands, whatever its shape; only
        // unparsable replies are wrapped below.
        nlohmann::json parsed = parse_json_bounded(reply);
        if (parsed.is_discarded()) {
            // Plain-text answers of the host count as successes.
            return nlohmann::json{{"success", true}, {"result", std::move(reply)}};
        }
        return parsed;
    };
}

void DynamicToolManager::set_registry(ToolRegistry* registry) {
    std::lock_guard lock(mutex_);
    registry_ = registry;
}

std::vector<DynamicToolManager::Entry>::const_iterator DynamicToolManager::find_entry(
    const std::string& name) const {
    return std::find_if(entries_.begin(), entries_.end(),
                        [&](const Entry& entry) { return entry.name == name; });
}

bool DynamicToolManager::register_host_tool(const ToolSpec& spec) {
    std::lock_guard lock(mutex_);
    if (registry_ == nullptr || spec.name.empty()) {
        return false;
    }
    auto existing = find_entry(spec.name);
    // A name already in the registry is refused unless it is one of this manager's own host tools,
    // which may be registered again.
    if (existing == entries_.end() && registry_->has_tool(spec.name)) {
        return false;  // a built-in tool cannot be replaced by the host
    }
    // Re-registering a host tool registers a fresh DynamicTool under the same name and updates its
    // keywords in place, keeping its position in entries_.
    registry_->register_tool(std::make_shared<DynamicTool>(spec));
    if (existing == entries_.end()) {
        entries_.push_back(Entry{spec.name, spec.keywords});
    } else {
        // Converts the const_iterator to an index so the entry can be modified.
        entries_[static_cast<std::size_t>(existing - entries_.cbegin())].keywords = spec.keywords;
    }
    return true;
}

bool DynamicToolManager::unregister_host_tool(const std::string& name) {
    std::lock_guard lock(mutex_);
    if (registry_ == nullptr) {
        return false;
    }
    auto existing = find_entry(name);
    // Names not registered through this manager return false without touching the registry.
    if (existing == entries_.end()) {
        return false;
    }
    registry_->unregister_tool(name);
    entries_.erase(existing);
    return true;
}

bool DynamicToolManager::is_host_tool(const std::string& name) const {
    std::lock_guard lock(mutex_);
    return find_entry(name) != entries_.end();
}

std::vector<std::string> DynamicToolManager::host_tool_names() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(entries_.size());
    for (const auto& entry : entries_) {
        names.push_back(entry.name);
    }
    return names;
}

std::vector<std::string> DynamicToolManager::select_host_tools(const std::string& message) const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> selected;
    // Tools with no keywords are always offered; the others are offered only when one of their
    // keywords occurs in the message.
    std::vector<const Entry*> gated;
    for (const auto& entry : entries_) {
        if (entry.keywords.empty()) {
            selected.push_back(entry.name);
        } else {
            gated.push_back(&entry);
        }
    }
    if (gated.empty()) {
        return selected;
    }
    // Matching is a case-insensitive ASCII substring test: the keyword "PDF" matches "convert this
    // pdf". Empty keywords are skipped, so a tool whose keywords are all empty is never selected.
    const std::string lowered = ascii_lower(message);
    for (const Entry* entry : gated) {
        for (const auto& keyword : entry->keywords) {
            if (keyword.empty()) {
                continue;
            }
            if (lowered.find(ascii_lower(keyword)) != std::string::npos) {
                selected.push_back(entry->name);
                break;
            }
        }
    }
    // The ungated tools come first, then the matched gated ones, each group in registration order.
    return selected;
}

}  // namespace vexa
