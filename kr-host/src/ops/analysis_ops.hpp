// The operations of the AI analysis queue: analysis.submit hands one captured listing to the queue,
// analysis.drain starts the queue worker at once.
#pragma once

#include "base/js.hpp"
#include "request_context.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// The reply of the queue's submission, unchanged, or {ok: false, error} for a listing refused at the door.
boost::asio::awaitable<Result<JsonObject>> analysis_submit(const RequestContext& context, const Json& data);
// {}; the worker runs on as a task of its own.
boost::asio::awaitable<Result<JsonObject>> analysis_drain(const RequestContext& context);

}  // namespace kr
