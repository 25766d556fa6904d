#include "base/async/one_shot.hpp"

#include "base/async/task.hpp"
#include "support/abort_death.hpp"
#include "support/async_test_support.hpp"

#include <gtest/gtest.h>
#include <boost/asio/post.hpp>

#include <chrono>
#include <thread>

namespace kr::test {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

asio::awaitable<WaitResult<int>> plain_wait(OneShot<int>* slot) {
  co_return co_await slot->wait();
}

asio::awaitable<WaitResult<int>> wait_until(OneShot<int>* slot, Clock::time_point deadline) {
  co_return co_await slot->wait_until(deadline);
}

asio::awaitable<WaitResult<int>> wait_for(OneShot<int>* slot, Clock::duration limit) {
  co_return co_await slot->wait_for(limit);
}

const WaitResult<int> kTimedOut = std::unexpected(WaitEnd::kTimedOut);
const WaitResult<int> kClosed = std::unexpected(WaitEnd::kClosed);

// What a waiting task ends with when its wait gives `result`.
TaskResult<WaitResult<int>> ended_with(WaitResult<int> result) {
  return result;
}

class OneShotTest : public LoopTest {
 protected:
  // The ways a caller may wait; each must see the value or the closing alike.
  enum Kind { kPlain, kFor, kUntil };

  TaskHandle<WaitResult<int>> start_wait(OneShot<int>* slot, Kind kind) {
    switch (kind) {
      case kPlain:
        return spawn(ex_, plain_wait(slot));
      case kFor:
        return spawn(ex_, wait_for(slot, kForever));
      case kUntil:
        break;
    }
    return spawn(ex_, wait_until(slot, Clock::now() + kForever));
  }

  static constexpr Kind kKinds[] = {kPlain, kFor, kUntil};
  OneShot<int> slot_;
};

TEST_F(OneShotTest, EachWaitGetsTheFirstValueSetBeforeOrDuringIt) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(kind);
    OneShot<int> early;
    EXPECT_TRUE(early.set(1));
    EXPECT_FALSE(early.set(3));
    auto before = start_wait(&early, kind);
    poll();
    EXPECT_EQ(outcome(before), ended_with(WaitResult<int>(1)));

    OneShot<int> late;
    auto during = start_wait(&late, kind);
    poll();
    EXPECT_FALSE(during.is_finished());
    EXPECT_TRUE(late.set(2));
    EXPECT_FALSE(late.set(3));
    poll();
    EXPECT_EQ(outcome(during), ended_with(WaitResult<int>(2)));
  }
}

TEST_F(OneShotTest, DeadlineWithoutValueTimesOut) {
  auto waiter = spawn(ex_, wait_for(&slot_, 1ms));
  run();
  EXPECT_EQ(outcome(waiter), ended_with(kTimedOut));
}

// The deadline is already past when the wait starts, so its timer is due on the next turn; whether the value
// arrives before that turn decides the outcome.
TEST_F(OneShotTest, ValueSetBeforeTheTimeOutIsDeliveredWins) {
  struct Case {
    bool set_before_timer_turn;
    WaitResult<int> expected;
  };
  for (const Case& c : {Case{true, WaitResult<int>(5)}, Case{false, kTimedOut}}) {
    SCOPED_TRACE(c.set_before_timer_turn);
    OneShot<int> slot;
    auto waiter = spawn(ex_, wait_until(&slot, Clock::now() - 1ms));
    io_.run_one();  // the waiter starts and parks; its expired timer has not been handled yet
    ASSERT_FALSE(waiter.is_finished());
    if (c.set_before_timer_turn) {
      EXPECT_TRUE(slot.set(5));
    }
    run();
    EXPECT_EQ(outcome(waiter), ended_with(c.expected));
  }
}

TEST_F(OneShotTest, ClosingEndsTheWaitUnlessAValueCameFirst) {
  for (Kind kind : kKinds) {
    SCOPED_TRACE(kind);
    OneShot<int> slot;
    auto waiter = start_wait(&slot, kind);
    poll();
    slot.close();
    EXPECT_FALSE(slot.set(1));
    EXPECT_TRUE(poll_to_idle());  // the deadline timer went with the wait
    EXPECT_EQ(outcome(waiter), ended_with(kClosed));
  }

  OneShot<int> closed_first;
  closed_first.close();
  auto after_close = spawn(ex_, plain_wait(&closed_first));
  OneShot<int> set_then_closed;
  set_then_closed.set(4);
  set_then_closed.close();
  auto value_kept = spawn(ex_, plain_wait(&set_then_closed));
  poll();
  EXPECT_EQ(outcome(after_close), ended_with(kClosed));
  EXPECT_EQ(outcome(value_kept), ended_with(WaitResult<int>(4)));
}

TEST_F(OneShotTest, DestroyingTheSlotWakesItsWaiter) {
  auto slot = std::make_unique<OneShot<int>>();
  auto waiter = spawn(ex_, plain_wait(slot.get()));
  poll();
  slot.reset();
  poll();
  EXPECT_EQ(outcome(waiter), ended_with(kClosed));
}

TEST_F(OneShotTest, CancelledWaiterLeavesTheSlotUsable) {
  auto waiter = start_wait(&slot_, kFor);
  poll();
  waiter.cancel();
  EXPECT_TRUE(poll_to_idle());  // the deadline timer went with the wait
  EXPECT_EQ(outcome(waiter), TaskResult<WaitResult<int>>(std::unexpected(std::string("tâche annulée"))));
  EXPECT_TRUE(slot_.set(9));
  auto next = start_wait(&slot_, kPlain);
  poll();
  EXPECT_EQ(outcome(next), ended_with(WaitResult<int>(9)));
}

TEST_F(OneShotTest, AnotherThreadSetsThroughTheLoop) {
  auto waiter = start_wait(&slot_, kPlain);
  poll();
  std::thread producer([this] { asio::post(io_, [this] { slot_.set(11); }); });
  run();  // the parked waiter keeps the loop running until the posted set arrives
  producer.join();
  EXPECT_EQ(outcome(waiter), ended_with(WaitResult<int>(11)));
}

TEST(OneShotDeathTest, ASecondConcurrentWaitAborts) {
  KR_EXPECT_ABORTS({
    asio::io_context io;
    OneShot<int> slot;
    spawn(io.get_executor(), plain_wait(&slot));
    spawn(io.get_executor(), plain_wait(&slot));
    io.poll();
  });
}

}  // namespace
}  // namespace kr::test
