/*
 * record_spend and replace_spend both go through store_spend. It swaps in the new last amount,
 * adds it to the shared usage cell (first taking back the previous amount when replacing), and
 * stores the resulting usage through the relay.
 */
#include "autobuy/spending.hpp"

#include <utility>

namespace kr {

boost::asio::awaitable<Result<void>> UsageSpendRecorder::record_spend(double amount) {
  co_return co_await store_spend(amount, false);
}

boost::asio::awaitable<Result<void>> UsageSpendRecorder::replace_spend(double amount) {
  co_return co_await store_spend(amount, true);
}

boost::asio::awaitable<Result<void>> UsageSpendRecorder::store_spend(double amount, bool replace) {
  double previous = 0;
  {
    std::lock_guard lock(last_amount_mutex_);
    // With replace, the amount stored before is given back. For example, previous 12.50 replaced
    // by 13.00 raises spent by 0.50.
    previous = std::exchange(last_amount_, amount);
  }
  JsonObject patch;
  patch["autoBuyUsage"] = usage_record(usage_->add_spent(amount, replace ? previous : 0));
  Result<void> stored = co_await relay_->storage_set(Json(std::move(patch)));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  // Set only after a successful store, and never reset.
  recorded_.exchange(true);
  co_return Result<void>();
}

double UsageSpendRecorder::last_amount() const {
  std::lock_guard lock(last_amount_mutex_);
  return last_amount_;
}

}  // namespace kr
