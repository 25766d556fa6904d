// The test checkout: a purchase of one listing on the French site carried up to the checkout the
// marketplace builds, never paid. It stores the payment means the checkout shows, a trace entry marked
// test and the status record autoBuyTest, and tells whether a real purchase would reach a payable checkout.
//
// Traps: it holds the run lock of AutoBuyState from after the link check to the reply; the purchase inquiry
// it opens is not withdrawn (the texts tell the user a conversation may have been opened).
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <string_view>

namespace kr {

inline constexpr std::string_view kTestTraceTitle = "Test checkout (conversation possible, sans paiement)";

// {ok: true, at, url, state, reason, total}, or {ok: false, error} for a link that is not an item of the
// French site.
boost::asio::awaitable<JsonObject> run_checkout(AutoBuyState& state, std::string link);

}  // namespace kr
