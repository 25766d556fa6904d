#include "ai/providers.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

#include <algorithm>

namespace kr {

namespace {

const Regex& model_id_pattern() {
  static const Regex r = Regex::fixed("^[A-Za-z0-9][A-Za-z0-9._:-]{1,80}$");
  return r;
}

const Regex& light_model_pattern() {
  static const Regex r =
      Regex::fixed("(?i)(^|[-_.])(lite|mini|nano|luna|haiku|small|tiny|flash-8b|ministral)([-_.]|$)");
  return r;
}

}  // namespace

const ProviderInfo& provider_from_config(const Json& ai_config) {
  const Json& provider = member(ai_config, "provider");
  if (provider.is_string()) {
    if (const ProviderInfo* found = provider_by_name(provider.get_string())) return *found;
  }
  return gemini_provider();
}

const ProviderInfo* provider_by_name(std::string_view name) {
  auto it = std::ranges::find(kProviders, name, &ProviderInfo::id);
  return it == kProviders.end() ? nullptr : &*it;
}

std::string_view provider_api_host(std::string_view provider_id) {
  if (provider_id == "gemini") return "generativelanguage.googleapis.com";
  if (provider_id == "openai") return "api.openai.com";
  if (provider_id == "anthropic") return "api.anthropic.com";
  return "api.mistral.ai";
}

bool is_model_id(std::string_view text) {
  return model_id_pattern().test(text).value_or(false);
}

bool is_light_model(std::string_view model_id) {
  return light_model_pattern().test(model_id).value_or(false);
}

bool cost_consent_given(const Json& ai_config) {
  if (!ai_config.is_object()) return false;
  const Json& acknowledged = member(ai_config, "costAcknowledged");
  if (acknowledged.is_bool() && acknowledged.get_bool()) return true;
  const Json& free_project = member(ai_config, "freeProjectConfirmed");
  return free_project.is_bool() && free_project.get_bool() && provider_from_config(ai_config).id == "gemini";
}

std::vector<std::string> fallback_models(const Json& ai_config, std::string_view provider_id,
                                         std::string_view primary_model) {
  std::vector<std::string> kept;
  const Json& list = member(member(ai_config, "fallbacks"), provider_id);
  if (!list.is_array()) return kept;
  for (const Json& element : list.get_array()) {
    if (kept.size() == 2) break;
    if (!element.is_string()) continue;
    std::string_view model = trim_white_space(element.get_string());
    if (!is_model_id(model) || model == primary_model || std::ranges::find(kept, model) != kept.end())
      continue;
    kept.emplace_back(model);
  }
  return kept;
}

std::string configured_model(const Json& ai_config, const ProviderInfo& provider) {
  const Json& model = member(ai_config, "model");
  if (model.is_string() && is_model_id(model.get_string())) return std::string(model.get_string());
  return std::string(provider.suggested_models[0]);
}

AiSetup resolve_ai_setup(SecretStore& secrets, const Json& ai_config) {
  AiSetup setup;
  setup.provider = &provider_from_config(ai_config);
  setup.model = configured_model(ai_config, *setup.provider);
  setup.fallbacks = fallback_models(ai_config, setup.provider->id, setup.model);
  setup.api_key = secrets.get(setup.provider->id).value_or(std::string());
  return setup;
}

}  // namespace kr
