// The body of the native-messaging host: builds the shared state, reads frames one at a time and routes
// each one (an answer completes its host call, a request starts its own task), and at the end of input
// fails the calls still waiting and stops the writer.
//
// Threads: none of its own. Reading, routing, running requests and writing replies all happen on the loop
// thread (see host_io.hpp for the input that needs a reading thread).
#pragma once

#include "base/async/task.hpp"
#include "base/js.hpp"
#include "base/text.hpp"
#include "dispatcher.hpp"
#include "host_io.hpp"
#include "ports/provider_transport.hpp"
#include "ports/secret_store.hpp"
#include "relay.hpp"
#include "request_context.hpp"
#include "wire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kr {

// Picks and runs the operation of one request.
using Dispatcher = std::function<boost::asio::awaitable<Result<JsonObject>>(std::string op, const Json& data,
                                                                            const RequestContext& context)>;

struct HostServices {
  std::optional<std::string> caller_id;
  std::shared_ptr<ProviderTransport> transport;
  std::shared_ptr<SecretStore> secrets;
  std::shared_ptr<const Clock> clock;
  std::string secret_store_name;
  RelayLimits relay_limits;
  Dispatcher dispatch = dispatch_request;
};

// Returns once the input has ended (or a frame could not be read).
boost::asio::awaitable<void> host_loop(HostServices services, HostIo io);

// Answers one request: dispatches it and sends {re, ok, data} or {re, ok, error}.
boost::asio::awaitable<void> request_task(std::string op, Json message,
                                          std::shared_ptr<const RequestContext> context, Dispatcher dispatch);

struct Routed {
  bool handled = false;                     // it answered a host call or started a request
  std::optional<TaskHandle<void>> request;  // the request's task, when it started one
};

// Routes one inbound frame.
Routed route_frame(Json frame, const std::shared_ptr<const RequestContext>& context,
                   const boost::asio::any_io_executor& executor,
                   const Dispatcher& dispatch = dispatch_request);

}  // namespace kr
