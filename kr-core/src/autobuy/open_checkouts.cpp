/*
 * Connects purchase preparation to the checkout ledger kept in AutoBuyState. LedgerRegistry
 * records each checkout a preparation opens under its holder, and keeps the id of the one marked
 * before payment. withdraw_held spawns one concurrent withdraw_task per open checkout of a holder.
 * withdraw_left_checkouts takes an earlier process's records in hand, then withdraws its leftovers
 * strictly one by one. open_checkouts_refuse_arming runs that takeover first, then counts what is
 * recorded or armed.
 */
#include "autobuy/open_checkouts.hpp"

#include "autobuy/cancel.hpp"
#include "autobuy/cancel_request.hpp"
#include "autobuy/interrupted_payments.hpp"

#include <boost/asio/this_coro.hpp>

#include <mutex>

namespace kr {

namespace {

boost::asio::awaitable<void> withdraw_task(std::shared_ptr<AutoBuyState> state, KnownCheckout checkout,
                                           std::string why, WithdrawalClaim claim) {
  JsonObject info = withdrawal_info(Json(checkout.domain), checkout.link, nullptr, why);
  co_await withdraw_purchase(*state, std::move(checkout.purchase_id), Json(std::move(info)), claim);
}

// One after another: the marketplace sees one withdrawal at a time, as from a user.
boost::asio::awaitable<void> withdraw_in_turn(std::shared_ptr<AutoBuyState> state) {
  // Each withdrawal is awaited before next_left is asked again, so only one runs at a time.
  while (std::optional<KnownCheckout> next = state->ledger.next_left()) {
    // Copied before the checkout is moved into the task, because sweep_ended still needs the id
    // afterwards.
    const std::string id = next->purchase_id;
    co_await withdraw_task(state, std::move(*next), std::string(kLeftByEarlierStart),
                           WithdrawalClaim::sweep());
    // Runs whatever the withdrawal achieved, since withdraw_task reports no outcome.
    co_await state->ledger.sweep_ended(id);
  }
}

}  // namespace

boost::asio::awaitable<void> LedgerRegistry::opened(std::string purchase_id, std::string domain) {
  Result<void> held =
      co_await state_->ledger.opened(std::move(purchase_id), std::move(domain), link_, holder_);
  // opened returns nothing, so a failed record is only visible later through failed().
  if (!held) failed_ = true;
}

boost::asio::awaitable<Result<void>> LedgerRegistry::paying(std::string purchase_id) {
  Result<void> marked = co_await state_->ledger.paying(purchase_id, holder_);
  // Set only when the mark succeeded; a later successful call replaces the earlier id.
  if (marked) marked_ = std::move(purchase_id);
  co_return marked;
}

void withdraw_held(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                   CheckoutHolder holder, std::string_view reason) {
  for (KnownCheckout& checkout : state->ledger.held_open(holder)) {
    // Unlike the sweep, these withdrawals are spawned together and run concurrently.
    state->background.add(spawn(executor, withdraw_task(state, std::move(checkout), std::string(reason),
                                                        WithdrawalClaim::of(holder))));
  }
}

boost::asio::awaitable<void> withdraw_left_checkouts(std::shared_ptr<AutoBuyState> state) {
  // Skips the await once the records are already in hand.
  if (state->ledger.taken_in_hand()) co_return;
  JsonObject interrupted;
  JsonObject left;
  const bool took = co_await state->ledger.take_in_hand(&interrupted, &left);
  // When the takeover fails, nothing is flagged, so the next call tries again.
  if (!took) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!interrupted.empty() || !left.empty()) {
    state->background.add(
        spawn(executor, tell_interrupted_payments(state, std::move(interrupted), std::move(left))));
  }
  // The sweep is spawned only when at least one leftover remains.
  if (state->ledger.next_left()) state->background.add(spawn(executor, withdraw_in_turn(state)));
}

boost::asio::awaitable<bool> open_checkouts_refuse_arming(std::shared_ptr<AutoBuyState> state,
                                                          std::string link) {
  co_await withdraw_left_checkouts(state);
  const CheckoutLedger& ledger = state->ledger;
  // An unfinished takeover, or a record already held for this item, refuses the arming.
  if (!ledger.taken_in_hand() || ledger.holds_item(link)) co_return true;
  // An armed purchase whose checkout is not built yet will need a record of its own.
  std::size_t held = ledger.unsettled();
  std::lock_guard lock(state->armed_lock);
  // An armed holder with no record yet counts as one more. For example, 2 unsettled records and 3
  // armed entries, one of whose holders already has records, give 4.
  for (const auto& [armed_link, armed] : state->armed) held += ledger.holds_any(armed.holder) ? 0 : 1;
  co_return held >= kKeptOpenCheckouts;
}

}  // namespace kr
