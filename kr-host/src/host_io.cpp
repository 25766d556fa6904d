#include "host_io.hpp"

#include <boost/asio/post.hpp>

#include <semaphore>
#include <thread>

namespace kr {

namespace {

// Frames read ahead by the thread but not yet taken by the loop. Small, since a frame may be 64 MiB.
constexpr std::ptrdiff_t kReadAhead = 2;

}  // namespace

boost::asio::awaitable<std::optional<std::string>> WatchedFrameInput::next() {
  co_return co_await read_frame_payload(*io_, assembler_);
}

struct ThreadFrameInput::Shared {
  UnboundedQueue<std::string> payloads;  // closed after the last one
  std::counting_semaphore<kReadAhead> slots{kReadAhead};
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
