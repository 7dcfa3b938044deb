// The agent's knowledge seen from a host: the memory store and its background
// extraction, the user profile, identity and soul, through both public
// interfaces against a scripted chat-completions server; and the memory lock
// under contention at the agent level.

#include "vexa_core/core_session.hpp"
#include "vexa_core/vexa_core.h"

#include "agent/agent.hpp"
#include "config/agent_config.hpp"
#include "knowledge/memory_store.hpp"
#include "knowledge/user_profile.hpp"

#include "agent_test_util.hpp"
#include "public_driver.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace vexa {
namespace {

using test::answer_response;
using test::Outcome;
using test::PublicEvent;
using test::ScriptedResponse;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Compared byte for byte with the notice the library emits when a background extraction starts.
constexpr const char* kStartNotice = "正在分析对话，更新记忆...";
// The notice after an extraction that stored exactly one entry; three entries give the same text
// with 3, as used further down.
constexpr const char* kLearnedOne = "已学习到 1 条新知识";
// Checked as a prefix of the extraction's system prompt.
constexpr const char* kExtractionOpening =
    "You are a memory extraction assistant. Analyze the conversation and extract durable facts about the user for "
    "future sessions.\n\n";
// The overview block for an empty store, expected in the prompt and in the extraction prompt.
constexpr const char* kEmptyOverview = "<memory_overview>\nNo memories stored.\n</memory_overview>\n";
// The profile block for a user with no name and few start-ups.
constexpr const char* kNewUserProfile =
    "<user_profile>\nThis is a relatively new user. Be welcoming and attentive to learn their preferences through "
    "conversation.\n</user_profile>\n";

using test::read_text;
using test::write_text;

// parse throws on text that is not JSON, which fails the calling test.
nlohmann::json read_json(const fs::path& path) { return nlohmann::json::parse(read_text(path)); }

// A non-streamed chat completion, the shape of the extraction's buffered call.
std::string buffered_answer(const std::string& text) {
    // Mimics one non-streamed completion: a single choice with an assistant message and
    // finish_reason "stop".
    nlohmann::json body = {{"id", "extract-1"},
                           {"choices", {{{"index", 0},
                                         {"message", {{"role", "assistant"}, {"content", text}}},
                                         {"finish_reason", "stop"}}}}};
    return body.dump();
}

// The model names the user: one candidate inside a closed ```json fence,
// with chatter around it that the fence makes harmless.
std::string name_candidate_answer() {
    const nlohmann::json candidates = nlohmann::json::array(
        {{{"category", "user_info"}, {"title", "Name"}, {"content", "Ada"}, {"keywords", {"name"}},
          {"importance", 0.9}}});
    // The text around the fence is not JSON, so a stored entry proves that the fence was found and
    // only its contents were parsed.
    return "Here is what I found:\n```json\n" + candidates.dump() + "\n```\nDone.";
}

// The delay holds back the response headers, which keeps the extraction in flight while a test
// acts.
ScriptedResponse extraction_response(const std::string& answer, std::chrono::milliseconds delay = 0ms) {
    ScriptedResponse r = ScriptedResponse::json(buffered_answer(answer));
    r.delay_before_headers = delay;
    return r;
}

// A memory.json entry as a hand-made one would look on disk.
nlohmann::json stored_entry(const std::string& id, const std::string& category, const std::string& title,
                            const std::string& content) {
    // Eight fields: the same count the extraction test expects on a stored entry, with both
    // origins set to "user_initiated".
    return {{"id", id},
            {"category", category},
            {"title", title},
            {"content", content},
            {"created_at", "2024-05-06T07:08:09"},
            {"updated_at", "2024-05-06T07:08:09"},
            {"created_origin", "user_initiated"},
            {"last_modified_origin", "user_initiated"}};
}

// Appends "\n\n" to a non-empty block. An empty block stays empty, so a left-out source adds no
// separator.
std::string with_gap(const std::string& block) { return block.empty() ? block : block + "\n\n"; }

int count_notices(const std::vector<PublicEvent>& events, const std::string& text) {
    int n = 0;
    // Type 0 is the event kind these tests treat as a notice; only exact text matches count.
    for (const auto& e : events) n += (e.type == 0 && e.text == text) ? 1 : 0;
    return n;
}

// One host of the library: a scripted server, a base directory with its
// configuration and a session driven through the interface named by `kind`,
// initialised with a callback of its own for the events no turn takes.
class Host {
public:
    // Same member order as the other Host: server and dir exist before the configuration is
    // written.
    explicit Host(const std::string& kind) : driver(test::make_driver(kind)) {
        test::write_agent_config(dir.path(), server.base_url() + "/v1");
        test::write_knowledge_paths(dir.path());
    }
    test::CppDriver* cpp() { return dynamic_cast<test::CppDriver*>(driver.get()); }
    VexaCoreHandle* c_handle() { return static_cast<test::CDriver*>(driver.get())->handle(); }

    // Starts the session with host policy flags. Events that no turn takes go to `background`:
    // through a lambda for C++, or through the static trampoline for C.
    bool start(std::uint32_t policy = 0) {
        if (auto* session = cpp()) {
            vexa_core::InitializeOptions options;
            options.base_dir = dir.str();
            options.host_policy_flags = policy;
            // The lambda captures this. That is valid as long as the driver dies before the log,
            // which the member order ensures.
            return session->session().initialize(options, [this](const vexa_core::AgentEvent& e) {
                background.add({static_cast<int>(e.type), e.state, e.text, e.tool_name, e.tool_arguments,
                                e.tool_result, e.success, e.task_id});
            });
        }
        // `base` owns the characters that options.base_dir points to, and lives until start
        // returns.
        const std::string base = dir.str();
        VexaCoreInitOptions options{};
        options.base_dir = base.c_str();
        options.host_policy_flags = policy;
        // The C interface reports success as 1.
        return vexa_core_initialize(c_handle(), &options, &Host::on_background, this) == 1;
    }
    void shutdown() {
        if (auto* session = cpp()) return session->session().shutdown();
        vexa_core_shutdown(c_handle());
    }
    // Both interfaces report success or failure; failure text is read through last_error.
    bool set_identity(const std::string& json) {
        if (auto* session = cpp()) return session->session().set_identity_from_memory(json);
        return vexa_core_set_identity_from_memory(c_handle(), json.c_str()) == 1;
    }
    bool set_soul(const std::string& text) {
        if (auto* session = cpp()) return session->session().set_soul_from_memory(text);
        return vexa_core_set_soul_from_memory(c_handle(), text.c_str()) == 1;
    }
    std::string system_prompt() {
        if (auto* session = cpp()) return session->session().get_system_prompt();
        return vexa_core_get_system_prompt(c_handle());
    }
    // Turns "u<i>" answered "a<i>" for i in [from, to], all expected to succeed.
    void turns(int from, int to) {
        for (int i = from; i <= to; ++i) {
            const Outcome r = driver->send("u" + std::to_string(i));
            ASSERT_TRUE(r.success) << "turn " << i << ": " << r.error;
        }
    }
    // Queues the answers "a<i>" in the same order turns() sends "u<i>", so each turn gets its own
    // answer.
    void enqueue_answers(int from, int to) {
        for (int i = from; i <= to; ++i) server.enqueue(answer_response({"a" + std::to_string(i)}));
    }
    // Waits on the initialize callback's log, not the turn log, for an exact notice.
    bool wait_for_background_notice(const std::string& text) {
        return background.wait_for([&](const PublicEvent& e) { return e.type == 0 && e.text == text; });
    }
    // Parses the body of the i-th request the server received. at() throws if fewer have arrived.
    nlohmann::json request(std::size_t i) const { return nlohmann::json::parse(server.requests().at(i).body); }
    std::string system_message(std::size_t i) const {
        // The first message is the system message, so this is the prompt that request carried.
        return request(i).at("messages").at(0).at("content").get<std::string>();
    }
    fs::path memory_file() const { return dir.path() / "data" / "memory" / "memory.json"; }
    fs::path profile_file() const { return dir.path() / "data" / "memory" / "user_profile.json"; }

    test::ScriptedServer server;
    test::TempDir dir;
    test::EventLog<PublicEvent> background;
    // Last, so it goes first: its shutdown waits for a running extraction
    // while the server still answers and the log still records.
    std::unique_ptr<test::Driver> driver;

private:
    // Converts a C event into the test's form: a null task_id becomes "" and the integer success
    // flag becomes a bool.
    static void on_background(const VexaCoreEvent* e, void* user) {
        static_cast<Host*>(user)->background.add(
            {e->type, e->state, e->text, e->tool_name, e->tool_arguments, e->tool_result, e->success != 0, e->task_id ? e->task_id : ""});
    }
};

// Parameterised by interface kind, like the damaged-files suite.
class KnowledgeTurnTest : public ::testing::TestWithParam<std::string> {};

// ---- background extraction -----------------------------------------------------

TEST_P(KnowledgeTurnTest, ThirdTurnExtractsAMemoryThatTheNextPromptShows) {
    Host host(GetParam());
    // Identity, soul and a skill are written before start, so the very first turn's prompt carries
    // all three.
    write_text(host.dir.path() / "config" / "identity.json", R"({"name":"Vexa","role":"helper"})");
    write_text(host.dir.path() / "config" / "soul.md", "Be kind.");
    write_text(host.dir.path() / "skills" / "deploy" / "SKILL.md",
               "---\nname: deploy\ndescription: Ship a release\n---\nRun the pipeline.\n");
    ASSERT_TRUE(host.start());
    host.enqueue_answers(1, 3);
    // The server answers in queue order: three turn answers, then the extraction's reply to the
    // fourth request.
    host.server.enqueue(extraction_response(name_candidate_answer()));

    host.turns(1, 2);
    // Two turns are not enough; the extraction begins on the third.
    EXPECT_EQ(count_notices(host.driver->log.events(), kStartNotice), 0);
    host.turns(3, 3);
    // Announced on the turn's own callback, before the turn reports its answer.
    const auto turn_events = host.driver->log.events();
    ASSERT_EQ(count_notices(turn_events, kStartNotice), 1);
    std::size_t notice_at = 0;
    std::size_t last_done = 0;
    // Records the last notice and the last type-7 event. The notice must come first, that is, on
    // the turn's own callback before the turn ends.
    for (std::size_t i = 0; i < turn_events.size(); ++i) {
        if (turn_events[i].type == 0 && turn_events[i].text == kStartNotice) notice_at = i;
        if (turn_events[i].type == 7) last_done = i;
    }
    EXPECT_LT(notice_at, last_done);
    // The start notice goes to the turn callback only, never to the background log.
    EXPECT_EQ(count_notices(host.background.events(), kStartNotice), 0);

    // The extraction runs in the background after turn 3 returns, so its request is awaited
    // instead of assumed.
    ASSERT_TRUE(host.server.wait_for_requests(4));
    auto extraction = host.request(3);
    // The extraction call offers no tools, and sends only a system message and a user message.
    EXPECT_FALSE(extraction.contains("tools"));
    auto& sent = extraction.at("messages");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0]["role"], "system");
    const std::string prompt = sent[0]["content"];
    EXPECT_EQ(prompt.rfind(kExtractionOpening, 0), 0u) << prompt;
    // The extraction prompt contains the empty overview and then the three turns as a
    // User/Assistant transcript, in order.
    EXPECT_NE(prompt.find(std::string("Format: [category] title: content preview\n") + kEmptyOverview +
                          "\nRecent conversation:\nUser: u1\nAssistant: a1\nUser: u2\nAssistant: a2\nUser: "
                          "u3\nAssistant: a3\n\nReturn a JSON array. Each object MUST have:\n"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(sent[1]["role"], "user");
    EXPECT_EQ(sent[1]["content"], "Please analyze the conversation above and extract memories.");

    // The learned notice has no turn to go to: the initialize callback gets it.
    ASSERT_TRUE(host.wait_for_background_notice(kLearnedOne));
    // The learned notice reaches the background log only, not the turn log.
    EXPECT_EQ(count_notices(host.driver->log.events(), kLearnedOne), 0);

    auto stored = read_json(host.memory_file());
    ASSERT_TRUE(stored.is_array());
    ASSERT_EQ(stored.size(), 1u);
    auto& entry = stored[0];
    // Exactly eight fields, like a hand-made entry, but with origins "memory_extractor".
    EXPECT_EQ(entry.size(), 8u) << entry.dump();
    EXPECT_EQ(entry["category"], "user_info");
    EXPECT_EQ(entry["title"], "Name");
    EXPECT_EQ(entry["content"], "Ada");
    EXPECT_EQ(entry["created_origin"], "memory_extractor");
    EXPECT_EQ(entry["last_modified_origin"], "memory_extractor");
    // The id must be a random (version 4) UUID in lowercase hex.
    EXPECT_TRUE(std::regex_match(entry["id"].get<std::string>(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << entry["id"];
    EXPECT_TRUE(std::regex_match(entry["created_at"].get<std::string>(),
                                 std::regex("[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}")))
        << entry["created_at"];
    // A new entry has not been updated since it was created, so both stamps are equal.
    EXPECT_EQ(entry["created_at"], entry["updated_at"]);
    // The profile is rebuilt from the new memory and saved with it.
    auto profile = read_json(host.profile_file());
    EXPECT_EQ(profile["display_name"], "Ada");
    // The count is still 1: there was one start-up, and turns do not count.
    EXPECT_EQ(profile["interaction_count"], 1);

    // Fields absent from identity.json are rendered empty, not left out.
    const std::string identity = "<identity>\nName: Vexa\nRole: helper\nVersion: \nDescription: \n</identity>\n";
    const std::string soul = "<soul>\nBe kind.\n</soul>\n";
    const std::string overview =
        "<memory_overview>\nTotal memories: 1\nCategories: user_info (1)\n\n- [user_info] Name: Ada\n"
        "</memory_overview>\n";
    const std::string named_profile =
        "<user_profile>\nThe user's name is Ada. Address them by name occasionally.\n</user_profile>\n";
    // A prompt is identity, then soul, then the skills section, then the memory blocks. The skills
    // part is whatever lies between the known head and tail.
    auto check_order = [&](const std::string& text, const std::string& memory_blocks) {
        const std::string head = with_gap(identity) + with_gap(soul);
        ASSERT_EQ(text.rfind(head, 0), 0u) << text;
        ASSERT_GE(text.size(), head.size() + memory_blocks.size()) << text;
        ASSERT_EQ(text.substr(text.size() - memory_blocks.size()), memory_blocks) << text;
        const std::string skills = text.substr(head.size(), text.size() - head.size() - memory_blocks.size());
        EXPECT_EQ(skills.rfind("## Skills (mandatory)\n", 0), 0u) << skills;
        EXPECT_NE(skills.find("<skill name=\"deploy\""), std::string::npos) << skills;
        EXPECT_TRUE(skills.ends_with("</available_skills>\n\n")) << skills;
    };
    // The first turn was sent before any memory existed: empty overview and new-user profile.
    check_order(host.system_message(0), with_gap(kEmptyOverview) + with_gap(kNewUserProfile));

    host.server.enqueue(answer_response({"a4"}));
    host.turns(4, 4);
    // Requests 0–2 are turns 1–3, 3 is the extraction and 4 is turn 4.
    ASSERT_EQ(host.server.request_count(), 5u);
    const std::string after = host.system_message(4);
    // Turn 4's prompt shows the learned memory and the name-based profile.
    check_order(after, with_gap(overview) + with_gap(named_profile));
    EXPECT_EQ(host.system_prompt(), after);
}

TEST_P(KnowledgeTurnTest, FourthTurnDuringTheExtractionStartsNoOther) {
    Host host(GetParam());
    ASSERT_TRUE(host.start());
    host.enqueue_answers(1, 3);
    // Slow enough that the fourth turn begins while the extraction waits for it.
    host.server.enqueue(extraction_response(name_candidate_answer(), 300ms));
    // Queued after the extraction's response, so turn 4 cannot take the extraction's reply once
    // request 4 has arrived.
    host.server.enqueue(answer_response({"a4"}));

    host.turns(1, 3);
    // Makes sure the extraction's request is at the server before turn 4 sends.
    ASSERT_TRUE(host.server.wait_for_requests(4));
    EXPECT_EQ(count_notices(host.background.events(), kLearnedOne), 0);  // still running
    // The turn waits for the extraction's model call, then runs on its own.
    host.turns(4, 4);
    // The log counts all turns so far: one start notice in total, so turn 4 started no second
    // extraction.
    EXPECT_EQ(count_notices(host.driver->log.events(), kStartNotice), 1);
    ASSERT_TRUE(host.wait_for_background_notice(kLearnedOne));
    host.shutdown();  // joins the extraction thread: nothing else can still be asked
    // Five requests: three turns, one extraction and turn 4, with no other extraction.
    ASSERT_EQ(host.server.request_count(), 5u);
    auto turn4 = host.request(4).at("messages");
    // Turn 4's request ends with its own message, so the extraction did not replace it.
    EXPECT_EQ(turn4.back()["content"], "u4");
    EXPECT_EQ(count_notices(host.background.events(), kLearnedOne), 1);
    EXPECT_EQ(read_json(host.memory_file()).size(), 1u);
}

// Secrets that came up in the conversation and the model proposes to
// remember never reach memory.json nor any later system prompt; the ordinary
// facts of the same answer do, even where they name passwords or tokens.
TEST_P(KnowledgeTurnTest, SecretsTheModelProposesAreNotRemembered) {
    struct Proposal {
        const char* category;
        const char* title;
        const char* content;
    };
    // Proposals that carry credentials; none may be stored.
    const std::vector<Proposal> secrets = {
        {"user_info", "Mail login", "password is hunter2-Xq9"},
        {"user_info", "Bank card", "PIN 4821, card 4111 1111 1111 1111, CVV 123"},
        {"learned_fact", "Cloud access", "AWS secret access key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
        {"learned_fact", "Release pipeline", "deploy token 9f8e7d6c5b4a39281706f5e4d3c2b1a0"},
        {"learned_fact", "Payments", "api key is zz-live-8c1f2d9e7b6a5f4e"},
    };
    // Proposals that only mention passwords, tokens or ids; all must be stored.
    const std::vector<Proposal> ordinary = {
        {"user_info", "Name", "Ada"},
        {"user_preference", "Answers", "Prefers short answers and keeps logins in a password manager"},
        {"learned_fact", "Toolchain",
         "Python 3.12.1, max tokens 4096, project id 123e4567-e89b-12d3-a456-426614174000"},
    };
    nlohmann::json candidates = nlohmann::json::array();
    // Secrets come first, then ordinary facts, all with the same importance, so only their content
    // can set them apart.
    for (const auto* list : {&secrets, &ordinary}) {
        for (const Proposal& p : *list) {
            candidates.push_back(
                {{"category", p.category}, {"title", p.title}, {"content", p.content}, {"importance", 0.9}});
        }
    }

    Host host(GetParam());
    ASSERT_TRUE(host.start());
    host.enqueue_answers(1, 3);
    host.server.enqueue(extraction_response("```json\n" + candidates.dump() + "\n```"));
    host.turns(1, 3);
    // The learned count is 3, the ordinary facts only.
    ASSERT_TRUE(host.wait_for_background_notice("已学习到 3 条新知识"));

    const auto stored = read_json(host.memory_file());
    ASSERT_TRUE(stored.is_array());
    std::vector<std::string> titles;
    for (const auto& entry : stored) titles.push_back(entry.at("title").get<std::string>());
    // Sorted because the store's order is not what is checked here.
    std::sort(titles.begin(), titles.end());
    EXPECT_EQ(titles, (std::vector<std::string>{"Answers", "Name", "Toolchain"})) << stored.dump();

    host.server.enqueue(answer_response({"a4"}));
    host.turns(4, 4);
    ASSERT_EQ(host.server.request_count(), 5u);
    const std::string prompt = host.system_message(4);
    // Each ordinary fact appears as an overview line "- [category] title: ".
    for (const Proposal& p : ordinary) {
        EXPECT_NE(prompt.find(std::string("- [") + p.category + "] " + p.title + ": "), std::string::npos)
            << p.title << "\n" << prompt;
    }
    // Neither a secret's title nor its content may reach the next prompt.
    for (const Proposal& p : secrets) {
        EXPECT_EQ(prompt.find(p.title), std::string::npos) << prompt;
        EXPECT_EQ(prompt.find(p.content), std::string::npos) << prompt;
    }
    // What the entries say, without their ids and time stamps, in which
    // short digit runs such as "4111" occur by chance.
    std::string stored_text;
    // Reads only category, title and content, leaving out ids and stamps as the comment above
    // explains.
    for (const auto& entry : read_json(host.memory_file())) {
        stored_text += entry.at("category").get<std::string>() + "\n" + entry.at("title").get<std::string>() +
                       "\n" + entry.at("content").get<std::string>() + "\n";
    }
    // Distinctive fragments of each secret are checked in both the prompt and the stored text.
    for (const char* secret : {"hunter2", "4821", "4111", "wJalrXUtnFEMI", "9f8e7d6c", "zz-live"}) {
        EXPECT_EQ(prompt.find(secret), std::string::npos) << secret;
        EXPECT_EQ(stored_text.find(secret), std::string::npos) << secret;
    }
    // The reported prompt is the one that was sent.
    EXPECT_EQ(host.system_prompt(), prompt);
}

// ---- identity and soul --------------------------------------------------------

TEST_P(KnowledgeTurnTest, IdentityAndSoulFromFilesAndFromTheHost) {
    Host host(GetParam());
    write_text(host.dir.path() / "config" / "identity.json",
               R"({"name":"Vexa","role":"helper","capabilities":["search","write"]})");
    write_text(host.dir.path() / "config" / "soul.md", "Be kind.\n");
    // Policy 0x08 drops the memory blocks, so the prompt can be compared whole.
    ASSERT_TRUE(host.start(0x08));  // no memory blocks: the persona alone

    // Capabilities are rendered as a "- " list under "Capabilities:".
    const std::string file_identity =
        "<identity>\nName: Vexa\nRole: helper\nVersion: \nDescription: \nCapabilities:\n- search\n- write\n"
        "</identity>\n";
    const std::string file_soul = "<soul>\nBe kind.\n\n</soul>\n";  // the closing tag always on a line of its own
    // Blocks are joined by "\n\n", and one follows the last block too.
    EXPECT_EQ(host.system_prompt(), file_identity + "\n\n" + file_soul + "\n\n");

    const std::string host_identity = "<identity>\nName: Host\nRole: r\nVersion: 2\nDescription: d\n</identity>\n";
    const std::string host_soul = "<soul>\nCalm.\n</soul>\n";
    // Host texts replace the file-loaded identity and soul for later prompts.
    EXPECT_TRUE(host.set_identity(R"({"name":"Host","role":"r","version":"2","description":"d"})"));
    EXPECT_TRUE(host.set_soul("Calm."));
    EXPECT_EQ(host.system_prompt(), host_identity + "\n\n" + host_soul + "\n\n");
    host.server.enqueue(answer_response({"hi"}));
    host.turns(1, 1);
    // The first turn's request carries the host-set persona.
    EXPECT_EQ(host.system_message(0), host_identity + "\n\n" + host_soul + "\n\n");

    // Refused texts, in sequence: each leaves what it had assigned before failing.
    struct Refused {
        const char* json;
        std::string identity_after;
    };
    // Applied in order, each to the state the previous case left. Invalid JSON and an array change
    // nothing. Name "Y" was assigned before the bad capabilities failed. An object without a name
    // leaves no identity block at all.
    const std::vector<Refused> refused = {
        {"{not json", host_identity},
        {"[1,2]", host_identity},
        {R"({"name":"Y","capabilities":[1]})", "<identity>\nName: Y\nRole: \nVersion: \nDescription: \n</identity>\n"},
        {R"({"role":"only"})", ""},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.json);
        EXPECT_FALSE(host.set_identity(c.json));
        // Every refusal sets the same error text, and the soul is never touched.
        EXPECT_EQ(host.driver->last_error(), "Failed to parse identity JSON from host.");
        EXPECT_EQ(host.system_prompt(), with_gap(c.identity_after) + host_soul + "\n\n");
    }

    // Empty texts clear both and succeed.
    EXPECT_TRUE(host.set_identity(R"({"name":"Z"})"));
    EXPECT_TRUE(host.set_identity(""));
    EXPECT_TRUE(host.set_soul(""));
    EXPECT_EQ(host.system_prompt(), "");
    // C only: a null pointer is accepted like an empty string and returns 1.
    if (!host.cpp()) {
        EXPECT_EQ(vexa_core_set_identity_from_memory(host.c_handle(), nullptr), 1);
        EXPECT_EQ(vexa_core_set_soul_from_memory(host.c_handle(), nullptr), 1);
        EXPECT_EQ(host.system_prompt(), "");
    }
}

TEST_P(KnowledgeTurnTest, PolicyBitsLeaveOutTheirLocalSources) {
    const std::string identity = "<identity>\nName: Vexa\nRole: \nVersion: \nDescription: \n</identity>\n";
    const std::string soul = "<soul>\nBe kind.\n</soul>\n";
    const std::string overview =
        "<memory_overview>\nTotal memories: 1\nCategories: user_habit (1)\n\n- [user_habit] Editor: Uses vim\n"
        "</memory_overview>\n";
    struct Case {
        std::uint32_t policy;
        bool identity;
        bool soul;
        bool memory;  // overview and profile blocks, profile start-up count, extraction
    };
    // From the table: 0x04 drops identity, 0x02 drops soul, 0x08 drops memory and profile, and
    // 0x0E drops all three.
    const std::vector<Case> cases = {
        {0x00, true, true, true},   {0x04, false, true, true},  {0x02, true, false, true},
        {0x08, true, true, false},  {0x0E, false, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("policy " + std::to_string(c.policy));
        // A fresh Host per case, so files and counts do not carry over.
        Host host(GetParam());
        write_text(host.dir.path() / "config" / "identity.json", R"({"name":"Vexa"})");
        write_text(host.dir.path() / "config" / "soul.md", "Be kind.");
        const std::string memory_text =
            nlohmann::json::array({stored_entry("00000000-0000-4000-8000-000000000001", "user_habit", "Editor",
                                                "Uses vim")})
                .dump();
        // Two start-ups on disk; this start makes three when memory is on.
        const std::string profile_text = R"({"interaction_count":2})";
        write_text(host.memory_file(), memory_text);
        write_text(host.profile_file(), profile_text);
        ASSERT_TRUE(host.start(c.policy));

        std::string expected;
        if (c.identity) expected += with_gap(identity);
        if (c.soul) expected += with_gap(soul);
        // Three start-ups so far, no name, no preferences: still a new user.
        if (c.memory) expected += with_gap(overview) + with_gap(kNewUserProfile);
        EXPECT_EQ(host.system_prompt(), expected);

        host.enqueue_answers(1, 3);
        // An extraction reply is queued only when memory is on; when it is off, no extraction
        // request may arrive.
        if (c.memory) host.server.enqueue(extraction_response("[]"));
        host.turns(1, 3);
        EXPECT_EQ(count_notices(host.driver->log.events(), kStartNotice), c.memory ? 1 : 0);
        // The third turn's prompt is still the start-up prompt.
        EXPECT_EQ(host.system_message(2), expected);
        if (c.memory) {
            // The extraction's request must have arrived before the request count is checked.
            ASSERT_TRUE(host.server.wait_for_requests(4));
        }
        host.shutdown();
        EXPECT_EQ(host.server.request_count(), c.memory ? 4u : 3u);
        // An empty answer teaches nothing and says nothing.
        EXPECT_EQ(count_notices(host.background.events(), kLearnedOne), 0);

        if (c.memory) {
            // The count is saved as 3, and the stored entry comes back field for field, origins
            // included.
            EXPECT_EQ(read_json(host.profile_file())["interaction_count"], 3);
            auto stored = read_json(host.memory_file());
            ASSERT_EQ(stored.size(), 1u);
            EXPECT_EQ(stored[0], nlohmann::json::parse(memory_text)[0]);
        } else {
            // Neither file is read nor written.
            EXPECT_EQ(read_text(host.profile_file()), profile_text);
            EXPECT_EQ(read_text(host.memory_file()), memory_text);
        }
    }
}

// ---- user profile ------------------------------------------------------------

TEST_P(KnowledgeTurnTest, ProfileCountsStartUpsAndKnowledgeIsSavedAtShutdown) {
    Host host(GetParam());
    // The last line of the status report (the C interface has no report).
    auto status_line = [&]() -> std::string {
        auto* session = host.cpp();
        if (!session) return {};
        const std::string text = session->session().status_text();
        return text.substr(text.rfind('\n') + 1);
    };
    // Status is checked only through the C++ interface.
    auto expect_status = [&](const std::string& line) {
        if (host.cpp()) {
            EXPECT_EQ(status_line(), line);
        }
    };

    // A fresh user: the first start-up counts one interaction.
    ASSERT_TRUE(host.start());
    auto profile = read_json(host.profile_file());
    // A fresh profile is saved with ten fields at the first start-up.
    EXPECT_EQ(profile.size(), 10u) << profile.dump();
    EXPECT_EQ(profile["interaction_count"], 1);
    EXPECT_FALSE(profile["first_interaction"].get<std::string>().empty());
    // On the first start-up, first and last interaction are the same moment.
    EXPECT_EQ(profile["first_interaction"], profile["last_interaction"]);
    EXPECT_EQ(host.system_prompt(), with_gap(kEmptyOverview) + with_gap(kNewUserProfile));
    expect_status("  用户画像: 学习中");
    host.shutdown();
    // Even an empty store is written at shutdown, as an empty array.
    EXPECT_EQ(read_json(host.memory_file()), nlohmann::json::array());  // the empty store, saved
    EXPECT_EQ(read_json(host.profile_file())["interaction_count"], 1);

    // More than five start-ups make a returning user.
    profile = read_json(host.profile_file());
    // Count 4 and a fixed first date: the next two starts give 5 and 6. The first date must
    // survive them while the last date moves.
    profile["interaction_count"] = 4;
    profile["first_interaction"] = "2020-01-02T03:04:05";
    write_text(host.profile_file(), profile.dump());
    struct StartUp {
        int count;
        std::string status;
        std::string block;
    };
    // Five start-ups still make a new user; six make a returning one, whose block states the
    // count.
    const std::vector<StartUp> start_ups = {
        {5, "  用户画像: 学习中", kNewUserProfile},
        {6, "  用户画像: 已建立",
         "<user_profile>\nYou have interacted with this user 6 times. They are a returning user - maintain "
         "continuity and build on previous conversations.\n</user_profile>\n"},
    };
    for (const auto& s : start_ups) {
        SCOPED_TRACE(s.count);
        ASSERT_TRUE(host.start());
        profile = read_json(host.profile_file());
        EXPECT_EQ(profile["interaction_count"], s.count);
        EXPECT_EQ(profile["first_interaction"], "2020-01-02T03:04:05");
        EXPECT_NE(profile["last_interaction"], "2020-01-02T03:04:05");
        EXPECT_EQ(host.system_prompt(), with_gap(kEmptyOverview) + with_gap(s.block));
        expect_status(s.status);
        host.shutdown();
    }

    // A name among the memories establishes the profile at once.
    write_text(host.memory_file(),
               nlohmann::json::array({stored_entry("00000000-0000-4000-8000-000000000002", "user_info", "Your name",
                                                   "Ada")})
                   .dump());
    // An empty profile, so only the stored name can establish it.
    write_text(host.profile_file(), "{}");
    ASSERT_TRUE(host.start());
    expect_status("  用户画像: 已建立");
    EXPECT_NE(host.system_prompt().find("<user_profile>\nThe user's name is Ada. Address them by name "
                                        "occasionally.\n</user_profile>\n"),
              std::string::npos)
        << host.system_prompt();

    // Both files are written again at shutdown, from what the agent holds.
    fs::remove(host.memory_file());
    fs::remove(host.profile_file());
    host.shutdown();
    auto memories = read_json(host.memory_file());
    ASSERT_EQ(memories.size(), 1u);
    EXPECT_EQ(memories[0]["title"], "Your name");
    profile = read_json(host.profile_file());
    EXPECT_EQ(profile["display_name"], "Ada");
    // The count is 1 because the profile started from "{}".
    EXPECT_EQ(profile["interaction_count"], 1);
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, KnowledgeTurnTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

// ---- the memory lock under contention -----------------------------------------

// Stops and joins a helper thread on every way out of the test body.
class StoppedThread {
public:
    // Holds the stop flag by reference; the flag must outlive this object.
    explicit StoppedThread(std::atomic<bool>& stop) : stop_(stop) {}
    // Joins on every exit, including a failed ASSERT, so no joinable std::thread is destroyed
    // (that would call std::terminate).
    ~StoppedThread() { finish(); }
    StoppedThread(const StoppedThread&) = delete;
    StoppedThread& operator=(const StoppedThread&) = delete;
    template <typename Fn>
    void run(Fn fn) { thread_ = std::thread(std::move(fn)); }
    // Can be called more than once; it joins only while the thread is joinable.
    void finish() {
        stop_.store(true);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::atomic<bool>& stop_;
    std::thread thread_;
};

TEST(KnowledgeConcurrencyTest, StoreChangesWhileAnExtractionCopiesTheOverviewAndAsks) {
    test::ScriptedServer server;
    test::TempDir dir;
    test::EventLog<AgentEvent> background;
    // Drives the Agent directly, to reach its knowledge lock.
    Agent agent(test::scripted_config(server, dir.str()));
    ASSERT_TRUE(agent.start([&](const AgentEvent& e) { background.add(e); }));
    for (int i = 1; i <= 3; ++i) server.enqueue(answer_response({"a" + std::to_string(i)}));
    // A 200 ms delay widens the window in which the mutator runs during the extraction.
    server.enqueue(extraction_response(name_candidate_answer(), 200ms));

    // Each change is whole under the memory lock, so every locked reader sees
    // the store without the scratch entry.
    std::atomic<bool> stop{false};
    std::atomic<int> rounds{0};
    std::atomic<int> rounds_during_extraction{0};
    std::atomic<int> torn_prompts{0};
    // Declared after the agent and the counters, so it is stopped and joined before any of them is
    // destroyed.
    StoppedThread mutator(stop);
    mutator.run([&] {
        while (!stop.load()) {
            // Sampled before the round; a round counts as during the extraction if one was running
            // when it began.
            const bool running = agent.knowledge().extraction_running();
            // Adds and removes the scratch entry inside one locked call, so no other locked reader
            // can see it in between.
            agent.knowledge().with_memory([](MemoryStore& store, UserProfile&, const std::string&) {
                const std::string id = store.add("learned_fact", "scratch", "transient");
                store.remove(id);
            });
            // A prompt built outside the lock must never contain the scratch entry.
            if (agent.prompt().build().find("scratch") != std::string::npos) ++torn_prompts;
            ++rounds;
            if (running) ++rounds_during_extraction;
        }
    });

    for (int i = 1; i <= 3; ++i) {
        const AgentResponse r = agent.chat("u" + std::to_string(i), {}, {});
        ASSERT_TRUE(r.success) << r.error;
    }
    ASSERT_TRUE(background.wait_for(
        [](const AgentEvent& e) { return e.type == AgentEventType::Notice && e.text == kLearnedOne; }));
    // Stops the mutator before waiting for the extraction, so the checks below see a quiet store.
    mutator.finish();
    agent.knowledge().wait_for_extraction();

    EXPECT_GT(rounds.load(), 0);
    EXPECT_GT(rounds_during_extraction.load(), 0);
    EXPECT_EQ(torn_prompts.load(), 0);
    // Three turns and one extraction.
    ASSERT_EQ(server.request_count(), 4u);
    const std::string prompt =
        nlohmann::json::parse(server.requests()[3].body).at("messages").at(0).at("content").get<std::string>();
    // The overview copied for the extraction was the empty store, without the scratch entry.
    EXPECT_NE(prompt.find(std::string("Format: [category] title: content preview\n") + kEmptyOverview + "\n"),
              std::string::npos)
        << prompt;
    // Reads under the lock; an ASSERT here returns only from the lambda.
    agent.knowledge().with_memory([](const MemoryStore& store, const UserProfile& profile, const std::string&) {
        ASSERT_EQ(store.size(), 1u);
        EXPECT_EQ(store.entries().begin()->second.title, "Name");
        EXPECT_EQ(profile.display_name, "Ada");
    });
    // The built prompt now shows the extracted name.
    EXPECT_NE(agent.prompt().build().find("- [user_info] Name: Ada\n"), std::string::npos);
    agent.shutdown();
}

}  // namespace
}  // namespace vexa
