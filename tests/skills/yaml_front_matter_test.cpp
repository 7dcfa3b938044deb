/*
 * Tests read_yaml_front_matter, a reader for a subset of YAML, and decode_quoted_scalar. Most
 * tests are tables of label, input text and expected result, where the result is the parsed
 * document dumped as compact JSON or "error: " followed by the reader's message. read() folds both
 * outcomes into one string, and run() checks every row with its label traced. Separate tests check
 * the per-entry records the reader keeps beside the JSON, and the limits on nesting depth, input
 * size and single-pass cost.
 */
#include "skills/yaml_front_matter.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace vexa {
namespace {

using nlohmann::json;

// The document as compact JSON, or "error: " and the reason.
std::string read(const std::string& text) {
    // The reader's messages carry their own "line N: " prefix, so the error rows can name the
    // failing line without read() adding it.
    const YamlDocument document = read_yaml_front_matter(text);
    if (!document.ok) return "error: " + document.error;
    return document.to_json().dump();
}

// Plain C strings keep each table an aggregate array, and expected must match dump() of the JSON
// byte for byte.
struct ReadCase {
    const char* label;
    const char* text;
    const char* expected;
};

// The loop uses EXPECT rather than ASSERT, so one failing row does not hide the rows after it, and
// SCOPED_TRACE names the row in each failure.
void run(const ReadCase* begin, const ReadCase* end) {
    for (const ReadCase* c = begin; c != end; ++c) {
        SCOPED_TRACE(c->label);
        EXPECT_EQ(read(c->text), c->expected);
    }
}

// Clip keeps one final line feed, strip ("-") removes them all and keep ("+") keeps the trailing
// blank lines too; "one" followed by two blank lines gives "one\n\n\n". Folded text joins lines
// with a space, turns a blank line into a line feed and keeps more-indented lines as written. An
// explicit digit fixes the indentation: with |2 under a key at column 0, "    deeper" keeps two of
// its four spaces.
TEST(YamlFrontMatter, BlockScalars) {
    const ReadCase cases[] = {
        {"literal, clipped", "a: |\n  one\n  two\n\nb: x", R"({"a":"one\ntwo\n","b":"x"})"},
        {"literal, stripped", "a: |-\n  one\n  two\n\n", R"({"a":"one\ntwo"})"},
        {"literal, kept", "a: |+\n  one\n\n\nb: x", R"({"a":"one\n\n\n","b":"x"})"},
        {"folded, clipped", "a: >\n  one\n  two\n\n  three\n", R"({"a":"one two\nthree\n"})"},
        {"folded, stripped", "a: >-\n  one\n  two", R"({"a":"one two"})"},
        {"folded, kept", "a: >+\n  one\n  two\n\n", R"({"a":"one two\n\n\n"})"},
        {"folded keeps more-indented lines", "a: >\n  text\n    code\n  more\n", R"({"a":"text\n  code\nmore\n"})"},
        {"literal keeps blank lines and indentation inside", "a: |\n  one\n\n    two\n  three",
         R"({"a":"one\n\n  two\nthree\n"})"},
        {"leading blank lines are kept", "a: |\n\n  one", R"({"a":"\none\n"})"},
        {"explicit indentation", "a: |2\n    deeper\n  base\n", R"({"a":"  deeper\nbase\n"})"},
        {"indicators in either order", "a: |2-\n   x\nb: >-1\n  y", R"({"a":" x","b":" y"})"},
        {"comment after the header", "a: | # the text\n  x", R"({"a":"x\n"})"},
        {"a line at the key's indentation ends it", "a: |\n  x\n# comment\nb: |\n  y", R"({"a":"x\n","b":"y\n"})"},
        {"a comment inside is text", "a: |\n  # not a comment\n  x", R"({"a":"# not a comment\nx\n"})"},
        {"no text", "a: |\nb: >-\n", R"({"a":"","b":""})"},
        {"tab after the indentation is text", "a: |\n  \tx", "{\"a\":\"\\tx\\n\"}"},
        {"CR LF line ends", "a: |-\r\n  one\r\n  two\r\nb: x\r", R"({"a":"one\ntwo","b":"x"})"},
        {"under a list entry", "a:\n  - |\n    x\n  - y", R"({"a":["x\n","y"]})"},
    };
    run(std::begin(cases), std::end(cases));
}

// Escapes decode to UTF-8 text. When the trouble lies on the key's own line (an unknown escape, no
// closing quote, or text after the closing quote), the whole value is kept as plain text with its
// quotes. The same trouble on a later line is an error instead, as WhatItDoesNotRead shows.
TEST(YamlFrontMatter, QuotedScalars) {
    const ReadCase cases[] = {
        {"single quotes, doubled quote", "a: 'it''s # not a comment'", R"({"a":"it's # not a comment"})"},
        {"double quotes with escapes", R"(a: "q\" b\\ n\n t\t u\u00e9 U\U0001F600 x\x41 s\/ e\e")",
         "{\"a\":\"q\\\" b\\\\ n\\n t\\t u\xC3\xA9 U\xF0\x9F\x98\x80 xA s/ e\\u001b\"}"},
        {"a UTF-16 pair", R"(a: "\uD83D\uDE00")", "{\"a\":\"\xF0\x9F\x98\x80\"}"},
        {"named escapes", R"(a: "\N\_\L\P\0")", "{\"a\":\"\xC2\x85\xC2\xA0\xE2\x80\xA8\xE2\x80\xA9\\u0000\"}"},
        {"padding inside quotes is kept", "a: \"  x  \"", R"({"a":"  x  "})"},
        {"comment after the closing quote", "a: \"x\"  # c", R"({"a":"x"})"},
        {"over lines: a break folds to a space, a blank line to a line feed", "a: \"one\n  two  \n\n  three\"",
         R"({"a":"one two\nthree"})"},
        {"escaped line break joins", "a: \"one \\\n  two\"", R"({"a":"one two"})"},
        {"single quotes over lines", "a: 'one\n   two'\nb: x", R"({"a":"one two","b":"x"})"},
        {"on the line below its key", "a:\n  \"x: y\"", R"({"a":"x: y"})"},
        {"an unknown escape makes it plain text", R"(a: "C:\path")", R"({"a":"\"C:\\path\""})"},
        {"never closing on its line: plain text", "a: \"half'\nb: x", R"({"a":"\"half'","b":"x"})"},
        {"text after the closing quote: plain text", "a: 'x' y", R"({"a":"'x' y"})"},
    };
    run(std::begin(cases), std::end(cases));
}

// Continuation lines fold into one value with single spaces, a blank line gives a line feed, and a
// comment starts only where "#" follows whitespace, so "C#" stays whole. Only the first ": " on a
// line splits key from value, and a key with nothing after it yields null.
TEST(YamlFrontMatter, PlainScalars) {
    const ReadCase cases[] = {
        {"one line", "a: some text", R"({"a":"some text"})"},
        {"folded over lines", "a: one\n  two\n    three\nb: x", R"({"a":"one two three","b":"x"})"},
        {"a blank line is a line feed", "a: one\n\n  two", R"({"a":"one\ntwo"})"},
        {"a comment ends it", "a: one # c\nb: two\n  more # c2\n  # c3\nc: x",
         R"({"a":"one","b":"two more","c":"x"})"},
        {"colon and space on its key's line", "a: Use: when asked", R"({"a":"Use: when asked"})"},
        {"hash inside a word", "a: C#", R"({"a":"C#"})"},
        {"no space after the colon", "a:b: c", R"({"a":"b: c"})"},
        {"indicators that begin no form here", "a: - x\nb: > 5\nc: {x}\nd: @x\ne: %x\nf: ?x",
         R"({"a":"- x","b":"> 5","c":"{x}","d":"@x","e":"%x","f":"?x"})"},
        {"an empty value is null", "a:\nb:  # c\nc: x", R"({"a":null,"b":null,"c":"x"})"},
    };
    run(std::begin(cases), std::end(cases));
}

// A trailing comma in a flow list adds no entry, so "[x, ..., [n, m], ]" gives four items. Lines
// inside a flow list fold like plain text ("y" then "z," gives "y z"), and scalars such as 1 stay
// strings.
TEST(YamlFrontMatter, Sequences) {
    const ReadCase cases[] = {
        {"flow", R"(a: [x, "y z", 'w', [n, m], ])", R"({"a":["x","y z","w",["n","m"]]})"},
        {"empty flow", "a: []", R"({"a":[]})"},
        {"flow over lines with comments", "a: [x,  # first\n  y\n  z,\n\n  w\n]\nb: 1", R"({"a":["x","y z","w"],"b":"1"})"},
        {"block, indented", "a:\n  - x\n  - y z", R"({"a":["x","y z"]})"},
        {"block, at the key's indentation", "a:\n- x\n- y\nb: 1", R"({"a":["x","y"],"b":"1"})"},
        {"block entries over lines", "a:\n  - one\n    two\n  - three", R"({"a":["one two","three"]})"},
        {"comments in a block", "a:\n  # before\n  - x # after\n  - 'y' # after\n", R"({"a":["x","y"]})"},
        {"empty entries are null", "a:\n  -\n  - # c\n  - x", R"({"a":[null,null,"x"]})"},
        {"nested", "a:\n  - - x\n    - y\n  -\n    - z", R"({"a":[["x","y"],["z"]]})"},
        {"mappings in a list", "a:\n  - name: x\n    v: 1\n  - name: y", R"({"a":[{"name":"x","v":"1"},{"name":"y"}]})"},
        {"an entry with a link is text", "a:\n  - http://x.y/z", R"({"a":["http://x.y/z"]})"},
    };
    run(std::begin(cases), std::end(cases));
}

// The first key's indentation sets the level for the whole top mapping, keys keep their quotes and
// lose only the spaces before the colon, and every value is a string, a list, a mapping or null.
TEST(YamlFrontMatter, MappingsAndComments) {
    const ReadCase cases[] = {
        {"empty", "", "{}"},
        {"only comments and blank lines", "# one\n\n   # two\n", "{}"},
        {"nested", "m:\n  a: 1\n  b:\n    c: [x]\n  d: |-\n    t\nn: 2",
         R"({"m":{"a":"1","b":{"c":["x"]},"d":"t"},"n":"2"})"},
        {"a comment after a key", "m: # the map\n  a: 1", R"({"m":{"a":"1"}})"},
        {"every key indented alike", "  a: 1\n  b: 2", R"({"a":"1","b":"2"})"},
        {"a repeated key keeps its last value", "a: 1\nb: 2\na: 3", R"({"a":"3","b":"2"})"},
        {"keys as written", "\"q\": 1\nk : 2\nx-y_z: 3", R"({"\"q\"":"1","k":"2","x-y_z":"3"})"},
    };
    run(std::begin(cases), std::end(cases));
}

// Features outside the subset are rejected with the line where they appear, never read loosely. An
// anchor or tag on a value gets a different message from one on a key, and indentation that fits
// no open structure counts as unexpected.
TEST(YamlFrontMatter, WhatItDoesNotRead) {
    const ReadCase cases[] = {
        {"anchor", "a: &x 1", "error: line 1: anchors, aliases and tags are not read"},
        {"alias", "a: 1\nb: *x", "error: line 2: anchors, aliases and tags are not read"},
        {"tag", "a: !!str 1", "error: line 1: anchors, aliases and tags are not read"},
        {"tag in a list entry", "a:\n  - !t x", "error: line 2: anchors, aliases and tags are not read"},
        {"alias in a flow list", "a: [x, *y]", "error: line 1: anchors, aliases and tags are not read"},
        {"anchored key", "&k a: 1", "error: line 1: anchors, aliases, tags and complex keys are not read"},
        {"complex key", "? a\n: 1", "error: line 1: anchors, aliases, tags and complex keys are not read"},
        {"a line that is no pair", "a: 1\nloose text", "error: line 2: a line that is not 'key: value'"},
        {"a list at the top", "- a\n- b", "error: line 1: a list where keys were expected"},
        {"a list entry among keys", "a: 1\n- b", "error: line 2: a list entry where a key was expected"},
        {"deeper with nothing to hold it", "a: 1\n  b: 2\n", "error: line 2: a 'key: value' inside a text over several lines"},
        {"unexpected indentation", "a:\n    b: 1\n  c: 2", "error: line 3: unexpected indentation"},
        {"less indented than the first key", "  a: 1\nb: 2", "error: line 2: unexpected indentation"},
        {"tab as indentation", "a: 1\n\tb: 2", "error: line 2: a tab in the indentation"},
        {"text after a scalar", "a: \"x\"\n  more", "error: line 2: unexpected indentation"},
        {"quoted text that never closes", "a: \"one\n  two\nb: 1", "error: line 2: a quoted text that never closes"},
        {"flow list that never closes", "a: [x,\n  y\nb: 1", "error: line 2: a [...] list that never closes"},
        {"flow mapping on a later line", "a: [x,\n  {y: z}]", "error: line 2: {...} mappings are not read"},
        {"empty flow entry on a later line", "a: [x,\n  , y]", "error: line 2: an empty entry in a [...] list"},
        {"text after a flow list on a later line", "a: [x,\n  y] z", "error: line 2: text after a closing quote or bracket"},
        {"unknown escape on a later line", "a: \"x\n  \\q\"", "error: line 2: an escape YAML does not have"},
    };
    run(std::begin(cases), std::end(cases));
}

// entries keeps every top-level pair in source order, repeats included, although the JSON keeps
// only the last "b". on_key_line holds when the value starts after the colon, and inline_text is
// the raw rest of that line, comment included. Empty "c:" counts as on its line with empty text,
// while "e: one" followed by an indented continuation counts as not on the key's line.
TEST(YamlFrontMatter, TopLevelEntriesKeepOrderAndTheirLine) {
    const YamlDocument document =
        read_yaml_front_matter("b: \"x\" # c\na: |\n  t\nb: [1, 2]\nc:\nd:\n  - z\ne: one\n  two\nf: 'open");
    // ASSERT stops the test on a failed read, so the indexing below never runs against an empty
    // entry list.
    ASSERT_TRUE(document.ok) << document.error;
    const struct {
        const char* key;
        bool on_key_line;
        const char* inline_text;
    } expected[] = {
        {"b", true, "\"x\" # c"}, {"a", false, ""}, {"b", true, "[1, 2]"}, {"c", true, ""},
        {"d", false, ""},         {"e", false, ""}, {"f", true, "'open"},
    };
    // ASSERT_EQ on the size also makes the direct reads of entries[0] and entries[2] after the
    // loop stay in range.
    ASSERT_EQ(document.entries.size(), std::size(expected));
    for (std::size_t i = 0; i < document.entries.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(document.entries[i].key, expected[i].key);
        EXPECT_EQ(document.entries[i].on_key_line, expected[i].on_key_line);
        EXPECT_EQ(document.entries[i].inline_text, expected[i].inline_text);
    }
    // value holds the decoded form, so the quoted "x" loses its quotes and trailing comment even
    // though inline_text keeps both.
    EXPECT_EQ(document.entries[0].value, "x");
    EXPECT_EQ(document.entries[2].value, json::array({"1", "2"}));
}

TEST(YamlFrontMatter, DecodeQuotedScalar) {
    const struct {
        const char* text;
        std::optional<std::string> expected;
    } cases[] = {
        {R"("a \"b\"")", "a \"b\""},
        {"'it''s'", "it's"},
        {"''", ""},
        {R"("\t")", "\t"},
        {"\"x\" # c", std::nullopt},
        {"'x' y", std::nullopt},
        {"\"half", std::nullopt},
        {R"("\q")", std::nullopt},
        {R"("\uD800")", std::nullopt},
        {"x", std::nullopt},
        {"", std::nullopt},
        {"\"a\nb\"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(decode_quoted_scalar(c.text), c.expected);
    }
}

// The depth rows assume kMaxYamlDepth is 32 and kMaxYamlBytes is 262144, since their expected
// messages spell out those numbers.
TEST(YamlFrontMatter, Bounds) {
    // Nesting: block mappings, block lists and flow lists all count.
    auto nested_maps = [](int levels) {
        std::string text;
        for (int i = 0; i < levels; ++i) text += std::string(static_cast<std::size_t>(i) * 2, ' ') + "k:\n";
        return text + std::string(static_cast<std::size_t>(levels) * 2, ' ') + "v: x";
    };
    EXPECT_TRUE(read_yaml_front_matter(nested_maps(kMaxYamlDepth - 1)).ok);
    EXPECT_EQ(read_yaml_front_matter(nested_maps(kMaxYamlDepth)).error,
              "line 33: nested deeper than 32 levels");
    // A single line nested past the limit is not an error: the whole value after "a: " (substr(3))
    // comes back as plain text.
    const std::string deep_flow_line = "a: " + std::string(100, '[') + std::string(100, ']');
    EXPECT_EQ(read(deep_flow_line), "{\"a\":\"" + deep_flow_line.substr(3) + "\"}")
        << "too deep within its own line: plain text";
    std::string deep_flow_lines = "a: [";
    for (int i = 0; i < 40; ++i) deep_flow_lines += "\n  [";
    EXPECT_EQ(read(deep_flow_lines), "error: line 32: nested deeper than 32 levels");

    // The size check comes first: the text begins like a valid pair and is only one byte over the
    // limit.
    std::string large(kMaxYamlBytes + 1, ' ');
    large.replace(0, 5, "a: xx");
    EXPECT_EQ(read_yaml_front_matter(large).error, "longer than 262144 bytes");

    // Inputs that make naive readers rescan: many empty values, long plain
    // texts and block scalars, each read in one pass.
    std::string many;
    // With 20,000 empty keys, a reader that rescanned the input for each value would be quadratic;
    // the test requires every entry to be kept.
    for (int i = 0; i < 20'000; ++i) many += "k" + std::to_string(i) + ":\n";
    EXPECT_EQ(read_yaml_front_matter(many).entries.size(), 20'000u);
    std::string folded = "a: x\n";
    for (int i = 0; i < 20'000; ++i) folded += "  word\n";
    // The value is "x" followed by " word" (5 bytes) for each of the 20,000 continuation lines, so
    // its length is 1 + 100,000.
    EXPECT_EQ(read_yaml_front_matter(folded).entries.at(0).value.get<std::string>().size(), 1u + 20'000u * 5);
}

}  // namespace
}  // namespace vexa
