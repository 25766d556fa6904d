// OneShot: a slot that carries one value from whoever sets it to the one task that waits for it, with an
// optional deadline on the wait (the reply slot of a host call).
//
// - set() fills the slot once: the first value wins, later ones are refused (false) and dropped.
// - close() says no value will come: a waiter gets kClosed, later sets are refused. A value already set
//   stays and is still delivered.
// - The value is handed over once; a slot whose value was taken reads as closed.
// - wait_until / wait_for give kTimedOut when the deadline passes first. A value set before the time-out
//   reached the waiter wins, even when the timer has already expired in the same loop turn.
//
// Traps: set and close must be called on the loop thread; another thread posts them there. One waiter at
// a time (a second concurrent wait aborts). Destroying the slot closes it, so a parked waiter wakes with
// kClosed; destroy it before the io_context.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <cstdlib>
#include <expected>
#include <memory>
#include <optional>
#include <utility>

namespace kr {

enum class WaitEnd { kTimedOut, kClosed };

template <class T>
using WaitResult = std::expected<T, WaitEnd>;

template <class T>
class OneShot {
 public:
  OneShot() = default;
  OneShot(const OneShot&) = delete;
  OneShot& operator=(const OneShot&) = delete;
  ~OneShot() { close(); }

  bool set(T value) {
    if (closed_ || value_) return false;
    if (waiter_ && waiter_->waiting()) {
      closed_ = true;  // handed over: nothing more will come out of this slot
      waiter_->resume(WaitResult<T>(std::move(value)));
      waiter_.reset();
      return true;
    }
    value_.emplace(std::move(value));
    return true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (waiter_ && !value_) waiter_->resume(std::unexpected(WaitEnd::kClosed));
    waiter_.reset();
  }

  bool has_value() const { return value_.has_value(); }
  bool is_closed() const { return closed_; }

  // Value or kClosed.
  boost::asio::awaitable<WaitResult<T>> wait() {
    if (auto ready = take_ready()) co_return std::move(*ready);
    auto enter_node = [this](auto node) { enter(std::move(node)); };
    co_return co_await async_detail::park<WaitResult<T>>(enter_node);
  }

  // Value, kClosed or kTimedOut. A deadline already past still lets a value set before the timer's turn
  // win.
  boost::asio::awaitable<WaitResult<T>> wait_until(std::chrono::steady_clock::time_point deadline) {
    if (auto ready = take_ready()) co_return std::move(*ready);
    auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, deadline);
    auto enter_node = [this, &timer](auto node) {
      timer.async_wait([weak = std::weak_ptr(node)](boost::system::error_code ec) {
        if (ec) return;  // the wait ended otherwise and its frame dropped the timer
        if (auto parked = weak.lock()) parked->resume(std::unexpected(WaitEnd::kTimedOut));
      });
      enter(std::move(node));
    };
    co_return co_await async_detail::park<WaitResult<T>>(enter_node);
  }

  boost::asio::awaitable<WaitResult<T>> wait_for(std::chrono::steady_clock::duration limit) {
    return wait_until(std::chrono::steady_clock::now() + limit);
  }

 private:
  using Node = std::shared_ptr<async_detail::Parked<WaitResult<T>>>;

  std::optional<WaitResult<T>> take_ready() {
    if (value_) {
      WaitResult<T> result(std::move(*value_));
      value_.reset();
      closed_ = true;
      return result;
    }
    if (closed_) return WaitResult<T>(std::unexpected(WaitEnd::kClosed));
    return std::nullopt;
  }

  void enter(Node node) {
    if (waiter_ && waiter_->waiting()) std::abort();  // one waiter at a time
    waiter_ = std::move(node);
  }

  std::optional<T> value_;
  bool closed_ = false;
  Node waiter_;
};

}  // namespace kr
