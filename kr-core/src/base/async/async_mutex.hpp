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
// Traps: loop thread only. Not recursive: locking again from the holder waits forever. Guards share the
// lock's state, so they may outlive the AsyncMutex object; destroy it before the io_context.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/awaitable.hpp>

#include <deque>
#include <memory>
#include <optional>
#include <utility>

namespace kr {

class AsyncMutex {
  struct State;

 public:
  class Guard {
   public:
    Guard() = default;
    Guard(Guard&& other) noexcept = default;
    Guard& operator=(Guard&& other) noexcept;
    Guard(const Guard&) = delete;
    Guard& operator=(const Guard&) = delete;
    ~Guard();

    bool owns_lock() const { return state_ != nullptr; }

   private:
    friend class AsyncMutex;
    explicit Guard(std::shared_ptr<State> state) : state_(std::move(state)) {}
    std::shared_ptr<State> state_;
  };

  AsyncMutex();
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  boost::asio::awaitable<Guard> lock();
  // The lock when it is free at once, else nothing.
  std::optional<Guard> try_lock();
  bool is_locked() const;

 private:
  struct State {
    bool locked = false;
    std::deque<std::shared_ptr<async_detail::Parked<Guard>>> waiters;
  };

  // Hands the lock to the first waiter still waiting, or frees it.
  static void release(const std::shared_ptr<State>& state);

  std::shared_ptr<State> state_;
};

}  // namespace kr
