#include "ai/config.hpp"

#include "support/ai_fakes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";
const std::string kOpenAiKey = "sk-proj-TestKey0123456789abcdef";
const std::string kMistralKey = "MistralTestKey0123456789";
const std::string kAnthropicKey = "sk-ant-api03-TestKey0123456789";
constexpr std::string_view kNoKeys = R"({"gemini":false,"openai":false,"anthropic":false,"mistral":false})";

class SaveAiConfigTest : public ::testing::Test {
 protected:
  std::string save(std::string_view config) {
    return write_json(run(save_ai_config(relay_, secrets_, lock_, parse(config))));
  }

  void expect_refused(std::string_view config, std::string_view error) {
    const int changes_before = secrets_.changes;
    EXPECT_EQ(save(config), write_json(JsonObject{{"ok", false}, {"error", error}})) << config;
    EXPECT_TRUE(relay_.sets.empty()) << config;
    EXPECT_EQ(secrets_.changes, changes_before) << config;
  }

  std::string stored_config_member(std::string_view name) {
    return write_json(member(relay_.storage["aiConfig"], name));
  }

  FakeRelay relay_;
  FakeSecretStore secrets_;
  AsyncMutex lock_;
};

TEST_F(SaveAiConfigTest, EmptyConfigurationStoresTheDefaults) {
  for (std::string_view config : {"{}", "null", "[1]"}) {
    relay_.storage =
        parse(R"({"aiConfig":{"keys":{"gemini":"x"},"systemPrompt":"old"},"aiQueue":[1]})").as_object();
    relay_.sets.clear();
    EXPECT_EQ(save(config), R"({"ok":true,"hasKey":)" + std::string(kNoKeys) + "}");
    ASSERT_EQ(relay_.sets.size(), 1u);
    EXPECT_EQ(relay_.sets[0],
              R"({"aiConfig":{"provider":"gemini","model":"gemini-3.1-flash-lite","enabled":false,)"
              R"("costAcknowledged":false,"dailyLimit":10,"photoLimit":3,"notify":false,"userPrompt":"",)"
              R"("hasKey":)" +
                  std::string(kNoKeys) + R"(},"aiStatus":"IA désactivée.","aiQueue":[]})");
  }
  EXPECT_TRUE(relay_.gets.empty());
}

TEST_F(SaveAiConfigTest, LimitsAreRoundedAndClamped) {
  const std::pair<std::string_view, std::string_view> daily[] = {
      {"0", "10"},      {"0.5", "1"},   {"0.4", "10"},   {"-0.4", "10"}, {"-3", "1"},    {"7000", "5000"},
      {"\"12\"", "12"}, {"\"\"", "10"}, {"\"x\"", "10"}, {"null", "10"}, {"[25]", "25"}, {"2.5", "3"},
  };
  for (const auto& [given, stored] : daily) {
    save(R"({"dailyLimit":)" + std::string(given) + "}");
    EXPECT_EQ(stored_config_member("dailyLimit"), stored) << given;
  }
  const std::pair<std::string_view, std::string_view> photos[] = {
      {"2", "3"}, {"3.5", "4"}, {"20", "8"}, {"8.5", "8"}, {"\"abc\"", "3"}, {"null", "3"}, {"\"5\"", "5"},
  };
  for (const auto& [given, stored] : photos) {
    save(R"({"photoLimit":)" + std::string(given) + "}");
    EXPECT_EQ(stored_config_member("photoLimit"), stored) << given;
  }
}

TEST_F(SaveAiConfigTest, RefusalsWriteNothing) {
  ASSERT_TRUE(secrets_.inner.set("openai", kOpenAiKey));
  const std::string long_prompt = "\"" + std::string(999, 'a') + "\xF0\x9F\x98\x80\"";  // 999 units + 2
  const std::pair<std::string, std::string_view> cases[] = {
      {R"({"provider":"Gemini"})", "Fournisseur IA inconnu."},
      {R"({"provider":5})", "Fournisseur IA inconnu."},
      {R"({"provider":"mistral","model":" mistral-small-latest"})",
       "Modèle non valide : lettres, chiffres, points, tirets (80 caractères au plus)."},
      {R"({"model":"-x","keys":{"mistral":"bad"}})",
       "Modèle non valide : lettres, chiffres, points, tirets (80 caractères au plus)."},
      {R"({"keys":{"gemini":")" + kGeminiKey + R"(","mistral":"bad key"}})",
       "Clé Mistral au mauvais format."},
      {R"({"key":"short"})", "Clé Google Gemini au mauvais format."},
      {R"({"keys":{"anthropic":")" + kOpenAiKey + R"("}})", "Clé Anthropic Claude au mauvais format."},
      {R"({"prices":{"in":1001}})", "Prix par million de jetons : deux nombres entre 0 et 1 000 $."},
      {R"({"prices":{"in":"2,5","out":1}})", "Prix par million de jetons : deux nombres entre 0 et 1 000 $."},
      {R"({"prices":{"out":-1}})", "Prix par million de jetons : deux nombres entre 0 et 1 000 $."},
      {R"({"fallbacks":{"openai":[3]}})",
       "Modèle de secours non valide : lettres, chiffres, points, tirets (80 caractères au plus)."},
      {R"({"fallbacks":{"gemini":["ok-model"," "]}})",
       "Modèle de secours non valide : lettres, chiffres, points, tirets (80 caractères au plus)."},
      {R"({"enabled":true,"costAcknowledged":true})", "Ajoute une clé Google Gemini valide."},
      {R"({"provider":"openai","enabled":1,"costAcknowledged":true,"keys":{"openai":" "}})",
       "Ajoute une clé OpenAI valide."},
      {R"({"provider":"openai","enabled":true,"costAcknowledged":"oui"})",
       "Coche « J’ai compris : ça peut m’être facturé » pour activer l’IA."},
      {R"({"provider":"mistral","enabled":true,"freeProjectConfirmed":true,"keys":{"mistral":")" +
           kMistralKey + R"("}})",
       "Coche « J’ai compris : ça peut m’être facturé » pour activer l’IA."},
      {R"({"userPrompt":)" + long_prompt + "}", "Ta consigne pour l’IA est limitée à 1000 caractères."},
      {R"({"userPrompt":" )" + std::string(1000, 'a') + R"( "})",
       "Ta consigne pour l’IA est limitée à 1000 caractères."},
      {R"({"userPrompt":12})", "Ta consigne pour l’IA est limitée à 1000 caractères."},
  };
  for (const auto& [config, error] : cases) expect_refused(config, error);
  EXPECT_EQ(secrets_.get("openai"), kOpenAiKey);
}

TEST_F(SaveAiConfigTest, EnablingNeedsAFittingKeyAndConsent) {
  ASSERT_TRUE(secrets_.inner.set("openai", kOpenAiKey));
  EXPECT_EQ(
      save(R"({"provider":"openai","model":"gpt-5","enabled":true,"costAcknowledged":true,"notify":1})"),
      R"({"ok":true,"hasKey":{"gemini":false,"openai":true,"anthropic":false,"mistral":false}})");
  ASSERT_EQ(relay_.sets.size(), 1u);
  EXPECT_EQ(relay_.sets[0],
            R"({"aiConfig":{"provider":"openai","model":"gpt-5","enabled":true,"costAcknowledged":true,)"
            R"("dailyLimit":10,"photoLimit":3,"notify":true,"userPrompt":"",)"
            R"("hasKey":{"gemini":false,"openai":true,"anthropic":false,"mistral":false}},)"
            R"("aiStatus":"IA activée (OpenAI). Les prochaines captures seront analysées."})");

  EXPECT_EQ(
      save(R"({"enabled":true,"freeProjectConfirmed":true,"costAcknowledged":false,"keys":{"gemini":")" +
           kGeminiKey + R"("}})"),
      R"({"ok":true,"hasKey":{"gemini":true,"openai":true,"anthropic":false,"mistral":false}})");
  EXPECT_EQ(stored_config_member("freeProjectConfirmed"), "true");
  EXPECT_EQ(relay_.stored("aiStatus"),
            R"("IA activée (Google Gemini). Les prochaines captures seront analysées.")");
}

TEST_F(SaveAiConfigTest, KeysAreTrimmedWrittenOrErasedAndOldModelListsDropped) {
  ASSERT_TRUE(secrets_.inner.set("openai", kOpenAiKey));
  ASSERT_TRUE(secrets_.inner.set("mistral", kMistralKey));
  relay_.storage =
      parse(R"({"aiModels":{"openai":{"at":1},"gemini":{"at":2},"mistral":{"at":3},"x":{}}})").as_object();

  EXPECT_EQ(save(R"({"keys":{"openai":"","gemini":"  )" + kGeminiKey + R"(\n","mistral":")" + kMistralKey +
                 R"("}})"),
            R"({"ok":true,"hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":true}})");
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  EXPECT_EQ(secrets_.get("openai"), std::nullopt);
  EXPECT_EQ(relay_.gets, std::vector<std::string>{R"({"aiModels":{}})"});
  ASSERT_EQ(relay_.sets.size(), 1u);
  // Erased in table order, each gap taking the last member; mistral's key did not change, its list stays.
  EXPECT_NE(relay_.sets[0].find(R"("aiQueue":[],"aiModels":{"mistral":{"at":3},"x":{}}})"), std::string::npos)
      << relay_.sets[0];
  EXPECT_EQ(stored_config_member("hasKey"),
            R"({"gemini":true,"openai":false,"anthropic":false,"mistral":true})");

  // Same keys again: nothing changed, so the model lists are not looked at.
  relay_.gets.clear();
  save(R"({"keys":{"gemini":")" + kGeminiKey + R"(","openai":""}})");
  EXPECT_TRUE(relay_.gets.empty());
  EXPECT_EQ(relay_.sets.back().find("aiModels"), std::string::npos);

  // A changed key whose provider has no stored list: the lists are read, and left as they are.
  relay_.gets.clear();
  save(R"({"keys":{"anthropic":")" + kAnthropicKey + R"("}})");
  EXPECT_EQ(relay_.gets, std::vector<std::string>{R"({"aiModels":{}})"});
  EXPECT_EQ(relay_.sets.back().find("aiModels"), std::string::npos) << relay_.sets.back();
}

TEST_F(SaveAiConfigTest, LegacyGeminiKey) {
  save(R"({"key":")" + kGeminiKey + R"("})");
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  save(R"({"keys":{"gemini":null},"key":""})");
  EXPECT_EQ(secrets_.get("gemini"), std::nullopt);
  save(R"({"keys":{"gemini":7},"key":")" + kGeminiKey + R"("})");
  EXPECT_EQ(secrets_.get("gemini"), std::nullopt);
  save(R"({"keys":{"openai":null},"key":")" + kGeminiKey + R"("})");
  EXPECT_EQ(secrets_.get("gemini"), kGeminiKey);
  EXPECT_EQ(relay_.stored("aiConfig").find(kGeminiKey), std::string::npos);
}

TEST_F(SaveAiConfigTest, PricesFallbacksAndPrompt) {
  const std::pair<std::string_view, std::string_view> prices[] = {
      {R"({"in":"","out":""})", "null"},
      {R"({"in":2})", R"({"in":2,"out":0})"},
      {R"({"in":2.5,"out":"3"})", R"({"in":2.5,"out":3})"},
      {R"({"in":0,"out":1000})", R"({"in":0,"out":1000})"},
      {R"("cheap")", "null"},
  };
  for (const auto& [given, stored] : prices) {
    save(R"({"prices":)" + std::string(given) + "}");
    EXPECT_EQ(stored_config_member("prices"), stored) << given;
  }

  save(R"({"provider":"openai","model":"gpt-5","fallbacks":{"mistral":[],"x":["a1"],
       "openai":["gpt-5"," gpt-5 ","gpt-5-mini","gpt-4.1-mini","o3"],"gemini":"gemini-x"}})");
  EXPECT_EQ(stored_config_member("fallbacks"), R"({"openai":["gpt-5-mini","gpt-4.1-mini"],"mistral":[]})");
  save(R"({"fallbacks":{"openai":"gpt-5"}})");
  EXPECT_EQ(stored_config_member("fallbacks"), "null");

  save(R"({"userPrompt":"  )" + std::string(996, 'a') + R"(  "})");
  EXPECT_EQ(stored_config_member("userPrompt"), "\"" + std::string(996, 'a') + "\"");
  std::string bmp;
  for (int i = 0; i < 1000; ++i) bmp += "é";
  EXPECT_EQ(save(R"({"userPrompt":")" + bmp + R"("})").substr(0, 11), R"({"ok":true,)");
}

TEST_F(SaveAiConfigTest, VaultRefusalKeepsEarlierKeysAndLeavesTheSettings) {
  ASSERT_TRUE(secrets_.inner.set("gemini", kGeminiKey));
  secrets_.refuse_set = true;
  EXPECT_EQ(
      save(R"({"keys":{"gemini":"","openai":")" + kOpenAiKey + R"("}})"),
      R"({"ok":false,"error":"Clé OpenAI non enregistrée dans le coffre : écriture refusée par le coffre du système"})");
  EXPECT_EQ(secrets_.get("gemini"), std::nullopt);
  EXPECT_TRUE(relay_.sets.empty());

  secrets_.refuse_set = false;
  secrets_.refuse_erase = true;
  EXPECT_EQ(
      save(R"({"keys":{"mistral":""}})"),
      R"({"ok":false,"error":"Clé Mistral non enregistrée dans le coffre : effacement refusé par le coffre du système"})");
}

TEST_F(SaveAiConfigTest, SettingsWriteFailureKeepsTheKeys) {
  relay_.fail_set = true;
  relay_.fail_get = true;
  EXPECT_EQ(save(R"({"keys":{"mistral":")" + kMistralKey + R"("}})"),
            R"({"ok":false,"error":"Réglages non enregistrés : extension déconnectée"})");
  EXPECT_EQ(secrets_.get("mistral"), kMistralKey);
  EXPECT_EQ(relay_.gets.size(), 1u);
  EXPECT_EQ(relay_.sets[0].find("aiModels"), std::string::npos);
}

TEST_F(SaveAiConfigTest, WritesWaitForTheSettingsLockButRefusalsDoNot) {
  asio::io_context io;
  std::optional<AsyncMutex::Guard> held = lock_.try_lock();
  ASSERT_TRUE(held);

  std::optional<JsonObject> refused;
  start(io, save_ai_config(relay_, secrets_, lock_, parse(R"({"provider":"x"})")), refused);
  std::optional<JsonObject> saved;
  start(io,
        save_ai_config(relay_, secrets_, lock_, parse(R"({"keys":{"mistral":")" + kMistralKey + R"("}})")),
        saved);
  io.poll();
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->at("error"), "Fournisseur IA inconnu.");
  EXPECT_FALSE(saved);
  EXPECT_EQ(secrets_.get("mistral"), std::nullopt);
  EXPECT_TRUE(relay_.sets.empty());

  held.reset();
  io.restart();
  io.run();
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->at("ok"), true);
  EXPECT_EQ(secrets_.get("mistral"), kMistralKey);
  EXPECT_FALSE(lock_.is_locked());
}

TEST(TextOverLimitTest, CountsUtf16Units) {
  EXPECT_FALSE(text_over_limit(Json()));
  EXPECT_FALSE(text_over_limit(Json(std::string(1000, 'a'))));
  EXPECT_TRUE(text_over_limit(Json(std::string(1001, 'a'))));
  std::string emoji_text(998, 'a');
  emoji_text += "\xF0\x9F\x98\x80";
  EXPECT_FALSE(text_over_limit(Json(emoji_text)));
  EXPECT_TRUE(text_over_limit(Json(emoji_text + "a")));
  EXPECT_TRUE(text_over_limit(Json(false)));
  EXPECT_TRUE(text_over_limit(Json(JsonArray())));
}

}  // namespace
}  // namespace kr::test
