// The four AI providers the program knows, and the small rules every part of the AI side shares: the
// effective setup resolved from the stored configuration, fallback models, the model-id form, light
// models and the consent to billing.
//
// Traps: ids are compared byte for byte (no trimming, no case folding); an unknown provider is gemini for
// provider_from_config but none for provider_by_name. AiSetup carries the API key: never log or show it.
#pragma once

#include "base/js.hpp"
#include "ports/secret_store.hpp"

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct ModelPrice {
  std::string_view model;  // compared with the answering model's id byte for byte
  double input_price;      // per million input tokens
  double output_price;     // per million output tokens
};

struct ProviderInfo {
  std::string_view id;
  std::string_view label;                            // the name inside user texts
  std::string_view key_pattern;                      // an API key must match it (regex_matches)
  std::array<std::string_view, 3> suggested_models;  // the first is the default model
  std::span<const ModelPrice> model_prices;
  std::uint64_t max_image_bytes;
  std::uint64_t max_request_bytes;
};

inline constexpr ModelPrice kAnthropicPrices[] = {
    {"claude-opus-5-5", 4.0, 20.0},
    {"claude-sonnet-5-5", 2.0, 10.0},
    {"claude-haiku-5-5", 0.1, 0.5},
};

// In this order: configuration, hello and the key-presence map visit the providers so.
inline constexpr std::array<ProviderInfo, 4> kProviders = {{
    {"gemini",
     "Google Gemini",
     "^[A-Za-z0-9._-]{20,256}$",
     {"gemini-3.1-flash-lite", "gemini-3.5-flash-lite", "gemini-3.8-flash"},
     {},
     4'000'000,
     15'000'000},
    {"openai",
     "OpenAI",
     "^sk-[A-Za-z0-9_-]{20,300}$",
     {"gpt-5-mini", "gpt-5", "gpt-4.1-mini"},
     {},
     8'000'000,
     20'000'000},
    {"anthropic",
     "Anthropic Claude",
     "^sk-ant-[A-Za-z0-9_-]{20,300}$",
     {"claude-opus-5-5", "claude-sonnet-5-5", "claude-haiku-5-5"},
     kAnthropicPrices,
     3'700'000,
     20'000'000},
    {"mistral",
     "Mistral",
     "^[A-Za-z0-9]{20,100}$",
     {"mistral-medium-latest", "mistral-small-latest", "pixtral-large-latest"},
     {},
     8'000'000,
     10'000'000},
}};

inline const ProviderInfo& gemini_provider() {
  return kProviders[0];
}

// The provider named by aiConfig.provider, gemini for anything else.
const ProviderInfo& provider_from_config(const Json& ai_config);
// The provider whose id is exactly `name`, or nullptr.
const ProviderInfo* provider_by_name(std::string_view name);

// The public API host of a provider; any id but gemini, openai and anthropic gets Mistral's.
std::string_view provider_api_host(std::string_view provider_id);

// "^[A-Za-z0-9][A-Za-z0-9._:-]{1,80}$": 2 to 81 characters; a final line break does not pass.
bool is_model_id(std::string_view text);
// A light (cheap, fast) model by its id: lite, mini, nano, haiku, small, ... as a word of the id.
bool is_light_model(std::string_view model_id);
// The user accepted billing: costAcknowledged is true, or freeProjectConfirmed is true for gemini.
bool cost_consent_given(const Json& ai_config);

// Up to two fallback ids from aiConfig.fallbacks[provider_id]: trimmed, of the model-id form, neither the
// primary model nor a repeat, in the user's order.
std::vector<std::string> fallback_models(const Json& ai_config, std::string_view provider_id,
                                         std::string_view primary_model);

struct AiSetup {
  const ProviderInfo* provider = nullptr;
  std::string model;
  std::vector<std::string> fallbacks;
  std::string api_key;  // empty when the vault holds none
};

// The model of the setup: aiConfig.model when it has the model-id form, else the provider's default.
std::string configured_model(const Json& ai_config, const ProviderInfo& provider);
// The effective setup, computed afresh from aiConfig and one read of the vault.
AiSetup resolve_ai_setup(SecretStore& secrets, const Json& ai_config);

}  // namespace kr
