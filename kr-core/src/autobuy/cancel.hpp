// Withdrawal of an open purchase request on the marketplace: the request checked, the cancel sent up to
// three times with growing waits, one purchase trace entry left, the extension told when an automatic
// withdrawal failed. Asked for by the user (autobuy.cancel) or by a released armed purchase.
//
// Traps: a refused id or domain sends, stores and tells nothing. The tries take no lock; only the trace
// append takes the run lock, so a withdrawal started during a run stores its trace after that run. A
// transport failure and the statuses 401, 403, 408, 425, 429 and 5xx are tried again; any other refusal
// ends the withdrawal at once.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kr {

inline constexpr int kMaxCancelTries = 3;

// {ok: true, tries}, {ok: false, tries, error}, or {ok: false, error} for a request refused before any try.
boost::asio::awaitable<JsonObject> cancel_purchase(AutoBuyState& state, std::string purchase_id, Json info);

}  // namespace kr
