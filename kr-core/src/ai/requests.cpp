#include "ai/requests.hpp"

#include "ai/keys.hpp"
#include "ai/schemas.hpp"
#include "base/regex.hpp"

#include <utility>

namespace kr {

namespace {

const Regex& gemini_thinking_pattern() {
  static const Regex r = Regex::fixed(R"(^gemini-(?:2\.5|[3-9]))");
  return r;
}

const Regex& openai_reasoning_pattern() {
  static const Regex r = Regex::fixed("^(?:gpt-[5-9]|o[1-9])");
  return r;
}

const Regex& claude_effort_pattern() {
  static const Regex r = Regex::fixed(R"(^claude-(?:opus|sonnet|haiku|fable)-5(?:-\d+)?$)");
  return r;
}

const Regex& claude_server_fallback_pattern() {
  static const Regex r = Regex::fixed("^claude-(?:opus-5-5|sonnet-5-5|fable-5-2)$");
  return r;
}

bool matches(const Regex& pattern, std::string_view model) {
  return pattern.test(model).value_or(false);
}

std::string data_url(const ImagePart& image) {
  std::string url = "data:";
  url.reserve(url.size() + image.mime.size() + 8 + image.base64.size());
  url += image.mime;
  url += ";base64,";
  url += image.base64;
  return url;
}

enum class Form { kGemini, kOpenAi, kMistral, kAnthropic };

Json part_object(Form form, const ContentPart& part) {
  if (const auto* text = std::get_if<TextPart>(&part)) {
    if (form == Form::kGemini) return JsonObject{{"text", text->text}};
    return JsonObject{{"type", "text"}, {"text", text->text}};
  }
  const auto& image = std::get<ImagePart>(part);
  switch (form) {
    case Form::kGemini:
      return JsonObject{{"inline_data", JsonObject{{"mime_type", image.mime}, {"data", image.base64}}}};
    case Form::kOpenAi:
      return JsonObject{{"type", "image_url"}, {"image_url", JsonObject{{"url", data_url(image)}}}};
    case Form::kMistral:
      return JsonObject{{"type", "image_url"}, {"image_url", data_url(image)}};
    case Form::kAnthropic:
      return JsonObject{
          {"type", "image"},
          {"source", JsonObject{{"type", "base64"}, {"media_type", image.mime}, {"data", image.base64}}}};
  }
  std::abort();
}

// With `release`, each photo's text is freed once copied into the body, so a request never holds its
// photos three times (parts, body tree, body text).
JsonArray part_objects(Form form, const std::vector<ContentPart>& parts, std::vector<ContentPart>* release) {
  JsonArray objects;
  objects.reserve(parts.size());
  for (std::size_t i = 0; i < parts.size(); ++i) {
    objects.push_back(part_object(form, parts[i]));
    if (release == nullptr) continue;
    if (auto* image = std::get_if<ImagePart>(&(*release)[i])) std::string().swap(image->base64);
  }
  return objects;
}

// About the length of the compact text, so that the body is written without growing.
std::size_t approximate_text_size(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::string:
      return value.get_string().size() + 2;
    case boost::json::kind::array: {
      std::size_t size = 2;
      for (const Json& element : value.get_array()) size += approximate_text_size(element) + 1;
      return size;
    }
    case boost::json::kind::object: {
      std::size_t size = 2;
      for (const auto& item : value.get_object())
        size += item.key().size() + 4 + approximate_text_size(item.value());
      return size;
    }
    default:
      return 24;
  }
}

std::string api_url(const ProviderInfo& provider, std::string_view path) {
  std::string url = "https://";
  url += provider_api_host(provider.id);
  url += path;
  return url;
}

TransportRequest gemini_request(const ProviderRequestInput& input, const ProviderInfo& provider,
                                std::vector<ContentPart>* release) {
  JsonObject generation{{"responseMimeType", "application/json"},
                        {"responseSchema", gemini_verdict_schema(input.with_reference)},
                        {"maxOutputTokens", 2000}};
  if (matches(gemini_thinking_pattern(), input.model)) {
    generation["thinkingConfig"] = JsonObject{{"thinkingLevel", "low"}};
  }
  JsonObject body{
      {"system_instruction", JsonObject{{"parts", JsonArray{JsonObject{{"text", input.system_text}}}}}},
      {"contents",
       JsonArray{JsonObject{{"role", "user"}, {"parts", part_objects(Form::kGemini, input.parts, release)}}}},
      {"generationConfig", std::move(generation)},
  };
  std::string url = api_url(provider, "/v1beta/models/") + form_urlencode(input.model) + ":generateContent";
  return post_json_request(input.timeout_ms, std::move(url), {{"x-goog-api-key", input.api_key}},
                           Json(std::move(body)));
}

TransportRequest chat_request(const ProviderRequestInput& input, const ProviderInfo& provider,
                              std::vector<ContentPart>* release) {
  const bool openai = provider.id == "openai";
  const Form form = openai ? Form::kOpenAi : Form::kMistral;
  JsonObject body{
      {"model", input.model},
      {"messages",
       JsonArray{JsonObject{{"role", "system"}, {"content", input.system_text}},
                 JsonObject{{"role", "user"}, {"content", part_objects(form, input.parts, release)}}}},
  };
  if (openai) {
    body["response_format"] =
        JsonObject{{"type", "json_schema"},
                   {"json_schema", JsonObject{{"name", "verdict_annonce"},
                                              {"strict", true},
                                              {"schema", verdict_schema(input.with_reference)}}}};
    body["max_completion_tokens"] = 4000;
    if (matches(openai_reasoning_pattern(), input.model)) body["reasoning_effort"] = "low";
  } else {
    body["response_format"] = JsonObject{{"type", "json_object"}};
    body["max_tokens"] = 1500;
  }
  return post_json_request(input.timeout_ms, api_url(provider, "/v1/chat/completions"),
                           {{"Authorization", "Bearer " + input.api_key}}, Json(std::move(body)));
}

TransportRequest anthropic_request(const ProviderRequestInput& input, const ProviderInfo& provider,
                                   std::vector<ContentPart>* release) {
  const bool server_fallback = matches(claude_server_fallback_pattern(), input.model);
  JsonObject output_config{
      {"format", JsonObject{{"type", "json_schema"}, {"schema", verdict_schema(input.with_reference)}}}};
  if (matches(claude_effort_pattern(), input.model)) output_config["effort"] = "low";
  JsonObject body{
      {"model", input.model},
      {"max_tokens", 4000},
      {"system", input.system_text},
      {"messages", JsonArray{JsonObject{{"role", "user"},
                                        {"content", part_objects(Form::kAnthropic, input.parts, release)}}}},
      {"output_config", std::move(output_config)},
  };
  if (server_fallback) body["fallbacks"] = "default";
  HeaderList headers{{"x-api-key", input.api_key}, {"anthropic-version", "2026-10-21"}};
  if (server_fallback) headers.emplace_back("anthropic-beta", "server-side-fallback-2026-07-01");
  return post_json_request(input.timeout_ms, api_url(provider, "/v1/messages"), std::move(headers),
                           Json(std::move(body)));
}

Result<TransportRequest> build_request(const ProviderRequestInput& input, const ProviderInfo& provider,
                                       std::vector<ContentPart>* release) {
  if (!is_model_id(input.model)) return std::unexpected("Modèle IA invalide.");
  if (!key_fits(provider, input.api_key)) {
    return std::unexpected("Ajoute une clé " + std::string(provider.label) + " valide.");
  }
  if (provider.id == "gemini") return gemini_request(input, provider, release);
  if (provider.id == "anthropic") return anthropic_request(input, provider, release);
  return chat_request(input, provider, release);
}

}  // namespace

Result<TransportRequest> build_provider_request(const ProviderRequestInput& input,
                                                const ProviderInfo& provider) {
  return build_request(input, provider, nullptr);
}

Result<TransportRequest> build_provider_request(ProviderRequestInput&& input, const ProviderInfo& provider) {
  return build_request(input, provider, &input.parts);
}

TransportRequest post_json_request(std::uint64_t timeout_ms, std::string url, HeaderList headers,
                                   const Json& body) {
  TransportRequest request;
  request.url = std::move(url);
  request.method = "POST";
  request.headers.reserve(headers.size() + 1);
  request.headers.emplace_back("Content-Type", "application/json");
  for (auto& header : headers) request.headers.push_back(std::move(header));
  request.body.reserve(approximate_text_size(body));
  append_json(request.body, body);
  request.timeout_ms = timeout_ms;
  return request;
}

std::string form_urlencode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    const bool kept = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

}  // namespace kr
