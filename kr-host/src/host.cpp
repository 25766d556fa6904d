#include "host.hpp"

#include "platform/host_platform.hpp"

#include <boost/asio/this_coro.hpp>

namespace kr {

namespace {

constexpr std::string_view kReplyTooLarge = "réponse trop volumineuse";

// Frames from this size on leave megabytes of freed heap behind, which the allocator would keep for good.
constexpr std::size_t kLargeFrame = 2 * 1024 * 1024;

// Once what a large frame started is over, its memory goes back to the system. Waiting for the request lets
// its reply be written first; the wait resumes on a later loop turn, after the request's own memory is freed.
boost::asio::awaitable<void> release_memory_after(std::optional<TaskHandle<void>> request) {
  if (request) co_await request->wait();
  release_free_memory();
}

}  // namespace

boost::asio::awaitable<void> request_task(std::string op, Json message,
                                          std::shared_ptr<const RequestContext> context,
                                          Dispatcher dispatch) {
  const Json id = member(message, "id");
  auto result = co_await dispatch(std::move(op), member(message, "data"), *context);
  JsonObject reply;
  reply["re"] = id;
  if (result) {
    reply["ok"] = true;
    reply["data"] = std::move(*result);
  } else {
    reply["ok"] = false;
    reply["error"] = std::move(result.error());
  }
  FrameQueue& outgoing = context->relay->outgoing();
  if (!send_frame(outgoing, reply)) {
    JsonObject fallback;
    fallback["re"] = id;
    fallback["ok"] = false;
    fallback["error"] = kReplyTooLarge;
    (void)send_frame(outgoing, fallback);
  }
}

Routed route_frame(Json frame, const std::shared_ptr<const RequestContext>& context,
                   const boost::asio::any_io_executor& executor, const Dispatcher& dispatch) {
  if (!frame.is_object()) return {};
  const Json& re = member(frame, "re");
  if (!re.is_null()) {
    const Json& ok = member(frame, "ok");
    CallOutcome outcome = ok.is_bool() && ok.get_bool() ? CallOutcome(member(frame, "data"))
                                                        : std::unexpected(json_text(member(frame, "error")));
    return {.handled = context->relay->complete(json_text(re), std::move(outcome)), .request = std::nullopt};
  }
  const Json& op = member(frame, "op");
  if (!op.is_string()) return {};
  // Requests run concurrently; the loop does not wait for them and their replies leave as they finish.
  return {.handled = true,
          .request = spawn(executor,
                           request_task(std::string(op.get_string()), std::move(frame), context, dispatch))};
}

boost::asio::awaitable<void> host_loop(HostServices services, HostIo io) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto outgoing = std::make_shared<FrameQueue>();
  TaskHandle<void> writer = spawn(executor, frame_writer(outgoing, io.output));

  auto relay = std::make_shared<HostRelay>(outgoing, services.relay_limits);
  auto autobuy = std::make_shared<AutoBuyState>(relay, services.clock);
  auto ai = std::make_shared<AiModuleState>(relay, services.clock, services.transport, services.secrets);
  auto context = std::make_shared<const RequestContext>(
      RequestContext{services.caller_id, relay, autobuy, ai, services.secret_store_name});

  while (auto payload = co_await io.input->next()) {
    const bool large = payload->size() >= kLargeFrame;
    auto frame = parse_frame_payload(*payload);
    payload.reset();
    if (!frame) break;
    Routed routed = route_frame(std::move(*frame), context, executor, services.dispatch);
    if (large) spawn(executor, release_memory_after(std::move(routed.request)));
  }

  relay->close_all();
  context.reset();
  relay.reset();
  outgoing->close();
  writer.cancel();
}

}  // namespace kr
