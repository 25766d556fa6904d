#include "autobuy/spending.hpp"

namespace kr {

boost::asio::awaitable<Result<void>> UsageSpendRecorder::record_spend(double amount) {
  {
    std::lock_guard lock(last_amount_mutex_);
    last_amount_ = amount;
  }
  JsonObject patch;
  patch["autoBuyUsage"] = usage_record(usage_->add_spent(amount));
  Result<void> stored = co_await relay_->storage_set(Json(std::move(patch)));
  if (!stored) co_return std::unexpected(std::move(stored).error());
  recorded_.exchange(true);
  co_return Result<void>();
}

double UsageSpendRecorder::last_amount() const {
  std::lock_guard lock(last_amount_mutex_);
  return last_amount_;
}

}  // namespace kr
