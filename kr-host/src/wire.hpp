// Native-messaging frames: a 4-byte little-endian length, then that many bytes of JSON.
//
// Reading and writing go through `FdIo`, the one seam to the system calls, so tests can feed short reads,
// EINTR and failing writes. Traps: an announced length above kMaxInboundPayload ends the input before any
// allocation; outbound JSON above kMaxOutboundJson is refused, not truncated.
#pragma once

#include "base/js.hpp"

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::uint32_t kMaxInboundPayload = 67'108'864;
inline constexpr std::size_t kMaxOutboundJson = 1'048'576;
inline constexpr std::string_view kMessageTooLarge =
    "message trop volumineux pour le navigateur (1 Mo au plus)";
inline constexpr std::string_view kExtensionDisconnected = "extension déconnectée";

class FdIo {
 public:
  virtual ~FdIo() = default;
  // As read(2) and write(2): bytes moved, 0 at end of input, -1 with errno set.
  virtual long read(void* buffer, std::size_t size) = 0;
  virtual long write(const void* buffer, std::size_t size) = 0;
};

// Plain file descriptors.
class PosixFdIo final : public FdIo {
 public:
  PosixFdIo(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  long read(void* buffer, std::size_t size) override;
  long write(const void* buffer, std::size_t size) override;

 private:
  int in_fd_;
  int out_fd_;
};

// The payload of the next frame; none at end of input (also mid-frame), on a read error, or when the
// announced length exceeds kMaxInboundPayload.
std::optional<std::string> read_frame_payload(FdIo& io);
// The payload read as one JSON value; none as above and for a payload that is not exactly one JSON value.
std::optional<Json> parse_frame_payload(std::string_view payload);

// The whole frame (length prefix included) for a message, or kMessageTooLarge.
Result<std::string> encode_frame(const Json& message);

// Writes every byte, retrying interrupted and short writes; false when the output fails or accepts no more.
bool write_all(FdIo& io, std::string_view bytes);

// Ready frames waiting for the writer: many senders on any thread, one writer thread. Never blocks a
// sender. Once closed, sends fail and queued frames are dropped.
class FrameQueue {
 public:
  // False when the queue is closed.
  bool push(std::string frame);
  // Blocks until a frame is ready; none once the queue is closed.
  std::optional<std::string> pop();
  void close();
  bool closed() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable ready_;
  std::deque<std::string> frames_;
  bool closed_ = false;
  // Read without the lock while the writer spins.
  std::atomic<bool> ready_hint_{false};
};

// Encodes and queues a message: kMessageTooLarge, or kExtensionDisconnected when the queue is closed.
Result<void> send_frame(FrameQueue& queue, const Json& message);

// The writer's loop: writes each frame whole, in order, until the queue closes or the output fails; on a
// failure it closes the queue so later sends learn that the extension is gone.
void run_frame_writer(FrameQueue& queue, FdIo& io);

}  // namespace kr
