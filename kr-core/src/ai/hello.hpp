// The AI side of the extension's handshake: the request's checks and browser details, the one-way move of
// API keys still kept in older settings into the vault, and the reply.
//
// Traps: the migration never fails loudly; every failure inside it gives false and is otherwise silent.
// A stored key wins over one found in the settings.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/js.hpp"
#include "base/version.hpp"
#include "ports/browser_relay.hpp"
#include "ports/secret_store.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::int64_t kContractVersion = 1;

struct HelloBrowser {
  std::string language = "fr-FR";
  std::int64_t timezone_offset = -60;  // minutes
};

// The refusals of hello, in order ("Version du contrat différente (cœur : 1). ...", "Extension non
// reconnue."), else the browser's language and offset with their fallbacks.
Result<HelloBrowser> read_hello_request(const Json& data, std::optional<std::string_view> caller_id);

// Moves keys from aiConfig.keys / aiConfig.key into the vault under `settings_lock` and rewrites aiConfig
// without them, with "hasKey". True when aiConfig was rewritten. The references must outlive the call.
boost::asio::awaitable<bool> migrate_settings_keys(BrowserRelay& relay, SecretStore& secrets,
                                                   AsyncMutex& settings_lock);

// {protocol, core, secrets, hasKey, migratedKeys}
JsonObject hello_reply(std::string_view secret_store_name, JsonObject has_key, bool migrated_keys);

}  // namespace kr
