// What the purchase side does with the checkout ledger: a preparation's checkouts entered in it for their
// holder and marked before their payment, the withdrawal of a holder's open checkouts, the sweep of what an
// earlier process left, and the arming's look at what is still open.
//
// Traps: the sweep withdraws an earlier process's checkouts one after another, each decided at its request
// (one a purchase has taken over since is left to that purchase), and forgets each whatever the answer
// (the user was told of a failure). The arming waits for the earlier process's records to be taken in hand
// and treats an open checkout of its item as armed.
#pragma once

#include "autobuy/ledger.hpp"
#include "autobuy/state.hpp"
#include "checkout/preparation.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view kLeftByEarlierStart =
    "Demande d’achat restée ouverte lors d’une session précédente.";

// The registry of one holder's preparation: each checkout built for `link` is the holder's in the ledger;
// remembers whether one could not be recorded.
class LedgerRegistry final : public CheckoutRegistry {
 public:
  LedgerRegistry(std::shared_ptr<AutoBuyState> state, std::string link, CheckoutHolder holder)
      : state_(std::move(state)), link_(std::move(link)), holder_(holder) {}
  boost::asio::awaitable<void> opened(std::string purchase_id, std::string domain) override;
  boost::asio::awaitable<Result<void>> paying(std::string purchase_id) override;
  bool failed() const { return failed_; }
  // The checkout whose record was marked before its payment left, if any.
  const std::optional<std::string>& marked_checkout() const { return marked_; }

 private:
  std::shared_ptr<AutoBuyState> state_;
  std::string link_;
  CheckoutHolder holder_;
  bool failed_ = false;
  std::optional<std::string> marked_;
};

// Withdraws, in the background, the holder's checkouts that are open.
void withdraw_held(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                   CheckoutHolder holder, std::string_view reason);

// Once per process: takes the earlier process's records in hand, ends and tells the purchases they leave
// unfinished (tell_interrupted_payments) and withdraws the unmarked ones kept, newest first, one at a time,
// in the background. Tried again at the next call while the key cannot be read or trimmed.
boost::asio::awaitable<void> withdraw_left_checkouts(std::shared_ptr<AutoBuyState> state);

// Whether the arming must leave the link's item alone: the earlier process's checkouts could not be
// taken in hand yet, an open checkout of the item is not yet withdrawn or paid, or kKeptOpenCheckouts
// checkouts are recorded or armed to be (its own could not be recorded). Takes the earlier process's in
// hand first; the arming calls it last before its table's lock, so that nothing is recorded in between.
boost::asio::awaitable<bool> open_checkouts_refuse_arming(std::shared_ptr<AutoBuyState> state,
                                                          std::string link);

}  // namespace kr
