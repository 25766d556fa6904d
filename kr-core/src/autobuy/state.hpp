// The purchase side's shared state: the relay and clock it works with, the ledger of checkouts, the browser
// details a payment carries, the run lock that keeps purchase work from overlapping, the armed purchases and
// the handles of background withdrawal tasks. Built once by the host loop, shared by reference count.
//
// Traps: everything runs on the loop thread, so the plain and reader-writer locks only guard a copy or a
// swap and are never held across a wait; the run lock is the one held across waits.
#pragma once

#include "autobuy/ledger.hpp"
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
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kr {

// Who answers for an armed purchase: the submission that armed it until its queueing answered, then the
// queue (released once its listing is no longer pending or processing there, or the rules refuse it), then
// the analysis round that hands it to the run.
enum class ArmedOwner { kSubmission, kQueue, kRound };

// A purchase prepared in advance while its analysis runs; keyed by the normalised buy link, one per item.
// The task's output is the preparation's outcome; the trace collects its requests (it has no recorder).
// The serial tells an entry from a later one under the same link; the price counts against the day's
// budget while it is armed; the details (title, price, currency, domain) tell a withdrawal what it was.
// Its holder holds in the checkout ledger the checkouts its preparation built: those alone are withdrawn
// when it ends without an outcome (0: it holds none).
struct ArmedPurchase {
  TaskHandle<CheckoutOutcome> task;
  std::shared_ptr<PurchaseTrace> trace;
  std::uint64_t serial = 0;
  ArmedOwner owner = ArmedOwner::kSubmission;
  double price = 0;
  Json details = nullptr;
  CheckoutHolder holder = 0;
};

// A purchase the running automatic purchase has started: its item and price are taken until the run ends.
struct RunPurchase {
  std::string link;
  double price = 0;
};

// The marketplace waits of a purchase and of a cancellation, and those before the settling of armed
// purchases reads the storage again after a failed read; tests shorten them.
struct PurchaseWaits {
  std::chrono::milliseconds verify{5000};  // before the transaction status of an unsure payment
  std::array<std::chrono::milliseconds, 2> cancel_retries{std::chrono::milliseconds(2000),
                                                          std::chrono::milliseconds(6000)};
  std::array<std::chrono::milliseconds, 3> settle_retries{
      std::chrono::milliseconds(2000), std::chrono::milliseconds(10'000), std::chrono::milliseconds(60'000)};
};

struct AutoBuyState {
  AutoBuyState(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<const Clock> clock)
      : relay(std::move(relay)), clock(std::move(clock)), ledger(this->relay, this->clock) {}

  std::shared_ptr<BrowserRelay> relay;
  std::shared_ptr<const Clock> clock;
  // Every checkout the program knows, and what may be done with it.
  CheckoutLedger ledger;
  mutable std::shared_mutex browser_info_lock;
  BrowserInfo browser_info;
  AsyncMutex run_lock;
  std::mutex armed_lock;
  std::map<std::string, ArmedPurchase> armed;
  std::uint64_t armed_serials = 0;
  // Under armed_lock too: the purchase a run holds (runs never overlap), and how many such ended.
  std::optional<RunPurchase> run_purchase;
  std::uint64_t run_purchases_ended = 0;
  // A settling whose storage read failed tries again later; one such retry at a time.
  bool settle_retry_pending = false;
  BackgroundTasks background;
  PurchaseWaits waits;
};

BrowserInfo read_browser_info(const AutoBuyState& state);
void set_browser_info(AutoBuyState& state, std::string language, std::int64_t timezone_offset);

}  // namespace kr
