// A loop the async tests drive by hand, and a way to read a task's outcome from outside the loop.
#pragma once

#include "base/async/task.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <optional>

namespace kr::test {

namespace asio = boost::asio;

// Suspends for `duration` on a steady timer; throws operation_aborted when the task is cancelled.
inline asio::awaitable<void> sleep_for(std::chrono::steady_clock::duration duration) {
  auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor, duration);
  co_await timer.async_wait(asio::use_awaitable);
}

// Long enough that only a cancellation ends it within a test.
inline constexpr std::chrono::hours kForever{1};

template <class T>
asio::awaitable<void> store_outcome(TaskHandle<T> task, std::optional<TaskResult<T>>* out) {
  *out = co_await task.wait();
}

class LoopTest : public ::testing::Test {
 protected:
  // Runs every handler that is ready, and those they make ready, without waiting for timers.
  void poll() {
    io_.poll();
    io_.restart();
  }
  // Polls; true when nothing is left to run: every task finished and no timer pending. Unlike run(), a
  // task that failed to end shows as false instead of a hang.
  bool poll_to_idle() {
    io_.poll();
    bool idle = io_.stopped();
    io_.restart();
    return idle;
  }
  // Runs handlers one at a time, timers included, until `done` holds or nothing is left to run; true when
  // it holds. A 0 ms wait is not ready at once on every system: on Windows its timer completes through
  // another thread, after a poll may have ended.
  template <class Done>
  bool run_until(Done done) {
    while (!done() && io_.run_one() > 0) {
    }
    io_.restart();
    return done();
  }
  // Runs until no task is left, waiting for timers.
  void run() {
    io_.run();
    io_.restart();
  }

  // The outcome of a finished task, read through wait(); nothing when the task has not finished.
  template <class T>
  std::optional<TaskResult<T>> outcome(const TaskHandle<T>& task) {
    std::optional<TaskResult<T>> out;
    if (!task.is_finished()) return out;
    spawn(ex_, store_outcome(task, &out));
    poll();
    return out;
  }

  asio::io_context io_;
  asio::any_io_executor ex_ = io_.get_executor();
};

}  // namespace kr::test
