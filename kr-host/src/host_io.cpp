#include "host_io.hpp"

#include "base/async/one_shot.hpp"

#include <boost/asio/post.hpp>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace kr {

namespace {

// Frames read ahead by the thread but not yet taken by the loop. Small, since a frame may be 64 MiB.
constexpr std::ptrdiff_t kReadAhead = 2;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> WatchedFrameInput::next() {
  co_return co_await read_frame_payload(*io_, assembler_);
}

// Frames the reading thread may read before the loop takes one. A mutex and a condition rather than
// std::counting_semaphore: libstdc++ 12 builds that on its atomic waits, which on Windows (no futex) can miss
// a release and leave the reader asleep for seconds.
class ReadAheadSlots {
 public:
  void acquire() {
    std::unique_lock lock(mutex_);
    freed_.wait(lock, [this] { return free_ > 0; });
    --free_;
  }
  void release() {
    {
      const std::lock_guard lock(mutex_);
      ++free_;
    }
    freed_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable freed_;
  std::ptrdiff_t free_ = kReadAhead;
};

struct ThreadFrameInput::Shared {
  UnboundedQueue<std::string> payloads;  // closed after the last one
  ReadAheadSlots slots;
};

ThreadFrameInput::ThreadFrameInput(boost::asio::any_io_executor loop, std::shared_ptr<FdIo> io)
    : shared_(std::make_shared<Shared>()) {
  std::thread([shared = shared_, loop, io] {
    while (true) {
      shared->slots.acquire();
      std::optional<std::string> payload = read_frame_payload(*io);
      const bool end = !payload;
      boost::asio::post(loop, [shared, payload = std::move(payload)]() mutable {
        if (payload) {
          shared->payloads.push(std::move(*payload));
        } else {
          shared->payloads.close();
        }
      });
      if (end) return;
    }
  }).detach();
}

boost::asio::awaitable<std::optional<std::string>> ThreadFrameInput::next() {
  auto payload = co_await shared_->payloads.pop();
  if (payload) shared_->slots.release();
  co_return payload;
}

struct ThreadFrameOutput::Shared {
  explicit Shared(boost::asio::any_io_executor executor) : loop(std::move(executor)) {}

  // The thread's body: writes what the loop gives, one batch at a time, until a write fails or the owner is
  // gone.
  static void write_held(const std::shared_ptr<Shared>& shared, FdIo& io) {
    std::string taken;
    while (true) {
      {
        std::unique_lock lock(shared->mutex);
        shared->filled.wait(lock, [&] { return !shared->held.empty() || shared->dropped; });
        if (shared->dropped) return;
        taken.swap(shared->held);
        wake_writer(shared);
      }
      const bool written = write_all(io, taken);
      taken.clear();
      if (!written) {
        const std::lock_guard lock(shared->mutex);
        shared->failed = true;
        wake_writer(shared);
        return;
      }
    }
  }

  // With the mutex held, so that nothing is posted once the owner is gone: resumes a writer waiting for
  // room. Only then: a post per batch costs the loop a wake-up.
  static void wake_writer(const std::shared_ptr<Shared>& shared) {
    if (!shared->writer_waits || shared->dropped) return;
    shared->writer_waits = false;
    boost::asio::post(shared->loop, [shared] {
      if (auto waiting = std::move(shared->waiting)) waiting->set(true);
    });
  }

  boost::asio::any_io_executor loop;
  std::mutex mutex;
  std::condition_variable filled;
  // Under the mutex.
  std::string held;      // given by the loop, not taken by the thread yet
  bool failed = false;   // the thread has ended on a failed write
  bool dropped = false;  // the owner is gone
  bool writer_waits = false;
  // Loop thread only.
  std::shared_ptr<OneShot<bool>> waiting;
};

ThreadFrameOutput::ThreadFrameOutput(boost::asio::any_io_executor loop, std::shared_ptr<FdIo> io)
    : shared_(std::make_shared<Shared>(std::move(loop))) {
  std::thread([shared = shared_, io = std::move(io)] { Shared::write_held(shared, *io); }).detach();
}

ThreadFrameOutput::~ThreadFrameOutput() {
  {
    const std::lock_guard lock(shared_->mutex);
    shared_->dropped = true;
  }
  shared_->filled.notify_one();
  shared_->waiting.reset();
}

long ThreadFrameOutput::read(void*, std::size_t) {
  errno = EBADF;
  return -1;
}

long ThreadFrameOutput::write(const void* buffer, std::size_t size) {
  int error = 0;
  {
    const std::lock_guard lock(shared_->mutex);
    if (shared_->failed) {
      error = EPIPE;
    } else if (shared_->held.size() >= kHeld) {
      error = EAGAIN;
    } else {
      shared_->held.append(static_cast<const char*>(buffer), size);
    }
  }
  if (error != 0) {
    errno = error;
    return -1;
  }
  shared_->filled.notify_one();
  return static_cast<long>(size);
}

boost::asio::awaitable<long> ThreadFrameOutput::read_some(void*, std::size_t) {
  errno = EBADF;
  co_return -1;
}

bool ThreadFrameOutput::failed() const {
  const std::lock_guard lock(shared_->mutex);
  return shared_->failed;
}

boost::asio::awaitable<bool> ThreadFrameOutput::writable() {
  while (true) {
    {
      const std::lock_guard lock(shared_->mutex);
      if (shared_->failed || shared_->held.size() < kHeld) break;
      shared_->writer_waits = true;
    }
    // The thread's wake-up runs on the loop, so it cannot come between the look above and this.
    auto waiting = std::make_shared<OneShot<bool>>();
    shared_->waiting = waiting;
    (void)co_await waiting->wait();
  }
  co_return true;
}

}  // namespace kr
