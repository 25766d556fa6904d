#include "host.hpp"

#include "autobuy/run.hpp"
#include "platform/allocator.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace kr {

namespace {

constexpr std::string_view kReplyTooLarge = "réponse trop volumineuse";

// The allocator keeps freed memory until it is released (keep_freed_memory): frames from this size on leave
// enough of it behind to be worth giving back.
constexpr std::size_t kLargeFrame = 256 * 1024;
constexpr std::chrono::milliseconds kQuietBeforeRelease{250};

// Gives the memory of large frames back once they stop coming: each one handled pushes the release a moment
// further, so a burst of them reuses the same memory rather than faulting it in again for every frame.
class MemoryRelease {
 public:
  explicit MemoryRelease(const boost::asio::any_io_executor& executor)
      : state_(std::make_shared<State>(executor)) {}

  // After the large frame's request, when it started one, has finished.
  void schedule(std::optional<TaskHandle<void>> request) {
    spawn(state_->timer.get_executor(), release_later(state_, std::move(request)));
  }
  void stop() {
    state_->stopped = true;
    state_->timer.cancel();
  }

 private:
  struct State {
    explicit State(const boost::asio::any_io_executor& executor) : timer(executor) {}
    boost::asio::steady_timer timer;
    bool stopped = false;
  };

  static boost::asio::awaitable<void> release_later(std::shared_ptr<State> state,
                                                    std::optional<TaskHandle<void>> request) {
    if (request) co_await request->wait();
    if (state->stopped) co_return;
    state->timer.expires_after(kQuietBeforeRelease);  // ends the wait of an earlier frame
    auto [error] = co_await state->timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
    if (!error) release_free_memory();
  }

  std::shared_ptr<State> state_;
};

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
  ai->set_hook(std::make_shared<AutoBuyRunHook>(autobuy));
  auto context = std::make_shared<const RequestContext>(
      RequestContext{services.caller_id, relay, autobuy, ai, services.secret_store_name});

  MemoryRelease memory(executor);
  while (auto payload = co_await io.input->next()) {
    const bool large = payload->size() >= kLargeFrame;
    auto frame = parse_frame_payload(*payload);
    payload.reset();
    if (!frame) break;
    Routed routed = route_frame(std::move(*frame), context, executor, services.dispatch);
    if (large) memory.schedule(std::move(routed.request));
  }
  memory.stop();

  relay->close_all();
  context.reset();
  relay.reset();
  outgoing->close();
  writer.cancel();
}

}  // namespace kr
