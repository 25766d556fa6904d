#include "host_io.hpp"

#include <boost/asio/post.hpp>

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

}  // namespace kr
