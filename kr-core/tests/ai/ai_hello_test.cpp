#include "ai/hello.hpp"
#include "ai/keys.hpp"

#include "support/ai_fakes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";
const std::string kOpenAiKey = "sk-proj-TestKey0123456789abcdef";
const std::string kAnthropicKey = "sk-ant-api03-TestKey0123456789";
constexpr std::string_view kCaller = "mgkcnjpaofhdiebklgmcpanjofkhdiem";
constexpr std::string_view kVersionError =
    "Version du contrat différente (cœur : 1). Mets à jour l'extension et le cœur ensemble.";

Result<HelloBrowser> read(std::string_view data) {
  return read_hello_request(parse(data), kCaller);
}

TEST(HelloRequestTest, RefusesAnotherContractOrCaller) {
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"protocol":2,"extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem"})", kVersionError},
      {R"({"protocol":"1","extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem"})", kVersionError},
      {R"({"extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem"})", kVersionError},
      {R"({"protocol":1.5})", kVersionError},
      {"null", kVersionError},
      {R"({"protocol":1})", "Extension non reconnue."},
      {R"({"protocol":1,"extensionId":"MGKCNJPAOFHDIEBKLGMCPANJOFKHDIEM"})", "Extension non reconnue."},
      {R"({"protocol":1,"extensionId":["mgkcnjpaofhdiebklgmcpanjofkhdiem"]})", "Extension non reconnue."},
  };
  for (const auto& [data, error] : refused)
    EXPECT_EQ(read(data), std::unexpected(std::string(error))) << data;
  EXPECT_EQ(read_hello_request(parse(R"({"protocol":1,"extensionId":""})"), std::nullopt),
            std::unexpected(std::string("Extension non reconnue.")));
}

TEST(HelloRequestTest, BrowserDetailsWithFallbacks) {
  struct Case {
    std::string browser;
    std::string language;
    std::int64_t offset;
  };
  const Case cases[] = {
      {R"({"language":"de-DE","timezoneOffset":120})", "de-DE", 120},
      {R"({"language":"en","timezoneOffset":-900})", "en", -900},
      {R"({"timezoneOffset":900})", "fr-FR", 900},
      {R"({"language":")" + std::string(35, 'x') + R"(","timezoneOffset":901})", std::string(35, 'x'), -60},
      {R"({"language":")" + std::string(36, 'x') + R"(","timezoneOffset":-901})", "fr-FR", -60},
      {R"({"language":")" + std::string(32, 'x') + R"(éé","timezoneOffset":12.5})", "fr-FR", -60},
      {R"({"language":5,"timezoneOffset":"60"})", "fr-FR", -60},
      {R"({"timezoneOffset":60.0})", "fr-FR", 60},
      {R"("fr")", "fr-FR", -60},
  };
  for (const auto& c : cases) {
    auto browser = read(R"({"protocol":1.0,"extensionId":"mgkcnjpaofhdiebklgmcpanjofkhdiem","browser":)" +
                        c.browser + "}");
    ASSERT_TRUE(browser) << c.browser;
    EXPECT_EQ(browser->language, c.language) << c.browser;
    EXPECT_EQ(browser->timezone_offset, c.offset) << c.browser;
  }
}

TEST(HelloReplyTest, MembersInOrder) {
  MemorySecretStore secrets;
  EXPECT_EQ(
      write_json(hello_reply("Gestionnaire d’identification Windows", has_key_map(secrets), true)),
      R"({"protocol":1,"core":"4.0.0","secrets":"Gestionnaire d’identification Windows",)"
      R"("hasKey":{"gemini":false,"openai":false,"anthropic":false,"mistral":false},"migratedKeys":true})");
}

class KeyMigrationTest : public ::testing::Test {
 protected:
  bool migrate(std::string_view ai_config) {
    relay_.storage = JsonObject{{"aiConfig", parse(ai_config)}};
    relay_.sets.clear();
    return run(migrate_settings_keys(relay_, secrets_, lock_));
  }

  FakeRelay relay_;
  FakeSecretStore secrets_;
  AsyncMutex lock_;
};

TEST_F(KeyMigrationTest, MovesFittingKeysAndRewritesTheConfig) {
  ASSERT_TRUE(secrets_.inner.set("anthropic", "sk-ant-already-stored-0123456789"));
  EXPECT_TRUE(migrate(R"({"provider":"openai","keys":{"openai":" )" + kOpenAiKey + R"( ","gemini":")" +
                      kGeminiKey + R"(","anthropic":")" + kAnthropicKey +
                      R"(","mistral":"bad"},"model":"gpt-5","notify":true})"));
  EXPECT_EQ(secrets_.get("openai"), kOpenAiKey);
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  EXPECT_EQ(secrets_.get("anthropic"), "sk-ant-already-stored-0123456789");
  EXPECT_EQ(secrets_.get("mistral"), std::nullopt);
  EXPECT_EQ(relay_.gets, std::vector<std::string>{R"({"aiConfig":{}})"});
  EXPECT_EQ(relay_.sets, std::vector<std::string>{
                             R"({"aiConfig":{"provider":"openai","notify":true,"model":"gpt-5",)"
                             R"("hasKey":{"gemini":true,"openai":true,"anthropic":true,"mistral":false}}})"});
}

TEST_F(KeyMigrationTest, LegacyKeyAndOddShapes) {
  EXPECT_TRUE(migrate(R"({"key":")" + kGeminiKey + R"(","enabled":true})"));
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  EXPECT_EQ(relay_.stored("aiConfig"),
            R"({"enabled":true,"hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false}})");

  // A stored key wins; the settings' copy is dropped all the same.
  EXPECT_TRUE(migrate(R"({"key":"AIzaSyAnotherKey_0123456789abcdef"})"));
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);

  ASSERT_TRUE(secrets_.inner.erase("gemini"));
  EXPECT_TRUE(migrate(R"({"keys":")" + kOpenAiKey + R"(","key":")" + kGeminiKey + R"("})"));
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  EXPECT_EQ(secrets_.get("openai"), std::nullopt);

  EXPECT_TRUE(
      migrate(R"({"keys":{"openai":"not-an-openai-key-at-all-here"},"hasKey":{"gemini":false},"x":1})"));
  EXPECT_EQ(secrets_.get("openai"), std::nullopt);
  EXPECT_EQ(relay_.stored("aiConfig"),
            R"({"x":1,"hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false}})");

  EXPECT_TRUE(migrate(R"({"keys":null})"));
  EXPECT_EQ(relay_.stored("aiConfig"),
            R"({"hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false}})");
}

TEST_F(KeyMigrationTest, NothingToMoveWritesNothing) {
  for (std::string_view config : {R"({"provider":"gemini"})", "{}", "[]", R"("keys")"}) {
    EXPECT_FALSE(migrate(config)) << config;
    EXPECT_TRUE(relay_.sets.empty()) << config;
  }
  relay_.storage.clear();
  relay_.fail_get = true;
  EXPECT_FALSE(run(migrate_settings_keys(relay_, secrets_, lock_)));
  EXPECT_TRUE(relay_.sets.empty());
}

TEST_F(KeyMigrationTest, FailuresAreSilentAndLeaveTheSettings) {
  secrets_.refuse_set = true;
  EXPECT_FALSE(migrate(R"({"keys":{"gemini":")" + kGeminiKey + R"("}})"));
  EXPECT_TRUE(relay_.sets.empty());
  EXPECT_NE(relay_.stored("aiConfig").find(kGeminiKey), std::string::npos);

  // Keys moved before the refusal stay moved.
  secrets_.refuse_set = false;
  relay_.fail_set = true;
  EXPECT_FALSE(migrate(R"({"keys":{"openai":")" + kOpenAiKey + R"("}})"));
  EXPECT_EQ(secrets_.get("openai"), kOpenAiKey);
}

TEST_F(KeyMigrationTest, WaitsForTheSettingsLock) {
  relay_.storage = JsonObject{{"aiConfig", parse(R"({"key":")" + kGeminiKey + R"("})")}};
  asio::io_context io;
  std::optional<AsyncMutex::Guard> held = lock_.try_lock();
  std::optional<bool> migrated;
  start(io, migrate_settings_keys(relay_, secrets_, lock_), migrated);
  io.poll();
  EXPECT_FALSE(migrated);
  EXPECT_TRUE(relay_.gets.empty());
  held.reset();
  io.restart();
  io.run();
  EXPECT_EQ(migrated, true);
  EXPECT_FALSE(lock_.is_locked());
}

}  // namespace
}  // namespace kr::test
