/*
 * Reads skill documents by splitting a leading "---" front-matter block from the body and filling
 * SkillMetadata from the known keys in it. The block is read as YAML when read_yaml_front_matter
 * accepts it; otherwise every line goes through the plain `key: value` line rules and the YAML
 * error is kept as a warning. load_skill_document reads a file, names the skill after its folder
 * and adds format warnings. parse_host_skills builds skills from a host-supplied JSON array: each
 * body goes through parse_skill_document, and the element's own members then override what the
 * front matter said.
 */
#include "skills/skill_document.hpp"

#include "config/json_util.hpp"
#include "config/text_util.hpp"
#include "skills/yaml_front_matter.hpp"
#include "support/fs_util.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <filesystem>
#include <set>
#include <system_error>
#include <utility>

namespace vexa {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t'; }

// Returns the first position at or after `pos` that is neither a space nor a tab; a position at or
// past the end comes back unchanged.
std::size_t skip_blanks(std::string_view text, std::size_t pos) {
    while (pos < text.size() && is_blank(text[pos])) ++pos;
    return pos;
}

// One line end at `pos`, CR LF counted as one.
std::size_t skip_line_end(std::string_view text, std::size_t pos) {
    // A lone CR also counts as a line end, and no line end at `pos` leaves it unchanged, e.g.
    // "\r\nx" from 0 gives 2 and "x" from 0 gives 0.
    if (pos < text.size() && text[pos] == '\r') {
        ++pos;
        if (pos < text.size() && text[pos] == '\n') ++pos;
    } else if (pos < text.size() && text[pos] == '\n') {
        ++pos;
    }
    return pos;
}

// The line rules: a value may be wrapped in one pair of matching quotes;
// nothing inside them is an escape.
std::string unquote(std::string_view value) {
    // Both ends must hold the same quote character, so "'a\"" is only trimmed. The inside is
    // trimmed after the quotes are removed, so "' a '" gives "a".
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') && value.back() == value.front()) {
        return trim_space(value.substr(1, value.size() - 2));
    }
    return trim_space(value);
}

// "[a, 'b', \"\"]" or a single value. The split comes before unquoting, so a
// quoted piece holding a comma is cut in two.
std::vector<std::string> parse_list(std::string_view value) {
    const std::string_view text = trim_space_view(value);
    std::vector<std::string> items;
    // Brackets count only when they open and close the trimmed text. Empty pieces are dropped, so
    // "[ , x]" gives one item and "[]" gives none.
    if (text.size() >= 2 && text.front() == '[' && text.back() == ']') {
        const std::string_view inner = text.substr(1, text.size() - 2);
        std::size_t start = 0;
        while (true) {
            const std::size_t comma = inner.find(',', start);
            const std::size_t end = comma == std::string_view::npos ? inner.size() : comma;
            std::string item = unquote(trim_space_view(inner.substr(start, end - start)));
            if (!item.empty()) items.push_back(std::move(item));
            if (comma == std::string_view::npos) break;
            start = comma + 1;
        }
        return items;
    }
    // Without brackets the whole value is one item, commas included; an empty value gives no item.
    std::string item = unquote(text);
    if (!item.empty()) items.push_back(std::move(item));
    return items;
}

bool is_true(const std::string& text) { return text == "true" || text == "yes" || text == "1"; }

// Any other word leaves `mode` as it was, so an unknown value keeps the default or an earlier
// setting.
void apply_inline_mode(const std::string& text, std::string& mode) {
    if (is_true(text)) {
        mode = "full";
    } else if (text == "false" || text == "no" || text == "0") {
        mode = "summary";
    } else if (text == "summary" || text == "full" || text == "none") {
        mode = text;
    }
}

bool is_known_key(std::string_view key) {
    // Keys outside this set are ignored by read_front_matter, both at the top level and under
    // "metadata".
    static const std::set<std::string_view> kKeys = {
        "name",     "description",   "version", "author",         "tags",
        "inline",   "inline_mode",   "pinned",  "agent_created",  "created_origin",
        "last_modified_origin",      "lifecycle_state",
    };
    return kKeys.count(key) != 0;
}

// The field a key sets: both spellings of the inline mode set one.
std::string field_of(const std::string& key) { return key == "inline" ? "inline_mode" : key; }

// A known key other than tags, given its value's text (unquoted, trimmed).
void assign_text(SkillMetadata& meta, const std::string& key, const std::string& text) {
    // A key not named here, tags included, changes nothing; the callers handle tags themselves.
    // For the two flags, any text other than true, yes or 1 reads as false.
    if (key == "name") {
        meta.name = text;
    } else if (key == "description") {
        meta.description = text;
    } else if (key == "version") {
        meta.version = text;
    } else if (key == "author") {
        meta.author = text;
    } else if (key == "created_origin") {
        meta.created_origin = text;
    } else if (key == "last_modified_origin") {
        meta.last_modified_origin = text;
    } else if (key == "lifecycle_state") {
        meta.lifecycle_state = text;
    } else if (key == "inline" || key == "inline_mode") {
        apply_inline_mode(text, meta.inline_mode);
    } else if (key == "agent_created") {
        meta.agent_created = is_true(text);
    } else if (key == "pinned") {
        meta.pinned = is_true(text);
    }
}

// A value written on its key's line reads as the line rules always read it;
// only a value that is exactly one quoted scalar has its escapes decoded
// (`description: "say \"hi\""` no longer keeps its backslashes).
void apply_inline(SkillMetadata& meta, const std::string& key, const std::string& text) {
    // For tags, a quoted scalar becomes at most one tag and keeps its commas; unquoted text is
    // split by parse_list.
    const std::optional<std::string> quoted = decode_quoted_scalar(text);
    if (key == "tags") {
        if (!quoted) {
            meta.tags = parse_list(text);
            return;
        }
        meta.tags.clear();
        std::string tag = trim_space(*quoted);
        if (!tag.empty()) meta.tags.push_back(std::move(tag));
        return;
    }
    assign_text(meta, key, quoted ? trim_space(*quoted) : unquote(text));
}

// A value over several lines (block scalar, list, mapping, folded text). Texts
// are trimmed as every value always was; a list or mapping where a text is
// expected reads as an empty value.
void apply_value(SkillMetadata& meta, const std::string& key, const json& value) {
    // `text` points into `value` and is null for any non-string. For tags, a number or mapping
    // clears the list, and an array keeps only its non-empty string items.
    const std::string* text = value.is_string() ? &value.get_ref<const std::string&>() : nullptr;
    if (key != "tags") {
        assign_text(meta, key, text ? trim_space(*text) : std::string());
        return;
    }
    if (text) {
        meta.tags = parse_list(*text);
        return;
    }
    meta.tags.clear();
    if (!value.is_array()) return;
    for (const json& item : value) {
        if (!item.is_string()) continue;
        std::string tag = trim_space(item.get_ref<const std::string&>());
        if (!tag.empty()) meta.tags.push_back(std::move(tag));
    }
}

std::size_t count_characters(std::string_view text) {
    // Counts code points by skipping UTF-8 continuation bytes, so a two-byte "é" counts as one
    // character.
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) {
        return !utf8_is_continuation(static_cast<unsigned char>(c));
    }));
}

}  // namespace

FrontMatterSplit split_front_matter(std::string_view content) {
    FrontMatterSplit result;
    // The block must open the content, after any leading white space. Otherwise `found` stays
    // false and no field of the result is filled.
    if (trim_space_view(content).rfind("---", 0) != 0) return result;
    // Leading white space holds no '-', so the first "---" is the opening one.
    std::size_t begin = content.find("---") + 3;
    // Blanks and one line end after the opening marker are skipped, so the front matter starts on
    // the next line.
    begin = skip_line_end(content, skip_blanks(content, begin));
    const std::size_t close = content.find("\n---", begin);
    // With no closing marker at the start of a line, the content is treated as having no front
    // matter at all.
    if (close == std::string_view::npos) return result;
    result.found = true;
    result.front_matter = std::string(content.substr(begin, close - begin));
    // `close + 4` passes the newline and the three dashes. For "---\nname: x\n---\nBody", begin is
    // 4 and close is 11, the front matter is "name: x", and the body starts at 16 with "Body".
    const std::size_t body = skip_line_end(content, skip_blanks(content, close + 4));
    result.body = std::string(content.substr(body));
    return result;
}

SkillMetadata parse_front_matter_lines(std::string_view text) {
    SkillMetadata meta;
    std::size_t start = 0;
    // `<=` lets a last line without LF be read. Once the final line is taken, `start` passes the
    // size and the loop ends.
    while (start <= text.size()) {
        const std::size_t lf = text.find('\n', start);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf;
        std::string_view line = text.substr(start, end - start);
        start = end + 1;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = trim_space_view(line);
        if (line.empty() || line.front() == '#') continue;
        const std::size_t colon = line.find(':');
        if (colon == std::string_view::npos) continue;
        const std::string key = trim_space(line.substr(0, colon));
        const std::string_view value = trim_space_view(line.substr(colon + 1));
        if (key == "tags") {
            meta.tags = parse_list(value);
        } else {
            assign_text(meta, key, unquote(value));
        }
    }
    return meta;
}

FrontMatterReading read_front_matter(std::string_view text) {
    FrontMatterReading reading;
    const YamlDocument document = read_yaml_front_matter(text);
    // A YAML reading failure falls back to the line rules for the whole text; the error is kept so
    // the caller can warn about it.
    if (!document.ok) {
        reading.metadata = parse_front_matter_lines(text);
        reading.yaml_error = document.error;
        return reading;
    }
    SkillMetadata& meta = reading.metadata;
    std::set<std::string> fields_set;
    const json* nested = nullptr;
    for (const YamlEntry& entry : document.entries) {
        // A later "metadata" entry replaces an earlier one, and a non-object one clears it.
        if (entry.key == "metadata") nested = entry.value.is_object() ? &entry.value : nullptr;
        if (!is_known_key(entry.key)) continue;
        if (entry.on_key_line) {
            apply_inline(meta, entry.key, entry.inline_text);
        } else {
            apply_value(meta, entry.key, entry.value);
        }
        // Records the unified field name, so that a top-level "inline" also blocks a nested
        // "inline_mode".
        fields_set.insert(field_of(entry.key));
    }
    if (nested) {
        // `nested` points into `document`, which lives until the function returns.
        meta.extra_metadata = *nested;
        // The line rules took every `key: value` line however indented, so a
        // version or author kept under `metadata:` reached the skill; it still
        // does where the top level does not say otherwise.
        for (const auto& [key, value] : nested->items()) {
            if (is_known_key(key) && fields_set.count(field_of(key)) == 0) apply_value(meta, key, value);
        }
    }
    return reading;
}

SkillMetadata parse_front_matter(std::string_view text) { return read_front_matter(text).metadata; }

SkillLoadResult parse_skill_document(const std::string& content, const std::string& default_name) {
    SkillLoadResult result;
    // Empty content is the only failure. Without front matter the whole content becomes the body
    // and the skill takes `default_name`.
    if (content.empty()) {
        result.error = "Skill content is empty";
        return result;
    }
    FrontMatterSplit split = split_front_matter(content);
    if (split.found) {
        FrontMatterReading reading = read_front_matter(split.front_matter);
        result.skill.metadata = std::move(reading.metadata);
        if (!reading.yaml_error.empty()) {
            result.skill.warnings.push_back("front matter read as plain key: value lines, not as YAML (" +
                                            reading.yaml_error + ")");
        }
        // `default_name` fills the name only when the front matter gives none.
        if (result.skill.metadata.name.empty()) result.skill.metadata.name = default_name;
        result.skill.body = std::move(split.body);
    } else {
        result.skill.metadata.name = default_name;
        result.skill.body = content;
    }
    // The id is always `default_name`, whatever name the front matter gives.
    result.skill.id = default_name;
    result.success = true;
    return result;
}

SkillLoadResult load_skill_document(const std::string& path) {
    SkillLoadResult result;
    const fs::path file = path_from_utf8(path);
    std::error_code ec;
    // Passing `ec` keeps the check from throwing, so a missing path and one that cannot be
    // examined both report "File not found".
    if (!fs::is_regular_file(file, ec)) {
        result.error = "File not found: " + path;
        return result;
    }
    std::string content;
    // A failed read is reported as an empty file too.
    if (!read_entire_file(file, content) || content.empty()) {
        result.error = "File is empty: " + path;
        return result;
    }
    const fs::path dir = file.parent_path();
    // The folder's name is both the default skill name and the name the warnings compare against.
    const std::string folder = path_to_utf8(dir.filename());
    result = parse_skill_document(content, folder);
    if (result.success) {
        result.skill.path = path;
        result.skill.dir = path_to_utf8(dir);
        for (std::string& warning : skill_format_warnings(result.skill.metadata, folder)) {
            result.skill.warnings.push_back(std::move(warning));
        }
    }
    return result;
}

std::vector<std::string> skill_format_warnings(const SkillMetadata& metadata, std::string_view folder_name) {
    std::vector<std::string> warnings;
    const std::string& name = metadata.name;
    // Length limits count code points, not bytes.
    if (count_characters(name) > kMaxSkillNameChars) {
        warnings.push_back("name is longer than " + std::to_string(kMaxSkillNameChars) + " characters");
    }
    // An empty name passes this character check; it still differs from a non-empty folder name.
    if (!std::all_of(name.begin(), name.end(),
                     [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-'; })) {
        warnings.push_back("name has characters other than lower-case letters, digits and hyphens");
    }
    // An empty folder name skips the comparison.
    if (!folder_name.empty() && name != folder_name) {
        warnings.push_back("name differs from its folder name \"" + std::string(folder_name) + "\"");
    }
    if (count_characters(metadata.description) > kMaxSkillDescriptionChars) {
        warnings.push_back("description is longer than " + std::to_string(kMaxSkillDescriptionChars) +
                           " characters");
    }
    return warnings;
}

std::optional<std::vector<Skill>> parse_host_skills(std::string_view skills_json, std::string& error) {
    static const std::string kPrefix = "Failed to parse skills JSON from host: ";
    error.clear();
    std::string parse_error;
    const json root = parse_json_bounded(skills_json, parse_error);
    // A discarded root is how parse_json_bounded signals failure; `parse_error` then holds its
    // message.
    if (root.is_discarded()) {
        error = kPrefix + parse_error;
        return std::nullopt;
    }
    if (!root.is_array()) {
        error = "skills_json must be a JSON array.";
        return std::nullopt;
    }

    std::vector<Skill> skills;
    try {
        for (const json& element : root) {
            // Non-object elements, and elements whose name is missing or empty, are skipped
            // without an error.
            if (!element.is_object()) continue;
            // value() throws the library's type error for a member of another
            // type; that aborts the whole import, as a half-read library would
            // be worse than the old one.
            const std::string name = element.value("name", std::string());
            if (name.empty()) continue;
            Skill skill;
            SkillLoadResult parsed = parse_skill_document(element.value("body", std::string()), name);
            // Only an empty body fails to parse; the skill then keeps its defaults and gets its id
            // and name below.
            if (parsed.success) skill = std::move(parsed.skill);
            // The element's name replaces any front-matter name. Description and version replace
            // theirs only when they are strings.
            skill.id = name;
            skill.metadata.name = name;
            if (const auto it = element.find("description"); it != element.end() && it->is_string()) {
                skill.metadata.description = it->get<std::string>();
            }
            if (const auto it = element.find("version"); it != element.end() && it->is_string()) {
                skill.metadata.version = it->get<std::string>();
            }
            if (const auto it = element.find("inline"); it != element.end() && it->is_string()) {
                const std::string& mode = it->get_ref<const std::string&>();
                // Here only the three mode words are taken; the true/false spellings the front
                // matter accepts are ignored.
                if (mode == "summary" || mode == "full" || mode == "none") skill.metadata.inline_mode = mode;
            }
            if (const auto it = element.find("resources"); it != element.end() && it->is_array()) {
                for (const json& resource : *it) {
                    if (!resource.is_object()) continue;
                    SkillReference reference;
                    reference.path = resource.value("path", std::string());
                    reference.content = resource.value("content", std::string());
                    // Resources without a path are dropped; a missing content reads as empty.
                    if (!reference.path.empty()) skill.references.push_back(std::move(reference));
                }
            }
            skills.push_back(std::move(skill));
        }
    } catch (const json::exception& e) {
        error = kPrefix + e.what();
        return std::nullopt;
    }
    return skills;
}

}  // namespace vexa
