#include "ai/model_listing.hpp"

#include "ai/keys.hpp"
#include "ai/models.hpp"
#include "ai/providers.hpp"

#include <string>
#include <utility>

namespace kr {

namespace asio = boost::asio;

namespace {

JsonObject error_reply(std::string error) {
  return JsonObject{{"ok", false}, {"error", std::move(error)}};
}

const Json& stored_value(const JsonObject& values, std::string_view key) {
  static const Json kNull;
  const Json* found = values.if_contains(key);
  return found != nullptr ? *found : kNull;
}

}  // namespace

asio::awaitable<JsonObject> list_models(BrowserRelay& relay, SecretStore& secrets,
                                        ProviderTransport& transport, const Clock& clock,
                                        AsyncMutex& settings_lock, Json data) {
  Json settings_defaults = JsonObject{{"aiConfig", JsonObject()}};
  Result<JsonObject> settings = co_await relay.storage_get(std::move(settings_defaults));
  if (!settings) co_return error_reply("Réglages illisibles.");
  const Json ai_config = stored_value(*settings, "aiConfig");

  const Json& named = member(data, "provider");
  const ProviderInfo* provider = &provider_from_config(ai_config);
  if (named.is_string() && !named.get_string().empty()) {
    provider = provider_by_name(named.get_string());
    if (provider == nullptr) co_return error_reply("Fournisseur IA inconnu.");
  }
  const std::string label(provider->label);

  const std::string key = secrets.get(provider->id).value_or(std::string());
  if (!key_fits(*provider, key)) co_return error_reply("Colle d’abord ta clé " + label + ".");

  Result<TransportResponse> response = co_await transport.send(model_list_request(provider->id, key));
  if (!response) {
    // Key patterns are at least 20 characters long, so an empty key never reaches this point.
    const std::string& error = response.error();
    if (error.empty() || error.find(key) != std::string::npos) co_return error_reply(label + " injoignable.");
    co_return error_reply(error);
  }
  if (response->status < 200 || response->status > 299) {
    co_return error_reply(provider_error_text(provider->label, response->status));
  }

  Result<Json> answer = read_json(response->body);
  if (!answer) co_return error_reply(model_list_error_text(provider->label));
  Result<ModelListReading> reading = parse_model_list(*provider, *answer, key);
  if (!reading) co_return error_reply(std::move(reading).error());
  ModelList list = rank_model_list(provider->id, std::move(reading->candidates), reading->declared);
  if (list.models.empty()) {
    co_return error_reply("Aucun modèle capable de lire les photos n’a été trouvé avec ta clé " + label +
                          ".");
  }

  const std::string current = provider_from_config(ai_config).id == provider->id
                                  ? configured_model(ai_config, *provider)
                                  : std::string(provider->suggested_models[0]);
  JsonObject record{{"at", static_cast<std::int64_t>(clock.now_ms())},
                    {"models", model_list_json(list.models)},
                    {"declared", list.declared},
                    {"suggested", json_string_array(suggest_models(list.models, current))}};

  {
    AsyncMutex::Guard guard = co_await settings_lock.lock();
    Json models_defaults = JsonObject{{"aiModels", JsonObject()}};
    Result<JsonObject> stored = co_await relay.storage_get(std::move(models_defaults));
    if (stored) {
      JsonObject models = object_or_empty(stored_value(*stored, "aiModels"));
      models[provider->id] = record;
      Json patch = JsonObject{{"aiModels", std::move(models)}};
      co_await relay.storage_set(std::move(patch));
    }
  }

  JsonObject reply = std::move(record);
  reply["ok"] = true;
  reply["provider"] = provider->id;
  co_return reply;
}

}  // namespace kr
