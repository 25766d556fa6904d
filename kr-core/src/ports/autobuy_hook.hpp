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
  // The purchases armed for queued listings settled against the queue as it now stands: called after every
  // write of the queue and at each worker pass.
  virtual boost::asio::awaitable<void> settle_armed() { co_return; }
  // The worker stopped with listings perhaps left waiting (its follow-up could not read the queue, or found
  // the AI not ready or the day's analyses used up), and no other pass or wake-up is under way: nothing
  // judges them before the next submission or drain.
  virtual boost::asio::awaitable<void> worker_stopped() { co_return; }
  // The round of this queue entry is about to store its result, which takes the entry out of the queue:
  // from then on its armed purchase waits for the round instead.
  virtual void hold_armed(const Json& entry) { (void)entry; }
  // The round of this queue entry ended: an armed purchase of it that no run took is released.
  virtual boost::asio::awaitable<void> round_ended(const Json& entry) {
    (void)entry;
    co_return;
  }
};

}  // namespace kr
