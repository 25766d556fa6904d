#include "ops/analysis_ops.hpp"

#include "analysis/input.hpp"
#include "analysis/submission.hpp"
#include "analysis/worker.hpp"
#include "autobuy/arming.hpp"

#include <boost/asio/this_coro.hpp>

namespace kr {

boost::asio::awaitable<Result<JsonObject>> analysis_submit(const RequestContext& context, const Json& data) {
  const Json& manual_member = member(data, "manual");
  const bool manual = manual_member.is_bool() && manual_member.get_bool();
  const Json& entry = member(data, "entry");
  // Built once: the arming judges the listing the queue will hold.
  Result<JsonObject> listing = build_listing_input(entry);
  // Refused before anything is armed or stored: a listing that a later write could not carry.
  if (Result<void> admitted = admit_listing(entry, listing); !admitted)
    co_return JsonObject{{"ok", false}, {"error", admitted.error()}};

  // Before the queueing: a listing that could end in an automatic purchase has its checkout prepared while
  // the AI judges it; a reply that means no analysis will follow releases what this request armed.
  // Armed only for a listing that the queueing will take and the worker can judge soon; the queueing is
  // asked only about a listing that passes the arming's own tests.
  std::optional<std::string> armed;
  if (listing) {
    const JsonObject& input = *listing;
    QueueOutlook outlook([&ai = context.ai, &input, manual] { return queue_outlook(ai, input, manual); });
    // Named first: GCC 12 would destroy a temporary sharing the full expression with co_await twice.
    auto arming = arm_purchase(context.autobuy, entry, input, manual, std::move(outlook));
    armed = co_await std::move(arming);
  }
  auto queueing = request_ai_analysis(context.ai, std::move(listing), manual);
  JsonObject reply = co_await std::move(queueing);
  const Result<JsonObject> answered(reply);
  co_await settle_submission(context.autobuy, armed, entry, answered);
  co_return reply;
}

boost::asio::awaitable<Result<JsonObject>> analysis_drain(const RequestContext& context) {
  const auto executor = co_await boost::asio::this_coro::executor;
  start_ai_queue_worker(executor, context.ai);
  co_return JsonObject{};
}

}  // namespace kr
