/*
 * Table-driven tests pin down two things about a skill document. The first is how its front matter
 * is split from the body. The second is how that front matter becomes metadata: plain `key: value`
 * line rules, and a YAML reading that falls back to those rules. Most rows feed one text to
 * `split_front_matter`, `parse_front_matter`, `parse_front_matter_lines` or `read_front_matter`
 * and compare `describe()` of the result with one expected string listing name, description,
 * version, inline mode, tags and two flags. Later tests check the warnings a skill carries: the
 * reason YAML was not used, and the format checks on name and description, from parsed text, from
 * a file on disk and from host skills. No test shares state with another; each builds its inputs
 * inline.
 */
#include "skills/skill_document.hpp"

#include "skills/skill_manager.hpp"
#include "skill_test_support.hpp"
#include "support/test_dir.hpp"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::describe;

// --- front matter ---------------------------------------------------------------

struct FrontMatterCase {
    // SCOPED_TRACE attaches this text to every failure in the loop, so a mismatch points at one
    // row instead of at the loop.
    const char* label;
    // The same raw skill text goes both to split_front_matter and to
    // SkillManager::parse_skill_content, so the split and the full parse must agree on the body.
    const char* content;
    // When false, the whole content is expected back unchanged as the body, delimiters included,
    // and front_matter is not checked.
    bool found;
    // Expected text between the two delimiter lines; a CR before the closing line stays, as the CR
    // LF row shows with "description: D\r".
    const char* front_matter;  // when found
    // Fields a row does not set fall back to the defaults string below, and the name falls back to
    // the id passed to the parse.
    const char* metadata;      // describe() of the parsed metadata, default name "dir"
    // Text expected after the closing delimiter; only one line end after it is dropped, so
    // "---\n\nB" leaves "\nB".
    const char* body;
};

// Each row is checked twice: the split on its own, then a full parse that must succeed even when
// no block is found.
TEST(SkillFrontMatter, ParsesTable) {
    // The metadata expected when nothing is read: the name is the id "dir", mode summary, no tags
    // and both flags off; rows that set no shown field reuse it.
    const char* defaults = "name=dir desc= ver= mode=summary tags=[] agent=0 pinned=0";
    // The rows mark the edges of the split. An empty "---" pair, a block that never closes, or
    // text before the first delimiter all mean no front matter, while leading blank lines do not.
    // An inline value that is not recognised leaves the earlier mode, so "inline: \"full\"" then
    // "inline_mode: Full" stays full, while "inline: 0" turns full back into summary.
    const FrontMatterCase cases[] = {
        {"no front matter: whole text is the body", "# Deploy\nRun it.\n", false, "", defaults, "# Deploy\nRun it.\n"},
        {"quoted two-word name, quoted description with colon",
         "---\nname: \"Release Notes\"\ndescription: \"Use: when asked\"\nversion: '1.2'\n---\nBody\n",
         true, "name: \"Release Notes\"\ndescription: \"Use: when asked\"\nversion: '1.2'",
         "name=Release Notes desc=Use: when asked ver=1.2 mode=summary tags=[] agent=0 pinned=0", "Body\n"},
        {"CR LF line ends", "---\r\nname: crlf\r\ndescription: D\r\n---\r\nLine1\r\nLine2\r\n", true,
         "name: crlf\r\ndescription: D\r", "name=crlf desc=D ver= mode=summary tags=[] agent=0 pinned=0",
         "Line1\r\nLine2\r\n"},
        {"inline yes is full", "---\ninline: yes\n---\n", true, "inline: yes",
         "name=dir desc= ver= mode=full tags=[] agent=0 pinned=0", ""},
        {"inline none", "---\ninline: none\n---\n", true, "inline: none",
         "name=dir desc= ver= mode=none tags=[] agent=0 pinned=0", ""},
        {"inline_mode maybe leaves summary", "---\ninline_mode: maybe\n---\n", true, "inline_mode: maybe", defaults,
         ""},
        {"unknown mode leaves an earlier one", "---\ninline: \"full\"\ninline_mode: Full\n---\n", true,
         "inline: \"full\"\ninline_mode: Full", "name=dir desc= ver= mode=full tags=[] agent=0 pinned=0", ""},
        {"inline false and 0 give summary", "---\ninline: full\ninline: 0\n---\n", true, "inline: full\ninline: 0",
         defaults, ""},
        {"inline 1 gives full", "---\ninline_mode: '1'\n---\n", true, "inline_mode: '1'",
         "name=dir desc= ver= mode=full tags=[] agent=0 pinned=0", ""},
        {"bracketed tags: bare, single-quoted, empty", "---\ntags: [alpha, 'beta', \"\"]\n---\n", true,
         "tags: [alpha, 'beta', \"\"]", "name=dir desc= ver= mode=summary tags=[alpha|beta] agent=0 pinned=0", ""},
        {"unbracketed tags are one tag", "---\ntags: alpha, beta\n---\n", true, "tags: alpha, beta",
         "name=dir desc= ver= mode=summary tags=[alpha, beta] agent=0 pinned=0", ""},
        {"comma inside quotes splits first", "---\ntags: [\"a,b\"]\n---\n", true, "tags: [\"a,b\"]",
         "name=dir desc= ver= mode=summary tags=[\"a|b\"] agent=0 pinned=0", ""},
        {"block list of tags", "---\ntags:\n  - x\n  - y\n---\n", true, "tags:\n  - x\n  - y",
         "name=dir desc= ver= mode=summary tags=[x|y] agent=0 pinned=0", ""},
        {"booleans", "---\nagent_created: true\npinned: yes\n---\n", true, "agent_created: true\npinned: yes",
         "name=dir desc= ver= mode=summary tags=[] agent=1 pinned=1", ""},
        {"capitalised True is false, quoted 1 is true", "---\nagent_created: True\npinned: \"1\"\n---\n", true,
         "agent_created: True\npinned: \"1\"", "name=dir desc= ver= mode=summary tags=[] agent=0 pinned=1", ""},
        {"empty block is not recognised", "---\n---\nBody\n", false, "", defaults, "---\n---\nBody\n"},
        {"block that never closes", "---\nname: x\nBody", false, "", defaults, "---\nname: x\nBody"},
        {"text after the closing delimiter begins the body", "---\nname: x\n---  trailing\nBody", true, "name: x",
         "name=x desc= ver= mode=summary tags=[] agent=0 pinned=0", "trailing\nBody"},
        {"comments, lines without colon, unknown and capitalised keys",
         "---\n# name: ignored\nname: real\nnot a pair\nName: Other\nfoo: bar\n---\n", true,
         "# name: ignored\nname: real\nnot a pair\nName: Other\nfoo: bar",
         "name=real desc= ver= mode=summary tags=[] agent=0 pinned=0", ""},
        {"leading blank lines before the opening delimiter", "\n  \n---\nname: lead\n---\nB", true, "name: lead",
         "name=lead desc= ver= mode=summary tags=[] agent=0 pinned=0", "B"},
        {"front matter on the delimiter line", "---name: same-line\n---\nB", true, "name: same-line",
         "name=same-line desc= ver= mode=summary tags=[] agent=0 pinned=0", "B"},
        {"blanks after the opening delimiter", "--- \t\nname: t\n---\t\r\nB", true, "name: t",
         "name=t desc= ver= mode=summary tags=[] agent=0 pinned=0", "B"},
        {"only one line end after the closing delimiter is dropped", "---\nname: t\n---\n\nB", true, "name: t",
         "name=t desc= ver= mode=summary tags=[] agent=0 pinned=0", "\nB"},
        {"empty quoted name falls back to the default", "---\nname: ''\n---\nB", true, "name: ''", defaults, "B"},
        {"later line overrides, padding inside quotes trimmed", "---\nname: first\nname: \"  second \"\n---\n", true,
         "name: first\nname: \"  second \"", "name=second desc= ver= mode=summary tags=[] agent=0 pinned=0", ""},
        {"mismatched quotes are kept", "---\ndescription: \"half'\n---\n", true, "description: \"half'",
         "name=dir desc=\"half' ver= mode=summary tags=[] agent=0 pinned=0", ""},
        {"text before the delimiter: none", "intro\n---\nname: x\n---\n", false, "", defaults,
         "intro\n---\nname: x\n---\n"},
    };
    // Rows are independent; a failure in one does not stop the EXPECT checks of later rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Checking split_front_matter alone tells a wrong split apart from a wrong reading of the
        // fields.
        const FrontMatterSplit split = split_front_matter(c.content);
        EXPECT_EQ(split.found, c.found);
        if (c.found) {
            // Compared only for rows where a block is found; otherwise the split's front_matter
            // value is left unchecked.
            EXPECT_EQ(split.front_matter, c.front_matter);
        }
        // The second argument "dir" becomes both the skill id and the default name, which is why
        // defaults begins with name=dir.
        const SkillLoadResult result = SkillManager::parse_skill_content(c.content, "dir");
        // ASSERT returns from the whole test on the first row that fails to parse, since the
        // checks below read result.skill.
        ASSERT_TRUE(result.success);
        EXPECT_EQ(describe(result.skill.metadata), c.metadata);
        // For rows without front matter this confirms the whole content, delimiters and all, is
        // kept as the body.
        EXPECT_EQ(result.skill.body, c.body);
        EXPECT_EQ(result.skill.id, "dir");
    }
}

// Author and the origin and lifecycle fields are parsed and defaulted even though describe() does
// not show them, so they are checked directly here.
TEST(SkillFrontMatter, KeepsTheFieldsNoOperationReads) {
    // An empty block shows the defaults: both origins "built_in" and the lifecycle state "active".
    const SkillMetadata defaults = parse_front_matter("");
    EXPECT_EQ(defaults.created_origin, "built_in");
    EXPECT_EQ(defaults.last_modified_origin, "built_in");
    EXPECT_EQ(defaults.lifecycle_state, "active");

    // Single and double quotes are stripped from these fields just as from name.
    const SkillMetadata m = parse_front_matter(
        "author: 'Ann Lee'\ncreated_origin: agent\nlast_modified_origin: \"user\"\nlifecycle_state: archived");
    // The quoted two-word author keeps its inner space once the quotes are removed.
    EXPECT_EQ(m.author, "Ann Lee");
    EXPECT_EQ(m.created_origin, "agent");
    EXPECT_EQ(m.last_modified_origin, "user");
    EXPECT_EQ(m.lifecycle_state, "archived");
}

// Text with no front matter still parses, but empty content is refused with a fixed error message.
TEST(SkillFrontMatter, EmptyContentFails) {
    const SkillLoadResult result = SkillManager::parse_skill_content("", "x");
    EXPECT_FALSE(result.success);
    // The exact text is compared, so changing the message breaks this test.
    EXPECT_EQ(result.error, "Skill content is empty");
}

// --- front matter as YAML: what the line rules read stays as it was ----------------

std::string describe_with_author(const SkillMetadata& m) { return describe(m) + " author=" + m.author; }

// One front matter text is read both ways, by parse_front_matter_lines and by read_front_matter,
// against a single expected result.
struct CompatCase {
    const char* label;
    // Text between the delimiters, without the "---" lines themselves.
    const char* front_matter;
    // Both readers must produce exactly this string.
    const char* metadata;  // describe_with_author()
    // When false, read_front_matter must report a non-empty yaml_error, and its metadata still
    // matches because it came from the line rules.
    bool yaml;             // read as YAML (else through the line rules, with a reason)
};

// Every plain `key: value` form the line rules take. Each reads through the
// line rules as stated (so the row states the older reading), and the reading
// as YAML gives the same; where YAML has no reading for a form, the whole
// block falls back to the line rules.
TEST(SkillFrontMatterCompatibility, PlainFormsReadAsTheLineRulesReadThem) {
    // Nothing set: no id is passed to these readers, so the name default is empty here rather than
    // "dir".
    const std::string d = "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author=";
    // The rows with false show what makes YAML give up: a key indented under another, a tab before
    // a key, a line without a colon, a "..." end marker, or a star, ampersand or bang at the start
    // of a value. Elsewhere both readers agree. A hash stays part of the value, and "'a' and 'b'"
    // loses only its outer pair of quotes, leaving "a' and 'b". Text after a closing bracket turns
    // tags into one tag holding the whole value.
    const CompatCase cases[] = {
        {"plain value", "name: deploy", "name=deploy desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"plain value with spaces and padding", "description:    Ship a release   ",
         "name= desc=Ship a release ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"double-quoted", "name: \"Release Notes\"",
         "name=Release Notes desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"single-quoted", "version: '1.2'", "name= desc= ver=1.2 mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"padding inside quotes is trimmed", "name: \"  second \"",
         "name=second desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"empty quotes", "name: ''\ndescription: \"\"", d.c_str(), true},
        {"a number stays text", "version: 1.0", "name= desc= ver=1.0 mode=summary tags=[] agent=0 pinned=0 author=",
         true},
        {"mismatched quotes", "description: \"half'",
         "name= desc=\"half' ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"unclosed double quote", "description: \"open",
         "name= desc=\"open ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"opening quote, more after the closing one", "description: \"quoted\" then more",
         "name= desc=\"quoted\" then more ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"begins and ends with a quote but is two", "description: 'a' and 'b'",
         "name= desc=a' and 'b ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"colon and space inside the value", "description: Use: when asked",
         "name= desc=Use: when asked ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"colon inside quotes", "description: \"Use: when asked\"",
         "name= desc=Use: when asked ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"several colons", "name: a:b: c", "name=a:b: c desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a link", "author: https://example.com/a#b",
         "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author=https://example.com/a#b", true},
        {"hash inside a word", "description: Use C# and F#",
         "name= desc=Use C# and F# ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"space and hash stay text", "description: step one # not a comment",
         "name= desc=step one # not a comment ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"hash after a quoted value stays text", "name: \"x\" # note",
         "name=\"x\" # note desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"empty value with a hash", "description: # none",
         "name= desc=# none ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"no space after the colon", "name:glued", "name=glued desc= ver= mode=summary tags=[] agent=0 pinned=0 author=",
         true},
        {"no space after the colon, quoted", "name:\"glued\"",
         "name=glued desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"no space after the colon, bar", "description:|",
         "name= desc=| ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"space before the colon", "name : spaced",
         "name=spaced desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"every key indented alike", "  name: indented\n  version: 3",
         "name=indented desc= ver=3 mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a key indented under another", "name: a\n  description: b",
         "name=a desc=b ver= mode=summary tags=[] agent=0 pinned=0 author=", false},
        {"first key indented more than the next", "  name: a\ndescription: b",
         "name=a desc=b ver= mode=summary tags=[] agent=0 pinned=0 author=", false},
        {"tab before a key", "\tname: tabbed", "name=tabbed desc= ver= mode=summary tags=[] agent=0 pinned=0 author=",
         false},
        {"repeated key: the later wins", "name: first\nname: second",
         "name=second desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"both spellings of inline: the later wins", "inline_mode: none\ninline: full",
         "name= desc= ver= mode=full tags=[] agent=0 pinned=0 author=", true},
        {"the other order", "inline: full\ninline_mode: none",
         "name= desc= ver= mode=none tags=[] agent=0 pinned=0 author=", true},
        {"CR LF line ends", "name: crlf\r\ndescription: D\r",
         "name=crlf desc=D ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"comment lines and blank lines", "# name: ignored\n\n   # indented comment\nname: real\n\n",
         "name=real desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a line without a colon", "not a pair\nname: real",
         "name=real desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", false},
        {"a document end marker", "name: real\n...", "name=real desc= ver= mode=summary tags=[] agent=0 pinned=0 author=",
         false},
        {"unknown and capitalised keys", "Name: Other\nfoo: bar\nname: real",
         "name=real desc= ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a quoted key is another key", "\"name\": quoted-key", d.c_str(), true},
        {"an empty key", ": orphan", d.c_str(), true},
        {"bracketed tags: bare, single-quoted, empty", "tags: [alpha, 'beta', \"\"]",
         "name= desc= ver= mode=summary tags=[alpha|beta] agent=0 pinned=0 author=", true},
        {"unbracketed tags are one tag", "tags: alpha, beta",
         "name= desc= ver= mode=summary tags=[alpha, beta] agent=0 pinned=0 author=", true},
        {"comma inside quotes splits first", "tags: [\"a,b\"]",
         "name= desc= ver= mode=summary tags=[\"a|b\"] agent=0 pinned=0 author=", true},
        {"quoted tags value is one tag", "tags: \"x, y\"",
         "name= desc= ver= mode=summary tags=[x, y] agent=0 pinned=0 author=", true},
        {"quoted brackets are one tag", "tags: '[x]'",
         "name= desc= ver= mode=summary tags=[[x]] agent=0 pinned=0 author=", true},
        {"tags with text after the bracket", "tags: [a, b] # c",
         "name= desc= ver= mode=summary tags=[[a, b] # c] agent=0 pinned=0 author=", true},
        {"tags bracket never closes", "tags: [a, b",
         "name= desc= ver= mode=summary tags=[[a, b] agent=0 pinned=0 author=", true},
        {"tags holding a brace", "tags: [a, {b}]",
         "name= desc= ver= mode=summary tags=[a|{b}] agent=0 pinned=0 author=", true},
        {"empty tags, then a key", "tags:\nname: x", "name=x desc= ver= mode=summary tags=[] agent=0 pinned=0 author=",
         true},
        {"a later empty value clears", "description: first\ndescription:", d.c_str(), true},
        {"brackets in a text value", "description: [x, y]",
         "name= desc=[x, y] ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"braces in a text value", "description: {not a map}",
         "name= desc={not a map} ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a dash first", "description: - a dash",
         "name= desc=- a dash ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a greater-than sign first", "description: > 5 stars",
         "name= desc=> 5 stars ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"a bar with text", "description: |x", "name= desc=|x ver= mode=summary tags=[] agent=0 pinned=0 author=",
         true},
        {"a backslash that is no YAML escape", "description: \"C:\\path\\to\"",
         "name= desc=C:\\path\\to ver= mode=summary tags=[] agent=0 pinned=0 author=", true},
        {"an alias-like star", "description: *bold* text",
         "name= desc=*bold* text ver= mode=summary tags=[] agent=0 pinned=0 author=", false},
        {"an anchor-like ampersand", "author: &me", "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author=&me",
         false},
        {"a tag-like bang", "version: !2", "name= desc= ver=!2 mode=summary tags=[] agent=0 pinned=0 author=", false},
        {"booleans", "agent_created: true\npinned: yes",
         "name= desc= ver= mode=summary tags=[] agent=1 pinned=1 author=", true},
        {"capitalised True is false, quoted 1 is true", "agent_created: True\npinned: \"1\"",
         "name= desc= ver= mode=summary tags=[] agent=0 pinned=1 author=", true},
        {"quotes inside quotes are kept", "pinned: \"'1'\"", d.c_str(), true},
        {"inline yes", "inline: yes", "name= desc= ver= mode=full tags=[] agent=0 pinned=0 author=", true},
        {"inline 0 after full", "inline: full\ninline: 0", d.c_str(), true},
        {"inline_mode '1'", "inline_mode: '1'", "name= desc= ver= mode=full tags=[] agent=0 pinned=0 author=", true},
        {"inline none", "inline: none", "name= desc= ver= mode=none tags=[] agent=0 pinned=0 author=", true},
        {"inline maybe leaves the mode", "inline: full\ninline_mode: maybe",
         "name= desc= ver= mode=full tags=[] agent=0 pinned=0 author=", true},
    };
    // Both readers are checked on every row, so a change to either one that alters an older plain
    // form fails here.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The streamed note shows that it was the line rules, not the YAML path, that disagreed.
        EXPECT_EQ(describe_with_author(parse_front_matter_lines(c.front_matter)), c.metadata) << "the line rules";
        // read_front_matter returns the metadata together with yaml_error, the reason it fell back
        // to the line rules.
        const FrontMatterReading reading = read_front_matter(c.front_matter);
        EXPECT_EQ(describe_with_author(reading.metadata), c.metadata);
        // An empty yaml_error means the YAML reading was kept; the reason is printed when this
        // expectation fails.
        EXPECT_EQ(reading.yaml_error.empty(), c.yaml) << reading.yaml_error;
    }
}

// --- front matter as YAML: the forms the line rules could not read ---------------------

TEST(SkillFrontMatterYaml, FormsReachTheMetadata) {
    // These inputs only the YAML reading handles, each read through parse_front_matter. Blocks are
    // trimmed, so a clipped block loses its final line end, and a folded block joins lines with
    // spaces and turns a blank line into one line end. Keys under metadata: fill only fields the
    // top level leaves unset, so "name: other" there is ignored beside "name: pdf". Other nested
    // mappings set nothing.
    const struct {
        const char* label;
        const char* front_matter;
        // The last row cannot be YAML because of "not a pair", so the line rules read it,
        // including the indented "version: 3", and "- x" gives no tag.
        const char* metadata;  // describe_with_author()
    } cases[] = {
        {"strip-chomped literal block, the form collections write",
         "name: pdf\ndescription: |-\n  Reads PDF files.\n  Use it for forms.\nversion: 2",
         "name=pdf desc=Reads PDF files.\nUse it for forms. ver=2 mode=summary tags=[] agent=0 pinned=0 author="},
        {"a clipped block loses its line end to trimming", "description: |\n  One line.\n",
         "name= desc=One line. ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"folded block", "description: >\n  Reads PDF\n  files.\n\n  Second paragraph.\n",
         "name= desc=Reads PDF files.\nSecond paragraph. ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"escapes in double quotes", "description: \"Say \\\"hi\\\" \\u2014 then \\\\ go\"",
         "name= desc=Say \"hi\" \xE2\x80\x94 then \\ go ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"doubled single quote", "author: 'O''Brien'",
         "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author=O'Brien"},
        {"plain text over several lines", "description: Reads PDF\n  files and\n  forms.\nname: pdf",
         "name=pdf desc=Reads PDF files and forms. ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"quoted text over several lines", "description: \"Reads PDF\n  files.\"",
         "name= desc=Reads PDF files. ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"text on the lines below its key", "description:\n  Reads PDF\n  files.",
         "name= desc=Reads PDF files. ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"block list of tags at the key's indentation", "tags:\n- pdf\n- 'forms'  # quoted\nname: x",
         "name=x desc= ver= mode=summary tags=[pdf|forms] agent=0 pinned=0 author="},
        {"flow list over several lines", "tags: [pdf,\n  \"forms, filled\",  # note\n  ocr]",
         "name= desc= ver= mode=summary tags=[pdf|forms, filled|ocr] agent=0 pinned=0 author="},
        {"a block list skips entries that are not text", "tags:\n  - a\n  -\n  - [b]\n  - k: v\n  - ' '",
         "name= desc= ver= mode=summary tags=[a] agent=0 pinned=0 author="},
        {"a list where text is expected reads as empty", "description: x\ndescription:\n  - a",
         "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"tags in a block keep the comma form", "tags: |\n  [a, b]",
         "name= desc= ver= mode=summary tags=[a|b] agent=0 pinned=0 author="},
        {"flags and modes from a block are trimmed", "inline: |\n  full\npinned: >-\n  yes",
         "name= desc= ver= mode=full tags=[] agent=0 pinned=1 author="},
        {"known keys under metadata: when the top has none",
         "name: pdf\nmetadata:\n  version: \"1.0\"\n  author: Ann\n  name: other\n  tags: [x]",
         "name=pdf desc= ver=1.0 mode=summary tags=[x] agent=0 pinned=0 author=Ann"},
        {"the top wins over metadata:, in any order", "metadata:\n  version: 9\n  inline: none\nversion: 2\ninline_mode: full",
         "name= desc= ver=2 mode=full tags=[] agent=0 pinned=0 author="},
        {"other nested mappings are their own", "compatibility:\n  version: 9\n  pinned: yes",
         "name= desc= ver= mode=summary tags=[] agent=0 pinned=0 author="},
        {"not YAML: the line rules read it, nested lines and all", "tags:\n  - x\nmetadata:\n  version: 3\nnot a pair",
         "name= desc= ver=3 mode=summary tags=[] agent=0 pinned=0 author="},
    };
    // Only the resulting metadata is checked here; whether YAML or the fallback produced it is
    // left to the tests around this one.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(describe_with_author(parse_front_matter(c.front_matter)), c.metadata);
    }
}

// A mapping under metadata: is kept whole in extra_metadata as JSON, with scalars as strings.
TEST(SkillFrontMatterYaml, NestedMetadataIsKeptAsJson) {
    // Block lists and mappings become JSON arrays and objects, while the flow mapping "{max: 3}"
    // is kept as its text, as the expected dump shows.
    const SkillMetadata m = parse_front_matter(
        "name: pdf\nmetadata:\n  version: 1.0\n  owners:\n    - ann\n    - bo\n  limits: {max: 3}\n  nested:\n"
        "    deep: \"yes\"\n");
    // The keys come out sorted because nlohmann::json keeps object keys in sorted order by
    // default.
    EXPECT_EQ(m.extra_metadata.dump(),
              R"({"limits":"{max: 3}","nested":{"deep":"yes"},"owners":["ann","bo"],"version":"1.0"})");
    // The nested version also fills version, since the top level sets none.
    EXPECT_EQ(m.version, "1.0");

    // extra_metadata stays null with no metadata: key at all.
    EXPECT_TRUE(parse_front_matter("name: pdf").extra_metadata.is_null());
    // A text value under metadata: is not a mapping, so nothing is kept.
    EXPECT_TRUE(parse_front_matter("metadata: text").extra_metadata.is_null()) << "only a mapping is kept";
    // A later plain metadata: replaces the earlier mapping, leaving null.
    EXPECT_TRUE(parse_front_matter("metadata:\n  a: b\nmetadata: later").extra_metadata.is_null())
        << "a later metadata: replaces the earlier";
    // A line that is not a pair forces the line rules, which build no mapping, so even a valid
    // nested block is dropped.
    EXPECT_TRUE(parse_front_matter("metadata:\n  a: b\nbad line").extra_metadata.is_null())
        << "the line rules keep no mapping";
}

// read_front_matter gives the first reason for abandoning YAML, with a line number counted from
// the block's first line.
TEST(SkillFrontMatterYaml, TheReasonForReadingLinesIsGiven) {
    EXPECT_EQ(read_front_matter("name: x\nnot a pair").yaml_error, "line 2: a line that is not 'key: value'");
    // An ampersand anchor after a key gives this reason text; the star line below gives a longer
    // one that also names complex keys.
    EXPECT_EQ(read_front_matter("name: &a x").yaml_error, "line 1: anchors, aliases and tags are not read");
    // An empty string means YAML read the block.
    EXPECT_EQ(read_front_matter("name: x").yaml_error, "");

    // The document records it as a warning, kept with the skill.
    const SkillLoadResult result = parse_skill_document("---\nname: x\n*alias\n---\nBody", "dir");
    ASSERT_TRUE(result.success);
    EXPECT_EQ(result.skill.metadata.name, "x");
    // parse_skill_document wraps the reason in one sentence and keeps it in the skill's warnings
    // while the parse still succeeds.
    EXPECT_EQ(result.skill.warnings,
              std::vector<std::string>{"front matter read as plain key: value lines, not as YAML (line 2: anchors, "
                                       "aliases, tags and complex keys are not read)"});
    // No warning appears when YAML reads the block, nor when there is no block at all.
    EXPECT_TRUE(parse_skill_document("---\nname: x\n---\nBody", "dir").skill.warnings.empty());
    EXPECT_TRUE(parse_skill_document("no front matter", "dir").skill.warnings.empty());
}

// --- what the format's validator would refuse -------------------------------------------

TEST(SkillFormatWarnings, Table) {
    // The limits are 64 characters for a name and 1024 for a description; each is tried at the
    // limit and one past it.
    const std::string long_name(65, 'a');
    const std::string longest_name(64, 'a');
    const std::string long_description(1025, 'd');
    // 1024 characters of two bytes each: counted in characters, not bytes.
    std::string wide_description;
    // 2048 bytes but 1024 characters, so a count in bytes would warn here and a count in
    // characters must not.
    for (int i = 0; i < 1024; ++i) wide_description += "\xC3\xA9";
    // folder is what the name is compared with; an empty folder skips that comparison, as the "no
    // folder" row shows.
    const struct {
        const char* label;
        std::string name;
        std::string description;
        std::string folder;
        // Expected warnings in order: the character rule comes before the folder rule, as the
        // "Release Notes" row shows.
        std::vector<std::string> warnings;
    } cases[] = {
        {"a name as the format wants it", "pdf-forms-2", "Reads forms.", "pdf-forms-2", {}},
        {"64 characters", longest_name, "", longest_name, {}},
        {"65 characters", long_name, "", long_name, {"name is longer than 64 characters"}},
        {"capitals and a space, differing from the folder", "Release Notes", "", "release",
         {"name has characters other than lower-case letters, digits and hyphens",
          "name differs from its folder name \"release\""}},
        {"underscore", "pdf_forms", "", "pdf_forms",
         {"name has characters other than lower-case letters, digits and hyphens"}},
        {"non-ASCII letters", "caf\xC3\xA9", "", "caf\xC3\xA9",
         {"name has characters other than lower-case letters, digits and hyphens"}},
        {"no folder to compare with", "pdf", "", "", {}},
        {"description of 1025 characters", "pdf", long_description, "pdf",
         {"description is longer than 1024 characters"}},
        {"description of 1024 two-byte characters", "pdf", wide_description, "pdf", {}},
    };
    // Each row builds fresh metadata, so nothing carries over between rows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // Only name and description are set; the other fields keep SkillMetadata's defaults and
        // must not add warnings.
        SkillMetadata m;
        m.name = c.name;
        m.description = c.description;
        // Whole vectors are compared, so both the count and the order of warnings matter.
        EXPECT_EQ(skill_format_warnings(m, c.folder), c.warnings);
    }
}

// Checks that warnings reach a skill loaded from a SKILL.md file, where the folder name comes from
// its directory.
TEST(SkillFormatWarnings, LoadedFromDiskTheSkillCarriesThem) {
    test::TestDir dir;
    // The folder is "release" but the name is "Release Notes", so both the character warning and
    // the folder warning are expected.
    test::write_skill(dir.path(), "release", "---\nname: Release Notes\n---\nSteps\n");
    const SkillLoadResult result = load_skill_document((dir / "release" / "SKILL.md").string());
    ASSERT_TRUE(result.success);
    // The same two messages as the "capitals and a space" row above, in the same order.
    EXPECT_EQ(result.skill.warnings,
              (std::vector<std::string>{"name has characters other than lower-case letters, digits and hyphens",
                                        "name differs from its folder name \"release\""}));

    // The host's skills have no folder and no such checks; their front matter
    // is still read.
    std::string error;
    // parse_host_skills reads a JSON array of skills; its error text is printed if it returns no
    // value.
    const auto host = parse_host_skills(R"([{"name":"Host Skill","body":"---\ndescription: |-\n  D\n---\nB"}])", error);
    ASSERT_TRUE(host.has_value()) << error;
    // "Host Skill" would break the character rule, yet no warning appears, so host skills skip the
    // format checks.
    EXPECT_TRUE(host->at(0).warnings.empty());
    // The strip-chomped block is still read as YAML, giving "D" with no line end.
    EXPECT_EQ(host->at(0).metadata.description, "D");
}

}  // namespace
}  // namespace vexa
