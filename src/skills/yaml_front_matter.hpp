#pragma once
// A reader for the YAML that SKILL.md front matter is written in: a mapping
// of block scalars (| and >, with chomping and indentation indicators),
// single- and double-quoted scalars with their escapes, plain scalars over
// several lines, flow ([a, b]) and block (- a) sequences, nested mappings and
// comments. Anchors, aliases, tags, flow mappings and complex keys are not
// read; a document that uses them, or that is not valid in this subset, is
// reported as not read, and the caller falls back to plain `key: value` lines.
//
// Two leniencies keep older front matter reading as it always has: a plain
// value may hold ": " on its key's line ("description: Use: when asked"), and
// a key ends at the first ':' of its line ("name:x"). Keys are taken as
// written (trimmed); quotes around a key are part of it.
//
// Every scalar becomes a JSON string; sequences become arrays, mappings
// objects, an empty value null. The reader is linear in its input: no alias
// expansion, nesting bounded by kMaxYamlDepth, input bounded by kMaxYamlBytes.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {

inline constexpr int kMaxYamlDepth = 32;
inline constexpr std::size_t kMaxYamlBytes = 256 * 1024;

// One `key: value` of the top-level mapping.
struct YamlEntry {
    std::string key;
    nlohmann::json value;
    // True when the value is written wholly on the key's line: not a block
    // scalar, and nothing of it on the following lines. `inline_text` is then
    // that text as written, trimmed, comment and all, for readers that must
    // keep reading such lines the way they always have.
    bool on_key_line = false;
    std::string inline_text;
};

struct YamlDocument {
    bool ok = false;
    std::string error;  // "line N: ..." when not ok
    // The top-level mapping in document order; a repeated key appears again.
    std::vector<YamlEntry> entries;

    // The mapping as one object; a repeated key keeps its last value.
    nlohmann::json to_json() const;
};

// Reads a front-matter block (the text between the "---" lines). An empty or
// comment-only text is an empty mapping.
YamlDocument read_yaml_front_matter(std::string_view text);

// The value of `text` when all of it is one single- or double-quoted scalar
// (escapes decoded); nullopt otherwise, for example when anything follows the
// closing quote or an escape is not one YAML knows.
std::optional<std::string> decode_quoted_scalar(std::string_view text);

}  // namespace vexa
