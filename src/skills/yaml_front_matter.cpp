#include "skills/yaml_front_matter.hpp"

#include "config/text_util.hpp"
#include "support/utf8.hpp"

#include <algorithm>
#include <cstdint>
#include <utility>

namespace vexa {

using nlohmann::json;

namespace {

constexpr std::size_t kNone = std::string_view::npos;

struct Line {
    std::string_view text;     // without its line end
    std::size_t indent = 0;    // leading spaces
    std::string_view content;  // what follows them
};

// Thrown inside the reader, caught at its entry points. `outside_subset`
// marks what the reader never takes (anchors, aliases, tags, complex keys),
// which no lenient reading may paper over.
struct YamlError {
    std::size_t line;  // index into the lines
    std::string message;
    bool outside_subset = false;
};

// A position inside the flow forms (quoted scalars, [...] lists), which may
// run over several lines.
struct Cursor {
    std::size_t line;
    std::string_view rest;  // what is left of that line
};

struct BlockHeader {
    bool literal = true;  // | keeps line breaks, > folds them
    char chomp = 0;       // '-' strip, '+' keep, 0 clip
    std::size_t indent = 0;  // explicit indentation indicator; 0 = detect
};

bool is_space_or_tab(char c) { return c == ' ' || c == '\t'; }

bool is_blank(std::string_view text) {
    for (char c : text) {
        if (!is_space_or_tab(c)) return false;
    }
    return true;
}

bool all_spaces(std::string_view text) { return text.find_first_not_of(' ') == kNone; }

bool is_sequence_entry(std::string_view content) {
    return !content.empty() && content[0] == '-' && (content.size() == 1 || is_space_or_tab(content[1]));
}

bool starts_outside_subset(std::string_view value) {
    return !value.empty() && (value[0] == '&' || value[0] == '*' || value[0] == '!');
}

// Where a comment begins: a '#' after white space (or at the start, when the
// text begins a line's content). kNone when there is none.
std::size_t comment_start(std::string_view text, bool at_line_start) {
    for (std::size_t p = 0; p < text.size(); ++p) {
        if (text[p] != '#') continue;
        if (p == 0 ? at_line_start : is_space_or_tab(text[p - 1])) return p;
    }
    return kNone;
}

std::string_view before_comment(std::string_view text) {
    const std::size_t c = comment_start(text, false);
    return c == kNone ? text : trim_space_view(text.substr(0, c));
}

bool has_mapping_indicator(std::string_view text) {
    return text.find(": ") != kNone || text.find(":\t") != kNone || (!text.empty() && text.back() == ':');
}

// The first line of a nested node or list item that opens a mapping.
bool looks_like_mapping(std::string_view text) {
    if (text.empty()) return false;
    switch (text[0]) {
        case '"': case '\'': case '[': case '{': case '|': case '>': case '#':
            return false;
        default:
            return has_mapping_indicator(before_comment(text));
    }
}

std::optional<BlockHeader> block_header(std::string_view value) {
    BlockHeader header;
    header.literal = value[0] == '|';
    std::size_t p = 1;
    for (int k = 0; k < 2 && p < value.size(); ++k, ++p) {
        const char c = value[p];
        if ((c == '-' || c == '+') && header.chomp == 0) {
            header.chomp = c;
        } else if (c >= '1' && c <= '9' && header.indent == 0) {
            header.indent = static_cast<std::size_t>(c - '0');
        } else {
            break;
        }
    }
    const std::string_view after = value.substr(p);
    if (after.empty()) return header;
    // "> 5 stars" is text, not a header.
    if (!is_space_or_tab(after[0])) return std::nullopt;
    const std::string_view tail = trim_space_view(after);
    if (tail.empty() || tail[0] == '#') return header;
    return std::nullopt;
}

bool read_hex(std::string_view text, std::size_t digits, std::uint32_t& value) {
    if (text.size() < digits) return false;
    value = 0;
    for (std::size_t k = 0; k < digits; ++k) {
        const char c = text[k];
        std::uint32_t d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<std::uint32_t>(c - '0');
        } else if (c >= 'a' && c <= 'f') {
            d = static_cast<std::uint32_t>(c - 'a' + 10);
        } else if (c >= 'A' && c <= 'F') {
            d = static_cast<std::uint32_t>(c - 'A' + 10);
        } else {
            return false;
        }
        value = value * 16 + d;
    }
    return true;
}

// The escape after a backslash, at the start of `text`, appended to `out`.
// Returns how many characters it took; 0 for an escape YAML does not have
// (then the quoted text is not YAML, and is read as plain text).
std::size_t decode_escape(std::string_view text, std::string& out) {
    if (text.empty()) return 0;
    std::uint32_t named = 0;
    std::size_t digits = 0;
    switch (text[0]) {
        case '0': out += '\0'; return 1;
        case 'a': out += '\a'; return 1;
        case 'b': out += '\b'; return 1;
        case 't': case '\t': out += '\t'; return 1;
        case 'n': out += '\n'; return 1;
        case 'v': out += '\v'; return 1;
        case 'f': out += '\f'; return 1;
        case 'r': out += '\r'; return 1;
        case 'e': out += '\x1b'; return 1;
        case ' ': case '"': case '/': case '\\': out += text[0]; return 1;
        case 'N': named = 0x85; break;
        case '_': named = 0xA0; break;
        case 'L': named = 0x2028; break;
        case 'P': named = 0x2029; break;
        case 'x': digits = 2; break;
        case 'u': digits = 4; break;
        case 'U': digits = 8; break;
        default: return 0;
    }
    if (named != 0) {
        append_utf8(out, named);
        return 1;
    }
    std::uint32_t cp = 0;
    if (!read_hex(text.substr(1), digits, cp)) return 0;
    std::size_t used = 1 + digits;
    if (cp >= 0xD800 && cp <= 0xDBFF && digits == 4) {
        // A UTF-16 pair written as two escapes, as JSON writers do.
        std::uint32_t low = 0;
        if (text.size() < used + 6 || text[used] != '\\' || text[used + 1] != 'u' ||
            !read_hex(text.substr(used + 2), 4, low) || low < 0xDC00 || low > 0xDFFF) {
            return 0;
        }
        cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        used += 6;
    } else if ((cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) {
        return 0;
    }
    append_utf8(out, cp);
    return used;
}

class Reader {
public:
    explicit Reader(std::string_view text) {
        std::size_t start = 0;
        while (true) {
            const std::size_t lf = text.find('\n', start);
            std::string_view line = text.substr(start, lf == kNone ? kNone : lf - start);
            if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
            Line entry;
            entry.text = line;
            entry.indent = line.find_first_not_of(' ');
            if (entry.indent == kNone) entry.indent = line.size();
            entry.content = line.substr(entry.indent);
            lines_.push_back(entry);
            if (lf == kNone) break;
            start = lf + 1;
        }
    }

    void read_document(std::vector<YamlEntry>& entries) {
        std::size_t i = next_significant(0);
        if (i >= lines_.size()) return;
        if (is_sequence_entry(lines_[i].content)) fail(i, "a list where keys were expected");
        mapping(i, lines_[i].indent, 1, &entries);
        i = next_significant(i);
        if (i < lines_.size()) fail(i, "unexpected indentation");
    }

    // The whole of the first line as one quoted scalar.
    std::optional<std::string> whole_quoted() {
        Cursor cursor{0, lines_[0].text};
        std::string out;
        try {
            quoted(cursor, 0, out);
        } catch (const YamlError&) {
            return std::nullopt;
        }
        if (!cursor.rest.empty()) return std::nullopt;
        return out;
    }

private:
    [[noreturn]] void fail(std::size_t line, std::string message, bool outside_subset = false) const {
        throw YamlError{line, std::move(message), outside_subset};
    }

    void check_depth(std::size_t line, int depth) const {
        if (depth > kMaxYamlDepth) fail(line, "nested deeper than " + std::to_string(kMaxYamlDepth) + " levels");
    }

    // The first line at or after `i` that is neither blank nor a comment.
    std::size_t next_significant(std::size_t i) const {
        while (i < lines_.size() && (is_blank(lines_[i].content) || lines_[i].content[0] == '#')) ++i;
        return i;
    }

    // Moves a flow form on to the next non-blank line, counting the blank
    // lines passed. False when there is none, or it is not indented past the
    // enclosing node (a list's closing bracket may stand at its level).
    bool next_flow_line(Cursor& cursor, std::size_t parent_indent, std::size_t& blank_lines,
                        char closing = 0) const {
        for (std::size_t j = cursor.line + 1; j < lines_.size(); ++j) {
            const Line& line = lines_[j];
            if (is_blank(line.content)) {
                ++blank_lines;
                continue;
            }
            const bool closes_here = closing != 0 && line.indent == parent_indent && line.content[0] == closing;
            if (line.indent <= parent_indent && !closes_here) return false;
            cursor.line = j;
            cursor.rest = line.content;
            while (!cursor.rest.empty() && is_space_or_tab(cursor.rest[0])) cursor.rest.remove_prefix(1);
            return true;
        }
        return false;
    }

    json mapping(std::size_t& i, std::size_t indent, int depth, std::vector<YamlEntry>* entries) {
        check_depth(i, depth);
        json object = json::object();
        while (true) {
            i = next_significant(i);
            if (i >= lines_.size() || lines_[i].indent < indent) break;
            const std::string_view content = lines_[i].content;
            if (lines_[i].indent > indent) fail(i, "unexpected indentation");
            if (trim_space_view(content.substr(0, 1)).empty()) fail(i, "a tab in the indentation");
            if (is_sequence_entry(content)) fail(i, "a list entry where a key was expected");
            if (starts_outside_subset(content) ||
                (content[0] == '?' && (content.size() == 1 || is_space_or_tab(content[1])))) {
                fail(i, "anchors, aliases, tags and complex keys are not read", true);
            }
            const std::size_t colon = content.find(':');
            if (colon == kNone) fail(i, "a line that is not 'key: value'");
            YamlEntry entry;
            entry.key = std::string(trim_space_view(content.substr(0, colon)));
            YamlEntry* top = entries ? &entry : nullptr;
            const std::string_view rest = content.substr(colon + 1);
            if (!rest.empty() && !is_space_or_tab(rest[0])) {
                // "name:x" reads as it always has: key and text, nothing more.
                entry.value = plain(i, trim_space_view(rest), indent, top);
            } else {
                entry.value = value(i, rest, indent, depth + 1, true, top);
            }
            object[entry.key] = entry.value;
            if (entries) entries->push_back(std::move(entry));
        }
        return object;
    }

    json sequence(std::size_t& i, std::size_t indent, int depth) {
        check_depth(i, depth);
        json items = json::array();
        while (true) {
            i = next_significant(i);
            if (i >= lines_.size() || lines_[i].indent < indent) break;
            Line& line = lines_[i];
            if (line.indent > indent) fail(i, "unexpected indentation");
            if (!is_sequence_entry(line.content)) break;
            const std::string_view rest = line.content.substr(1);
            const std::size_t gap = std::min(rest.find_first_not_of(' '), rest.size());
            const std::string_view item = rest.substr(gap);
            if (is_sequence_entry(item) || looks_like_mapping(item)) {
                // "- key: value" or "- - x": the item is a node that begins
                // at the column after the dash; its further lines align there.
                line.indent = indent + 1 + gap;
                line.content = item;
                items.push_back(block_node(i, indent, depth + 1));
            } else {
                items.push_back(value(i, rest, indent, depth + 1, false, nullptr));
            }
        }
        return items;
    }

    // A node that begins on line i, on a line of its own.
    json block_node(std::size_t& i, std::size_t parent_indent, int depth) {
        const Line& line = lines_[i];
        if (trim_space_view(line.content.substr(0, 1)).empty()) fail(i, "a tab in the indentation");
        if (is_sequence_entry(line.content)) return sequence(i, line.indent, depth);
        if (starts_outside_subset(line.content)) fail(i, "anchors, aliases and tags are not read", true);
        if (looks_like_mapping(line.content)) return mapping(i, line.indent, depth, nullptr);
        return value(i, line.content, parent_indent, depth, false, nullptr);
    }

    // The value that begins with `rest` on line i (after "key:" or "- ", or
    // a line of its own). `parent_indent` is the indentation of the mapping
    // or list it belongs to; its further lines must go deeper.
    json value(std::size_t& i, std::string_view rest, std::size_t parent_indent, int depth,
               bool under_key, YamlEntry* entry) {
        const std::string_view text = trim_space_view(rest);
        const bool comment_only = !text.empty() && text[0] == '#' && (rest.empty() || is_space_or_tab(rest[0]));
        if (text.empty() || comment_only) {
            const std::size_t j = next_significant(i + 1);
            if (j < lines_.size()) {
                const Line& next = lines_[j];
                // A key's list may stand at the key's own indentation.
                if (next.indent > parent_indent ||
                    (under_key && next.indent == parent_indent && is_sequence_entry(next.content))) {
                    i = j;
                    return block_node(i, parent_indent, depth);
                }
            }
            if (entry) {
                entry->on_key_line = true;
                entry->inline_text = std::string(text);
            }
            ++i;
            return nullptr;
        }
        if (starts_outside_subset(text)) fail(i, "anchors, aliases and tags are not read", true);
        if (text[0] == '|' || text[0] == '>') {
            if (const std::optional<BlockHeader> header = block_header(text)) return block_scalar(i, *header, parent_indent);
        }
        if (text[0] == '"' || text[0] == '\'' || text[0] == '[') {
            const std::size_t first = i;
            try {
                Cursor cursor{i, text};
                json result;
                if (text[0] == '[') {
                    result = flow_sequence(cursor, parent_indent, depth);
                } else {
                    std::string scalar;
                    quoted(cursor, parent_indent, scalar);
                    result = std::move(scalar);
                }
                const std::string_view after = cursor.rest;
                const std::string_view tail = trim_space_view(after);
                if (!tail.empty() && !(tail[0] == '#' && is_space_or_tab(after[0]))) {
                    fail(cursor.line, "text after a closing quote or bracket");
                }
                if (cursor.line == first && entry) {
                    entry->on_key_line = true;
                    entry->inline_text = std::string(text);
                }
                i = cursor.line + 1;
                return result;
            } catch (const YamlError& e) {
                if (e.outside_subset || e.line != first) throw;
                // Not YAML within its own line ("half', "a" b, [a, {b}]): it
                // reads as plain text, as such lines always have.
            }
        }
        return plain(i, text, parent_indent, entry);
    }

    json plain(std::size_t& i, std::string_view first, std::size_t parent_indent, YamlEntry* entry) {
        std::string out(before_comment(first));
        std::size_t last = i;
        if (comment_start(first, false) == kNone) {
            std::size_t blank_lines = 0;
            for (std::size_t j = i + 1; j < lines_.size(); ++j) {
                const Line& line = lines_[j];
                if (is_blank(line.content)) {
                    ++blank_lines;
                    continue;
                }
                if (line.indent <= parent_indent) break;
                const std::string_view trimmed = trim_space_view(line.content);
                if (trimmed.empty() || trimmed[0] == '#') break;
                const std::string_view piece = before_comment(trimmed);
                // Older front matter indents keys freely; such a line must
                // not vanish into the text above it.
                if (has_mapping_indicator(piece)) fail(j, "a 'key: value' inside a text over several lines");
                out += blank_lines ? std::string(blank_lines, '\n') : std::string(" ");
                out += piece;
                blank_lines = 0;
                last = j;
                if (piece.size() != trimmed.size()) break;  // a comment ends the text
            }
        }
        if (last == i && entry) {
            entry->on_key_line = true;
            entry->inline_text = std::string(first);
        }
        i = last + 1;
        return out;
    }

    // The lines after the header on line i.
    json block_scalar(std::size_t& i, const BlockHeader& header, std::size_t parent_indent) {
        std::size_t indent = header.indent ? parent_indent + header.indent : 0;
        std::size_t j = i + 1;
        if (indent == 0) {
            // The first line with more than spaces on it sets the indentation.
            std::size_t k = j;
            while (k < lines_.size() && all_spaces(lines_[k].text)) ++k;
            if (k < lines_.size() && lines_[k].indent > parent_indent) indent = lines_[k].indent;
        }
        std::vector<std::string_view> body;  // empty views for empty lines
        for (; j < lines_.size(); ++j) {
            const Line& line = lines_[j];
            if (all_spaces(line.text)) {
                body.emplace_back();
                continue;
            }
            if (indent == 0 || line.indent < indent) break;
            body.push_back(line.text.substr(indent));
        }
        i = j;

        std::size_t end = body.size();
        while (end > 0 && body[end - 1].empty()) --end;
        std::string out;
        if (header.literal) {
            for (std::size_t k = 0; k < end; ++k) {
                if (k > 0) out += '\n';
                out += body[k];
            }
        } else {
            // Folding: a line break between two lines of text becomes a
            // space; empty lines and more-indented lines keep theirs.
            bool started = false;
            bool previous_plain = false;
            std::size_t breaks = 0;
            for (std::size_t k = 0; k < end; ++k) {
                const std::string_view line = body[k];
                if (line.empty()) {
                    ++breaks;
                    continue;
                }
                const bool plain_line = !is_space_or_tab(line[0]);
                if (!started) {
                    out.append(breaks, '\n');
                } else if (previous_plain && plain_line) {
                    out += breaks ? std::string(breaks, '\n') : std::string(" ");
                } else {
                    out.append(breaks + 1, '\n');
                }
                out += line;
                breaks = 0;
                started = true;
                previous_plain = plain_line;
            }
        }
        const bool has_text = end > 0;
        if (header.chomp == '+') {
            if (has_text) out += '\n';
            out.append(body.size() - end, '\n');
        } else if (header.chomp == 0 && has_text) {
            out += '\n';
        }
        return out;
    }

    // A quoted scalar from the quote at the cursor; the cursor ends after
    // the closing quote. Line breaks fold as in YAML: one becomes a space,
    // each empty line a line feed, white space around them is dropped.
    void quoted(Cursor& cursor, std::size_t parent_indent, std::string& out) {
        const char quote = cursor.rest[0];
        cursor.rest.remove_prefix(1);
        std::string spaces;  // white space not yet known to be inside the line
        while (true) {
            bool escaped_break = false;
            std::string_view& rest = cursor.rest;
            while (!rest.empty()) {
                const char c = rest[0];
                if (c == quote) {
                    if (quote == '\'' && rest.size() > 1 && rest[1] == '\'') {
                        out += spaces;
                        spaces.clear();
                        out += '\'';
                        rest.remove_prefix(2);
                        continue;
                    }
                    out += spaces;
                    rest.remove_prefix(1);
                    return;
                }
                if (quote == '"' && c == '\\') {
                    out += spaces;
                    spaces.clear();
                    if (rest.size() == 1) {
                        escaped_break = true;
                        rest.remove_prefix(1);
                        break;
                    }
                    const std::size_t used = decode_escape(rest.substr(1), out);
                    if (used == 0) fail(cursor.line, "an escape YAML does not have");
                    rest.remove_prefix(1 + used);
                    continue;
                }
                if (is_space_or_tab(c)) {
                    spaces += c;
                } else {
                    out += spaces;
                    spaces.clear();
                    out += c;
                }
                rest.remove_prefix(1);
            }
            spaces.clear();
            std::size_t blank_lines = 0;
            const std::size_t line = cursor.line;
            if (!next_flow_line(cursor, parent_indent, blank_lines)) fail(line, "a quoted text that never closes");
            if (escaped_break) {
                out.append(blank_lines, '\n');
            } else {
                out += blank_lines ? std::string(blank_lines, '\n') : std::string(" ");
            }
        }
    }

    // Spaces, comments and line ends inside a [...] list.
    void skip_flow_space(Cursor& cursor, std::size_t parent_indent) {
        while (true) {
            while (!cursor.rest.empty() && is_space_or_tab(cursor.rest[0])) cursor.rest.remove_prefix(1);
            if (!cursor.rest.empty() && cursor.rest[0] != '#') return;
            std::size_t blank_lines = 0;
            const std::size_t line = cursor.line;
            if (!next_flow_line(cursor, parent_indent, blank_lines, ']')) fail(line, "a [...] list that never closes");
        }
    }

    json flow_sequence(Cursor& cursor, std::size_t parent_indent, int depth) {
        check_depth(cursor.line, depth);
        cursor.rest.remove_prefix(1);  // '['
        json items = json::array();
        while (true) {
            skip_flow_space(cursor, parent_indent);
            if (cursor.rest[0] == ']') break;
            items.push_back(flow_item(cursor, parent_indent, depth));
            skip_flow_space(cursor, parent_indent);
            if (cursor.rest[0] == ',') {
                cursor.rest.remove_prefix(1);
                continue;
            }
            if (cursor.rest[0] != ']') fail(cursor.line, "expected ',' or ']' in a [...] list");
            break;
        }
        cursor.rest.remove_prefix(1);  // ']'
        return items;
    }

    json flow_item(Cursor& cursor, std::size_t parent_indent, int depth) {
        const char c = cursor.rest[0];
        if (c == '[') return flow_sequence(cursor, parent_indent, depth + 1);
        if (starts_outside_subset(cursor.rest)) fail(cursor.line, "anchors, aliases and tags are not read", true);
        if (c == '{') fail(cursor.line, "{...} mappings are not read");
        if (c == ',') fail(cursor.line, "an empty entry in a [...] list");
        if (c == '"' || c == '\'') {
            std::string scalar;
            quoted(cursor, parent_indent, scalar);
            return scalar;
        }
        // Plain text up to ',' or ']', folded over line ends.
        std::string out;
        std::size_t breaks = 0;
        while (true) {
            std::string_view& rest = cursor.rest;
            std::size_t end = 0;
            while (end < rest.size() && rest[end] != ',' && rest[end] != ']' &&
                   !(rest[end] == '#' && (end == 0 || is_space_or_tab(rest[end - 1])))) {
                ++end;
            }
            const std::string_view piece = trim_space_view(rest.substr(0, end));
            if (!piece.empty()) {
                if (!out.empty()) out += breaks ? std::string(breaks, '\n') : std::string(" ");
                out += piece;
                breaks = 0;
            }
            rest.remove_prefix(end);
            if (!rest.empty() && rest[0] != '#') return out;
            std::size_t blank_lines = 0;
            const std::size_t line = cursor.line;
            if (!next_flow_line(cursor, parent_indent, blank_lines, ']')) fail(line, "a [...] list that never closes");
            breaks = blank_lines;
        }
    }

    std::vector<Line> lines_;
};

}  // namespace

json YamlDocument::to_json() const {
    json object = json::object();
    for (const YamlEntry& entry : entries) object[entry.key] = entry.value;
    return object;
}

YamlDocument read_yaml_front_matter(std::string_view text) {
    YamlDocument document;
    if (text.size() > kMaxYamlBytes) {
        document.error = "longer than " + std::to_string(kMaxYamlBytes) + " bytes";
        return document;
    }
    Reader reader(text);
    try {
        reader.read_document(document.entries);
    } catch (const YamlError& e) {
        document.entries.clear();
        document.error = "line " + std::to_string(e.line + 1) + ": " + e.message;
        return document;
    }
    document.ok = true;
    return document;
}

std::optional<std::string> decode_quoted_scalar(std::string_view text) {
    if (text.empty() || (text[0] != '"' && text[0] != '\'') || text.find('\n') != kNone || text.back() == '\r') {
        return std::nullopt;
    }
    return Reader(text).whole_quoted();
}

}  // namespace vexa
