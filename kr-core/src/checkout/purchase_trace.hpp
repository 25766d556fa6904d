// The trace of one purchase: every marketplace request it makes goes through traced_request, which sends
// it with vinted.fetch and appends one TraceStep made only of redacted, bounded facts (never a request
// body, never a whole answer, only the headers named here), then has the recorder store the trace.
//
// Traps: exactly one step per request, failed ones included; the answer or the relay's error goes back to
// the caller unchanged (errors unredacted); the mutex guards only an append or a copy, never a wait.
#pragma once

#include "base/js.hpp"
#include "checkout/trace_recorder.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace kr {

class PurchaseTrace {
 public:
  // Without a recorder nothing is stored as the purchase goes (an armed purchase); `steps` carries the
  // steps of a trace taken over.
  explicit PurchaseTrace(std::shared_ptr<TraceRecorder> recorder = nullptr, JsonArray steps = {})
      : recorder_(std::move(recorder)), steps_(std::move(steps)) {}

  JsonArray steps() const;
  bool has_step(std::string_view name) const;
  const std::shared_ptr<TraceRecorder>& recorder() const { return recorder_; }

  void append(JsonObject step);
  // Appends and gives a copy of every step so far.
  JsonArray append_and_copy(JsonObject step);

 private:
  const std::shared_ptr<TraceRecorder> recorder_;
  mutable std::mutex mutex_;
  JsonArray steps_;
};

// Appends the step, then awaits the recorder (when there is one) with a copy of all steps.
boost::asio::awaitable<void> trace_append(PurchaseTrace& trace, JsonObject step);

// The answer, or the relay's own error text; one step has been appended either way.
boost::asio::awaitable<Result<MarketplaceResponse>> traced_request(BrowserRelay& relay, PurchaseTrace& trace,
                                                                   MarketplaceRequest request);

// "cancel", "payment_continue", "payment", "checkout_build", "checkout_update", "transaction",
// "conversation", "item" or "other", from the url's path (the whole text when it is not a URL).
std::string step_name_from_url(std::string_view url);

}  // namespace kr
