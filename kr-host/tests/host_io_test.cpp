#include "host_io.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kr {
namespace {

namespace asio = boost::asio;

// Generous: nothing waits this long unless something is wrong.
constexpr std::chrono::seconds kPatience{20};

// An output the test holds shut: every write blocks until open() and then takes what `step` says, recorded
// in order. By default it takes every byte.
class GatedOutput final : public FdIo {
 public:
  // Bytes taken by the next write, or -1 with errno set.
  std::function<long(std::size_t size)> step = [](std::size_t size) { return static_cast<long>(size); };

  long read(void*, std::size_t) override { return -1; }
  long write(const void* buffer, std::size_t size) override {
    std::unique_lock lock(mutex_);
    ++entered_;
    changed_.notify_all();
    changed_.wait(lock, [this] { return open_; });
    const long n = step(size);
    const int error = errno;
    if (n > 0) written_.append(static_cast<const char*>(buffer), static_cast<std::size_t>(n));
    changed_.notify_all();
    lock.unlock();
    // Set last, as write(2) leaves it: the sanitizers' lock interceptors may change errno.
    errno = error;
    return n;
  }

  void open() {
    const std::lock_guard lock(mutex_);
    open_ = true;
    changed_.notify_all();
  }
  // Whether `count` writes have begun before the deadline.
  bool entered(int count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return entered_ >= count; });
  }
  // Whether `size` bytes were written before the deadline.
  bool holds(std::size_t size) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return written_.size() >= size; });
  }
  std::string written() {
    const std::lock_guard lock(mutex_);
    return written_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int entered_ = 0;
  std::string written_;
};

std::string frame_of(std::size_t payload_size, char fill) {
  auto frame = encode_frame(JsonObject{{"id", std::string(payload_size, fill)}});
  if (!frame) std::abort();
  return std::move(*frame);
}

// Runs the loop until `done` holds or the deadline passes; whether it held.
// The frame writer of `queue` on a writing thread over `output`, started; `ended` turns true when it ends.
// The writer alone keeps the thread's owner.
void start_writer(asio::io_context& loop, const std::shared_ptr<FdIo>& output,
                  const std::shared_ptr<FrameQueue>& queue, bool& ended) {
  asio::co_spawn(loop, frame_writer(queue, std::make_shared<ThreadFrameOutput>(loop.get_executor(), output)),
                 [&ended](std::exception_ptr e) {
                   if (e) std::abort();
                   ended = true;
                 });
  loop.poll();
}

// Whether the test holds the last reference to `output` before the deadline: the thread has ended.
bool released(const std::shared_ptr<GatedOutput>& output) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (output.use_count() > 1) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

bool run_until(asio::io_context& loop, const std::function<bool()>& done) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    loop.restart();
    loop.run_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A reader that takes nothing: every frame is still sent at once and the loop goes on; once it reads, the
// frames arrive whole and in order.
TEST(ThreadFrameOutput, ASlowReaderNeverHoldsUpTheLoop) {
  asio::io_context loop;
  auto gate = std::make_shared<GatedOutput>();
  auto queue = std::make_shared<FrameQueue>();
  bool writer_ended = false;
  start_writer(loop, gate, queue, writer_ended);

  std::string expected;
  auto sends = std::async(std::launch::async, [&] {
    for (int i = 0; i < 400; ++i) {
      const Json message = JsonObject{{"re", std::string(1000, static_cast<char>('a' + i % 26))}};
      expected += *encode_frame(message);
      if (!send_frame(*queue, message)) return false;
      loop.restart();
      loop.poll();
    }
    return true;
  });
  const bool loop_went_on = sends.wait_for(kPatience) == std::future_status::ready;
  gate->open();  // lets a stuck loop go, so that the test ends
  ASSERT_TRUE(loop_went_on);
  ASSERT_TRUE(sends.get());
  EXPECT_TRUE(gate->entered(1));

  ASSERT_TRUE(run_until(loop, [&] { return gate->written().size() >= expected.size(); }));
  EXPECT_TRUE(gate->written() == expected);
  queue->close();
  ASSERT_TRUE(run_until(loop, [&] { return writer_ended; }));
}

// Like a pipe, the output takes bytes at once until kHeld of them wait for the thread; then it refuses them
// and the writer waits until the thread has taken what was held.
TEST(ThreadFrameOutput, TakesBytesUntilItHoldsItsShare) {
  constexpr std::size_t held = ThreadFrameOutput::kHeld;
  asio::io_context loop;
  auto gate = std::make_shared<GatedOutput>();
  ThreadFrameOutput output(loop.get_executor(), gate);
  const std::string first(100, 'a'), second(held - 1, 'b'), third(1, 'c'), fourth(5, 'd');

  ASSERT_EQ(output.write(first.data(), first.size()), 100);
  ASSERT_TRUE(gate->entered(1));  // the thread writes the first bytes: nothing is held any more
  ASSERT_EQ(output.write(second.data(), second.size()), static_cast<long>(held - 1));
  ASSERT_EQ(output.write(third.data(), third.size()), 1);
  errno = 0;
  EXPECT_EQ(output.write(fourth.data(), fourth.size()), -1);
  EXPECT_EQ(errno, EAGAIN);

  bool writable = false;
  asio::co_spawn(loop, output.writable(), [&](std::exception_ptr e, bool ready) {
    if (e) std::abort();
    writable = ready;
  });
  loop.poll();
  EXPECT_FALSE(writable);
  gate->open();
  ASSERT_TRUE(run_until(loop, [&] { return writable; }));
  ASSERT_EQ(output.write(fourth.data(), fourth.size()), 5);
  ASSERT_TRUE(gate->holds(held + 105));
  EXPECT_TRUE(gate->written() == first + second + third + fourth);
}

// Once its owner is gone, the thread finishes the write under way, writes nothing more and ends, letting go
// of the output, whether bytes were still held for it or not.
TEST(ThreadFrameOutput, EndsWithItsOwnerDroppingWhatItHasNotTaken) {
  for (const std::size_t held_size : {std::size_t{20}, std::size_t{0}}) {
    asio::io_context loop;
    auto gate = std::make_shared<GatedOutput>();
    const std::string taken(10, 't'), held(held_size, 'h');
    {
      ThreadFrameOutput output(loop.get_executor(), gate);
      ASSERT_EQ(output.write(taken.data(), taken.size()), 10);
      ASSERT_TRUE(gate->entered(1));
      if (!held.empty()) {
        ASSERT_EQ(output.write(held.data(), held.size()), 20);
      }
    }
    gate->open();
    EXPECT_TRUE(released(gate)) << held_size;
    EXPECT_EQ(gate->written(), taken) << held_size;
  }
}

// A thread waiting for bytes is woken by its owner going: it ends and lets go of the output.
TEST(ThreadFrameOutput, AnIdleThreadEndsWithItsOwner) {
  asio::io_context loop;
  auto gate = std::make_shared<GatedOutput>();
  gate->open();
  {
    ThreadFrameOutput output(loop.get_executor(), gate);
    const std::string bytes(10, 'b');
    ASSERT_EQ(output.write(bytes.data(), bytes.size()), 10);
    ASSERT_TRUE(gate->holds(10));
    // Long enough for the thread to be back waiting for more; nothing shows when it is.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(released(gate));
  EXPECT_EQ(gate->written(), "bbbbbbbbbb");
}

// The thread retries interrupted and short writes; a failed write, or an output that takes no more (a
// blocking write cannot be told to wait), ends it, and the writer with it: later sends learn that the
// extension is gone.
TEST(ThreadFrameOutput, WritesWholeUntilTheOutputFails) {
  struct Case {
    const char* name;
    // One per write, then every byte: -1 is a broken pipe, -2 an interrupt, -3 a write that would block.
    std::vector<long> steps;
    bool fails;
  };
  const Case cases[] = {
      {"interrupted and short writes", {-2, 3, -2, 1, 7}, false},
      {"a broken pipe", {5, -1}, true},
      {"an output that takes no more", {0}, true},
      {"an output that would block", {-3}, true},
  };
  for (const Case& c : cases) {
    asio::io_context loop;
    auto gate = std::make_shared<GatedOutput>();
    std::size_t next = 0;
    gate->step = [&c, &next](std::size_t size) -> long {
      if (next == c.steps.size()) return static_cast<long>(size);
      const long step = c.steps[next++];
      if (step < 0) {
        errno = step == -1 ? EPIPE : step == -2 ? EINTR : EAGAIN;
        return -1;
      }
      return std::min(step, static_cast<long>(size));
    };
    auto queue = std::make_shared<FrameQueue>();
    bool writer_ended = false;
    start_writer(loop, gate, queue, writer_ended);
    // The first frame goes to the thread, the second fills what the output holds, the third waits in the
    // queue while the writer waits for room.
    const std::string frames[] = {frame_of(50, 'x'), frame_of(ThreadFrameOutput::kHeld, 'y'),
                                  frame_of(50, 'z')};
    ASSERT_TRUE(queue->push(frames[0])) << c.name;
    ASSERT_TRUE(gate->entered(1)) << c.name;
    ASSERT_TRUE(queue->push(frames[1])) << c.name;
    ASSERT_TRUE(queue->push(frames[2])) << c.name;
    loop.restart();
    loop.poll();
    EXPECT_FALSE(writer_ended) << c.name;
    gate->open();
    if (c.fails) {
      ASSERT_TRUE(run_until(loop, [&] { return writer_ended; })) << c.name;
      EXPECT_TRUE(queue->closed()) << c.name;
      EXPECT_EQ(send_frame(*queue, JsonObject{}).error(), "extension déconnectée") << c.name;
    } else {
      const std::string all = frames[0] + frames[1] + frames[2];
      ASSERT_TRUE(run_until(loop, [&] { return gate->written().size() >= all.size(); })) << c.name;
      EXPECT_TRUE(gate->written() == all) << c.name;
      EXPECT_FALSE(writer_ended) << c.name;
      queue->close();
      ASSERT_TRUE(run_until(loop, [&] { return writer_ended; })) << c.name;
    }
  }
}

// Once a write has failed on the thread, every send fails at once, before the writer has written again:
// whether it idled with nothing queued (the send would otherwise go straight to the output) or waited for
// room with a frame queued.
TEST(ThreadFrameOutput, EverySendAfterAFailedWriteFails) {
  for (const bool writer_waits : {false, true}) {
    asio::io_context loop;
    auto gate = std::make_shared<GatedOutput>();
    gate->step = [](std::size_t) -> long {
      errno = EPIPE;
      return -1;
    };
    auto queue = std::make_shared<FrameQueue>();
    bool writer_ended = false;
    start_writer(loop, gate, queue, writer_ended);
    ASSERT_TRUE(queue->push(frame_of(50, 'x'))) << writer_waits;
    ASSERT_TRUE(gate->entered(1)) << writer_waits;
    if (writer_waits) {
      // The second frame fills what the output holds, the third waits in the queue.
      ASSERT_TRUE(queue->push(frame_of(ThreadFrameOutput::kHeld, 'y')));
      ASSERT_TRUE(queue->push(frame_of(50, 'z')));
      loop.restart();
      loop.poll();
      EXPECT_FALSE(queue->closed());
    }
    gate->open();
    ASSERT_TRUE(released(gate)) << writer_waits;  // the thread has ended on the failed write
    for (int send = 0; send < 2; ++send) {
      const Result<void> sent = send_frame(*queue, JsonObject{{"re", "h1"}});
      EXPECT_FALSE(sent) << writer_waits << " " << send;
      if (!sent) {
        EXPECT_EQ(sent.error(), "extension déconnectée") << writer_waits << " " << send;
      }
    }
    EXPECT_EQ(gate->written(), "") << writer_waits;
    ASSERT_TRUE(run_until(loop, [&] { return writer_ended; })) << writer_waits;
  }
}

}  // namespace
}  // namespace kr
