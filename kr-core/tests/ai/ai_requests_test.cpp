#include "ai/requests.hpp"
#include "ai/schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";
const std::string kOpenAiKey = "sk-proj-TestKey0123456789abcdef";
const std::string kAnthropicKey = "sk-ant-api03-TestKey0123456789";
const std::string kMistralKey = "MistralTestKey0123456789";

const ProviderInfo& provider(std::string_view id) {
  return *provider_by_name(id);
}

std::string key_of(std::string_view id) {
  if (id == "gemini") return kGeminiKey;
  if (id == "openai") return kOpenAiKey;
  if (id == "anthropic") return kAnthropicKey;
  return kMistralKey;
}

ProviderRequestInput input(std::string_view provider_id, std::string model) {
  ProviderRequestInput in;
  in.model = std::move(model);
  in.api_key = key_of(provider_id);
  in.system_text = "Tu juges.";
  in.parts = {TextPart{R"({"title":"Veste"})"}, ImagePart{"image/jpeg", "QUJD"}};
  in.timeout_ms = 30'000;
  return in;
}

TransportRequest build(std::string_view provider_id, std::string model, bool with_reference = false) {
  auto in = input(provider_id, std::move(model));
  in.with_reference = with_reference;
  auto request = build_provider_request(in, provider(provider_id));
  EXPECT_TRUE(request.has_value()) << request.error();
  return request.value_or(TransportRequest{});
}

Json body_of(const TransportRequest& request) {
  auto body = read_json(request.body);
  EXPECT_TRUE(body.has_value());
  return body.value_or(Json());
}

TEST(ProviderRequestTest, GeminiGenerateContent) {
  const TransportRequest request = build("gemini", "gemini-3.8-flash");
  EXPECT_EQ(request.url,
            "https://generativelanguage.googleapis.com/v1beta/models/gemini-3.8-flash:generateContent");
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.timeout_ms, 30'000u);
  EXPECT_EQ(request.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"x-goog-api-key", kGeminiKey}}));
  EXPECT_EQ(request.body,
            R"({"system_instruction":{"parts":[{"text":"Tu juges."}]},"contents":[{"role":"user","parts":[)"
            R"({"text":"{\"title\":\"Veste\"}"},{"inline_data":{"mime_type":"image/jpeg","data":"QUJD"}}]}],)"
            R"("generationConfig":{"responseMimeType":"application/json","responseSchema":)" +
                write_json(gemini_verdict_schema(false)) +
                R"(,"maxOutputTokens":2000,"thinkingConfig":{"thinkingLevel":"low"}}})");
}

TEST(ProviderRequestTest, OpenAiChatCompletions) {
  const TransportRequest request = build("openai", "gpt-5-mini", true);
  EXPECT_EQ(request.url, "https://api.openai.com/v1/chat/completions");
  EXPECT_EQ(request.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kOpenAiKey}}));
  EXPECT_EQ(
      request.body,
      R"({"model":"gpt-5-mini","messages":[{"role":"system","content":"Tu juges."},{"role":"user","content":[)"
      R"({"type":"text","text":"{\"title\":\"Veste\"}"},)"
      R"({"type":"image_url","image_url":{"url":"data:image/jpeg;base64,QUJD"}}]}],)"
      R"("response_format":{"type":"json_schema","json_schema":{"name":"verdict_annonce","strict":true,"schema":)" +
          write_json(verdict_schema(true)) + R"(}},"max_completion_tokens":4000,"reasoning_effort":"low"})");
}

TEST(ProviderRequestTest, MistralChatCompletionsAsksOnlyForAJsonObject) {
  const TransportRequest request = build("mistral", "gpt-5");
  EXPECT_EQ(request.url, "https://api.mistral.ai/v1/chat/completions");
  EXPECT_EQ(request.headers,
            (HeaderList{{"Content-Type", "application/json"}, {"Authorization", "Bearer " + kMistralKey}}));
  EXPECT_EQ(
      request.body,
      R"({"model":"gpt-5","messages":[{"role":"system","content":"Tu juges."},{"role":"user","content":[)"
      R"({"type":"text","text":"{\"title\":\"Veste\"}"},)"
      R"({"type":"image_url","image_url":"data:image/jpeg;base64,QUJD"}]}],)"
      R"("response_format":{"type":"json_object"},"max_tokens":1500})");
}

TEST(ProviderRequestTest, AnthropicMessages) {
  const TransportRequest request = build("anthropic", "claude-opus-5-5");
  EXPECT_EQ(request.url, "https://api.anthropic.com/v1/messages");
  EXPECT_EQ(request.headers, (HeaderList{{"Content-Type", "application/json"},
                                         {"x-api-key", kAnthropicKey},
                                         {"anthropic-version", "2026-10-21"},
                                         {"anthropic-beta", "server-side-fallback-2026-07-01"}}));
  EXPECT_EQ(request.body,
            R"({"model":"claude-opus-5-5","max_tokens":4000,"system":"Tu juges.","messages":[{"role":"user",)"
            R"("content":[{"type":"text","text":"{\"title\":\"Veste\"}"},)"
            R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"QUJD"}}]}],)"
            R"("output_config":{"format":{"type":"json_schema","schema":)" +
                write_json(verdict_schema(false)) + R"(},"effort":"low"},"fallbacks":"default"})");
}

struct ModelSettingsCase {
  std::string_view provider;
  std::string_view model;
  bool reasoning;        // thinkingConfig, reasoning_effort or effort
  bool server_fallback;  // Anthropic: "fallbacks" and the beta header
};

TEST(ProviderRequestTest, ReasoningAndFallbackSettingsByModel) {
  const ModelSettingsCase cases[] = {
      {"gemini", "gemini-3.8-flash", true, false},
      {"gemini", "gemini-2.5-pro", true, false},
      {"gemini", "gemini-2.0-flash", false, false},
      {"gemini", "gemini-10-pro", false, false},
      {"gemini", "gemini-1.5-pro", false, false},
      {"openai", "gpt-5", true, false},
      {"openai", "gpt-5-mini", true, false},
      {"openai", "o3", true, false},
      {"openai", "gpt-4.1-mini", false, false},
      {"openai", "chatgpt-4o", false, false},
      {"mistral", "o3", false, false},
      {"mistral", "gpt-5", false, false},
      {"anthropic", "claude-opus-5-5", true, true},
      {"anthropic", "claude-sonnet-5-5", true, true},
      {"anthropic", "claude-fable-5-2", true, true},
      {"anthropic", "claude-haiku-5-5", true, false},
      {"anthropic", "claude-sonnet-5", true, false},
      {"anthropic", "claude-opus-4-1", false, false},
      {"anthropic", "claude-opus-5-5-x", false, false},
  };
  for (const auto& c : cases) {
    const TransportRequest request = build(c.provider, std::string(c.model));
    const Json body = body_of(request);
    bool reasoning = false;
    if (c.provider == "gemini") {
      reasoning = body.at("generationConfig").as_object().contains("thinkingConfig");
    } else if (c.provider == "anthropic") {
      reasoning = body.at("output_config").as_object().contains("effort");
      EXPECT_EQ(body.as_object().contains("fallbacks"), c.server_fallback) << c.model;
      EXPECT_EQ(request.headers.size(), c.server_fallback ? 4u : 3u) << c.model;
    } else {
      reasoning = body.as_object().contains("reasoning_effort");
    }
    EXPECT_EQ(reasoning, c.reasoning) << c.provider << " " << c.model;
  }
}

TEST(ProviderRequestTest, ModelIdIsFormEncodedInTheGeminiPath) {
  EXPECT_EQ(build("gemini", "tuned:gemini-x").url,
            "https://generativelanguage.googleapis.com/v1beta/models/tuned%3Agemini-x:generateContent");
  EXPECT_EQ(form_urlencode("a b*-._~/é"), "a+b*-._%7E%2F%C3%A9");
}

TEST(ProviderRequestTest, EmptyPartsGiveAnEmptyUserContent) {
  auto in = input("mistral", "mistral-small-latest");
  in.parts.clear();
  auto request = build_provider_request(in, provider("mistral"));
  ASSERT_TRUE(request);
  EXPECT_EQ(write_json(body_of(*request).at("messages").at(1)), R"({"role":"user","content":[]})");
}

TEST(ProviderRequestTest, RefusesABadModelIdAndAKeyOfTheWrongForm) {
  for (std::string_view id : {"gemini", "openai", "anthropic", "mistral"}) {
    for (std::string model : {"-gpt", "gpt 5", "x", ""}) {
      EXPECT_EQ(build_provider_request(input(id, model), provider(id)),
                std::unexpected(std::string("Modèle IA invalide.")))
          << id << " " << model;
    }
  }
  const std::pair<std::string_view, std::string> bad_keys[] = {
      {"gemini", ""},
      {"openai", kAnthropicKey.substr(0, 10)},
      {"anthropic", kOpenAiKey},
      {"mistral", kMistralKey + "\r\nX-Injected: 1"},
  };
  for (const auto& [id, key] : bad_keys) {
    auto in = input(id, "model-1");
    in.api_key = key;
    EXPECT_EQ(build_provider_request(in, provider(id)),
              std::unexpected("Ajoute une clé " + std::string(provider(id).label) + " valide."))
        << id;
  }
}

TEST(ProviderRequestTest, TheKeyTravelsOnlyInAHeader) {
  for (std::string_view id : {"gemini", "openai", "anthropic", "mistral"}) {
    const TransportRequest request = build(id, "model-1");
    EXPECT_EQ(request.url.find(key_of(id)), std::string::npos) << id;
    EXPECT_EQ(request.body.find(key_of(id)), std::string::npos) << id;
    int carrying = 0;
    for (const auto& [name, value] : request.headers) carrying += value.find(key_of(id)) != std::string::npos;
    EXPECT_EQ(carrying, 1) << id;
  }
}

TEST(ProviderRequestTest, AnInputGivenUpBuildsTheSameRequestAndFreesItsPhotos) {
  for (std::string_view id : {"gemini", "openai", "anthropic", "mistral"}) {
    auto in = input(id, std::string(provider(id).suggested_models[0]));
    in.parts.push_back(ImagePart{"image/png", std::string(300'000, 'B')});
    auto expected = build_provider_request(in, provider(id));
    auto given_up = build_provider_request(std::move(in), provider(id));
    ASSERT_TRUE(expected && given_up) << id;
    EXPECT_EQ(given_up->body, expected->body) << id;
    EXPECT_EQ(given_up->url, expected->url) << id;
    EXPECT_EQ(given_up->headers, expected->headers) << id;
    EXPECT_TRUE(std::get<ImagePart>(in.parts[1]).base64.empty()) << id;
    EXPECT_EQ(std::get<TextPart>(in.parts[0]).text, R"({"title":"Veste"})") << id;
  }
}

TEST(PostJsonRequestTest, ContentTypeFirstAndCompactBody) {
  const TransportRequest request = post_json_request(
      1234, "https://api.openai.com/x", {{"B", "2"}, {"A", "1"}}, JsonObject{{"z", 1}, {"a", 2.5}});
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://api.openai.com/x");
  EXPECT_EQ(request.timeout_ms, 1234u);
  EXPECT_EQ(request.headers, (HeaderList{{"Content-Type", "application/json"}, {"B", "2"}, {"A", "1"}}));
  EXPECT_EQ(request.body, R"({"z":1,"a":2.5})");
}

}  // namespace
}  // namespace kr
