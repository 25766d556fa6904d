// How a finished analysis hands over to the automatic purchase: the round awaits the run it returns.
#pragma once

#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

class AutoBuyHook {
 public:
  virtual ~AutoBuyHook() = default;
  // The run for one finished analysis (queue entry and its stored result, both borrowed until it ends):
  // success, or a French text when one of its settings reads or writes failed before any purchase was
  // launched (a failure after a checkout is not reported: the purchase was made and told).
  virtual boost::asio::awaitable<Result<void>> after_analysis(const Json& entry, const Json& result) = 0;
};

}  // namespace kr
