#include "host.hpp"

#include "autobuy/run.hpp"
#include "base/async/task.hpp"
#include "base/async/unbounded_queue.hpp"
#include "spin.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include <semaphore>
#include <thread>

namespace kr {

namespace {

constexpr std::string_view kReplyTooLarge = "réponse trop volumineuse";

// Frames read ahead by the reader thread but not yet taken by the loop. Small, since a frame may be 64 MiB.
constexpr std::ptrdiff_t kReadAhead = 2;

// Inbound frames, read and parsed on a dedicated thread and handed to the loop in order. The reader stops
// at the first frame that cannot be read, which ends the sequence.
class InboundFrames {
 public:
  InboundFrames(boost::asio::any_io_executor loop, std::shared_ptr<FdIo> io)
      : shared_(std::make_shared<Shared>()) {
    std::thread([shared = shared_, loop, io] {
      while (true) {
        shared->slots.acquire();
        std::optional<Json> frame;
        if (auto payload = read_frame_payload(*io)) frame = parse_frame_payload(*payload);
        const bool end = !frame;
        boost::asio::post(loop, [shared, frame = std::move(frame)]() mutable {
          if (frame) {
            shared->frames.push(std::move(*frame));
          } else {
            shared->frames.close();
          }
        });
        if (end) return;
      }
    }).detach();
  }

  boost::asio::awaitable<std::optional<Json>> next() {
    auto frame = co_await shared_->frames.pop();
    if (frame) shared_->slots.release();
    co_return frame;
  }

 private:
  struct Shared {
    UnboundedQueue<Json> frames;
    std::counting_semaphore<kReadAhead> slots{kReadAhead};
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace

void run_loop(boost::asio::io_context& loop) {
  auto work = boost::asio::make_work_guard(loop);
  while (!loop.stopped()) {
    if (loop.poll() > 0) continue;
    if (spin_until([&] { return loop.poll() > 0 || loop.stopped(); })) continue;
    loop.run_one();
  }
}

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

bool route_frame(Json frame, const std::shared_ptr<const RequestContext>& context,
                 const boost::asio::any_io_executor& executor, const Dispatcher& dispatch) {
  if (!frame.is_object()) return false;
  const Json& re = member(frame, "re");
  if (!re.is_null()) {
    const Json& ok = member(frame, "ok");
    CallOutcome outcome = ok.is_bool() && ok.get_bool() ? CallOutcome(member(frame, "data"))
                                                        : std::unexpected(json_text(member(frame, "error")));
    return context->relay->complete(json_text(re), std::move(outcome));
  }
  const Json& op = member(frame, "op");
  if (!op.is_string()) return false;
  // Requests run concurrently; nobody waits for them and their replies leave as they finish.
  spawn(executor, request_task(std::string(op.get_string()), std::move(frame), context, dispatch));
  return true;
}

boost::asio::awaitable<void> host_loop(HostServices services, std::shared_ptr<FdIo> io) {
  auto executor = co_await boost::asio::this_coro::executor;
  auto outgoing = std::make_shared<FrameQueue>();
  std::thread([outgoing, io] { run_frame_writer(*outgoing, *io); }).detach();

  auto relay = std::make_shared<HostRelay>(outgoing, services.relay_limits);
  auto autobuy = std::make_shared<AutoBuyState>(relay, services.clock);
  auto ai = std::make_shared<AiModuleState>(relay, services.clock, services.transport, services.secrets);
  ai->set_hook(std::make_shared<AutoBuyRunHook>(autobuy));
  auto context = std::make_shared<const RequestContext>(
      RequestContext{services.caller_id, relay, autobuy, ai, services.secret_store_name});

  InboundFrames inbound(executor, io);
  while (auto frame = co_await inbound.next())
    route_frame(std::move(*frame), context, executor, services.dispatch);

  relay->close_all();
  context.reset();
  relay.reset();
  outgoing->close();
}

}  // namespace kr
