// AsyncMutex: a lock with one permit that a task may hold across waits (the settings lock, the purchase
// run lock). Waiters get it in arrival order.
//
// - `co_await m.lock()` gives a Guard; the lock is released when the guard is destroyed, so a holder that
//   is cancelled releases it as its frame unwinds.
// - Releasing hands the lock straight to the first waiter still waiting; the lock is never free while a
//   task waits, so a newcomer cannot overtake the queue.
// - A waiter cancelled before its turn leaves the queue without taking the lock. One whose turn came
//   before its cancellation reached it gets the lock and releases it at its next wait.
//
// Traps: loop thread only. The mutex must outlive every guard (destroy it after the io_context when tasks
// may still hold it). Not recursive: locking again from the holder waits forever.
#pragma once

#include "async/parked.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kr {

class AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept : mutex_(std::exchange(other.mutex_, nullptr)) {}
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return mutex_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(AsyncMutex* mutex) : mutex_(mutex) {}
    AsyncMutex* mutex_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free at once, else nothing.
  std::optional<Guard> try_lock();
  bool is_locked() const { return locked_; }

 private:
  void release();

  bool locked_ = false;
  std::deque<std::shared_ptr<async_detail::Parked<Guard>>> waiters_;
};

}  // namespace kr
