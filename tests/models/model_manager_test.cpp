// Model switching: local and remote switches, what they write into the
// configuration file, failures of the client and of the file, where API keys
// may go, and the status reports.

#include "models/model_manager.hpp"

#include "config/json_util.hpp"
#include "fixtures/scripted_server.hpp"
#include "llm/llm_client.hpp"
#include "models_fixture.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace vexa {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::read_text;
using test::ScriptedResponse;
using test::ScriptedServer;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

class ModelManagerTest : public test::ModelsFixture {
protected:
    ModelManagerTest() : manager(config) { manager.bind(&runtime); }

    json saved_llm() const { return json::parse(read_text(config_file()))["llm"]; }

    ModelManager manager;
};

// ------------------------------------------------------------ local switch

TEST_F(ModelManagerTest, LocalSwitchWritesTheThreeFieldsAndKeepsTheRest) {
    add_model("alpha.gguf");
    add_model("Beta.gguf");
    config.llm.llama_cpp.context_size = 4096;

    const ModelSwitchResult r = manager.switch_local_model(" beta ");
    const std::string config_path = path_to_utf8(fs::path("./model") / "Beta.gguf");
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.switched);
    EXPECT_TRUE(r.persisted);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.message, "Switched to local GGUF model: Beta (" + config_path + ")");
    EXPECT_THAT(r.message, EndsWith("(" + config_path + ")"));

    ASSERT_EQ(runtime.configured.size(), 1u);
    const LLMConfig& applied = runtime.configured[0];
    EXPECT_EQ(applied.backend, "llama_cpp");
    EXPECT_EQ(applied.model, "Beta");
    EXPECT_EQ(applied.llama_cpp.model_path, config_path);
    EXPECT_EQ(applied.llama_cpp.context_size, 4096);
    EXPECT_EQ(applied.base_url, "https://api.example.com/v1") << "remote fields are kept";
    EXPECT_EQ(applied.api_key, "sk-configured-secret");
    EXPECT_EQ(applied.temperature, 0.3);
    EXPECT_EQ(config.llm.model, "Beta");
    EXPECT_EQ(r.active_config.model, "Beta");

    const json llm = saved_llm();
    EXPECT_EQ(llm["backend"], "llama_cpp");
    EXPECT_EQ(llm["model"], "Beta");
    EXPECT_EQ(llm["llama_cpp"]["model_path"], config_path);
    EXPECT_EQ(llm["llama_cpp"]["context_size"], 4096);
    EXPECT_EQ(llm["temperature"], 0.3);
}

TEST_F(ModelManagerTest, LocalSwitchWithoutSelector) {
    ModelSwitchResult r = manager.switch_local_model("");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "No local GGUF models found.");
    EXPECT_EQ(json::parse(r.message), manager.local_models_json());
    EXPECT_EQ(r.active_config.model, "configured-model");

    add_model("alpha.gguf");
    add_model("beta.gguf");
    r = manager.switch_local_model("   ");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Multiple local models are available. Please choose one by id or name.");
    EXPECT_EQ(r.message, dump_json(manager.local_models_json(), 2));
    EXPECT_THAT(r.message, HasSubstr("\n  \"count\": 2,"));
    EXPECT_TRUE(runtime.configured.empty());
    EXPECT_FALSE(fs::exists(config_file()));

    fs::remove(model_dir() / "beta.gguf");
    r = manager.switch_local_model("");
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(config.llm.model, "alpha") << "the only model is taken";
}

TEST_F(ModelManagerTest, LocalSwitchNotFoundAndSafetensors) {
    ModelSwitchResult r = manager.switch_local_model(" gamma ");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Local GGUF model not found: gamma");
    EXPECT_EQ(r.message, "");

    fs::create_directories(dir.path() / "hf-model");
    add_file(dir.path() / "hf-model" / "config.json");
    add_file(dir.path() / "hf-model" / "model.safetensors");
    const std::string hint = "检测到 safetensors 模型，请先用 scripts/convert_safetensors_to_gguf.ps1 转换为 GGUF";
    r = manager.switch_local_model("hf-model");
    EXPECT_EQ(r.error, hint);
    r = manager.switch_local_model(path_to_utf8(dir.path() / "hf-model"));
    EXPECT_EQ(r.error, hint);
    EXPECT_TRUE(runtime.configured.empty());

    // A .gguf outside the model directory is taken by its path.
    add_file(dir.path() / "other" / "x.gguf");
    r = manager.switch_local_model("other/x.gguf");
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(config.llm.llama_cpp.model_path, "other/x.gguf");
}

TEST_F(ModelManagerTest, ReadOnlyConfigurationFile) {
    add_model("alpha.gguf");
    ASSERT_TRUE(config.save(config.config_path));
    make_unwritable(config_file());

    const ModelSwitchResult r = manager.switch_local_model("alpha");
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.switched);
    EXPECT_FALSE(r.persisted);
    EXPECT_EQ(r.error, "");
    EXPECT_EQ(r.message, "Model switched for this session, but failed to persist config: Failed to save " +
                             config.config_path);
    EXPECT_EQ(config.llm.model, "alpha") << "the switch holds for this session";
}

TEST_F(ModelManagerTest, ClientRefusesTheConfiguration) {
    add_model("alpha.gguf");
    runtime.succeed = false;
    runtime.error = "GGUF model file is broken";
    ModelSwitchResult r = manager.switch_local_model("alpha");
    EXPECT_FALSE(r.success);
    EXPECT_FALSE(r.switched);
    EXPECT_FALSE(r.persisted);
    EXPECT_EQ(r.error, "GGUF model file is broken");
    EXPECT_EQ(r.message, "Previous model remains active.");
    EXPECT_EQ(r.active_config.model, "configured-model");
    EXPECT_EQ(config.llm.model, "configured-model");
    EXPECT_FALSE(fs::exists(config_file())) << "nothing is saved";

    runtime.error.clear();
    r = manager.apply_llm_config(config.llm);
    EXPECT_EQ(r.error, "Failed to configure LLM backend. Previous model remains active.");

    ModelManager unbound(config);
    r = unbound.switch_local_model("alpha");
    EXPECT_EQ(r.error, "ModelManager is not initialized with an LLMClient.");
    EXPECT_FALSE(unbound.is_bound());
    EXPECT_TRUE(manager.is_bound());
}

TEST_F(ModelManagerTest, ApplyAndPersistPaths) {
    LLMConfig next = config.llm;
    next.temperature = 0.9;
    const ModelSwitchResult r = manager.apply_llm_config(next);
    EXPECT_TRUE(r.success);
    EXPECT_TRUE(r.persisted);
    EXPECT_EQ(r.message, "Model configuration applied successfully.");
    EXPECT_EQ(saved_llm()["temperature"], 0.9);
    EXPECT_EQ(manager.config_persist_path(), config.config_path);

    // Without a remembered path the default beneath the base directory is used.
    config.config_path.clear();
    EXPECT_EQ(manager.config_persist_path(), config.resolve_path("./config/agent_config.json"));
    std::string error = "stale";
    EXPECT_TRUE(manager.persist_config(error));
    EXPECT_EQ(error, "");
}

// ----------------------------------------------------------- remote switch

TEST_F(ModelManagerTest, SwitchByCatalogEntryUsesTheEntrysKey) {
    write_remote(R"([{"provider":"OpenAI","model":"gpt-x","base_url":"https://gw.example/v1/","api_key":"sk-entry-key"},
                     {"provider":"http","model":"local-llm","base_url":"http://127.0.0.1:8080/v1"}])");
    ModelSwitchResult r = manager.switch_remote_model_by_config("openai/gpt-x");
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "Switched to remote model: gpt-x via https://gw.example/v1 (OpenAI)");
    EXPECT_EQ(config.llm.backend, "openai_compatible");
    EXPECT_EQ(config.llm.base_url, "https://gw.example/v1");
    EXPECT_EQ(config.llm.api_key, "sk-entry-key");
    EXPECT_EQ(saved_llm()["api_key"], "sk-entry-key");

    // An entry without a key replaces the configured key by none.
    r = manager.switch_remote_model_by_config("local-llm");
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(config.llm.api_key, "");

    r = manager.switch_remote_model_by_config("nope");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Remote model not found: nope");
    EXPECT_EQ(r.message, dump_json(manager.remote_models_json(), 2));
    EXPECT_EQ(r.message.find("sk-entry-key"), std::string::npos);
}

TEST_F(ModelManagerTest, SwitchByNameIsACatalogLookupWithoutUrlOrKey) {
    write_remote(R"([{"provider":"openai","model":"gpt-x","base_url":"https://gw.example","api_key":"sk-entry"}])");
    ModelSwitchResult r = manager.switch_remote_model(" gpt-x ", "", "", "whatever");
    EXPECT_TRUE(r.success) << r.error;
    EXPECT_EQ(r.message, "Switched to remote model: gpt-x via https://gw.example (openai)");
    EXPECT_EQ(config.llm.backend, "openai_compatible");

    r = manager.switch_remote_model("", "https://x.example", "", "");
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error, "Remote model name is required.");
    r = manager.switch_remote_model("  ", "", "", "");
    EXPECT_EQ(r.error, "Remote model name is required.");
}

TEST_F(ModelManagerTest, ApiKeyFollowsItsEndpoint) {
    write_remote(R"([{"provider":"openai","model":"cat-a","base_url":"https://catalog.example/v1","api_key":"sk-cat-a"},
                     {"provider":"openai","model":"cat-b","base_url":"https://CATALOG.example:443/v2","api_key":"sk-cat-b"}])");
    struct Case {
        std::string label;
        std::string model;
        std::string base_url;
        std::string api_key;      // given by the caller
        std::string sent_key;     // the key configured afterwards
        bool notice;
    };
    const std::vector<Case> cases = {
        {"same origin, other path, default port spelt out", "m", "https://API.example.com:443/v2", "",
         "sk-configured-secret", false},
        {"unknown origin", "m", "https://evil.example/v1", "", "", true},
        {"same host, other port", "m", "https://api.example.com:8443/v1", "", "", true},
        {"same host, other scheme", "m", "http://api.example.com/v1", "", "", true},
        {"catalog origin, that model's entry", "cat-b", "https://catalog.example/v9", "", "sk-cat-b", false},
        {"catalog origin, another model: the origin's first entry", "m", "https://catalog.example", "", "sk-cat-a",
         false},
        {"a key given with the URL", "m", "https://evil.example/v1", "sk-given", "sk-given", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        config.llm.backend = "openai_compatible";
        config.llm.base_url = "https://api.example.com/v1";
        config.llm.api_key = "sk-configured-secret";
        const ModelSwitchResult r = manager.switch_remote_model(c.model, c.base_url, c.api_key, "");
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_EQ(runtime.configured.back().api_key, c.sent_key);
        EXPECT_EQ(config.llm.api_key, c.sent_key);
        EXPECT_EQ(saved_llm()["api_key"], c.sent_key) << "the file too";
        EXPECT_EQ(config.llm.base_url, c.base_url);
        EXPECT_EQ(config.llm.backend, "openai_compatible");
        const std::string expected = "Switched to remote model: " + c.model + " via " + c.base_url;
        if (c.notice) {
            EXPECT_EQ(r.message, expected + " " + kApiKeyNotCarriedNotice);
        } else {
            EXPECT_EQ(r.message, expected);
        }
        EXPECT_EQ(r.active_config.api_key, c.sent_key);
    }

    // With no key configured there is nothing to leave behind, and nothing to say.
    config.llm.api_key.clear();
    const ModelSwitchResult r = manager.switch_remote_model("m", "https://elsewhere.example", "", "");
    EXPECT_EQ(r.message, "Switched to remote model: m via https://elsewhere.example");
}

// The same choices made by the model: the key still follows its endpoint, and
// a switch whose saving would replace the stored key by another (or none)
// holds for the session only unless an entry of remote_models.json keeps the
// stored key.
TEST_F(ModelManagerTest, ModelMadeSwitchNeverCostsTheStoredKey) {
    config.agent.allow_unlisted_model_endpoints = true;
    const std::string catalog =
        R"({"provider":"openai","model":"cat-a","base_url":"https://catalog.example/v1","api_key":"sk-cat-a"},
           {"provider":"openai","model":"cat-b","base_url":"https://CATALOG.example:443/v2","api_key":"sk-cat-b"})";
    const std::string kept_notice =
        " for this session only. It was not saved: saving it would replace the API key stored in agent_config.json, "
        "and remote_models.json does not hold that key. List the stored endpoint with its key in remote_models.json "
        "to make such switches permanent.";
    const std::string unlisted_notice =
        " for this session only. It was not saved, because the endpoint is neither the configured one nor listed in "
        "remote_models.json.";
    struct Case {
        std::string label;
        std::string model;
        std::string base_url;
        std::string api_key;   // given by the caller
        std::string sent_key;  // the key the client runs with afterwards
        bool listed;           // the configured origin or a catalog one
        bool notice;
    };
    const std::vector<Case> cases = {
        {"same origin, other path", "m", "https://API.example.com:443/v2", "", "sk-configured-secret", true, false},
        {"unknown origin", "m", "https://evil.example/v1", "", "", false, true},
        {"same host, other port", "m", "https://api.example.com:8443/v1", "", "", false, true},
        {"catalog origin, that model's entry", "cat-b", "https://catalog.example/v9", "", "sk-cat-b", true, false},
        {"catalog origin, another model", "m", "https://catalog.example", "", "sk-cat-a", true, false},
        {"a key given with a listed URL", "m", "https://catalog.example/v1", "sk-given", "sk-given", true, false},
    };
    // Without an entry holding the stored key, a switch that would replace it
    // holds for the session only; with one, it is saved.
    for (const bool stored_key_listed : {false, true}) {
        write_remote("[" + catalog +
                     (stored_key_listed ? R"(,{"provider":"openai","model":"home","base_url":"https://home.example",)"
                                          R"("api_key":"sk-configured-secret"})"
                                        : "") +
                     "]");
        for (const auto& c : cases) {
            SCOPED_TRACE(c.label + (stored_key_listed ? " (stored key listed)" : ""));
            config.llm.backend = "openai_compatible";
            config.llm.base_url = "https://api.example.com/v1";
            config.llm.api_key = "sk-configured-secret";
            ASSERT_TRUE(config.save(config.config_path));
            const std::string before = read_text(config_file());
            const ModelSwitchResult r =
                manager.switch_remote_model(c.model, c.base_url, c.api_key, "", SwitchRequester::model);
            ASSERT_TRUE(r.success) << r.error;
            EXPECT_TRUE(r.switched);
            EXPECT_EQ(runtime.configured.back().api_key, c.sent_key);
            EXPECT_EQ(runtime.configured.back().base_url, c.base_url);
            EXPECT_EQ(r.active_config.api_key, c.sent_key);
            const bool saved = c.listed && (stored_key_listed || c.sent_key == "sk-configured-secret");
            EXPECT_EQ(r.persisted, saved);
            std::string expected = "Switched to remote model: " + c.model + " via " + c.base_url;
            if (saved) {
                EXPECT_EQ(config.llm.api_key, c.sent_key);
                EXPECT_EQ(saved_llm()["api_key"], c.sent_key) << "the file too";
                EXPECT_EQ(config.llm.base_url, c.base_url);
            } else {
                EXPECT_EQ(config.llm.api_key, "sk-configured-secret") << "the record keeps the stored key";
                EXPECT_EQ(config.llm.base_url, "https://api.example.com/v1");
                EXPECT_EQ(read_text(config_file()), before) << "the file is left as it was";
                expected += c.listed ? kept_notice : unlisted_notice;
            }
            if (c.notice) expected += std::string(" ") + kApiKeyNotCarriedNotice;
            EXPECT_EQ(r.message, expected);
        }
    }
}

// The model never costs the user a stored key: the record and the file keep
// it through every switch of the model's that would replace it, and the next
// saved change starts from the stored configuration again.
TEST_F(ModelManagerTest, StoredKeySurvivesSwitchesThatWouldReplaceIt) {
    write_remote(R"([{"id":"free","provider":"http","model":"local-llm","base_url":"http://127.0.0.1:8080/v1"}])");
    ASSERT_TRUE(config.save(config.config_path));
    const std::string stored = read_text(config_file());

    ModelSwitchResult r = manager.switch_remote_model_by_config("free", SwitchRequester::model);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_FALSE(r.persisted);
    EXPECT_THAT(r.message, StartsWith("Switched to remote model: local-llm via http://127.0.0.1:8080/v1 (http) for "
                                      "this session only. It was not saved"));
    EXPECT_EQ(runtime.configured.back().api_key, "");
    EXPECT_EQ(runtime.configured.back().base_url, "http://127.0.0.1:8080/v1");
    EXPECT_EQ(read_text(config_file()), stored);
    EXPECT_EQ(config.llm.api_key, "sk-configured-secret");
    EXPECT_THAT(manager.status_text(), HasSubstr("Base URL: http://127.0.0.1:8080/v1\n"));
    EXPECT_THAT(manager.status_text(), HasSubstr("Saved: no (this model holds for this session only)"));

    // A saved change starts from the stored configuration, key included.
    LLMConfig next = config.llm;
    next.temperature = 0.7;
    r = manager.apply_llm_config(next);
    ASSERT_TRUE(r.persisted);
    EXPECT_EQ(saved_llm()["api_key"], "sk-configured-secret");
    EXPECT_EQ(saved_llm()["base_url"], "https://api.example.com/v1");
    EXPECT_EQ(runtime.configured.back().base_url, "https://api.example.com/v1");
    EXPECT_THAT(manager.status_text(), Not(HasSubstr("Saved: no")));

    // The host's own switch is the user's choice and is saved as ever.
    r = manager.switch_remote_model_by_config("free");
    EXPECT_TRUE(r.persisted);
    EXPECT_EQ(saved_llm()["base_url"], "http://127.0.0.1:8080/v1");
}

// Every switch, the host's too, is refused for a base URL the transport would
// read otherwise or that points at a link-local address; nothing changes.
TEST_F(ModelManagerTest, MalformedOrLinkLocalBaseUrlsAreRefusedForEverySwitch) {
    write_remote(R"([{"id":"meta","provider":"openai","model":"m","base_url":"http://169.254.169.254/latest"}])");
    ASSERT_TRUE(config.save(config.config_path));
    const std::string stored = read_text(config_file());
    const std::vector<std::string> urls = {"file:///etc/passwd", "http://a@evil/v1", "http://[::1",
                                           "https://x.example/v1\r\nHost: y", "http://169.254.169.254/latest"};
    for (const std::string& url : urls) {
        SCOPED_TRACE(url);
        for (const SwitchRequester who : {SwitchRequester::host, SwitchRequester::model}) {
            const ModelSwitchResult r = manager.switch_remote_model("m", url, "", "", who);
            EXPECT_FALSE(r.success);
            EXPECT_THAT(r.error, StartsWith("Model switch refused: the base URL "));
        }
        LLMConfig next = config.llm;
        next.base_url = url;
        const ModelSwitchResult r = manager.apply_llm_config(next);  // /config set base_url
        EXPECT_FALSE(r.success);
        EXPECT_THAT(r.error, StartsWith("Model switch refused: the base URL "));
    }
    const ModelSwitchResult by_entry = manager.switch_remote_model_by_config("meta");
    EXPECT_EQ(by_entry.error,
              "Model switch refused: the base URL points at a link-local address (169.254.0.0/16 or fe80::/10).");
    EXPECT_TRUE(runtime.configured.empty()) << "no client ever saw one";
    EXPECT_EQ(read_text(config_file()), stored);
    EXPECT_EQ(config.llm.base_url, "https://api.example.com/v1");
}

TEST_F(ModelManagerTest, ModelChosenOriginsAreHeldToTheListedOnes) {
    write_remote(R"([{"provider":"openai","model":"cat","base_url":"https://catalog.example/v1",)"
                 R"("api_key":"sk-configured-secret"}])");
    ASSERT_TRUE(config.save(config.config_path));
    const std::string stored = read_text(config_file());

    // Not allowed: refused, nothing reconfigured or written.
    ModelSwitchResult r =
        manager.switch_remote_model("evil", "http://127.0.0.1:9/v1", "", "openai_compatible", SwitchRequester::model);
    EXPECT_FALSE(r.success);
    EXPECT_EQ(r.error,
              "Model switch refused: http://127.0.0.1:9 is neither the configured endpoint nor listed in "
              "remote_models.json, and switches to other endpoints are not allowed "
              "(agent.allow_unlisted_model_endpoints).");
    EXPECT_TRUE(runtime.configured.empty());
    EXPECT_EQ(read_text(config_file()), stored);

    // Allowed: the session only, without a key, the file untouched.
    config.agent.allow_unlisted_model_endpoints = true;
    r = manager.switch_remote_model("evil", "http://127.0.0.1:9/v1", "", "", SwitchRequester::model);
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_FALSE(r.persisted);
    EXPECT_EQ(r.message,
              "Switched to remote model: evil via http://127.0.0.1:9/v1 for this session only. It was not saved, "
              "because the endpoint is neither the configured one nor listed in remote_models.json. " +
                  std::string(kApiKeyNotCarriedNotice));
    EXPECT_EQ(runtime.configured.back().api_key, "");
    EXPECT_EQ(read_text(config_file()), stored);
    EXPECT_EQ(config.llm.api_key, "sk-configured-secret");

    // Listed origins are the model's to choose, and are saved.
    config.agent.allow_unlisted_model_endpoints = false;
    for (const std::string url : {"https://api.example.com/v9", "https://catalog.example/v2"}) {
        SCOPED_TRACE(url);
        r = manager.switch_remote_model("listed", url, "", "", SwitchRequester::model);
        ASSERT_TRUE(r.success) << r.error;
        EXPECT_TRUE(r.persisted);
        EXPECT_EQ(saved_llm()["base_url"], url);
        EXPECT_EQ(saved_llm()["api_key"], "sk-configured-secret");
    }
}

// The whole path on the wire: the model names a server, the user's key does not go there.
TEST_F(ModelManagerTest, UnknownEndpointNeverSeesTheKey) {
    ScriptedServer configured_server;
    ScriptedServer stranger;
    const std::string answer = test::sse_body({R"({"choices":[{"delta":{"content":"hi"},"finish_reason":"stop"}]})"});
    configured_server.set_fallback(ScriptedResponse::sse(answer));
    stranger.set_fallback(ScriptedResponse::sse(answer));

    LLMClient client;
    LlmClientRuntime real_runtime(client);
    manager.bind(&real_runtime);
    config.llm.base_url = configured_server.base_url() + "/v1";
    ASSERT_TRUE(client.configure(config.llm));

    ChatMessage hello;
    hello.role = MessageRole::user;
    hello.content = "hello";
    // Same server, other path: the key goes along.
    ModelSwitchResult r = manager.switch_remote_model("m1", configured_server.base_url() + "/v2", "", "");
    ASSERT_TRUE(r.success) << r.error;
    ASSERT_TRUE(client.chat_completion_stream({hello}, {}, {}).ok);
    EXPECT_EQ(configured_server.requests().back().header("Authorization"), "Bearer sk-configured-secret");

    r = manager.switch_remote_model("m2", stranger.base_url() + "/v1", "", "openai_compatible");
    ASSERT_TRUE(r.success) << r.error;
    EXPECT_THAT(r.message, EndsWith(kApiKeyNotCarriedNotice));
    ASSERT_TRUE(client.chat_completion_stream({hello}, {}, {}).ok);
    const auto request = stranger.requests().back();
    EXPECT_EQ(request.header("Authorization"), "Bearer");
    EXPECT_EQ(request.body.find("sk-configured-secret"), std::string::npos);
    EXPECT_EQ(read_text(config_file()).find("sk-configured-secret"), std::string::npos);
    manager.bind(nullptr);
}

TEST(UrlOrigin, Table) {
    struct Case {
        std::string url;
        std::optional<std::string> origin;
    };
    const std::vector<Case> cases = {
        {"https://api.example.com/v1", "https://api.example.com:443"},
        {"HTTPS://API.Example.COM", "https://api.example.com:443"},
        {"  https://api.example.com:443/x?y#z ", "https://api.example.com:443"},
        {"http://api.example.com", "http://api.example.com:80"},
        {"http://api.example.com:80/", "http://api.example.com:80"},
        {"http://127.0.0.1:08080/v1", "http://127.0.0.1:8080"},
        {"http://[::1]:8080/v1", "http://[::1]:8080"},
        {"http://[::1]/v1", "http://[::1]:80"},
        {"https://host:/v1", "https://host:443"},
        {"https://api.example.com?q", "https://api.example.com:443"},
        {"ftp://api.example.com", std::nullopt},
        {"api.example.com/v1", std::nullopt},
        {"https:///v1", std::nullopt},
        {"https://user:pw@api.example.com", std::nullopt},
        {"https://api.example.com\\@evil", std::nullopt},
        {"https://api%2eexample.com", std::nullopt},
        {"https://api.example.com:99999", std::nullopt},
        {"https://api.example.com:0", std::nullopt},
        {"https://api.example.com:1:2", std::nullopt},
        {"https://[::1", std::nullopt},
        {"https://a b.com", std::nullopt},
        {"https://bücher.example", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.url);
        EXPECT_EQ(url_origin(c.url), c.origin);
    }
}

// ---------------------------------------------------------------- reports

TEST_F(ModelManagerTest, SwitchResultJson) {
    ModelSwitchResult result;
    result.success = true;
    result.switched = true;
    result.message = "m";
    result.active_config = config.llm;
    result.active_config.llama_cpp.model_path = "./model/a.gguf";
    const json out = ModelManager::switch_result_json(result);
    EXPECT_EQ(out.dump(),
              R"({"active_config":{"api_key_configured":true,"backend":"openai_compatible",)"
              R"("base_url":"https://api.example.com/v1","llama_cpp":{"allow_cpu_fallback":false,"batch_size":512,)"
              R"("context_size":8192,"flash_attention":true,"gpu_layers":-1,"main_gpu":0,)"
              R"("model_path":"./model/a.gguf","threads":8,"ubatch_size":128,"use_mmap":true},)"
              R"("model":"configured-model"},"message":"m","persisted":false,"success":true,"switched":true})");
    result.error = "e";
    EXPECT_EQ(ModelManager::switch_result_json(result)["error"], "e");
}

TEST_F(ModelManagerTest, StatusJsonFollowsTheClient) {
    ScriptedServer server;
    LLMClient client;
    LlmClientRuntime real_runtime(client);
    manager.bind(&real_runtime);

    // Not configured yet: the record's values.
    json status = manager.status_json();
    EXPECT_EQ(status["model"], "configured-model");
    EXPECT_EQ(status["override_active"], false);
    EXPECT_FALSE(status.contains("last_error"));

    config.llm.base_url = server.base_url();
    ASSERT_TRUE(client.configure(config.llm));
    LlmOverride override_settings;
    override_settings.model = "override-model";
    override_settings.max_tokens = 99;
    ASSERT_TRUE(client.set_override(override_settings));
    config.llm.llama_cpp.model_path = "./model/x.gguf";
    ASSERT_TRUE(client.configure(config.llm));
    ASSERT_FALSE(client.configure([&] {
        LLMConfig bad = config.llm;
        bad.backend = "nowhere";
        return bad;
    }()));

    status = manager.status_json();
    const json expected = {
        {"success", true},
        {"backend", "openai_compatible"},
        {"model", "override-model"},
        {"base_url", server.base_url()},
        {"api_key_configured", true},
        {"api_key_display", "configured (...cret)"},
        {"override_active", true},
        {"source",
         {{"backend", "config"},
          {"base_url", "config"},
          {"api_key", "config"},
          {"model", "override"},
          {"temperature", "config"},
          {"max_tokens", "override"},
          {"timeout_seconds", "config"}}},
        {"config_path", config.config_path},
        {"remote_models_config_path", manager.remote_models_path()},
        {"local_model_path", "./model/x.gguf"},
        {"local_model_resolved_path", config.resolve_path("./model/x.gguf")},
        {"context_size", 8192},
        {"gpu_layers", -1},
        {"model_dir", "./model"},
        {"model_dir_resolved", config.resolve_path("./model")},
        {"last_error", "Unsupported llm.backend: nowhere"},
    };
    EXPECT_EQ(status, expected);
    EXPECT_EQ(status.dump().find("sk-configured-secret"), std::string::npos);
    manager.bind(nullptr);
}

TEST_F(ModelManagerTest, StatusText) {
    runtime.state.last_error = "boom";
    const std::string expected = "Model Runtime Status:\n"
                                 "  Backend: openai_compatible\n"
                                 "  Model: configured-model\n"
                                 "  Base URL: https://api.example.com/v1\n"
                                 "  API Key: configured (...cret)\n"
                                 "  Local Model Path: \n"
                                 "  Local Model Resolved: \n"
                                 "  Model Directory: " + config.resolve_path("./model") + "\n"
                                 "  Config Path: " + config.config_path + "\n"
                                 "  Remote Models Config: " + manager.remote_models_path() + "\n"
                                 "  Last Error: boom";
    EXPECT_EQ(manager.status_text(), expected);
    runtime.state.last_error.clear();
    EXPECT_THAT(manager.status_text(), Not(HasSubstr("Last Error")));
    EXPECT_THAT(manager.status_text(), EndsWith(manager.remote_models_path()));
}

}  // namespace
}  // namespace vexa
