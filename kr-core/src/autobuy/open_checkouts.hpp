// The checkouts an automatic purchase has built and not yet paid or withdrawn, kept in the extension's
// storage so that a later start can withdraw those this process could not (the extension went away).
// A successful withdrawal (cancel_purchase, whoever asked for it) forgets its record.
//
// Traps: the key is read and written under its own lock, never the run lock, since a run records its
// checkout while holding that. A record is forgotten once its checkout was withdrawn, or once a payment
// was attempted (an unsure payment must never be withdrawn); no write ever drops another record. Before a
// payment leaves, its record is marked; a marked record is never withdrawn, at any start, only forgotten,
// since the forgetting may fail or never come (the extension gone while the payment is under way); an
// earlier process's marked record is forgotten once its purchase is told (interrupted_payments.hpp). The
// sweep of an earlier process's records takes only the newest well-formed ones, at most
// kKeptOpenCheckouts, and forgets the rest without a request; it withdraws them one after another,
// forgetting each whatever the answer (the user was told of a failure). The arming waits for that sweep
// and treats a recorded checkout of its item as armed.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"
#include "checkout/preparation.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view kOpenCheckoutsKey = "autoBuyOpenCheckouts";
inline constexpr std::size_t kKeptOpenCheckouts = 100;
inline constexpr std::string_view kLeftByEarlierStart =
    "Demande d’achat restée ouverte lors d’une session précédente.";

// Stores {id, domain, url, at} under the purchase id.
boost::asio::awaitable<Result<void>> record_open_checkout(std::shared_ptr<AutoBuyState> state,
                                                          std::string purchase_id, std::string domain,
                                                          std::string link);
boost::asio::awaitable<void> forget_open_checkout(AutoBuyState& state, std::string purchase_id);

// The member of a record that says a payment of its checkout may have gone out.
inline constexpr std::string_view kPaymentSentMember = "paymentSent";
bool payment_may_have_left(const Json& record);
// Marks the checkout's record before its payment leaves; an error when the mark could not be stored. A
// checkout without a record has nothing to mark: nothing could withdraw it at a later start.
boost::asio::awaitable<Result<void>> mark_payment_sent(AutoBuyState& state, std::string purchase_id);

// The registry of one purchase's preparation: records each checkout built for `link`; remembers whether a
// record could not be stored.
class OpenCheckoutRecorder final : public CheckoutRegistry {
 public:
  // `recorded`, when given, receives the id of each checkout recorded.
  OpenCheckoutRecorder(std::shared_ptr<AutoBuyState> state, std::string link,
                       std::shared_ptr<std::set<std::string>> recorded = nullptr)
      : state_(std::move(state)), link_(std::move(link)), recorded_(std::move(recorded)) {}
  boost::asio::awaitable<void> opened(std::string purchase_id, std::string domain) override;
  boost::asio::awaitable<Result<void>> paying(std::string purchase_id) override;
  bool failed() const { return failed_; }

 private:
  std::shared_ptr<AutoBuyState> state_;
  std::string link_;
  std::shared_ptr<std::set<std::string>> recorded_;
  bool failed_ = false;
};

// A stored record that may be withdrawn as recorded.
struct RecordedCheckout {
  std::string purchase_id;
  std::string domain;
  std::string url;
};
// The record stored under `key`, when it is well-formed: an object whose id is a text equal to the key
// byte for byte that the cancel request takes unchanged, whose domain is a marketplace domain as written,
// whose url is a link on that domain, whose at is a number, and that carries no paymentSent mark (its
// payment may have gone out: it is never withdrawn).
std::optional<RecordedCheckout> withdrawable_record(std::string_view key, const Json& record);

// Withdraws, in the background, these recorded checkouts that this process opened: what a preparation that
// ended without an outcome may have left. One whose payment may have left is forgotten.
boost::asio::awaitable<void> withdraw_recorded(std::shared_ptr<AutoBuyState> state,
                                               std::set<std::string> purchase_ids, std::string reason);

// Once per process: of the recorded checkouts that this process did not open, keeps the newest
// kKeptOpenCheckouts well-formed ones and withdraws them, newest first, one at a time, in the background;
// the others are forgotten at once without a request, except those whose payment may have left, handed
// to tell_interrupted_payments.
// Tried again at the next call while the key cannot be read or trimmed.
boost::asio::awaitable<void> withdraw_left_checkouts(std::shared_ptr<AutoBuyState> state);

// Whether the arming must leave the link's item alone: the earlier process's checkouts could not be
// taken in hand yet, a recorded checkout of the item is not yet withdrawn or paid, or kKeptOpenCheckouts
// checkouts are recorded or armed to be (its own could not be recorded). Takes the earlier process's in
// hand first; the arming calls it last before its table's lock, so that nothing is recorded in between.
boost::asio::awaitable<bool> open_checkouts_refuse_arming(std::shared_ptr<AutoBuyState> state,
                                                          std::string link);

}  // namespace kr
