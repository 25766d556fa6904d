// The spend recorder a run hands to the checkout: before a payment is sent, its amount is added to the
// day's spending and stored; a store that fails stops the payment. The run reads back the last amount and
// whether any record reached storage to know what to give back when nothing was charged.
//
// Traps: the amount stays added in the usage cell even when the store fails (the run gives it back); a
// replaced amount is given back first, so the last amount stays what the purchase pays; `recorded` only
// ever goes from false to true.
#pragma once

#include "autobuy/usage.hpp"
#include "checkout/spend_recorder.hpp"
#include "ports/browser_relay.hpp"

#include <atomic>
#include <memory>
#include <mutex>

namespace kr {

class UsageSpendRecorder final : public SpendRecorder {
 public:
  UsageSpendRecorder(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<UsageCell> usage)
      : relay_(std::move(relay)), usage_(std::move(usage)) {}

  boost::asio::awaitable<Result<void>> record_spend(double amount) override;
  boost::asio::awaitable<Result<void>> replace_spend(double amount) override;

  // The amount of the latest record_spend, 0 before the first.
  double last_amount() const;
  // A record_spend has reached storage.
  bool recorded() const { return recorded_.load(); }

 private:
  boost::asio::awaitable<Result<void>> store_spend(double amount, bool replace);

  std::shared_ptr<BrowserRelay> relay_;
  std::shared_ptr<UsageCell> usage_;
  mutable std::mutex last_amount_mutex_;
  double last_amount_ = 0;
  std::atomic<bool> recorded_ = false;
};

}  // namespace kr
