// UnboundedQueue: first-in first-out, any number of producers, one consumer (the outgoing frame queue).
//
// - push() never waits; it is refused (false, value dropped) once the queue is closed.
// - pop() gives the oldest item, at once when one is there; otherwise it waits. It gives std::nullopt, the
//   end of the queue, once the queue is closed and everything pushed before has been taken.
// - try_pop() never waits: the oldest item, or std::nullopt when there is none.
// - close() wakes a waiting consumer with the end of the queue.
//
// Traps: push and close must be called on the loop thread; another thread posts them there. One consumer
// at a time (a second concurrent pop aborts). An item handed to a waiting consumer is delivered even if
// the consumer is cancelled before it resumes. Destroying the queue closes it; destroy it before the
// io_context.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdlib>
#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kr {

template <class T>
class UnboundedQueue {
 public:
  UnboundedQueue() = default;
  UnboundedQueue(const UnboundedQueue&) = delete;
  UnboundedQueue& operator=(const UnboundedQueue&) = delete;
  ~UnboundedQueue() { close(); }

  bool push(T value) {
    if (closed_) return false;
    // A waiting consumer implies an empty queue, so handing the item over keeps the order.
    if (consumer_ && consumer_->waiting()) {
      consumer_->resume(std::optional<T>(std::move(value)));
      consumer_.reset();
      return true;
    }
    items_.push_back(std::move(value));
    return true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    if (consumer_) consumer_->resume(std::nullopt);
    consumer_.reset();
  }

  std::optional<T> try_pop() {
    if (items_.empty()) return std::nullopt;
    std::optional<T> item(std::move(items_.front()));
    items_.pop_front();
    return item;
  }

  bool is_closed() const { return closed_; }
  // True while the consumer waits in pop(), which it only does on an empty queue.
  bool consumer_waiting() const { return consumer_ && consumer_->waiting(); }
  std::size_t size() const { return items_.size(); }

  boost::asio::awaitable<std::optional<T>> pop() {
    if (!items_.empty()) {
      std::optional<T> item(std::move(items_.front()));
      items_.pop_front();
      co_return item;
    }
    if (closed_) co_return std::nullopt;
    auto enter = [this](auto node) {
      if (consumer_ && consumer_->waiting()) std::abort();  // one consumer at a time
      consumer_ = std::move(node);
    };
    co_return co_await async_detail::park<std::optional<T>>(enter);
  }

 private:
  std::deque<T> items_;
  bool closed_ = false;
  std::shared_ptr<async_detail::Parked<std::optional<T>>> consumer_;
};

}  // namespace kr
