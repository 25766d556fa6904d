/*
 * Tests for spawning coroutines as tasks on the LoopTest fixture's loop, where `spawn` hands back
 * a TaskHandle whose outcome is read with `outcome` or awaited with `store_outcome`. Each test
 * starts tasks, drives the loop with `poll`, `run` or `poll_to_idle`, and checks the result. The
 * body never runs inside `spawn` itself, only on a later loop turn. A cancelled task ends with the
 * cancellation error unless it returns anyway. An exception other than cancellation that leaves a
 * task aborts the process.
 */
#include "base/async/task.hpp"

#include "support/abort_death.hpp"
#include "support/async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/this_coro.hpp>
#include <boost/system/system_error.hpp>

#include <chrono>
#include <stdexcept>
#include <string>

namespace kr::test {
namespace {

using namespace std::chrono_literals;

// Sets the flag as its first step, so a test can tell whether the body has started at all.
asio::awaitable<int> mark_and_answer(bool* ran, int value) {
  *ran = true;
  co_return value;
}

// Long enough to live on the heap, so that a copy lost or destroyed twice shows under the sanitizer.
const std::string kLongText(100, 'x');

// The 1 ms sleep keeps the task unfinished until the loop runs, so both awaiters are already
// parked when it ends.
asio::awaitable<std::string> text_later() {
  co_await sleep_for(1ms);
  co_return kLongText;
}

// The guard's destructor sets the flag only when the coroutine frame unwinds, which shows that
// cancellation tore the frame down rather than leaving it parked.
asio::awaitable<int> sleep_forever(bool* unwound) {
  struct Unwind {
    bool* flag;
    ~Unwind() { *flag = true; }
  } unwind{unwound};
  co_await sleep_for(kForever);
  co_return 0;
}

// Spawns a child from inside the loop; gives whether the child's body had run when spawn returned.
asio::awaitable<bool> child_ran_inside_spawn(bool* child_ran) {
  auto executor = co_await asio::this_coro::executor;
  auto child = spawn(executor, mark_and_answer(child_ran, 1));
  // Read before any co_await, so it shows only what `spawn` did on its own; true would mean the
  // child ran inside the call.
  bool ran_inside = *child_ran;
  auto child_result = co_await child.wait();
  EXPECT_EQ(child_result, 1);
  co_return ran_inside;
}

TEST_F(LoopTest, BodyNeverRunsInsideSpawn) {
  bool ran = false;
  auto top = spawn(ex_, mark_and_answer(&ran, 7));
  EXPECT_FALSE(ran);
  EXPECT_FALSE(top.is_finished());
  poll();
  EXPECT_TRUE(ran);
  EXPECT_EQ(outcome(top), TaskResult<int>(7));

  bool child_ran = false;
  auto parent = spawn(ex_, child_ran_inside_spawn(&child_ran));
  poll();
  // The parent gives false because the child first ran after spawn returned, yet the child did run
  // by the end of the poll.
  EXPECT_EQ(outcome(parent), TaskResult<bool>(false));
  EXPECT_TRUE(child_ran);
}

TEST_F(LoopTest, EveryAwaiterGetsTheOutcomeAndALateOneAtOnce) {
  using Text = TaskResult<std::string>;
  auto task = spawn(ex_, text_later());
  std::optional<Text> first, second, late;
  spawn(ex_, store_outcome(task, &first));
  spawn(ex_, store_outcome(task, &second));
  run();
  EXPECT_EQ(first, Text(kLongText));
  EXPECT_EQ(second, Text(kLongText));

  // The task finished earlier, so this awaiter must get the stored outcome at once rather than
  // wait for a wake-up.
  auto late_task = spawn(ex_, store_outcome(task, &late));
  io_.run_one();  // its start: the wait must not suspend
  EXPECT_TRUE(late_task.is_finished());
  EXPECT_EQ(late, Text(kLongText));
}

asio::awaitable<void> nothing() {
  co_return;
}

TEST_F(LoopTest, VoidTaskReportsCompletion) {
  auto task = spawn(ex_, nothing());
  poll();
  EXPECT_EQ(outcome(task), TaskResult<void>());
}

// The error every task cancelled by its handle ends with, when it does not return a value of its
// own.
const TaskResult<int> kCancelled = std::unexpected(std::string("tâche annulée"));

TEST_F(LoopTest, CancelBeforeStartNeverRunsTheBody) {
  bool ran = false;
  auto task = spawn(ex_, mark_and_answer(&ran, 1));
  // Cancelled before any loop turn, so the queued start must notice the cancellation and skip the
  // body.
  task.cancel();
  poll();
  EXPECT_FALSE(ran);
  EXPECT_EQ(outcome(task), kCancelled);
}

TEST_F(LoopTest, CancelWhileWaitingUnwindsTheTask) {
  bool unwound = false;
  auto task = spawn(ex_, sleep_forever(&unwound));
  poll();
  EXPECT_FALSE(task.is_finished());
  task.cancel();
  EXPECT_FALSE(task.is_finished());  // it unwinds on a later turn
  EXPECT_TRUE(poll_to_idle());       // the timer went with the task
  EXPECT_TRUE(unwound);
  EXPECT_EQ(outcome(task), kCancelled);
}

TEST_F(LoopTest, CancelAfterTheEndKeepsTheValue) {
  bool ran = false;
  auto task = spawn(ex_, mark_and_answer(&ran, 4));
  poll();
  task.cancel();
  poll();
  EXPECT_EQ(outcome(task), TaskResult<int>(4));
}

// The cancellation arrives as a system_error thrown from the awaited sleep; swallowing it lets the
// task finish normally with 5.
asio::awaitable<int> catch_cancellation() {
  try {
    co_await sleep_for(kForever);
  } catch (const boost::system::system_error&) {
  }
  co_return 5;
}

asio::awaitable<int> cancel_self_and_return(TaskHandle<int>* self) {
  // No co_await follows, so there is no suspension point where the cancellation can surface.
  self->cancel();
  co_return 3;  // no wait follows: the cancellation never surfaces
}

TEST_F(LoopTest, TaskThatFinishesDespiteCancelKeepsItsValue) {
  auto catching = spawn(ex_, catch_cancellation());
  TaskHandle<int> self;
  // The handle is assigned after spawn returns, and the body first runs at the poll below, so
  // `self` already holds the handle when the body calls cancel on it.
  self = spawn(ex_, cancel_self_and_return(&self));
  poll();
  catching.cancel();
  EXPECT_TRUE(poll_to_idle());
  EXPECT_EQ(outcome(catching), TaskResult<int>(5));
  EXPECT_EQ(outcome(self), TaskResult<int>(3));
}

TEST_F(LoopTest, CancellingAnAwaiterLeavesTheAwaitedTaskRunning) {
  auto awaited = spawn(ex_, catch_cancellation());
  std::optional<TaskResult<int>> seen_by_cancelled, seen_by_other;
  auto cancelled = spawn(ex_, store_outcome(awaited, &seen_by_cancelled));
  auto other = spawn(ex_, store_outcome(awaited, &seen_by_other));
  poll();
  // Only the awaiting task is cancelled; the task it awaits must keep running.
  cancelled.cancel();
  poll();
  EXPECT_EQ(outcome(cancelled), TaskResult<void>(std::unexpected(std::string("tâche annulée"))));
  EXPECT_FALSE(awaited.is_finished());

  awaited.cancel();  // it catches this and returns its value
  EXPECT_TRUE(poll_to_idle());
  // The cancelled awaiter unwound before the awaited task ended, so its slot is never written.
  EXPECT_FALSE(seen_by_cancelled.has_value());
  EXPECT_EQ(seen_by_other, TaskResult<int>(5));
}

asio::awaitable<void> throw_logic_error() {
  throw std::logic_error("bug");
  co_return;
}

asio::awaitable<void> throw_aborted_uncancelled() {
  // The operation_aborted error is thrown without any cancellation request, so it still counts as
  // an escaping exception.
  throw boost::system::system_error(asio::error::operation_aborted);
  co_return;
}

TEST(TaskDeathTest, AnExceptionEscapingATaskAbortsTheProcess) {
  using Body = asio::awaitable<void> (*)();
  // Each body runs on a fresh io_context inside the abort check.
  for (Body body : {&throw_logic_error, &throw_aborted_uncancelled}) {
    KR_EXPECT_ABORTS({
      asio::io_context io;
      spawn(io.get_executor(), body());
      io.run();
    });
  }
}

}  // namespace
}  // namespace kr::test
