#include "ai/models.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <unordered_set>
#include <utility>

namespace kr {

namespace {

const Regex& gemini_excluded_pattern() {
  static const Regex r = Regex::fixed(
      "(?i)embedding|image|tts|live|audio|transcribe|omni|robotics|decision|banana|computer-use|research");
  return r;
}

const Regex& openai_included_pattern() {
  static const Regex r = Regex::fixed(R"(^(gpt-4o|gpt-4\.[1-9]|gpt-4-turbo|gpt-[5-9]|o[1-9]|chatgpt-4o))");
  return r;
}

const Regex& openai_excluded_pattern() {
  static const Regex r = Regex::fixed(
      "audio|realtime|live|tts|transcribe|whisper|search|image|embedding|instruct|codex|moderation|research|"
      "computer-use|-pro(-|$)|^o1-mini|^o1-preview|^o3-mini");
  return r;
}

const Regex& recommended_pattern() {
  static const Regex r = Regex::fixed(
      R"(^(?:gemini-4-hydrogen|gpt-6\.1-terra|claude-sonnet-5-5)(?:-latest|-\d{4}-\d{2}-\d{2}|-\d{8}|-\d{3})?$)");
  return r;
}

const Regex& heavy_pattern() {
  static const Regex r = Regex::fixed("(?i)(^|[-_.])(pro|opus|large|ultra|max|fable|mythos)([-_.]|$)");
  return r;
}

const Regex& preview_pattern() {
  static const Regex r = Regex::fixed("(?i)preview|(^|[-_.])exp([-_.]|$)|experimental");
  return r;
}

const Regex& version_suffix_pattern() {
  static const Regex r = Regex::fixed(R"((?i)(-latest|-\d{4}-\d{2}-\d{2}|-\d{8}|-\d{3,4})$)");
  return r;
}

bool matches(const Regex& pattern, std::string_view text) {
  return pattern.test(text).value_or(false);
}

std::string_view text_or_empty(const Json& value) {
  return value.is_string() ? std::string_view(value.get_string()) : std::string_view();
}

bool gemini_usable(const Json& model, std::string_view id) {
  const Json* methods = &member(model, "supportedGenerationMethods");
  if (!methods->is_array()) methods = &member(model, "supportedActions");
  if (methods->is_array()) {
    const auto& list = methods->get_array();
    auto is_generate = [](const Json& method) {
      return method.is_string() && method.get_string() == "generateContent";
    };
    if (std::ranges::none_of(list, is_generate)) return false;
  }
  return id.starts_with("gemini-") && !matches(gemini_excluded_pattern(), id);
}

bool openai_usable(std::string_view id) {
  return matches(openai_included_pattern(), id) && !matches(openai_excluded_pattern(), id);
}

bool anthropic_usable(const Json& model, std::string_view id, bool& declared) {
  const Json& supported = member(member(member(model, "capabilities"), "image_input"), "supported");
  if (!supported.is_bool()) declared = false;
  const Json& lifecycle = member(model, "lifecycle");
  if (lifecycle.is_string() && lifecycle.get_string() == "retired") return false;
  if (supported.is_bool()) return supported.get_bool();
  return id.starts_with("claude-");
}

bool mistral_usable(const Json& model) {
  const Json& capabilities = member(model, "capabilities");
  return is_true(member(capabilities, "vision")) && is_true(member(capabilities, "completion_chat"));
}

bool holds_key(std::string_view text, std::string_view api_key) {
  return !api_key.empty() && text.find(api_key) != std::string_view::npos;
}

std::string without_controls(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) continue;
    append_utf8(kept, c);
  }
  return kept;
}

std::string shown_label(const Json& label_member, std::string_view id, std::string_view api_key) {
  std::string_view label = trim_white_space(text_or_empty(label_member));
  if (label.empty()) label = id;
  std::string kept = without_controls(label);
  // Tested before the cut, which could keep a part of the key. The id has no control characters.
  if (holds_key(kept, api_key)) kept = id;
  return first_chars(kept, 60);
}

const Json& model_array(std::string_view provider_id, const Json& answer) {
  if (provider_id == "gemini") return member(answer, "models");
  if (provider_id == "openai" || provider_id == "anthropic") return member(answer, "data");
  return answer.is_array() ? answer : member(answer, "data");
}

}  // namespace

TransportRequest model_list_request(std::string_view provider_id, std::string_view api_key) {
  TransportRequest request;
  request.method = "GET";
  request.timeout_ms = 15'000;
  request.url = "https://";
  request.url += provider_api_host(provider_id);
  std::string key(api_key);
  if (provider_id == "gemini") {
    request.url += "/v1beta/models?pageSize=1000";
    request.headers.emplace_back("x-goog-api-key", std::move(key));
  } else if (provider_id == "anthropic") {
    request.url += "/v1/models?limit=1000";
    request.headers.emplace_back("x-api-key", std::move(key));
    request.headers.emplace_back("anthropic-version", "2026-10-21");
  } else {
    request.url += "/v1/models";
    request.headers.emplace_back("Authorization", "Bearer " + key);
  }
  return request;
}

Result<ModelListReading> parse_model_list(const ProviderInfo& provider, const Json& answer,
                                          std::string_view api_key) {
  const Json& list = model_array(provider.id, answer);
  if (!list.is_array()) return std::unexpected(model_list_error_text(provider.label));
  ModelListReading reading;
  reading.declared = provider.id == "anthropic" || provider.id == "mistral";
  const bool labelled = provider.id == "gemini" || provider.id == "anthropic";
  const std::string_view id_key = provider.id == "gemini" ? "name" : "id";
  const std::string_view label_key = provider.id == "gemini" ? "displayName" : "display_name";
  // Views into `answer`, which outlives the loop.
  std::unordered_set<std::string_view> appended_ids;
  for (const Json& model : list.get_array()) {
    std::string_view id = text_or_empty(member(model, id_key));
    if (id.starts_with("models/")) id.remove_prefix(7);
    if (!is_model_id(id) || holds_key(id, api_key)) continue;
    if (appended_ids.contains(id)) continue;
    bool usable = false;
    if (provider.id == "gemini") {
      usable = gemini_usable(model, id);
    } else if (provider.id == "openai") {
      usable = openai_usable(id);
    } else if (provider.id == "anthropic") {
      usable = anthropic_usable(model, id, reading.declared);
    } else {
      usable = mistral_usable(model);
    }
    if (!usable) continue;
    static const Json kNull;
    ModelCandidate candidate;
    candidate.id = id;
    candidate.label = shown_label(labelled ? member(model, label_key) : kNull, id, api_key);
    const double created = json_to_number(member(model, "created"));
    candidate.created = std::isfinite(created) ? created : 0.0;
    reading.candidates.push_back(std::move(candidate));
    appended_ids.insert(id);
  }
  return reading;
}

std::string provider_error_text(std::string_view label, std::uint16_t status) {
  std::string text(label);
  if (status == 400 || status == 401 || status == 403)
    return text + " refuse ta clé. Vérifie-la, puis réessaie.";
  if (status == 429) return text + " limite les appels pour le moment. Réessaie dans quelques minutes.";
  return text + " ne répond pas pour le moment (HTTP " + std::to_string(status) + "). Réessaie plus tard.";
}

std::string model_list_error_text(std::string_view label) {
  return "Liste des modèles illisible chez " + std::string(label) + ".";
}

ModelList rank_model_list(std::string_view provider_id, std::vector<ModelCandidate> candidates,
                          bool declared) {
  if (provider_id == "gemini") {
    std::ranges::stable_sort(candidates, std::ranges::greater{}, &ModelCandidate::id);
  } else if (provider_id != "anthropic") {
    std::ranges::stable_sort(candidates, [](const ModelCandidate& a, const ModelCandidate& b) {
      if (a.created != b.created) return a.created > b.created;
      return a.id < b.id;
    });
  }
  if (candidates.size() > kMaxListedModels) candidates.resize(kMaxListedModels);
  ModelList list;
  list.declared = declared;
  list.models.reserve(candidates.size());
  for (ModelCandidate& candidate : candidates) {
    ModelEntry entry;
    entry.light = is_light_model(candidate.id);
    entry.recommended = matches(recommended_pattern(), candidate.id);
    entry.id = std::move(candidate.id);
    entry.label = std::move(candidate.label);
    list.models.push_back(std::move(entry));
  }
  return list;
}

JsonArray model_list_json(const std::vector<ModelEntry>& models) {
  JsonArray array;
  array.reserve(models.size());
  for (const ModelEntry& entry : models) {
    array.push_back(JsonObject{{"id", entry.id},
                               {"label", entry.label},
                               {"light", entry.light},
                               {"recommended", entry.recommended}});
  }
  return array;
}

std::string strip_model_version(std::string_view model_id) {
  auto found = version_suffix_pattern().find(model_id);
  if (!found || !*found) return std::string(model_id);
  return std::string(model_id.substr(0, (*found)->begin()));
}

std::vector<std::string> suggest_models(const std::vector<ModelEntry>& models,
                                        std::string_view current_model) {
  const bool heavy_current = matches(heavy_pattern(), current_model);
  std::vector<std::string> seen_bases{strip_model_version(current_model)};
  struct Kept {
    int tier;
    std::string_view id;
  };
  std::vector<Kept> kept;
  for (const ModelEntry& entry : models) {
    std::string base = strip_model_version(entry.id);
    if (std::ranges::find(seen_bases, base) != seen_bases.end()) continue;
    if (matches(preview_pattern(), entry.id)) continue;
    const int tier = entry.light ? 2 : matches(heavy_pattern(), entry.id) ? 1 : 0;
    if (tier == 1 && !heavy_current) continue;
    seen_bases.push_back(std::move(base));
    kept.push_back({tier, entry.id});
  }
  std::ranges::stable_sort(kept, std::ranges::less{}, &Kept::tier);
  std::vector<std::string> suggested;
  for (std::size_t i = 0; i < kept.size() && i < 2; ++i) suggested.emplace_back(kept[i].id);
  return suggested;
}

}  // namespace kr
