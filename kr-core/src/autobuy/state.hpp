// The purchase side's shared state: the relay and clock it works with, the browser details a payment
// carries, the run lock that keeps purchase work from overlapping, the armed purchases and the handles of
// background withdrawal tasks. Built once by the host loop, shared by reference count.
//
// Traps: everything runs on the loop thread, so the plain and reader-writer locks only guard a copy or a
// swap and are never held across a wait; the run lock is the one held across waits.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/async/task.hpp"
#include "base/js.hpp"
#include "base/text.hpp"
#include "ports/browser_relay.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

namespace kr {

struct BrowserInfo {
  std::string language = "fr-FR";
  std::int64_t timezone_offset = -60;  // minutes
};

// A purchase prepared in advance while its analysis runs; keyed by the normalised buy link.
struct ArmedPurchase {
  TaskHandle<Json> task;
};

// Handles of tasks nobody waits for; finished ones are dropped whenever a new one is added.
class BackgroundTasks {
 public:
  void add(TaskHandle<void> task);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<TaskHandle<void>> tasks_;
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
};

BrowserInfo read_browser_info(const AutoBuyState& state);
void set_browser_info(AutoBuyState& state, std::string language, std::int64_t timezone_offset);

}  // namespace kr
