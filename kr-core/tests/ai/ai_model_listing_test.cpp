#include "ai/model_listing.hpp"

#include "support/ai_fakes.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";
const std::string kOpenAiKey = "sk-proj-TestKey0123456789abcdef";

constexpr std::string_view kOpenAiModels =
    R"({"data":[{"id":"gpt-4o","created":100},{"id":"gpt-5","created":300},
  {"id":"gpt-5-mini","created":200},{"id":"whisper-1","created":400},{"id":"o3","created":300}]})";

class ListModelsTest : public ::testing::Test {
 protected:
  void SetUp() override { clock_.now = 1'760'000'000'123; }

  std::string list(std::string_view data) {
    return write_json(run(list_models(relay_, secrets_, transport_, clock_, lock_, parse(data))));
  }
  static std::string error(std::string_view text) {
    return write_json(JsonObject{{"ok", false}, {"error", text}});
  }

  FakeRelay relay_;
  FakeSecretStore secrets_;
  FakeTransport transport_;
  FixedClock clock_;
  AsyncMutex lock_;
};

TEST_F(ListModelsTest, NamedProviderListedRankedStoredAndReturned) {
  ASSERT_TRUE(secrets_.inner.set("openai", kOpenAiKey));
  relay_.storage = parse(R"({"aiConfig":{"provider":"gemini","model":"gpt-5"},
    "aiModels":{"openai":{"at":1},"gemini":{"at":2}}})")
                       .as_object();
  transport_.answer(200, std::string(kOpenAiModels));

  const std::string expected_record =
      R"({"at":1760000000123,"models":[{"id":"gpt-5","label":"gpt-5","light":false,"recommended":false},)"
      R"({"id":"o3","label":"o3","light":false,"recommended":false},)"
      R"({"id":"gpt-5-mini","label":"gpt-5-mini","light":true,"recommended":false},)"
      R"({"id":"gpt-4o","label":"gpt-4o","light":false,"recommended":false}],"declared":false,)"
      R"("suggested":["gpt-5","o3"]})";
  EXPECT_EQ(list(R"({"provider":"openai"})"),
            expected_record.substr(0, expected_record.size() - 1) + R"(,"ok":true,"provider":"openai"})");

  ASSERT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(transport_.requests[0].url, "https://api.openai.com/v1/models");
  EXPECT_EQ(transport_.requests[0].headers, (HeaderList{{"Authorization", "Bearer " + kOpenAiKey}}));
  // The provider gets 15 seconds to answer; the transport enforces it.
  EXPECT_EQ(transport_.requests[0].timeout_ms, 15'000u);
  EXPECT_EQ(relay_.gets, (std::vector<std::string>{R"({"aiConfig":{}})", R"({"aiModels":{}})"}));
  EXPECT_EQ(relay_.stored("aiModels"), R"({"openai":)" + expected_record + R"(,"gemini":{"at":2}})");
  EXPECT_FALSE(lock_.is_locked());
}

TEST_F(ListModelsTest, ConfiguredProviderAndModelDriveTheSuggestions) {
  ASSERT_TRUE(secrets_.inner.set("openai", kOpenAiKey));
  relay_.storage = parse(R"({"aiConfig":{"provider":"openai","model":"gpt-5"},"aiModels":[1]})").as_object();
  transport_.answer(200, std::string(kOpenAiModels));
  const Json reply = parse(list(R"({"provider":""})"));
  EXPECT_EQ(write_json(reply.at("suggested")), R"(["o3","gpt-4o"])");
  EXPECT_EQ(reply.at("provider"), "openai");
  EXPECT_EQ(relay_.stored("aiModels").substr(0, 11), R"({"openai":{)");
}

TEST_F(ListModelsTest, FailuresInOrderOfChecks) {
  EXPECT_EQ(list(R"({"provider":"Gemini"})"), error("Fournisseur IA inconnu."));
  EXPECT_EQ(list("null"), error("Colle d’abord ta clé Google Gemini."));
  ASSERT_TRUE(secrets_.inner.set("gemini", "short"));
  EXPECT_EQ(list("{}"), error("Colle d’abord ta clé Google Gemini."));
  EXPECT_TRUE(transport_.requests.empty());

  ASSERT_TRUE(secrets_.inner.set("gemini", kGeminiKey));
  transport_.fail("Délai dépassé : le fournisseur IA n’a pas répondu.");
  EXPECT_EQ(list("{}"), error("Délai dépassé : le fournisseur IA n’a pas répondu."));
  transport_.fail("refusé pour " + kGeminiKey);
  EXPECT_EQ(list("{}"), error("Google Gemini injoignable."));
  transport_.fail("");
  EXPECT_EQ(list("{}"), error("Google Gemini injoignable."));
  transport_.answer(401, "");
  EXPECT_EQ(list("{}"), error("Google Gemini refuse ta clé. Vérifie-la, puis réessaie."));
  transport_.answer(500, "");
  EXPECT_EQ(list("{}"), error("Google Gemini ne répond pas pour le moment (HTTP 500). Réessaie plus tard."));
  transport_.answer(200, "<html>");
  EXPECT_EQ(list("{}"), error("Liste des modèles illisible chez Google Gemini."));
  transport_.answer(200, R"({"data":[]})");
  EXPECT_EQ(list("{}"), error("Liste des modèles illisible chez Google Gemini."));
  transport_.answer(200, R"({"models":[{"name":"models/text-embedding-004"}]})");
  EXPECT_EQ(list("{}"),
            error("Aucun modèle capable de lire les photos n’a été trouvé avec ta clé Google Gemini."));
  EXPECT_TRUE(relay_.sets.empty());

  relay_.fail_get = true;
  EXPECT_EQ(list("{}"), error("Réglages illisibles."));
}

TEST_F(ListModelsTest, AnAnswerThatEchoesTheKeyNeverShowsNorStoresIt) {
  ASSERT_TRUE(secrets_.inner.set("gemini", kGeminiKey));
  transport_.answer(200, R"({"models":[{"name":"models/gemini-)" + kGeminiKey +
                             R"("},{"name":"models/gemini-3.8-flash","displayName":"Flash )" + kGeminiKey +
                             R"("}]})");
  const std::string reply = list("{}");
  EXPECT_EQ(
      parse(reply).at("models"),
      parse(R"([{"id":"gemini-3.8-flash","label":"gemini-3.8-flash","light":false,"recommended":false}])"));
  EXPECT_EQ(reply.find(kGeminiKey), std::string::npos);
  EXPECT_EQ(relay_.stored("aiModels").find(kGeminiKey), std::string::npos);
}

TEST_F(ListModelsTest, AFailedStoreStillAnswers) {
  ASSERT_TRUE(secrets_.inner.set("gemini", kGeminiKey));
  transport_.answer(200, R"({"models":[{"name":"models/gemini-3.8-flash","displayName":"Flash"}]})");
  relay_.fail_set = true;
  const Json reply = parse(list("{}"));
  EXPECT_EQ(reply.at("ok"), true);
  EXPECT_EQ(reply.at("provider"), "gemini");
  EXPECT_EQ(relay_.sets.size(), 1u);
}

TEST_F(ListModelsTest, HoldsTheSettingsLockOnlyToStore) {
  ASSERT_TRUE(secrets_.inner.set("gemini", kGeminiKey));
  transport_.answer(200, R"({"models":[{"name":"models/gemini-3.8-flash"}]})");
  asio::io_context io;
  std::optional<AsyncMutex::Guard> held = lock_.try_lock();
  std::optional<JsonObject> reply;
  start(io, list_models(relay_, secrets_, transport_, clock_, lock_, Json()), reply);
  io.poll();
  EXPECT_EQ(transport_.requests.size(), 1u);
  EXPECT_EQ(relay_.gets.size(), 1u);
  EXPECT_FALSE(reply);
  held.reset();
  io.restart();
  io.run();
  ASSERT_TRUE(reply);
  EXPECT_EQ(relay_.sets.size(), 1u);
  EXPECT_FALSE(lock_.is_locked());
}

}  // namespace
}  // namespace kr::test
