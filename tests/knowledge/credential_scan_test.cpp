// The credential patterns that keep secrets out of the memory store (the same
// set redacts tool arguments in the agent).

#include "support/credential_scan.hpp"

#include <gtest/gtest.h>

#include <string>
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

}  // namespace
}  // namespace vexa
