// The one waiting mechanism behind every primitive of this folder: a coroutine parked on a primitive until
// the primitive resumes it with a value, or until the task that runs it is cancelled.
//
// `park` suspends the caller and hands a shared `Parked` node to the primitive, which keeps it in its
// waiter list. The node is resumed at most once, always by posting, so the waiter runs on a later loop turn
// and never inside the call that resumed it. Cancelling the waiting task resumes the node with
// operation_aborted (the coroutine throws) and leaves it behind empty: primitives skip and prune such
// nodes instead of being told about them, so nothing here points back at a primitive.
//
// Traps: everything runs on the loop thread. A node's owner must be destroyed before the io_context (a
// parked handler destroyed later would post into a dead context). Pass `park` a named lambda: GCC 12
// destroys twice a capturing lambda written directly as an argument inside a co_await expression.
#pragma once

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

#include <memory>
#include <optional>
#include <utility>

namespace kr::async_detail {

template <class V>
class Parked {
 public:
  // The value travels in an optional so that a cancelled wait needs no V to complete with.
  using Handler = boost::asio::any_completion_handler<void(boost::system::error_code, std::optional<V>)>;

  Parked(Handler handler, boost::asio::any_io_executor executor)
      : handler_(std::move(handler)), executor_(std::move(executor)) {}

  // True until the node has been resumed or cancelled.
  bool waiting() const { return static_cast<bool>(handler_); }

  // Resumes the waiter with `value` on a later loop turn. False (and `value` dropped) when it was resumed
  // or cancelled already.
  bool resume(V value) { return complete({}, std::optional<V>(std::move(value))); }

  // Resumes the waiter with operation_aborted; used when its task is cancelled.
  bool abort() { return complete(boost::asio::error::operation_aborted, std::nullopt); }

 private:
  bool complete(boost::system::error_code ec, std::optional<V> value) {
    if (!handler_) return false;
    Handler handler = std::move(handler_);
    boost::asio::post(executor_, [handler = std::move(handler), ec, value = std::move(value)]() mutable {
      std::move(handler)(ec, std::move(value));
    });
    return true;
  }

  Handler handler_;
  boost::asio::any_io_executor executor_;  // the waiting coroutine's, where it resumes
};

// Suspends the calling coroutine: `enter` receives the new node and must store it where the primitive will
// find it. Returns the value given to `resume`; throws operation_aborted when the task is cancelled.
template <class V, class Enter>
boost::asio::awaitable<V> park(Enter enter) {
  using Signature = void(boost::system::error_code, std::optional<V>);
  auto executor = co_await boost::asio::this_coro::executor;
  auto initiate = [&enter, &executor](auto handler) {
    typename Parked<V>::Handler erased(std::move(handler));
    // The erased handler's own slot: the waiting task's slot now carries the eraser's forwarding state,
    // which assigning there would destroy.
    auto slot = erased.get_cancellation_slot();
    auto node = std::make_shared<Parked<V>>(std::move(erased), executor);
    if (slot.is_connected()) {
      // Weak: a node its primitive has let go of is simply not resumed.
      slot.assign([weak = std::weak_ptr<Parked<V>>(node)](boost::asio::cancellation_type type) {
        if (type == boost::asio::cancellation_type::none) return;
        if (auto parked = weak.lock()) parked->abort();
      });
    }
    enter(std::move(node));
  };
  std::optional<V> value =
      co_await boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
          initiate, boost::asio::use_awaitable);
  co_return std::move(*value);
}

}  // namespace kr::async_detail
