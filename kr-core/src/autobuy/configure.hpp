// The user's purchase rules (autoBuyConfig): validated from the purchase settings page and stored whole,
// under the run lock so that a new configuration never lands in the middle of a purchase.
//
// Traps: every number is read loosely (the text "10" is 10) but stored as a double; a refused card is
// reported before a missing or doubled one; a refused configuration never waits for the lock.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// The record to store for a submitted configuration, or the French text of the first check it fails.
Result<JsonObject> autobuy_config_record(const Json& submitted);

// autobuy.configure: {ok: true, config} once stored, else {ok: false, error}.
boost::asio::awaitable<JsonObject> configure_autobuy(AutoBuyState& state, Json submitted);

}  // namespace kr
