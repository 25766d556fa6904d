// The purchase side's shared state: the relay and clock it works with, the browser details a payment
// carries, the run lock that keeps purchase work from overlapping, the armed purchases and the handles of
// background withdrawal tasks. Built once by the host loop, shared by reference count.
//
// Traps: everything runs on the loop thread, so the plain and reader-writer locks only guard a copy or a
// swap and are never held across a wait; the run lock is the one held across waits.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/async/background_tasks.hpp"
#include "base/async/task.hpp"
#include "base/js.hpp"
#include "base/text.hpp"
#include "checkout/browser_info.hpp"
#include "checkout/preparation.hpp"
#include "checkout/purchase_trace.hpp"
#include "ports/browser_relay.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kr {

// A purchase prepared in advance while its analysis runs; keyed by the normalised buy link. The task's
// output is the preparation's outcome; the trace collects its requests (it has no recorder).
struct ArmedPurchase {
  TaskHandle<CheckoutOutcome> task;
  std::shared_ptr<PurchaseTrace> trace;
};

// The marketplace waits of a purchase and of a cancellation; tests shorten them.
struct PurchaseWaits {
  std::chrono::milliseconds verify{5000};  // before the transaction status of an unsure payment
  std::array<std::chrono::milliseconds, 2> cancel_retries{std::chrono::milliseconds(2000),
                                                          std::chrono::milliseconds(6000)};
};

struct AutoBuyState {
  AutoBuyState(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<const Clock> clock)
      : relay(std::move(relay)), clock(std::move(clock)) {}

  std::shared_ptr<BrowserRelay> relay;
  std::shared_ptr<const Clock> clock;
  mutable std::shared_mutex browser_info_lock;
  BrowserInfo browser_info;
  AsyncMutex run_lock;
  std::mutex armed_lock;
  std::map<std::string, ArmedPurchase> armed;
  BackgroundTasks background;
  PurchaseWaits waits;
};

BrowserInfo read_browser_info(const AutoBuyState& state);
void set_browser_info(AutoBuyState& state, std::string language, std::int64_t timezone_offset);

}  // namespace kr
