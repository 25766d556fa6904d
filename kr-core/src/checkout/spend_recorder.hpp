// How the checkout has a payment's amount added to the day's spending before it pays: a failed record stops
// the payment. The automatic purchase implements it.
#pragma once

#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

class SpendRecorder {
 public:
  virtual ~SpendRecorder() = default;
  // Success, or a French text when the spending could not be recorded.
  virtual boost::asio::awaitable<Result<void>> record_spend(double amount) = 0;
  // The same for a purchase whose total changed with the card: `amount` takes the place of the amount of
  // the latest record_spend.
  virtual boost::asio::awaitable<Result<void>> replace_spend(double amount) = 0;
};

}  // namespace kr
