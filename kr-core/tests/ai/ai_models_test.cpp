#include "ai/models.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr {
namespace {

const ProviderInfo& provider(std::string_view id) {
  return *provider_by_name(id);
}

ModelListReading read(std::string_view provider_id, std::string_view answer) {
  auto value = read_json(answer);
  EXPECT_TRUE(value) << answer;
  auto reading = parse_model_list(provider(provider_id), value.value_or(Json()));
  EXPECT_TRUE(reading) << answer;
  return reading.value_or(ModelListReading{});
}

std::vector<std::string> ids(const std::vector<ModelCandidate>& candidates) {
  std::vector<std::string> out;
  for (const auto& c : candidates) out.push_back(c.id);
  return out;
}

std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.id);
  return out;
}

TEST(ModelListRequestTest, PerProvider) {
  struct Case {
    std::string_view provider;
    std::string_view url;
    HeaderList headers;
  };
  const Case cases[] = {
      {"gemini",
       "https://generativelanguage.googleapis.com/v1beta/models?pageSize=1000",
       {{"x-goog-api-key", "K"}}},
      {"openai", "https://api.openai.com/v1/models", {{"Authorization", "Bearer K"}}},
      {"anthropic",
       "https://api.anthropic.com/v1/models?limit=1000",
       {{"x-api-key", "K"}, {"anthropic-version", "2026-10-21"}}},
      {"mistral", "https://api.mistral.ai/v1/models", {{"Authorization", "Bearer K"}}},
      {"other", "https://api.mistral.ai/v1/models", {{"Authorization", "Bearer K"}}},
  };
  for (const auto& c : cases) {
    const TransportRequest request = model_list_request(c.provider, "K");
    EXPECT_EQ(request.url, c.url);
    EXPECT_EQ(request.method, "GET");
    EXPECT_EQ(request.headers, c.headers);
    EXPECT_EQ(request.body, "");
    EXPECT_EQ(request.timeout_ms, 15'000u);
  }
}

TEST(ModelListReadingTest, Gemini) {
  const auto reading = read("gemini", R"({"models":[
    {"name":"models/gemini-2.5-flash","displayName":"  Gemini 2.5 Flash ",
     "supportedGenerationMethods":["generateContent","countTokens"]},
    {"name":"models/gemini-embed","supportedGenerationMethods":["embedContent"]},
    {"name":"models/gemini-3.8-flash"},
    {"name":"models/text-embedding-004","supportedGenerationMethods":["generateContent"]},
    {"name":"models/gemini-2.5-flash-image","supportedGenerationMethods":["generateContent"]},
    {"name":"models/gemini-3.8-LIVE"},
    {"name":"models/gemini-x","supportedGenerationMethods":"generateContent","supportedActions":["generateContent"]},
    {"name":"models/gemini-y","supportedActions":["GenerateContent"]},
    {"name":"gemini-plain","created":"12"}]})");
  EXPECT_FALSE(reading.declared);
  ASSERT_EQ(ids(reading.candidates),
            (std::vector<std::string>{"gemini-2.5-flash", "gemini-3.8-flash", "gemini-x", "gemini-plain"}));
  EXPECT_EQ(reading.candidates[0].label, "Gemini 2.5 Flash");
  EXPECT_EQ(reading.candidates[1].label, "gemini-3.8-flash");
  EXPECT_EQ(reading.candidates[3].created, 12);
}

TEST(ModelListReadingTest, OpenAiByIdPatterns) {
  const auto reading = read("openai", R"({"object":"list","data":[
    {"id":"gpt-4o","created":10},{"id":"gpt-4o-audio-preview"},{"id":"gpt-5-pro"},{"id":"gpt-5-pro-2025"},
    {"id":"gpt-5-professional"},{"id":"o1-mini"},{"id":"o3","created":"1e400"},{"id":"davinci-002"},
    {"id":"chatgpt-4o-latest","display_name":"ignored"},{"id":"gpt-4.1-mini"},{"id":"o3-mini-high"}]})");
  EXPECT_FALSE(reading.declared);
  ASSERT_EQ(ids(reading.candidates), (std::vector<std::string>{"gpt-4o", "gpt-5-professional", "o3",
                                                               "chatgpt-4o-latest", "gpt-4.1-mini"}));
  EXPECT_EQ(reading.candidates[0].created, 10);
  EXPECT_EQ(reading.candidates[2].created, 0);
  EXPECT_EQ(reading.candidates[3].label, "chatgpt-4o-latest");
}

TEST(ModelListReadingTest, AnthropicCapabilitiesAndDeclared) {
  const auto declared = read("anthropic", R"({"data":[
    {"id":"claude-a","display_name":"Claude A","capabilities":{"image_input":{"supported":true}}},
    {"id":"claude-b","capabilities":{"image_input":{"supported":false}}},
    {"id":"claude-c","lifecycle":"retired","capabilities":{"image_input":{"supported":true}}},
    {"id":"other-d","capabilities":{"image_input":{"supported":true}}}]})");
  EXPECT_TRUE(declared.declared);
  ASSERT_EQ(ids(declared.candidates), (std::vector<std::string>{"claude-a", "other-d"}));
  EXPECT_EQ(declared.candidates[0].label, "Claude A");

  const auto undeclared = read("anthropic", R"({"data":[
    {"id":"claude-old"},{"id":"gpt-like"},{"id":"claude-gone","lifecycle":"retired"}]})");
  EXPECT_FALSE(undeclared.declared);
  EXPECT_EQ(ids(undeclared.candidates), std::vector<std::string>{"claude-old"});

  // An element skipped by its id never reaches the capability test.
  const auto bad_id = read("anthropic", R"({"data":[{"id":"-claude"},{"id":"claude-a",
    "capabilities":{"image_input":{"supported":true}}}]})");
  EXPECT_TRUE(bad_id.declared);
}

TEST(ModelListReadingTest, MistralBareArrayOrData) {
  const std::string_view models = R"([
    {"id":"pixtral-large-latest","capabilities":{"vision":true,"completion_chat":true},"created":5},
    {"id":"mistral-embed","capabilities":{"vision":true}},
    {"id":"mistral-tiny","capabilities":{"vision":1,"completion_chat":true}}])";
  for (const std::string& answer : {std::string(models), R"({"data":)" + std::string(models) + "}"}) {
    const auto reading = read("mistral", answer);
    EXPECT_TRUE(reading.declared);
    EXPECT_EQ(ids(reading.candidates), std::vector<std::string>{"pixtral-large-latest"});
  }
}

TEST(ModelListReadingTest, IdsLabelsAndRepeats) {
  const std::string long_label(70, 'L');
  const auto reading = read("gemini", R"({"models":[
    {"name":"models/gemini-a","displayName":"First"},
    {"name":"models/gemini-a","displayName":"Second"},
    {"name":"gemini-b","displayName":")" + long_label +
                                          R"("},
    {"name":"gemini-c","displayName":" \u00a0 "},
    {"name":"gemini-d","displayName":"\u0001\u0085\u007f"},
    {"name":"gemini-e","displayName":"Ge\u0009mi\u009fni é"},
    {"name":"gemini e"},{"name":"-gemini"},{"name":42},"gemini-f",
    {"name":"models/gemini-g","displayName":7}]})");
  ASSERT_EQ(ids(reading.candidates), (std::vector<std::string>{"gemini-a", "gemini-b", "gemini-c", "gemini-d",
                                                               "gemini-e", "gemini-g"}));
  EXPECT_EQ(reading.candidates[0].label, "First");
  EXPECT_EQ(reading.candidates[1].label, std::string(60, 'L'));
  EXPECT_EQ(reading.candidates[2].label, "gemini-c");
  EXPECT_EQ(reading.candidates[3].label, "");
  EXPECT_EQ(reading.candidates[4].label, "Gemini é");
  EXPECT_EQ(reading.candidates[5].label, "gemini-g");
}

TEST(ModelListReadingTest, LabelAndIdLimits) {
  // Controls are U+0000 to U+001F and U+007F to U+009F; their neighbours stay.
  const auto labels = read("gemini", R"({"models":[
    {"name":"gemini-a","displayName":"a\u001fb\u0020c\u007ed\u007fe\u009ff\u00a0g"},
    {"name":"gemini-b","displayName":")" +
                                         std::string(60, 'L') + R"("},
    {"name":"gemini-c","displayName":")" +
                                         std::string(59, 'L') + R"(\u001fM"}]})");
  ASSERT_EQ(labels.candidates.size(), 3u);
  EXPECT_EQ(labels.candidates[0].label, "ab c~def\u00a0g");
  EXPECT_EQ(labels.candidates[1].label, std::string(60, 'L'));
  EXPECT_EQ(labels.candidates[2].label, std::string(59, 'L') + "M");

  // Ids of 2 to 81 characters.
  const std::string longest = "m" + std::string(80, '1');
  const auto ids_read =
      read("mistral", R"({"data":[)"
                      R"({"id":"m","capabilities":{"vision":true,"completion_chat":true}},)"
                      R"({"id":"mm","capabilities":{"vision":true,"completion_chat":true}},)"
                      R"({"id":")" +
                          longest +
                          R"(","capabilities":{"vision":true,"completion_chat":true}},)"
                          R"({"id":")" +
                          longest + R"(2","capabilities":{"vision":true,"completion_chat":true}}]})");
  EXPECT_EQ(ids(ids_read.candidates), (std::vector<std::string>{"mm", longest}));
}

TEST(ModelListReadingTest, ARepeatAfterASkippedFirstOccurrenceIsKept) {
  const auto reading = read("mistral", R"({"data":[{"id":"m-1","capabilities":{}},
    {"id":"m-1","capabilities":{"vision":true,"completion_chat":true}}]})");
  EXPECT_EQ(ids(reading.candidates), std::vector<std::string>{"m-1"});
}

TEST(ModelListReadingTest, AnswersThatEchoTheKeyLoseIt) {
  const std::string key = "AIzaSyTestKey_0123456789abcdef";
  const std::string answer = R"({"models":[
    {"name":"models/gemini-)" +
                             key + R"(","displayName":"Gemini"},
    {"name":"models/gemini-a","displayName":"Clé )" +
                             key + R"("},
    {"name":"models/gemini-b","displayName":")" +
                             std::string(50, 'B') + key + R"("},
    {"name":"models/gemini-c","displayName":")" +
                             key.substr(0, 4) + "\\u0007" + key.substr(4) + R"("},
    {"name":"models/gemini-d","displayName":"Gemini D"}]})";
  auto value = read_json(answer);
  ASSERT_TRUE(value);
  auto reading = parse_model_list(provider("gemini"), *value, key);
  ASSERT_TRUE(reading);
  ASSERT_EQ(ids(reading->candidates),
            (std::vector<std::string>{"gemini-a", "gemini-b", "gemini-c", "gemini-d"}));
  EXPECT_EQ(reading->candidates[0].label, "gemini-a");
  EXPECT_EQ(reading->candidates[1].label, "gemini-b");
  EXPECT_EQ(reading->candidates[2].label, "gemini-c");
  EXPECT_EQ(reading->candidates[3].label, "Gemini D");

  const std::string openai_key = "sk-proj-TestKey0123456789abcdef";
  value = read_json(R"({"data":[{"id":"gpt-5-)" + openai_key + R"("},{"id":"gpt-5"}]})");
  ASSERT_TRUE(value);
  reading = parse_model_list(provider("openai"), *value, openai_key);
  ASSERT_TRUE(reading);
  EXPECT_EQ(ids(reading->candidates), std::vector<std::string>{"gpt-5"});
}

TEST(ModelListReadingTest, UnreadableListsAndEmptyOnes) {
  const std::pair<std::string_view, std::string_view> unreadable[] = {
      {"mistral", R"({"data":{"id":"x"}})"}, {"openai", "[]"},          {"gemini", R"({"data":[]})"},
      {"anthropic", R"({"models":[]})"},     {"gemini", R"("models")"}, {"openai", R"({"data":null})"},
  };
  for (const auto& [id, answer] : unreadable) {
    auto value = read_json(answer);
    ASSERT_TRUE(value);
    EXPECT_EQ(parse_model_list(provider(id), *value),
              std::unexpected("Liste des modèles illisible chez " + std::string(provider(id).label) + "."))
        << answer;
  }
  EXPECT_TRUE(read("openai", R"({"data":[]})").candidates.empty());
}

TEST(ProviderErrorTextTest, ByStatus) {
  EXPECT_EQ(provider_error_text("OpenAI", 401), "OpenAI refuse ta clé. Vérifie-la, puis réessaie.");
  EXPECT_EQ(provider_error_text("Mistral", 400), "Mistral refuse ta clé. Vérifie-la, puis réessaie.");
  EXPECT_EQ(provider_error_text("Google Gemini", 403),
            "Google Gemini refuse ta clé. Vérifie-la, puis réessaie.");
  EXPECT_EQ(provider_error_text("Anthropic Claude", 429),
            "Anthropic Claude limite les appels pour le moment. Réessaie dans quelques minutes.");
  EXPECT_EQ(provider_error_text("OpenAI", 503),
            "OpenAI ne répond pas pour le moment (HTTP 503). Réessaie plus tard.");
  EXPECT_EQ(provider_error_text("OpenAI", 301),
            "OpenAI ne répond pas pour le moment (HTTP 301). Réessaie plus tard.");
}

ModelCandidate candidate(std::string id, double created = 0) {
  return {std::move(id), "", created};
}

TEST(ModelRankingTest, OrderByProvider) {
  EXPECT_EQ(ids(rank_model_list("gemini",
                                {candidate("gemini-2.5-flash"), candidate("gemini-3.0-pro"),
                                 candidate("gemini-2.5-flash-lite")},
                                false)
                    .models),
            (std::vector<std::string>{"gemini-3.0-pro", "gemini-2.5-flash-lite", "gemini-2.5-flash"}));
  EXPECT_EQ(ids(rank_model_list("openai",
                                {candidate("zz-none"), candidate("gpt-5", 100), candidate("gpt-4o", 100),
                                 candidate("o3", 200)},
                                false)
                    .models),
            (std::vector<std::string>{"o3", "gpt-4o", "gpt-5", "zz-none"}));
  EXPECT_EQ(
      ids(rank_model_list("mistral", {candidate("b", 1), candidate("a", 1), candidate("c", 2)}, true).models),
      (std::vector<std::string>{"c", "a", "b"}));
  EXPECT_EQ(ids(rank_model_list("anthropic",
                                {candidate("claude-b"), candidate("claude-c"), candidate("claude-a")}, true)
                    .models),
            (std::vector<std::string>{"claude-b", "claude-c", "claude-a"}));
}

TEST(ModelRankingTest, KeepsTheFirstEightyWithMarks) {
  std::vector<ModelCandidate> many;
  for (int i = 0; i < 100; ++i) many.push_back(candidate("m-" + std::to_string(100 + i), i));
  const ModelList list = rank_model_list("openai", many, true);
  ASSERT_EQ(list.models.size(), 80u);
  EXPECT_EQ(list.models.front().id, "m-199");
  EXPECT_EQ(list.models.back().id, "m-120");
  EXPECT_TRUE(list.declared);

  const ModelList marked = rank_model_list("anthropic",
                                           {{"claude-sonnet-5-5-20270101", "Sonnet", 0},
                                            {"claude-sonnet-5-5-1234", "", 0},
                                            {"claude-haiku-5-5", "", 0},
                                            {"gpt-6.1-terra-123", "", 0},
                                            {"gemini-4-hydrogen-2027-01-01", "", 0}},
                                           false);
  EXPECT_EQ(write_json(model_list_json(marked.models)),
            R"([{"id":"claude-sonnet-5-5-20270101","label":"Sonnet","light":false,"recommended":true},)"
            R"({"id":"claude-sonnet-5-5-1234","label":"","light":false,"recommended":false},)"
            R"({"id":"claude-haiku-5-5","label":"","light":true,"recommended":false},)"
            R"({"id":"gpt-6.1-terra-123","label":"","light":false,"recommended":true},)"
            R"({"id":"gemini-4-hydrogen-2027-01-01","label":"","light":false,"recommended":true}])");
  EXPECT_EQ(write_json(model_list_json({})), "[]");
}

TEST(ModelSuggestionTest, StripModelVersion) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"gpt-4o-2024-08-06", "gpt-4o"},
      {"claude-sonnet-5-5-20270315", "claude-sonnet-5-5"},
      {"mistral-large-latest", "mistral-large"},
      {"mistral-large-LATEST", "mistral-large"},
      {"gemini-2.0-flash-001", "gemini-2.0-flash"},
      {"x-1234-5678", "x-1234"},
      {"a-2024-01-01-latest", "a-2024-01-01"},
      {"model-12", "model-12"},
      {"claude-sonnet-5-5-1234", "claude-sonnet-5-5"},
  };
  for (const auto& [id, base] : cases) EXPECT_EQ(strip_model_version(id), base) << id;
}

std::vector<ModelEntry> entries(std::string_view provider_id, std::vector<std::string> model_ids) {
  std::vector<ModelCandidate> candidates;
  for (auto& id : model_ids) candidates.push_back(candidate(std::move(id)));
  return rank_model_list(provider_id, std::move(candidates), false).models;
}

TEST(ModelSuggestionTest, StandardThenHeavyForHeavyUsersThenLight) {
  const auto gemini =
      entries("anthropic", {"gemini-3.0-pro", "gemini-2.5-flash-preview-05-20", "gemini-2.5-flash-001",
                            "gemini-2.5-flash-lite", "gemini-2.0-flash"});
  EXPECT_EQ(suggest_models(gemini, "gemini-2.5-flash"),
            (std::vector<std::string>{"gemini-2.0-flash", "gemini-2.5-flash-lite"}));

  const auto claude = entries("anthropic", {"claude-haiku-5-5", "claude-opus-4-1", "claude-sonnet-5-5"});
  EXPECT_EQ(suggest_models(claude, "claude-opus-5-5"),
            (std::vector<std::string>{"claude-sonnet-5-5", "claude-opus-4-1"}));
  EXPECT_EQ(suggest_models(claude, "claude-sonnet-4-5"),
            (std::vector<std::string>{"claude-sonnet-5-5", "claude-haiku-5-5"}));

  const auto mistral =
      entries("anthropic", {"mistral-small-latest", "mistral-small-2503", "mistral-medium-exp"});
  EXPECT_EQ(suggest_models(mistral, "pixtral-large-latest"),
            std::vector<std::string>{"mistral-small-latest"});

  EXPECT_TRUE(suggest_models({}, "gpt-5").empty());
  EXPECT_TRUE(
      suggest_models(entries("anthropic", {"gpt-5-2025-08-07", "gpt-5-latest", "gpt-5.1-preview"}), "gpt-5")
          .empty());
}

}  // namespace
}  // namespace kr
