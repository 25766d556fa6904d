// Tasks: `spawn` starts a coroutine on the loop and gives a `TaskHandle` to await, test or cancel it.
//
// - The body never runs inside `spawn`: it starts on a later loop turn, even when `spawn` is called from a
//   task already on the loop.
// - An exception escaping a body is a broken assumption and aborts the process. The one exception a body
//   may let escape is the operation_aborted that a requested cancel() makes its waits throw.
// - cancel() is a request that takes effect at once. A task not started yet never starts; a started one
//   gets operation_aborted at its current wait, or at its next one when it is not waiting (asio then throws
//   at every later wait too). A body that catches the cancellation and returns a value has finished
//   normally; its awaiters get the value.
// - wait() gives the task's outcome to any number of awaiters, at once when the task has finished:
//   its value, or the error kTaskCancelled when it ended through cancellation.
//
// Traps: everything runs on the loop thread; other threads post to it. A cancelled task is not finished
// until it has unwound on a later loop turn. Dropping every handle neither waits for nor stops the task.
// GCC 12 destroys twice a capturing lambda written directly as an argument inside a co_await expression:
// name the lambda first.
#pragma once

#include "base/async/parked.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <cstdlib>
#include <exception>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kr {

// The outcome of a task: its value, or kTaskCancelled (same type as kr::Result<T>).
template <class T>
using TaskResult = std::expected<T, std::string>;

inline constexpr const char* kTaskCancelled = "tâche annulée";

namespace async_detail {

template <class T>
struct TaskState {
  std::optional<TaskResult<T>> outcome;
  std::vector<std::shared_ptr<Parked<TaskResult<T>>>> waiters;
  boost::asio::cancellation_signal signal;
  bool started = false;
  bool cancel_requested = false;

  void finish(TaskResult<T> result) {
    outcome = std::move(result);
    auto parked = std::move(waiters);
    waiters.clear();
    for (auto& waiter : parked) waiter->resume(*outcome);
  }
};

// co_spawn's completion handler. Being bound to no executor, it makes co_spawn deliver cancel() to the
// task at once rather than dispatching it, which from outside the loop would defer it to a later turn.
template <class T>
struct TaskCompletion {
  using cancellation_slot_type = boost::asio::cancellation_slot;
  cancellation_slot_type get_cancellation_slot() const noexcept { return state->signal.slot(); }
  void operator()(std::exception_ptr e) const {
    if (e) std::abort();
  }
  std::shared_ptr<TaskState<T>> state;
};

template <class T>
boost::asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> state, boost::asio::awaitable<T> body) {
  try {
    if constexpr (std::is_void_v<T>) {
      co_await std::move(body);
      state->finish({});
    } else {
      T value = co_await std::move(body);
      state->finish(std::move(value));
    }
  } catch (const boost::system::system_error& e) {
    if (!state->cancel_requested || e.code() != boost::asio::error::operation_aborted) std::abort();
    state->finish(std::unexpected(std::string(kTaskCancelled)));
  } catch (...) {
    std::abort();
  }
  // A cancellation left pending would make co_spawn's own last wait throw outside any handler.
  co_await boost::asio::this_coro::reset_cancellation_state();
}

}  // namespace async_detail

template <class T>
class TaskHandle {
 public:
  // An empty handle: is_finished() is false, cancel() does nothing; it must not be awaited.
  TaskHandle() = default;

  bool is_finished() const { return state_ && state_->outcome.has_value(); }

  void cancel() {
    if (!state_ || state_->outcome || state_->cancel_requested) return;
    state_->cancel_requested = true;
    // Not started yet: the starter sees the request and never runs the body.
    if (state_->started) state_->signal.emit(boost::asio::cancellation_type::terminal);
  }

  // The task's outcome. Throws operation_aborted when the awaiting task is itself cancelled; the awaited
  // task goes on.
  boost::asio::awaitable<TaskResult<T>> wait() const {
    if (!state_) std::abort();
    if (state_->outcome) co_return *state_->outcome;
    // Raw: the parked frame keeps this lambda, and a shared state there would keep itself alive.
    auto enter = [state = state_.get()](auto node) {
      std::erase_if(state->waiters, [](const auto& waiter) { return !waiter->waiting(); });
      state->waiters.push_back(std::move(node));
    };
    co_return co_await async_detail::park<TaskResult<T>>(std::move(enter));
  }

 private:
  template <class U>
  friend TaskHandle<U> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<U> body);

  explicit TaskHandle(std::shared_ptr<async_detail::TaskState<T>> state) : state_(std::move(state)) {}

  std::shared_ptr<async_detail::TaskState<T>> state_;
};

template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& executor, boost::asio::awaitable<T> body) {
  auto state = std::make_shared<async_detail::TaskState<T>>();
  boost::asio::post(executor, [executor, state, body = std::move(body)]() mutable {
    if (state->cancel_requested) {
      state->finish(std::unexpected(std::string(kTaskCancelled)));
      return;
    }
    state->started = true;
    boost::asio::co_spawn(executor, async_detail::run_task<T>(state, std::move(body)),
                          async_detail::TaskCompletion<T>{state});
  });
  return TaskHandle<T>(std::move(state));
}

}  // namespace kr
