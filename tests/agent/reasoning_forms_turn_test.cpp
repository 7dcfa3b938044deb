// Whole turns through both public interfaces against servers that send the
// answer in other forms than plain text members: content as an array of parts
// (text and thinking), reasoning only in "reasoning_details" entries that must
// come back unchanged in the later requests of the conversation, and a member
// of a wrong kind, which fails the turn with an error naming it.

#include "agent_test_util.hpp"
#include "public_driver.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vexa {
namespace {

using nlohmann::json;
using test::Driver;
using test::Outcome;
using test::ScriptedResponse;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string chunk(const std::string& delta, const std::string& finish = {}) {
    json choice = {{"index", 0}, {"delta", json::parse(delta)}};
    if (!finish.empty()) choice["finish_reason"] = finish;
    return json{{"id", "gen-1"}, {"object", "chat.completion.chunk"}, {"choices", {choice}}}.dump();
}

// A gateway's entries of the three kinds, as its streams carry them.
const json kFirstRound = json::parse(R"([
    {"type":"reasoning.text","text":"Need the weather","format":"f-v1","index":0},
    {"type":"reasoning.text","text":" first.","signature":"c2ln","format":"f-v1","index":0},
    {"type":"reasoning.encrypted","data":"gAAAAABlbmMx","id":"rs_1","format":"f-v2","index":1}])");
const json kSecondRound = json::parse(R"([
    {"type":"reasoning.summary","summary":"Clear sky reported.","format":"f-v2","index":0}])");

class ReasoningFormsTurnTest : public ::testing::TestWithParam<std::string> {
protected:
    void SetUp() override {
        test::write_agent_config(dir.path(), server.base_url() + "/v1");
        driver = test::make_driver(GetParam());
        ASSERT_TRUE(driver->initialize(dir.str()));
    }

    std::vector<std::string> shown() const {
        std::vector<std::string> out;
        for (const auto& e : driver->log.events()) {
            if (e.type == 3 || e.type == 4) out.push_back(test::describe(e));
        }
        return out;
    }
    json request_messages(std::size_t i) const { return test::request_messages(server.requests().at(i)); }
    json file(const char* folder) const {
        return json::parse(test::read_text(dir.path() / "data" / folder / (driver->session_id() + ".json")));
    }

    test::ScriptedServer server;
    test::TempDir dir;
    std::unique_ptr<Driver> driver;
};

TEST_P(ReasoningFormsTurnTest, ReasoningDetailsGoBackThroughToolRoundsAndAreKept) {
    ASSERT_TRUE(driver->register_tool("weather", [](const std::string&) {
        return std::string(R"({"success":true,"sky":"clear"})");
    }));
    std::vector<std::string> first;
    for (const json& entry : kFirstRound) {
        first.push_back(chunk(json{{"content", ""}, {"reasoning_details", json::array({entry})}}.dump()));
    }
    first.push_back(chunk(
        R"({"tool_calls":[{"index":0,"id":"call_w","type":"function","function":{"name":"weather","arguments":"{}"}}]})",
        "tool_calls"));
    server.enqueue(ScriptedResponse::sse(test::sse_body(first)));
    server.enqueue(ScriptedResponse::sse(test::sse_body(
        {chunk(json{{"reasoning_details", kSecondRound}}.dump()),
         chunk(R"({"content":[{"type":"text","text":"Clear skies."}]})", "stop")})));

    const Outcome r = driver->send("Weather?");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_THAT(shown(), ElementsAre("reasoning:Need the weather", "reasoning: first.",
                                     "reasoning:Clear sky reported.", "content:Clear skies."));

    // The tool round's request carries the entries back as they came.
    const json round_two = request_messages(1);
    ASSERT_EQ(round_two.size(), 4u);  // system, user, assistant with the call, tool result
    EXPECT_EQ(round_two[2]["reasoning_details"], kFirstRound);
    EXPECT_FALSE(round_two[3].contains("reasoning_details"));

    // So does every later request of the conversation, for each answer.
    server.enqueue(test::answer_response({"Bye."}));
    ASSERT_TRUE(driver->send("Thanks.").success);
    const json next_turn = request_messages(2);
    ASSERT_EQ(next_turn.size(), 6u);
    EXPECT_EQ(next_turn[2]["reasoning_details"], kFirstRound);
    EXPECT_EQ(next_turn[4]["content"], "Clear skies.");
    EXPECT_EQ(next_turn[4]["reasoning_details"], kSecondRound);
    EXPECT_FALSE(next_turn[5].contains("reasoning_details"));

    // Saved with the session and shown in the records.
    ASSERT_TRUE(driver->save_session());
    const json saved = file("conversations")["messages"];
    ASSERT_EQ(saved.size(), 7u);  // the system prompt first
    EXPECT_EQ(saved[2]["reasoning_details"], kFirstRound);
    EXPECT_EQ(saved[4]["reasoning_details"], kSecondRound);
    EXPECT_FALSE(saved[6].contains("reasoning_details"));
    const json records = file("conversations_full")["records"];
    ASSERT_EQ(records.size(), 3u);
    EXPECT_EQ(records[0]["response"]["message"]["reasoning_details"], kFirstRound);
    EXPECT_EQ(records[1]["response"]["message"]["reasoning_details"], kSecondRound);
    EXPECT_FALSE(records[2]["response"]["message"].contains("reasoning_details"));
}

// A provider whose reasoning models stream content as text and thinking parts.
TEST_P(ReasoningFormsTurnTest, ContentPartsAreAnsweredAndTheirThinkingShown) {
    server.enqueue(ScriptedResponse::sse(test::sse_body({
        chunk(R"({"role":"assistant","content":""})"),
        chunk(R"({"content":[{"type":"thinking","thinking":[{"type":"text","text":"Two and two."}]}]})"),
        chunk(R"({"content":[{"type":"text","text":"2 + 2"}]})"),
        chunk(R"({"content":[{"type":"text","text":" = 4"}]})", "stop"),
    })));
    const Outcome r = driver->send("2 + 2?");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_THAT(shown(), ElementsAre("reasoning:Two and two.", "content:2 + 2", "content: = 4"));
    const auto events = driver->log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(test::describe(events[events.size() - 2]), "done:2 + 2 = 4");
}

TEST_P(ReasoningFormsTurnTest, AMemberOfAWrongKindFailsTheTurnNamingIt) {
    server.enqueue(ScriptedResponse::sse(test::sse_body({chunk(R"({"content":42})", "stop")})));
    const Outcome r = driver->send("hello");
    EXPECT_FALSE(r.success);
    EXPECT_THAT(r.error, HasSubstr("Stream error: delta.content must be a string or an array of content parts, "
                                   "not a number"));
    EXPECT_THAT(r.error, ::testing::Not(HasSubstr("json.exception")));
    EXPECT_EQ(driver->last_error(), r.error);
}

INSTANTIATE_TEST_SUITE_P(BothInterfaces, ReasoningFormsTurnTest, ::testing::Values("cpp", "c"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace vexa
