#include "base/async/async_mutex.hpp"

#include "base/async/task.hpp"
#include "support/async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <optional>
#include <string>
#include <vector>

namespace kr::test {
namespace {

// Who entered the critical section, in order, and how many were ever inside at once.
struct Log {
  std::vector<std::string> entered;
  int inside = 0;
  int most_inside = 0;
};

// Holds the lock across `turns` yields to the loop, so that others get every chance to break in.
asio::awaitable<void> critical(AsyncMutex* mutex, Log* log, std::string name, int turns) {
  AsyncMutex::Guard guard = co_await mutex->lock();
  log->entered.push_back(name);
  log->most_inside = std::max(log->most_inside, ++log->inside);
  struct Leave {
    Log* log;
    ~Leave() { --log->inside; }
  } leave{log};
  auto executor = co_await asio::this_coro::executor;
  for (int i = 0; i < turns; ++i) co_await asio::post(executor, asio::use_awaitable);
}

// Holds the lock until cancelled.
asio::awaitable<void> hold_forever(AsyncMutex* mutex, Log* log) {
  AsyncMutex::Guard guard = co_await mutex->lock();
  log->entered.push_back("holder");
  co_await sleep_for(kForever);
}

using Names = std::vector<std::string>;
const TaskResult<void> kCancelled = std::unexpected(std::string("tâche annulée"));

TEST_F(LoopTest, WaitersGetTheLockInArrivalOrder) {
  AsyncMutex mutex;
  Log log;
  std::optional<AsyncMutex::Guard> held = mutex.try_lock();
  ASSERT_TRUE(held);
  spawn(ex_, critical(&mutex, &log, "a", 2));
  spawn(ex_, critical(&mutex, &log, "b", 2));
  spawn(ex_, critical(&mutex, &log, "c", 2));
  poll();
  EXPECT_TRUE(log.entered.empty());

  held.reset();
  // Handed to "a" already: a newcomer can neither take it nor get ahead of "b" and "c".
  EXPECT_FALSE(mutex.try_lock());
  spawn(ex_, critical(&mutex, &log, "d", 2));
  EXPECT_TRUE(poll_to_idle());
  EXPECT_EQ(log.entered, (Names{"a", "b", "c", "d"}));
  EXPECT_EQ(log.most_inside, 1);
  EXPECT_FALSE(mutex.is_locked());
}

TEST_F(LoopTest, TryLockAndGuardMoves) {
  AsyncMutex mutex;
  std::optional<AsyncMutex::Guard> first = mutex.try_lock();
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->owns_lock());
  EXPECT_FALSE(mutex.try_lock());

  AsyncMutex::Guard moved = std::move(*first);
  EXPECT_FALSE(first->owns_lock());
  first.reset();  // the emptied guard releases nothing
  EXPECT_TRUE(mutex.is_locked());

  AsyncMutex::Guard assigned;
  assigned = std::move(moved);
  EXPECT_TRUE(mutex.is_locked());
  assigned = AsyncMutex::Guard();  // assigning over a holding guard releases
  EXPECT_FALSE(mutex.is_locked());
  EXPECT_TRUE(mutex.try_lock());
}

// "b" and "c" wait behind a held lock; "b" is cancelled either before the lock is released or after it was
// handed to "b" but before "b" resumed.
TEST_F(LoopTest, CancelledWaiterNeverLeaksOrDoublesTheLock) {
  struct Case {
    bool release_before_cancel;
    Names entered;
  };
  for (const Case& c : {Case{false, {"c"}}, Case{true, {"b", "c"}}}) {
    SCOPED_TRACE(c.release_before_cancel);
    AsyncMutex mutex;
    Log log;
    std::optional<AsyncMutex::Guard> held = mutex.try_lock();
    auto b = spawn(ex_, critical(&mutex, &log, "b", 1));
    auto waiter_c = spawn(ex_, critical(&mutex, &log, "c", 1));
    poll();
    if (c.release_before_cancel) held.reset();
    b.cancel();
    poll();
    held.reset();
    EXPECT_TRUE(poll_to_idle());
    EXPECT_EQ(log.entered, c.entered);
    EXPECT_EQ(log.most_inside, 1);
    EXPECT_EQ(outcome(b), kCancelled);
    EXPECT_EQ(outcome(waiter_c), TaskResult<void>());
    EXPECT_FALSE(mutex.is_locked());
  }
}

TEST_F(LoopTest, CancelledHolderReleasesTheLock) {
  AsyncMutex mutex;
  Log log;
  auto holder = spawn(ex_, hold_forever(&mutex, &log));
  auto next = spawn(ex_, critical(&mutex, &log, "next", 1));
  poll();
  EXPECT_EQ(log.entered, (Names{"holder"}));
  holder.cancel();
  EXPECT_TRUE(poll_to_idle());
  EXPECT_EQ(log.entered, (Names{"holder", "next"}));
  EXPECT_EQ(outcome(holder), kCancelled);
  EXPECT_EQ(outcome(next), TaskResult<void>());
  EXPECT_FALSE(mutex.is_locked());
}

}  // namespace
}  // namespace kr::test
