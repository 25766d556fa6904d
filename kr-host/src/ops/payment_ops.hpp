// payments.read: the user's saved cards read from the marketplace through the extension and kept as the
// payment means the purchase settings offer; a test checkout of a listing when the list cannot be read.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// {ok, source, count, reason}, the test checkout's reply, or {ok: false, error}.
boost::asio::awaitable<JsonObject> payments_read(AutoBuyState& state, const Json& data);

}  // namespace kr
