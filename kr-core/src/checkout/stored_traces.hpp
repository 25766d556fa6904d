// The purchase traces the extension shows: autoBuyTrace, a list of at most 30 entries, the most recently
// written last. One entry per automatic purchase, test checkout or cancellation, identified by (at, url):
// each new version of an entry replaces the older ones and moves to the end.
//
// Traps: the read-modify-write of the list is not atomic; writers keep apart by holding the run lock of
// AutoBuyState. The entry cell's mutex guards a copy only, never a wait.
#pragma once

#include "base/js.hpp"
#include "checkout/trace_recorder.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string_view>

namespace kr {

inline constexpr std::size_t kMaxStoredTraces = 30;

// The trace entry a run or a test builds, shared with its recorder.
class TraceEntryCell {
 public:
  explicit TraceEntryCell(JsonObject entry) : entry_(std::move(entry)) {}
  JsonObject copy() const;
  // Sets "steps" in place and gives a copy of the whole entry.
  JsonObject with_steps(JsonArray steps);
  // The final version: every step, the final state, the reason appended last.
  JsonObject final_entry(JsonArray steps, std::string_view state, std::string_view reason) const;

 private:
  mutable std::mutex mutex_;
  JsonObject entry_;
};

// Success, or the relay's error text (nothing written when the read failed).
boost::asio::awaitable<Result<void>> append_autobuy_trace(BrowserRelay& relay, const Json& entry);
// The stored elements that are not a version of `entry` (same at by loose equality, same url), in order.
JsonArray trace_entries_except(JsonArray stored, const Json& entry);

// Stores its owner's entry with the steps so far; a failed write is dropped.
class StoredTraceRecorder final : public TraceRecorder {
 public:
  StoredTraceRecorder(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<TraceEntryCell> entry)
      : relay_(std::move(relay)), entry_(std::move(entry)) {}
  boost::asio::awaitable<void> record_trace(JsonArray steps) override;

 private:
  std::shared_ptr<BrowserRelay> relay_;
  std::shared_ptr<TraceEntryCell> entry_;
};

}  // namespace kr
