#pragma once
// One skill document: a SKILL.md text (from disk or inside the host's skills
// JSON) read into a Skill record. The front matter is read as YAML; one that
// is not falls back to plain `key: value` lines. What the format's reference
// validator would refuse is kept as warnings on the record: hosts rely on such
// skills loading, so nothing here refuses one.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

struct SkillMetadata {
    std::string name;
    std::string description;
    std::string version;
    std::string author;
    std::vector<std::string> tags;
    std::string inline_mode = "summary";  // "summary", "full" or "none"
    bool agent_created = false;
    bool pinned = false;
    std::string created_origin = "built_in";
    std::string last_modified_origin = "built_in";
    std::string lifecycle_state = "active";
    // The front matter's nested `metadata:` mapping (strings, arrays and
    // objects); null when there is none. It may hold invalid UTF-8: serialise
    // it with try_dump_json.
    nlohmann::json extra_metadata;
};

// A reference document held in memory (host skills only; skills on disk keep
// theirs as files). `path` is relative to the skill, "references/...".
struct SkillReference {
    std::string path;
    std::string content;
};

struct Skill {
    SkillMetadata metadata;
    std::string body;  // the Markdown after the front matter
    std::string path;  // the SKILL.md file; empty for host skills
    std::string dir;   // the skill's directory; empty for host skills
    std::string id;    // the directory name, or the host-given name
    std::vector<SkillReference> references;
    // What is wrong with the document although it loaded: a front matter read
    // as plain lines, and for skills on disk what the format's validator
    // would refuse. Shown by "/skill list" and logged when the library loads it.
    std::vector<std::string> warnings;
};

struct SkillLoadResult {
    bool success = false;
    std::string error;
    Skill skill;
};

// The "---" block that may open a SKILL.md. `found` is false when the text
// does not open with a delimiter or the block never closes; then
// `front_matter` and `body` are empty and the caller keeps the whole text.
struct FrontMatterSplit {
    bool found = false;
    std::string front_matter;
    std::string body;
};

FrontMatterSplit split_front_matter(std::string_view content);

// A front-matter block read into metadata that starts from the defaults. It
// is read as YAML (yaml_front_matter.hpp); a value written wholly on its key's
// line still reads as the plain line rules read it, except that a value that
// is exactly one quoted scalar has its escapes decoded. Known keys missing at
// the top are taken from a nested `metadata:` mapping. Unknown keys are
// ignored.
struct FrontMatterReading {
    SkillMetadata metadata;
    // Why the block was not read as YAML (then the line rules read it);
    // empty when it was.
    std::string yaml_error;
};
FrontMatterReading read_front_matter(std::string_view text);
SkillMetadata parse_front_matter(std::string_view text);

// The plain line rules alone: every line `key: value`, the value trimmed and
// stripped of one pair of matching quotes, tags as "[a, b]" or one value.
SkillMetadata parse_front_matter_lines(std::string_view text);

// SKILL.md content into a skill named `default_name` unless its front matter
// names it. Fails only for empty content.
SkillLoadResult parse_skill_document(const std::string& content, const std::string& default_name);

// A SKILL.md file (UTF-8 path), named after its folder; adds the validator's
// warnings.
SkillLoadResult load_skill_document(const std::string& path);

inline constexpr std::size_t kMaxSkillNameChars = 64;
inline constexpr std::size_t kMaxSkillDescriptionChars = 1024;

// What the format's reference validator would refuse in a skill kept in
// `folder_name` (empty: no folder to compare the name with).
std::vector<std::string> skill_format_warnings(const SkillMetadata& metadata, std::string_view folder_name);

// The host's skills JSON (an array of objects with "name", "body",
// "description", "version", "inline" and "resources") as skills ready for
// SkillManager::replace_with_host_skills. nullopt on failure, with `error` set
// to the text the agent reports.
std::optional<std::vector<Skill>> parse_host_skills(std::string_view skills_json, std::string& error);

}  // namespace vexa
