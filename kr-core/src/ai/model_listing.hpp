// The body of ai.models: asks the chosen provider, with the user's stored key, which models exist, keeps
// the usable ones ranked with suggestions, stores the list under aiModels and returns it.
//
// Traps: the request leaves only when the stored key fits its provider's pattern; a transport error that
// would show the key is replaced. The settings lock is held only while the list is stored, never during
// the provider call.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/js.hpp"
#include "base/text.hpp"
#include "ports/browser_relay.hpp"
#include "ports/provider_transport.hpp"
#include "ports/secret_store.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// {at, models, declared, suggested, ok: true, provider}, or {ok: false, error}. `data` is the request's
// data ({"provider": id} or nothing). The references must outlive the call.
boost::asio::awaitable<JsonObject> list_models(BrowserRelay& relay, SecretStore& secrets,
                                               ProviderTransport& transport, const Clock& clock,
                                               AsyncMutex& settings_lock, Json data);

}  // namespace kr
