#include "base/async/unbounded_queue.hpp"

#include "base/async/task.hpp"
#include "support/abort_death.hpp"
#include "support/async_test_support.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <vector>

namespace kr::test {
namespace {

// Takes items until the end of the queue.
asio::awaitable<void> drain(UnboundedQueue<int>* queue, std::vector<int>* taken) {
  while (true) {
    std::optional<int> item = co_await queue->pop();
    if (!item) co_return;
    taken->push_back(*item);
  }
}

asio::awaitable<std::optional<int>> pop_one(UnboundedQueue<int>* queue) {
  co_return co_await queue->pop();
}

using Taken = std::vector<int>;

TEST_F(LoopTest, ItemsLeaveInPushOrderWhetherTheConsumerWaitsOrNot) {
  UnboundedQueue<int> queue;
  Taken taken;
  EXPECT_TRUE(queue.push(1));
  EXPECT_TRUE(queue.push(2));
  auto consumer = spawn(ex_, drain(&queue, &taken));
  poll();
  EXPECT_EQ(taken, (Taken{1, 2}));

  // The consumer waits: the first push goes to it, the others queue behind within the same turn.
  queue.push(3);
  queue.push(4);
  queue.push(5);
  EXPECT_EQ(queue.size(), 2u);
  poll();
  EXPECT_EQ(taken, (Taken{1, 2, 3, 4, 5}));
  EXPECT_FALSE(consumer.is_finished());

  queue.close();  // wakes the waiting consumer with the end
  poll();
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_FALSE(queue.push(6));
  EXPECT_EQ(queue.size(), 0u);
}

TEST_F(LoopTest, ClosedQueueStillHandsOutWhatWasPushedBefore) {
  UnboundedQueue<int> queue;
  queue.push(1);
  queue.push(2);
  queue.close();
  EXPECT_FALSE(queue.push(3));
  Taken taken;
  auto consumer = spawn(ex_, drain(&queue, &taken));
  poll();
  EXPECT_TRUE(consumer.is_finished());
  EXPECT_EQ(taken, (Taken{1, 2}));
}

TEST_F(LoopTest, CancellingTheConsumerLosesNoItem) {
  struct Case {
    bool push_before_cancel;  // the item is handed over before the cancellation reaches the consumer
    TaskResult<std::optional<int>> consumer_ends_with;
    std::optional<int> next_pop;
  };
  const Case cases[] = {
      {false, std::unexpected(std::string("tâche annulée")), 7},
      {true, std::optional<int>(7), std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.push_before_cancel);
    UnboundedQueue<int> queue;
    auto consumer = spawn(ex_, pop_one(&queue));
    poll();
    if (c.push_before_cancel) queue.push(7);
    consumer.cancel();
    if (!c.push_before_cancel) queue.push(7);
    poll();
    EXPECT_EQ(outcome(consumer), c.consumer_ends_with);

    queue.close();  // so that the next pop ends even when nothing is left
    auto next = spawn(ex_, pop_one(&queue));
    poll();
    EXPECT_EQ(outcome(next), TaskResult<std::optional<int>>(c.next_pop));
  }
}

TEST(UnboundedQueueDeathTest, ASecondConcurrentConsumerAborts) {
  KR_EXPECT_ABORTS({
    asio::io_context io;
    UnboundedQueue<int> queue;
    spawn(io.get_executor(), pop_one(&queue));
    spawn(io.get_executor(), pop_one(&queue));
    io.poll();
  });
}

}  // namespace
}  // namespace kr::test
