// Armed purchases: a listing's checkout prepared while the AI still judges it, then either taken by the
// purchase run or released, in which case the purchase request it opened is withdrawn in the background.
//
// Traps: the preparation never takes the run lock (the run waits for it while holding that lock). The
// table's mutex is held for one look-up, insert or removal, never while a task starts. Releasing a link
// twice withdraws at most once; a test checkout, or a preparation that ended before the marketplace gave
// a purchase id, leaves nothing to withdraw. Nobody waits for a withdrawal.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"
#include "checkout/preparation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// Starts the preparation of the entry's checkout, in real mode, with the services and limits of arming.
TaskHandle<CheckoutOutcome> armed_purchase_task(const boost::asio::any_io_executor& executor, Json entry,
                                                PurchaseLimits limits, CheckoutServices services);

// Takes the link's armed purchase out of the table; when there was one, a background task waits for its
// preparation and withdraws the purchase request it opened, giving `reason`.
void release_armed_purchase(const std::shared_ptr<AutoBuyState>& state,
                            const boost::asio::any_io_executor& executor, std::string_view link,
                            const Json& entry, std::string_view reason);

// What to withdraw after a preparation: the purchase id and the info {domain, url, title, price, currency,
// why, source "auto"}; none for a test checkout or a preparation that opened no purchase request.
struct CancelOrder {
  std::string purchase_id;
  JsonObject info;
};
std::optional<CancelOrder> cancel_order(const CheckoutOutcome& outcome, std::string_view link,
                                        const Json& entry, std::string_view reason);

// Withdraws in the background what the preparation's outcome opened, if anything.
void start_cancel(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                  const CheckoutOutcome& outcome, std::string_view link, const Json& entry,
                  std::string_view reason);

// A run's guard refused: the armed purchase released with the reason, and the skip {reason, at} stored.
boost::asio::awaitable<Result<void>> skip_autobuy(std::shared_ptr<AutoBuyState> state, std::string link,
                                                  const Json& entry, std::uint64_t now, std::string reason);

}  // namespace kr
