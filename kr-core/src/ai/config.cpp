/*
 * Checks an AI configuration request and, only once every check passes, writes the requested API
 * keys to the secret store and stores a normalised settings record through the browser relay.
 * check_config does all the checking and builds a CheckedConfig: the record without "hasKey", the
 * chosen provider, the enabled flag and the key changes. It reads the vault at most once, for the
 * chosen provider's stored key, and only when the request carries no key for it. save_ai_config
 * then takes the settings lock, notes which keys differ from the vault, writes or erases each key,
 * adds the has-key map, drops cached model lists for providers whose key changed, and stores the
 * patch.
 */
#include "ai/config.hpp"

#include "ai/keys.hpp"
#include "ai/providers.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>
#include <string>
#include <utility>
#include <vector>

namespace kr {

namespace {

namespace asio = boost::asio;

// provider points into kProviders, because check_config pushes the address of each entry of that
// table.
struct KeyChange {
  const ProviderInfo* provider;
  std::string key;  // empty: erase the stored key
};

struct CheckedConfig {
  JsonObject record;  // up to "fallbacks"; "hasKey" comes after the vault writes
  const ProviderInfo* provider = nullptr;
  bool enabled = false;
  std::vector<KeyChange> key_changes;  // in table order
};

JsonObject error_reply(std::string error) {
  return JsonObject{{"ok", false}, {"error", std::move(error)}};
}

std::string label_text(const ProviderInfo& provider) {
  return std::string(provider.label);
}

// Rounds first, then zero, subnormal, infinite and NaN all become 10 before clamping to 1..5000.
// For example, 0.4 rounds to 0 and gives 10 rather than 1, -3 gives 1, 7.6 gives 8 and 9999 gives
// 5000.
std::int64_t daily_limit(const Json& value) {
  double limit = std::round(json_to_number(value));
  const int kind = std::fpclassify(limit);
  if (kind == FP_ZERO || kind == FP_SUBNORMAL || kind == FP_INFINITE || kind == FP_NAN) limit = 10;
  return static_cast<std::int64_t>(std::clamp(limit, 1.0, 5000.0));
}

// A non-finite value gives 3; anything else is rounded and clamped to 3..8, so 5.5 gives 6, 0
// gives 3 and 12 gives 8.
std::int64_t photo_limit(const Json& value) {
  const double limit = json_to_number(value);
  if (!std::isfinite(limit)) return 3;
  return static_cast<std::int64_t>(std::clamp(std::round(limit), 3.0, 8.0));
}

// Null and the empty text both count as "no price"; prices are skipped only when both members are
// empty in this sense.
bool empty_price(const Json& value) {
  return value.is_null() || (value.is_string() && value.get_string().empty());
}

// The bounds are inclusive, and a NaN fails both comparisons, so it is refused.
bool price_in_range(double price) {
  return price >= 0 && price <= 1000;
}

// Steps that decide whether the configuration can be stored; they write nothing and read the vault once.
Result<CheckedConfig> check_config(const Json& request, SecretStore& secrets) {
  const Json config = object_or_empty(request);
  const Json& provider_member = member(config, "provider");
  // A missing or falsy provider falls back to "gemini".
  const std::string provider_id = json_truthy(provider_member) ? json_text(provider_member) : "gemini";
  const ProviderInfo* provider = provider_by_name(provider_id);
  if (provider == nullptr) return std::unexpected("Fournisseur IA inconnu.");

  const Json& model_member = member(config, "model");
  // Without a model, the provider's first suggested model is used.
  const std::string model =
      json_truthy(model_member) ? json_text(model_member) : std::string(provider->suggested_models[0]);
  if (!is_model_id(model)) {
    return std::unexpected("Modèle non valide : lettres, chiffres, points, tirets (80 caractères au plus).");
  }

  CheckedConfig checked;
  checked.provider = provider;
  const Json& keys = member(config, "keys");
  // Walking the whole table keeps key_changes in table order. For gemini, a null keys.gemini falls
  // back to the older top-level "key". Non-text entries leave that key untouched, while a blank
  // text becomes an erase.
  for (const ProviderInfo& each : kProviders) {
    const Json* key = &member(keys, each.id);
    if (key->is_null() && each.id == "gemini") key = &member(config, "key");
    if (!key->is_string()) continue;
    std::string_view trimmed = trim_white_space(key->get_string());
    // Only a non-empty key has to fit the provider's format, because the empty key means erase.
    if (!trimmed.empty() && !key_fits(each, trimmed)) {
      return std::unexpected("Clé " + label_text(each) + " au mauvais format.");
    }
    checked.key_changes.push_back({&each, std::string(trimmed)});
  }

  // This is the key that counts when enabling: the requested one, even when it is empty, else the
  // one already in the vault.
  std::string effective_key;
  auto own_change = std::ranges::find(checked.key_changes, provider, &KeyChange::provider);
  if (own_change != checked.key_changes.end()) {
    effective_key = own_change->key;
  } else {
    effective_key = secrets.get(provider->id).value_or(std::string());
  }

  JsonObject& record = checked.record;
  checked.enabled = json_truthy(member(config, "enabled"));
  const Json& user_prompt = member(config, "userPrompt");
  record["provider"] = provider->id;
  record["model"] = model;
  record["enabled"] = checked.enabled;
  record["costAcknowledged"] = is_true(member(config, "costAcknowledged"));
  if (is_true(member(config, "freeProjectConfirmed"))) record["freeProjectConfirmed"] = true;
  record["dailyLimit"] = daily_limit(member(config, "dailyLimit"));
  record["photoLimit"] = photo_limit(member(config, "photoLimit"));
  record["notify"] = json_truthy(member(config, "notify"));
  record["userPrompt"] =
      user_prompt.is_string() ? trim_white_space(user_prompt.get_string()) : std::string_view();

  const Json& prices = member(config, "prices");
  const Json& price_in = member(prices, "in");
  const Json& price_out = member(prices, "out");
  // If either price is given, both are converted and both must lie in range, so sending "in" alone
  // still checks "out".
  if (!empty_price(price_in) || !empty_price(price_out)) {
    const double in = json_to_number(price_in);
    const double out = json_to_number(price_out);
    if (!price_in_range(in) || !price_in_range(out)) {
      return std::unexpected("Prix par million de jetons : deux nombres entre 0 et 1 000 $.");
    }
    record["prices"] = JsonObject{{"in", number_value(in)}, {"out", number_value(out)}};
  }

  JsonObject fallbacks;
  const Json& requested_fallbacks = member(config, "fallbacks");
  // Every element of a provider's list must be a valid model id once trimmed, before
  // fallback_models builds the kept list. Only the chosen provider receives the primary model, and
  // providers without an array get no entry.
  for (const ProviderInfo& each : kProviders) {
    const Json& list = member(requested_fallbacks, each.id);
    if (!list.is_array()) continue;
    for (const Json& element : list.get_array()) {
      if (!element.is_string() || !is_model_id(trim_white_space(element.get_string()))) {
        return std::unexpected(
            "Modèle de secours non valide : lettres, chiffres, points, tirets (80 caractères au plus).");
      }
    }
    const std::string_view primary = &each == provider ? std::string_view(model) : std::string_view();
    std::vector<std::string> kept = fallback_models(config, each.id, primary);
    fallbacks[each.id] = json_string_array(kept);
  }
  if (!fallbacks.empty()) record["fallbacks"] = std::move(fallbacks);

  // The key and consent checks apply only when enabling, so disabling can be stored without any
  // key.
  if (checked.enabled) {
    if (!key_fits(*provider, effective_key))
      return std::unexpected("Ajoute une clé " + label_text(*provider) + " valide.");
    if (!cost_consent_given(record)) {
      return std::unexpected("Coche « J’ai compris : ça peut m’être facturé » pour activer l’IA.");
    }
  }
  // Checked on the untrimmed prompt, after every other check.
  if (text_over_limit(user_prompt))
    return std::unexpected("Ta consigne pour l’IA est limitée à 1000 caractères.");
  return checked;
}

}  // namespace

bool text_over_limit(const Json& value) {
  if (value.is_null()) return false;
  if (!value.is_string()) return true;
  return utf16_length(value.get_string()) > 1000;
}

asio::awaitable<JsonObject> save_ai_config(BrowserRelay& relay, SecretStore& secrets,
                                           AsyncMutex& settings_lock, Json config) {
  // All checks run before the lock is taken, and a refusal writes nothing.
  Result<CheckedConfig> checked = check_config(config, secrets);
  if (!checked) co_return error_reply(std::move(checked).error());
  const ProviderInfo& provider = *checked->provider;

  AsyncMutex::Guard guard = co_await settings_lock.lock();

  // Must run before the writes below, because once they are done every requested key would equal
  // its vault value.
  std::vector<std::string_view> changed;
  for (const KeyChange& change : checked->key_changes) {
    if (change.key != secrets.get(change.provider->id).value_or(std::string()))
      changed.push_back(change.provider->id);
  }
  // On a failed write the call returns at once: earlier keys stay written and the settings are not
  // stored.
  for (const KeyChange& change : checked->key_changes) {
    Result<void> written = change.key.empty() ? secrets.erase(change.provider->id)
                                              : secrets.set(change.provider->id, change.key);
    if (!written) {
      co_return error_reply("Clé " + label_text(*change.provider) +
                            " non enregistrée dans le coffre : " + written.error());
    }
  }

  JsonObject& record = checked->record;
  // Read back from the vault after the writes, so it reflects erased and new keys.
  record["hasKey"] = has_key_map(secrets);
  JsonObject patch;
  patch["aiConfig"] = std::move(record);
  patch["aiStatus"] = checked->enabled ? "IA activée (" + label_text(provider) +
                                             "). Les prochaines captures seront analysées."
                                       : std::string("IA désactivée.");
  // Disabling also empties the pending AI queue.
  if (!checked->enabled) patch["aiQueue"] = JsonArray();

  // Cached model lists of providers whose key changed are removed. If the read fails or nothing is
  // removed, the patch carries no aiModels and the save still goes on.
  if (!changed.empty()) {
    Json defaults = JsonObject{{"aiModels", JsonObject()}};
    Result<JsonObject> values = co_await relay.storage_get(std::move(defaults));
    if (values) {
      const Json* stored = values->if_contains("aiModels");
      if (stored != nullptr && stored->is_object()) {
        JsonObject models = stored->get_object();
        bool removed = false;
        for (std::string_view id : changed) removed |= models.erase(id) > 0;
        if (removed) patch["aiModels"] = std::move(models);
      }
    }
  }

  // Keys are already in the vault if this write fails.
  Result<void> stored = co_await relay.storage_set(Json(std::move(patch)));
  if (!stored) co_return error_reply("Réglages non enregistrés : " + stored.error());
  co_return JsonObject{{"ok", true}, {"hasKey", has_key_map(secrets)}};
}

}  // namespace kr
