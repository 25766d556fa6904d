#include "ai/keys.hpp"
#include "ai/providers.hpp"
#include "ports/memory_secret_store.hpp"
#include "ports/provider_transport_rules.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kr {
namespace {

using test::json_literal;

TEST(ProviderTableTest, FourProvidersInTableOrderWithTheirFacts) {
  std::vector<std::string> ids;
  for (const auto& provider : kProviders) ids.emplace_back(provider.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"gemini", "openai", "anthropic", "mistral"}));

  EXPECT_EQ(kProviders[0].label, "Google Gemini");
  EXPECT_EQ(kProviders[1].label, "OpenAI");
  EXPECT_EQ(kProviders[2].label, "Anthropic Claude");
  EXPECT_EQ(kProviders[3].label, "Mistral");
  EXPECT_EQ(kProviders[0].suggested_models[0], "gemini-3.1-flash-lite");
  EXPECT_EQ(kProviders[1].suggested_models[0], "gpt-5-mini");
  EXPECT_EQ(kProviders[2].suggested_models[0], "claude-opus-5-5");
  EXPECT_EQ(kProviders[3].suggested_models[2], "pixtral-large-latest");
  EXPECT_EQ(kProviders[0].max_image_bytes, 4'000'000u);
  EXPECT_EQ(kProviders[2].max_image_bytes, 3'700'000u);
  EXPECT_EQ(kProviders[3].max_request_bytes, 10'000'000u);

  ASSERT_EQ(kProviders[2].model_prices.size(), 3u);
  EXPECT_EQ(kProviders[2].model_prices[2].model, "claude-haiku-5-5");
  EXPECT_EQ(kProviders[2].model_prices[2].input_price, 0.1);
  EXPECT_EQ(kProviders[2].model_prices[2].output_price, 0.5);
  EXPECT_TRUE(kProviders[0].model_prices.empty());
  EXPECT_TRUE(kProviders[1].model_prices.empty());
  EXPECT_TRUE(kProviders[3].model_prices.empty());
}

TEST(ProviderTableTest, EveryApiHostIsOneTheTransportAllows) {
  for (std::string_view id : {"gemini", "openai", "anthropic", "mistral", "other"}) {
    EXPECT_NE(std::ranges::find(kProviderApiHosts, provider_api_host(id)), kProviderApiHosts.end()) << id;
  }
  EXPECT_EQ(provider_api_host("other"), "api.mistral.ai");
}

struct KeyCase {
  std::string_view provider;
  std::string key;
  bool fits;
};

TEST(ProviderTableTest, KeyPatterns) {
  const std::string twenty(20, 'a');
  const KeyCase cases[] = {
      {"gemini", "AIza" + std::string(35, 'x') + "_-.", true},
      {"gemini", std::string(19, 'a'), false},
      {"gemini", std::string(256, 'a'), true},
      {"gemini", std::string(257, 'a'), false},
      {"gemini", twenty + "\n", false},
      {"gemini", twenty + "!", false},
      {"openai", "sk-" + twenty, true},
      {"openai", "sk-proj-" + twenty, true},
      {"openai", "sk-" + std::string(19, 'a'), false},
      {"openai", twenty + "abc", false},
      {"openai", "sk-" + std::string(300, 'a'), true},
      {"openai", "sk-" + std::string(301, 'a'), false},
      {"anthropic", "sk-ant-api03-" + twenty, true},
      {"anthropic", "sk-ant-" + std::string(19, 'a'), false},
      {"anthropic", "sk-" + twenty, false},
      {"mistral", twenty, true},
      {"mistral", std::string(100, 'Z'), true},
      {"mistral", std::string(101, 'Z'), false},
      {"mistral", twenty + "\n", false},
      {"mistral", " " + twenty, false},
      {"mistral", twenty.substr(1) + "-", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(key_fits(*provider_by_name(c.provider), c.key), c.fits) << c.provider << " " << c.key;
  }
}

TEST(ProviderLookupTest, ConfigFallsBackToGeminiByNameGivesNone) {
  const std::pair<std::string_view, std::string_view> from_config[] = {
      {R"({"provider":"openai"})", "openai"},
      {R"({"provider":"mistral"})", "mistral"},
      {R"({"provider":"Mistral"})", "gemini"},
      {R"({"provider":["openai"]})", "gemini"},
      {R"({"provider":" openai"})", "gemini"},
      {"{}", "gemini"},
      {R"("openai")", "gemini"},
  };
  for (const auto& [config, id] : from_config)
    EXPECT_EQ(provider_from_config(json_literal(config)).id, id) << config;

  EXPECT_EQ(provider_by_name("anthropic"), &kProviders[2]);
  EXPECT_EQ(provider_by_name("Gemini"), nullptr);
  EXPECT_EQ(provider_by_name(""), nullptr);
}

TEST(ModelIdTest, FormOfAModelId) {
  const std::pair<std::string, bool> cases[] = {
      {"gpt-5", true},
      {"a" + std::string(80, 'b'), true},
      {"a" + std::string(81, 'b'), false},
      {"o", false},
      {"o3", true},
      {"-gpt", false},
      {".gpt", false},
      {"models/gemini", false},
      {"gemini:free", true},
      {"gpt_5.1", true},
      {"gpt-5\n", false},
      {"gpt 5", false},
      {"modèle", false},
  };
  for (const auto& [id, valid] : cases) EXPECT_EQ(is_model_id(id), valid) << id;
}

TEST(ModelIdTest, LightModels) {
  for (std::string_view id : {"gpt-5-mini", "o4-mini", "gemini-3.1-flash-lite", "claude-haiku-5-5",
                              "Ministral-8B", "gemini-1.5-flash-8b", "mistral-small-latest", "NANO"}) {
    EXPECT_TRUE(is_light_model(id)) << id;
  }
  for (std::string_view id :
       {"gemini-3.8-flash", "miniature", "gpt-5", "pixtral-large-latest", "minimal-1"}) {
    EXPECT_FALSE(is_light_model(id)) << id;
  }
}

TEST(FallbackModelsTest, KeepsTwoTrimmedDistinctValidIds) {
  const Json config = json_literal(
      R"({"fallbacks":{"openai":[" gpt-5 ","gpt-5","gpt-5-mini",7,"o3","o4-mini"],"mistral":"x"}})");
  EXPECT_EQ(fallback_models(config, "openai", "gpt-5-mini"), (std::vector<std::string>{"gpt-5", "o3"}));
  EXPECT_EQ(fallback_models(config, "gemini", "gemini-3.8-flash"), std::vector<std::string>());
  EXPECT_EQ(fallback_models(config, "mistral", "x"), std::vector<std::string>());
  EXPECT_EQ(fallback_models(json_literal(R"({"fallbacks":["gpt-5"]})"), "openai", "o3"),
            std::vector<std::string>());
  EXPECT_EQ(
      fallback_models(json_literal(R"({"fallbacks":{"openai":["-bad","gpt 5","o1"]}})"), "openai", "o3"),
      std::vector<std::string>{"o1"});
}

TEST(CostConsentTest, OnlyTheValueTrueCounts) {
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"costAcknowledged":1})", false},
      {R"({"costAcknowledged":"oui"})", false},
      {R"({"freeProjectConfirmed":true})", true},
      {R"({"freeProjectConfirmed":true,"provider":"openai"})", false},
      {R"({"costAcknowledged":true,"provider":"mistral"})", true},
      {R"({"freeProjectConfirmed":1})", false},
      {"true", false},
      {"null", false},
  };
  for (const auto& [config, given] : cases)
    EXPECT_EQ(cost_consent_given(json_literal(config)), given) << config;
}

TEST(AiSetupTest, ResolvesProviderModelFallbacksAndStoredKey) {
  MemorySecretStore secrets;
  AiSetup empty = resolve_ai_setup(secrets, json_literal("{}"));
  EXPECT_EQ(empty.provider->id, "gemini");
  EXPECT_EQ(empty.model, "gemini-3.1-flash-lite");
  EXPECT_TRUE(empty.fallbacks.empty());
  EXPECT_EQ(empty.api_key, "");

  ASSERT_TRUE(secrets.set("gemini", "gemini-key-stored-here"));
  EXPECT_EQ(resolve_ai_setup(secrets, json_literal("{}")).api_key, "gemini-key-stored-here");

  ASSERT_TRUE(secrets.set("anthropic", "sk-ant-stored"));
  AiSetup claude = resolve_ai_setup(
      secrets, json_literal(R"({"provider":"anthropic","model":" claude-opus-5-5","fallbacks":{"anthropic":[
        "claude-opus-5-5","claude-sonnet-5-5"]}})"));
  EXPECT_EQ(claude.provider->id, "anthropic");
  EXPECT_EQ(claude.model, "claude-opus-5-5");
  EXPECT_EQ(claude.fallbacks, std::vector<std::string>{"claude-sonnet-5-5"});
  EXPECT_EQ(claude.api_key, "sk-ant-stored");

  AiSetup any_model =
      resolve_ai_setup(secrets, json_literal(R"({"provider":"openai","model":"made-up:model"})"));
  EXPECT_EQ(any_model.model, "made-up:model");
  EXPECT_EQ(any_model.api_key, "");
}

}  // namespace
}  // namespace kr
