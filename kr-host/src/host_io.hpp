// The host's two ends of the browser's pipes as the host loop uses them: inbound frames awaited one at a
// time, and the output the frame writer writes to.
//
// Inbound frames come either straight from a watched descriptor on the loop (no other thread involved) or,
// where the input cannot be watched (a regular file; anonymous pipes on Windows), from a reading thread
// that hands each payload over to the loop. Outbound bytes go likewise to a watched descriptor or, where
// the output cannot be watched and a slow reader must not stop the loop (Windows), to a writing thread.
// Which one is the platform's choice (open_host_io).
#pragma once

#include "wire.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kr {

class FrameInput {
 public:
  virtual ~FrameInput() = default;
  // The payload of the next frame; none at end of input, on a read error or for an announced length above
  // kMaxInboundPayload. Awaited by one task at a time.
  virtual boost::asio::awaitable<std::optional<std::string>> next() = 0;
};

// Reads on the loop, through a watched non-blocking descriptor.
class WatchedFrameInput final : public FrameInput {
 public:
  explicit WatchedFrameInput(std::shared_ptr<AsyncFdIo> io) : io_(std::move(io)) {}
  boost::asio::awaitable<std::optional<std::string>> next() override;

 private:
  std::shared_ptr<AsyncFdIo> io_;
  FrameAssembler assembler_;
};

// Reads with blocking calls on a thread of its own, a couple of frames ahead of the loop at most. The thread
// ends after the first frame that cannot be read; while the loop takes no frame it waits, and it is left to
// end with the process.
class ThreadFrameInput final : public FrameInput {
 public:
  ThreadFrameInput(boost::asio::any_io_executor loop, std::shared_ptr<FdIo> io);
  boost::asio::awaitable<std::optional<std::string>> next() override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

// Writes with blocking calls on a thread of its own, so the loop never waits on the output. It takes bytes
// as a pipe does: at once while fewer than kHeld wait for the thread, else it fails with EAGAIN until the
// thread has taken them (writable() resumes then). The thread writes what it took whole and in order; once
// a write fails or the output accepts no more, it ends, failed() says so and every later write fails with
// EPIPE. Destroying the object drops the bytes the thread has not taken; the thread ends after the write
// under way, which a reader that never reads leaves to end with the process.
class ThreadFrameOutput final : public AsyncFdIo {
 public:
  // About what a pipe holds: replies still go out in few writes, and what the reader leaves waiting stays in
  // the frame queue.
  static constexpr std::size_t kHeld = 64 * 1024;

  ThreadFrameOutput(boost::asio::any_io_executor loop, std::shared_ptr<FdIo> io);
  ~ThreadFrameOutput() override;
  ThreadFrameOutput(const ThreadFrameOutput&) = delete;
  ThreadFrameOutput& operator=(const ThreadFrameOutput&) = delete;

  long read(void*, std::size_t) override;
  long write(const void* buffer, std::size_t size) override;
  boost::asio::awaitable<long> read_some(void*, std::size_t) override;
  boost::asio::awaitable<bool> writable() override;
  bool failed() const override;

 private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
};

struct HostIo {
  std::unique_ptr<FrameInput> input;
  std::shared_ptr<AsyncFdIo> output;
};

}  // namespace kr
