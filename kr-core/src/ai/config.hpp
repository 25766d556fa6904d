// The AI configuration sent by the settings page: checked, its API keys written to or erased from the
// vault, and the normalised record stored under aiConfig with a status text for the user.
//
// Traps: every check runs before anything is written; the keys are written under the settings lock before
// the settings, so a failed settings write leaves the keys written. API keys never enter the record, an
// error text or the settings.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/js.hpp"
#include "ports/browser_relay.hpp"
#include "ports/secret_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// False for null; for a text, whether it has more than 1,000 UTF-16 code units; true for anything else.
bool text_over_limit(const Json& value);

// The body of ai.configure: {"ok": true, "hasKey": {...}} once stored, or {"ok": false, "error": text}.
// Takes `settings_lock` itself, after the checks. The references must outlive the call.
boost::asio::awaitable<JsonObject> save_ai_config(BrowserRelay& relay, SecretStore& secrets,
                                                  AsyncMutex& settings_lock, Json config);

}  // namespace kr
