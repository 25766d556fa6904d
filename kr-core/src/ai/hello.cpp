/*
 * Implements the AI part of the extension's handshake. read_hello_request checks the contract
 * version and that the declared extension id equals the caller's, then keeps the browser's
 * language and time-zone offset only when plausible. migrate_settings_keys moves keys left in
 * aiConfig into the vault under the settings lock and rewrites aiConfig without them. hello_reply
 * assembles the answer from the store's name, the has-key map and the migration result.
 */
#include "ai/hello.hpp"

#include "ai/keys.hpp"
#include "ai/providers.hpp"
#include "base/text.hpp"

#include <utility>

namespace kr {

namespace asio = boost::asio;

Result<HelloBrowser> read_hello_request(const Json& data, std::optional<std::string_view> caller_id) {
  // The version is checked first, so a mismatch is reported even to an unknown extension.
  if (json_integer(member(data, "protocol")) != kContractVersion) {
    return std::unexpected("Version du contrat différente (cœur : " + std::to_string(kContractVersion) +
                           "). Mets à jour l'extension et le cœur ensemble.");
  }
  const Json& extension_id = member(data, "extensionId");
  // Without a caller id the request is always refused.
  if (!caller_id || !extension_id.is_string() || extension_id.get_string() != *caller_id) {
    return std::unexpected("Extension non reconnue.");
  }
  HelloBrowser browser;
  const Json& browser_member = member(data, "browser");
  const Json& language = member(browser_member, "language");
  // The language is kept only under 36 bytes, and the offset only within -900..900 minutes;
  // otherwise the fr-FR and -60 defaults stay.
  if (language.is_string() && language.get_string().size() < 36) browser.language = language.get_string();
  const std::optional<std::int64_t> offset = json_integer(member(browser_member, "timezoneOffset"));
  if (offset && *offset >= -900 && *offset <= 900) browser.timezone_offset = *offset;
  return browser;
}

asio::awaitable<bool> migrate_settings_keys(BrowserRelay& relay, SecretStore& secrets,
                                            AsyncMutex& settings_lock) {
  // Held across both the read and the rewrite, so no other holder of settings_lock can change
  // aiConfig in between.
  AsyncMutex::Guard guard = co_await settings_lock.lock();
  Json defaults = JsonObject{{"aiConfig", JsonObject()}};
  Result<JsonObject> values = co_await relay.storage_get(std::move(defaults));
  if (!values) co_return false;
  const Json* stored = values->if_contains("aiConfig");
  Json config_value = stored != nullptr ? object_or_empty(*stored) : JsonObject();
  JsonObject& config = config_value.as_object();
  // Neither old member means nothing to migrate: false, with no write.
  if (!config.contains("keys") && !config.contains("key")) co_return false;

  const Json& keys = member(config_value, "keys");
  for (const ProviderInfo& provider : kProviders) {
    const Json* candidate = &member(keys, provider.id);
    // Unlike check_config, gemini falls back to "key" whenever keys.gemini is not a text, not only
    // when it is null.
    if (!candidate->is_string() && provider.id == "gemini") candidate = &member(config_value, "key");
    if (!candidate->is_string()) continue;
    const std::string_view key = trim_white_space(candidate->get_string());
    // Malformed keys, and providers already holding a vault key, are skipped, yet their keys are
    // still erased from the settings below.
    if (!key_fits(provider, key) || secrets.get(provider.id)) continue;
    // A vault failure returns before the rewrite, so the settings keep every old key.
    if (!secrets.set(provider.id, key)) co_return false;
  }

  config.erase("keys");
  config.erase("key");
  config["hasKey"] = has_key_map(secrets);
  Json patch = JsonObject{{"aiConfig", std::move(config_value)}};
  Result<void> written = co_await relay.storage_set(std::move(patch));
  co_return written.has_value();
}

JsonObject hello_reply(std::string_view secret_store_name, JsonObject has_key, bool migrated_keys) {
  return JsonObject{{"protocol", kContractVersion},
                    {"core", kCoreVersion},
                    {"secrets", secret_store_name},
                    {"hasKey", std::move(has_key)},
                    {"migratedKeys", migrated_keys}};
}

}  // namespace kr
