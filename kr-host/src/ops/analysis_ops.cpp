#include "ops/analysis_ops.hpp"

#include "analysis/submission.hpp"
#include "analysis/worker.hpp"

#include <boost/asio/this_coro.hpp>

namespace kr {

boost::asio::awaitable<Result<JsonObject>> analysis_submit(const RequestContext& context, const Json& data) {
  const Json& manual_member = member(data, "manual");
  const bool manual = manual_member.is_bool() && manual_member.get_bool();
  const Json& entry = member(data, "entry");

  // Purchase arming comes here, before the queueing: it decides whether this listing could end in an
  // automatic purchase and prepares its checkout while the AI judges it; once queued, a reply that is an
  // error, cached or skipped releases what this request armed.

  auto queueing = request_ai_analysis(context.ai, entry, manual);
  JsonObject reply = co_await std::move(queueing);
  co_return reply;
}

boost::asio::awaitable<Result<JsonObject>> analysis_drain(const RequestContext& context) {
  const auto executor = co_await boost::asio::this_coro::executor;
  start_ai_queue_worker(executor, context.ai);
  co_return JsonObject{};
}

}  // namespace kr
