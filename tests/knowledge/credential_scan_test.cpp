// The credential patterns that keep secrets out of the memory store (the
// unambiguous part of the same set redacts tool arguments in the agent).

#include "support/credential_scan.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

namespace vexa {
namespace {

struct Case {
    std::string text;
    bool credential;
};

TEST(CredentialScanTest, ContainsCredentialTable) {
    const std::vector<Case> cases = {
        // Provider keys.
        {"my key is sk-abcdefghijklmnop12", true},
        {"sk-short", false},
        {"task-abcdefghijklmnopqrstu", false},  // not at the start of a word
        {"AKIAIOSFODNN7EXAMPLE", true},
        {"AKIA123", false},
        {"ghp_abcdefghijklmnopqrstuvwxyz012345", true},
        {"xoxb-1234567890-abcdefghij", true},
        {"xoxp-1234567890-abcdefghij", true},
        // Authorisations and tokens.
        {"Authorization: Bearer abcdefgh12345", true},
        {"Bearer of bad news", false},
        {"eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxIn0.c2lnbmF0dXJl", true},
        {"eyJust kidding", false},
        {"-----BEGIN RSA PRIVATE KEY-----\nMIIE\n-----END RSA PRIVATE KEY-----", true},
        {"-----BEGIN OPENSSH PRIVATE KEY-----", true},
        {"-----BEGIN CERTIFICATE-----", false},
        // Assignments.
        {"password: hunter22", true},
        {"Password=hunter22", true},
        {"db_password = 'hunter22'", true},
        {"\"passwd\": \"hunter22\"", true},
        {"pwd=abcd", true},
        {"client_secret: abcd1234", true},
        {"API_KEY=abcd1234", true},
        {"api-key: abcd1234", true},
        {"token: 1234abcd", true},
        {"密码：hunter22", true},
        {"密钥: abcd1234", true},
        {"password: abc", false},             // too short to be one
        {"password manager: KeePass", false},  // the word is not what is assigned
        {"passwords: many", false},
        {"max tokens: 4096", false},
        {"max_tokens: 4096", false},
        {"mytoken=abcdefgh", false},
        {"The user forgot their password.", false},
        {"Prefers short answers", false},
        {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(contains_credential(c.text), c.credential) << c.text;
}

TEST(CredentialScanTest, NamesAndScrubbing) {
    EXPECT_TRUE(names_credential("X-Api-Key"));
    EXPECT_TRUE(names_credential("ACCESS_TOKEN"));
    EXPECT_TRUE(names_credential("private-key"));
    EXPECT_FALSE(names_credential("city"));

    std::string text = "use sk-abcdefghijklmnop12 and Bearer abcdefgh12345 now";
    EXPECT_TRUE(scrub_credentials(text));
    EXPECT_EQ(text, "use [redacted] and [redacted] now");
    std::string plain = "nothing here";
    EXPECT_FALSE(scrub_credentials(plain));
    EXPECT_EQ(plain, "nothing here");

    EXPECT_EQ(credential_length_at("x sk-abcdefghijklmnop12", 2), 21u);
    EXPECT_EQ(credential_length_at("x sk-abcdefghijklmnop12", 50), 0u);
    EXPECT_EQ(credential_assignment_at("pwd: abcd efg", 0), 9u);
    EXPECT_EQ(credential_assignment_at("pwd: abcd", 1), 0u);
}

// What the memory filter refuses and what redaction cuts out of tool
// arguments: redaction keeps to the shapes that are secrets wherever they
// stand (cards, AWS keys), the filter also refuses secrets named in prose and
// random-looking tokens, and neither touches ordinary facts.
TEST(CredentialScanTest, MemoryFilterAndRedactionTable) {
    struct Row {
        std::string text;
        bool memory;    // contains_credential
        bool redacted;  // scrub_credentials
    };
    const std::vector<Row> rows = {
        {"password is hunter2-Xq9", true, false},
        {"The user's password is hunter2-Xq9", true, false},
        {"Wifi password for the guest network is Sunny#Day42.", true, false},
        {"password for gmail: hunter2-Xq9", true, false},
        {"password changed to Blue-Moon-77", true, false},
        {"password is set to hunter2-Xq9", true, false},
        {"My password is \"P@ssword\"", true, false},
        {"password is 12345678", true, false},
        {"password hunter2-Xq9", true, false},
        {"Card PIN 4821", true, false},
        {"PIN code is 4821", true, false},
        {"PIN码是 4821", true, false},
        {"CVV 123", true, false},
        {"cvc: 987", true, false},
        {"card 4111 1111 1111 1111", true, true},
        {"card 4111-1111-1111-1111 exp 12/27", true, true},
        {"4111111111111111", true, true},
        {"amex 3782 822463 10005", true, true},
        {"PIN 4821, card 4111 1111 1111 1111, CVV 123", true, true},
        {"aws_secret_access_key = wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", true, true},
        {"AWS secret access key wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", true, true},
        {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", true, true},
        {"deploy token 9f8e7d6c5b4a39281706f5e4d3c2b1a0", true, false},
        {"api key is zz-live-8c1f2d9e7b6a5f4e", true, false},
        {"The API key for staging is zz-live-8c1f2d9e7b6a5f4e", true, false},
        {"密码是hunter2", true, false},
        {"银行卡密码 123456", true, false},
        {"口令：abc123", true, false},
        {"我的密码是：hunter2，请记住", true, false},
        {"token is 123e4567-e89b-12d3-a456-426614174000", true, false},
        {"the secret key: Zx8!qLm2", true, false},
        {"9f8e7d6c5b4a39281706f5e4d3c2b1a0ffee", true, false},
        {"webhook kY7bQ2xN9mR4tW8zL1pV6sJ3hD5fG0cA here", true, false},
        // Ordinary memories: nothing to refuse, nothing to cut out.
        {"Prefers short answers", false, false},
        {"The user's name is Ada", false, false},
        {"Uses Python 3.12.1 and Node v20.11.0", false, false},
        {"Project id 123e4567-e89b-12d3-a456-426614174000 in the tracker", false, false},
        {"Set max tokens 4096 for summaries", false, false},
        {"max_tokens is 4096", false, false},
        {"The token limit is 4096", false, false},
        {"token budget is 8192", false, false},
        {"Uses a password manager", false, false},
        {"The password manager is 1Password", false, false},
        {"Stores passwords in Bitwarden", false, false},
        {"password is case-sensitive", false, false},
        {"The password was changed on 2024-05-01", false, false},
        {"Password must have 12 characters", false, false},
        {"Birthday is 1990-05-17", false, false},
        {"Meeting on 2024-05-06 at 14:30", false, false},
        {"Phone number is +1 415 555 2671", false, false},
        {"手机号 13800138000", false, false},
        {"Phone +86 138 0013 8000", false, false},
        {"Fixed the bug in commit a1b2c3d", false, false},
        {"Release is commit 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a3f", false, false},
        {"sha256: 9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08", false, false},
        {"Likes the deadbeef cafe facade in a decade", false, false},
        {"Pin the dashboard tab", false, false},
        {"Keep the secret santa list", false, false},
        {"The secret to good bread is time", false, false},
        {"Secret of Mana is their favourite game", false, false},
        {"The API key rotation happens monthly", false, false},
        {"Order number 12345678", false, false},
        {"Card ending in 1111", false, false},
        {"4111 1111 1111 1112", false, false},
        {"Account 1234567890123", false, false},
        {"Reads 密码学 books", false, false},
        {"密码管理器是1Password", false, false},
        {"Project lives in /home/Ada/Projects/Vexa2024/src", false, false},
        {"Laptop is a ThinkPadX1CarbonGen11Laptop", false, false},
        {"Uses TP-Link_Archer_AX55_Home_2024 router", false, false},
        {"Prefers getUserProfileById2Async naming", false, false},
        {"Uses GPT-4o and version 2.3.1-beta", false, false},
        {"Timeout is 30s", false, false},
        {"Pi is 3.14159265358979323846264338327950288", false, false},
        {"The total was 4,111,111,111,111,111", false, false},
        {"Earned 5000000000000 points", false, false},
        {"https://github.com/Ada/Repo2024ProjectName", false, false},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(contains_credential(row.text), row.memory);
        std::string shown = row.text;
        EXPECT_EQ(scrub_credentials(shown), row.redacted) << shown;
        if (!row.redacted) {
            EXPECT_EQ(shown, row.text);
        }
    }
}

TEST(CredentialScanTest, RedactionCutsOutCardsAndAwsKeys) {
    struct Row {
        std::string text;
        std::string shown;
    };
    const std::vector<Row> rows = {
        {"pay 4111 1111 1111 1111 now", "pay [redacted] now"},
        {"card=4111111111111111;", "card=[redacted];"},
        {"4111111111111111 2 times", "[redacted] 2 times"},
        {"export AWS_SECRET_ACCESS_KEY=wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY",
         "export AWS_SECRET_ACCESS_KEY=[redacted]"},
        {"aws: wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY, region eu", "aws: [redacted], region eu"},
        // No AWS word near it: 40 characters of base64 are left to the host.
        {"blob wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", "blob wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY"},
        {"git show 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a3f", "git show 3f2a9c1e8b7d6a5f4e3d2c1b0a9f8e7d6c5b4a3f"},
        {"password is hunter2-Xq9", "password is hunter2-Xq9"},
    };
    for (const Row& row : rows) {
        std::string shown = row.text;
        scrub_credentials(shown);
        EXPECT_EQ(shown, row.shown) << row.text;
    }
}

// Where each detector says a secret begins and ends.
TEST(CredentialScanTest, DetectorsMeasureTheirRuns) {
    const std::string prose = "my password is hunter2-Xq9, thanks";
    EXPECT_EQ(credential_in_prose_at(prose, 3), std::string("password is hunter2-Xq9").size());
    EXPECT_EQ(credential_in_prose_at(prose, 4), 0u);  // inside the word
    EXPECT_EQ(credential_in_prose_at(prose, prose.size()), 0u);
    EXPECT_EQ(credential_in_prose_at("PIN 4821", 0), 8u);
    EXPECT_EQ(credential_in_prose_at("密码是\"hunter2\"。", 0), std::string("密码是\"hunter2").size());
    EXPECT_EQ(credential_in_prose_at("pin the tab", 0), 0u);

    const std::string hex = "id 9f8e7d6c5b4a39281706f5e4d3c2b1a0 end";
    EXPECT_EQ(random_token_length_at(hex, 3), 32u);
    EXPECT_EQ(random_token_length_at(hex, 4), 0u);
    EXPECT_EQ(random_token_length_at("0x9f8e7d6c5b4a39281706f5e4d3c2b1a0", 0), 34u);
    EXPECT_EQ(random_token_length_at("9f8e7d6c5b4a39281706f5e4d3c2b1a", 0), 0u);  // 31 digits
    EXPECT_EQ(random_token_length_at("kY7bQ2xN9mR4tW8zL1pV6sJ3hD5fG0cA==", 0), 34u);
    EXPECT_EQ(random_token_length_at("kY7bQ2xN9mR4tW8zL1pV6sJ", 0), 0u);  // 23 characters

    EXPECT_EQ(credential_length_at("card 4111 1111 1111 1111.", 5), 19u);
    EXPECT_EQ(credential_length_at("card 4111 1111 1111 1111", 6), 0u);
    EXPECT_EQ(credential_length_at("41111111111111111111", 0), 0u);  // 20 digits: no card
    EXPECT_EQ(credential_length_at("4111111111111111.5", 0), 0u);   // a decimal
    EXPECT_EQ(credential_length_at("aws wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", 4), 40u);
    EXPECT_EQ(credential_length_at("aws wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEYZ", 4), 0u);  // 41
}

// Long texts of near misses: every scan stays linear, so a quarter megabyte of
// keywords, digits or separators takes milliseconds, not minutes.
TEST(CredentialScanTest, NearMissesAtScaleStayLinear) {
    for (std::string_view piece : {"password for ", "pin ", "aws ", "4111 ", "-", "密码", "=", "commit ",
                                   "password is the ", "-----BEGIN "}) {
        std::string text;
        while (text.size() < (1u << 18)) text += piece;
        const auto start = std::chrono::steady_clock::now();
        EXPECT_FALSE(contains_credential(text)) << piece;
        std::string shown = text;
        EXPECT_FALSE(scrub_credentials(shown)) << piece;
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << piece;
    }
}

}  // namespace
}  // namespace vexa
