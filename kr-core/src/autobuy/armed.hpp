// Armed purchases: a listing's checkout prepared while the AI still judges it, then either taken by the
// purchase run or released, in which case the purchase request it opened is withdrawn in the background.
//
// Traps: the preparation never takes the run lock (the run waits for it while holding that lock). The
// table's mutex is held for one look-up, insert or removal, never while a task starts. Releasing a link
// twice withdraws at most once; a test checkout, or a preparation that ended before the marketplace gave
// a purchase id, leaves nothing to withdraw, and one that ended without an outcome has the checkouts it
// holds in the ledger withdrawn. A release by serial never takes a later arming of the same link. Nobody
// waits for a withdrawal; a successful one forgets the checkout's record.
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

// What an armed purchase needs besides its preparation: its checkout entered in the ledger for its holder
// and recorded for a later start, and, when that record could not be stored, the armed purchase released
// at once (nothing else could withdraw it if the extension went away).
struct ArmedRecording {
  std::shared_ptr<AutoBuyState> state;
  std::string link;
  std::uint64_t serial = 0;
  Json entry;
  CheckoutHolder holder = 0;
};
TaskHandle<CheckoutOutcome> armed_purchase_task(const boost::asio::any_io_executor& executor, Json entry,
                                                PurchaseLimits limits, CheckoutServices services,
                                                ArmedRecording recording);

inline constexpr std::string_view kCheckoutNotRecorded =
    "Demande d’achat non enregistrée pour un retrait ultérieur : retirée par prudence.";
inline constexpr std::string_view kPreparationInterrupted = "Préparation de l’achat interrompue.";

// Takes the link's armed purchase out of the table, only while it is the one of that serial and held by
// that owner, when they are given.
std::optional<ArmedPurchase> take_armed_purchase(AutoBuyState& state, std::string_view link,
                                                 std::optional<std::uint64_t> serial = std::nullopt,
                                                 std::optional<ArmedOwner> owner = std::nullopt);

// Takes the link's armed purchase out of the table; when there was one, a background task waits for its
// preparation and withdraws the purchase request it opened, giving `reason`.
void release_armed_purchase(const std::shared_ptr<AutoBuyState>& state,
                            const boost::asio::any_io_executor& executor, std::string_view link,
                            const Json& entry, std::string_view reason);
// The same, only while the link's armed purchase is the one of that serial (and held by that owner, when
// one is given).
void release_armed_serial(const std::shared_ptr<AutoBuyState>& state,
                          const boost::asio::any_io_executor& executor, std::string_view link,
                          std::uint64_t serial, const Json& entry, std::string_view reason,
                          std::optional<ArmedOwner> owner = std::nullopt);
// The serial of the link's armed purchase (held by that owner, when one is given), or none.
std::optional<std::uint64_t> armed_serial(AutoBuyState& state, std::string_view link,
                                          std::optional<ArmedOwner> owner = std::nullopt);
// Hands the link's armed purchase to a new owner; when `from` is given, only from that one.
void hand_armed_over(AutoBuyState& state, std::string_view link, ArmedOwner to,
                     std::optional<ArmedOwner> from = std::nullopt);

// The purchase a run has started, held in the arming's view of what is taken (its item, its share of the
// day's count and budget) from then until the run ends, whatever way it ends.
class RunPurchaseHold {
 public:
  RunPurchaseHold(AutoBuyState& state, std::string link, double price);
  ~RunPurchaseHold();
  RunPurchaseHold(const RunPurchaseHold&) = delete;
  RunPurchaseHold& operator=(const RunPurchaseHold&) = delete;

 private:
  AutoBuyState& state_;
};

// What to withdraw after a preparation: the purchase id and the info {domain, url, title, price, currency,
// why, source "auto"}; none for a test checkout or a preparation that opened no purchase request.
struct CancelOrder {
  std::string purchase_id;
  JsonObject info;
};
std::optional<CancelOrder> cancel_order(const CheckoutOutcome& outcome, std::string_view link,
                                        const Json& entry, std::string_view reason);

// Withdraws in the background what the preparation's outcome opened, if anything, for its holder.
void start_cancel(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                  const CheckoutOutcome& outcome, std::string_view link, const Json& entry,
                  std::string_view reason, CheckoutHolder holder);

// A run's guard refused: the armed purchase released with the reason, and the skip {reason, at} stored.
boost::asio::awaitable<Result<void>> skip_autobuy(std::shared_ptr<AutoBuyState> state, std::string link,
                                                  const Json& entry, std::uint64_t now, std::string reason);

}  // namespace kr
