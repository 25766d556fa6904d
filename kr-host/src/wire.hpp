// Native-messaging frames: a 4-byte little-endian length, then that many bytes of JSON.
//
// Reading and writing go through `FdIo`, the one seam to the system calls, so tests can feed short reads,
// EINTR, EAGAIN and failing writes. On the loop the descriptors are non-blocking and `AsyncFdIo` adds the
// waits; the blocking forms serve the reading and writing threads where the pipes cannot be watched.
//
// Traps: an announced length above kMaxInboundPayload ends the input before any allocation; outbound JSON
// above kMaxOutboundJson is refused, not truncated. FrameQueue and the loop forms run on the loop thread
// only.
#pragma once

#include "base/async/unbounded_queue.hpp"
#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::uint32_t kMaxInboundPayload = 67'108'864;
// The core prunes what it stores to this same limit.
inline constexpr std::size_t kMaxOutboundJson = kMaxBrowserFrameJson;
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
class PosixFdIo : public FdIo {
 public:
  PosixFdIo(int in_fd, int out_fd) : in_fd_(in_fd), out_fd_(out_fd) {}
  long read(void* buffer, std::size_t size) override;
  long write(const void* buffer, std::size_t size) override;

 private:
  int in_fd_;
  int out_fd_;
};

// Descriptors watched by the loop. read_some waits until the input holds something, then reads it (as
// read(2), but never failing with EINTR or EAGAIN: retrying those is the loop's business); write fails with
// EAGAIN where it would block, and writable() resumes once a retry can make progress, or gives false when it
// cannot wait (cancelled, or the descriptor is gone).
class AsyncFdIo : public FdIo {
 public:
  virtual boost::asio::awaitable<long> read_some(void* buffer, std::size_t size) = 0;
  virtual boost::asio::awaitable<bool> writable() = 0;
  // Whether the output is known to have failed without a write of its own: a writing thread that ended on
  // a failed write. A descriptor shows its failure only to a write (a pipe whose reader has gone fails the
  // next one), so false.
  virtual bool failed() const { return false; }
};

// Blocking: the payload of the next frame; none at end of input (also mid-frame), on a read error, or when
// the announced length exceeds kMaxInboundPayload.
std::optional<std::string> read_frame_payload(FdIo& io);
// The payload read as one JSON value; none as above and for a payload that is not exactly one JSON value.
std::optional<Json> parse_frame_payload(std::string_view payload);

// Cuts the inbound bytes into frame payloads, doing no I/O itself: a read fills space() and reports the
// count to received(), then take() gives each whole payload. Small frames are read many at once through a
// read-ahead buffer; a large payload is read straight into its own buffer, allocated at its announced size.
class FrameAssembler {
 public:
  // Where the next read puts its bytes.
  std::span<char> space();
  void received(std::size_t count);
  // The next whole payload; none while it is incomplete, and for good once a length above the limit came.
  std::optional<std::string> take();
  bool failed() const { return failed_; }

 private:
  std::string ahead_;  // bytes read but not taken: [begin_, end_)
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::optional<std::string> payload_;  // the frame under way, once its length is known
  std::size_t filled_ = 0;
  bool failed_ = false;
};

// On the loop: the payload of the next frame, with the outcomes of the blocking form.
boost::asio::awaitable<std::optional<std::string>> read_frame_payload(AsyncFdIo& io, FrameAssembler& input);

// The whole frame (length prefix included) for a message, or kMessageTooLarge.
Result<std::string> encode_frame(const Json& message);

// Writes every byte, retrying interrupted and short writes and waiting while the output is full; false when
// the output fails or accepts no more.
boost::asio::awaitable<bool> write_all(AsyncFdIo& io, std::string_view bytes);
// Blocking: the same, for a writing thread.
bool write_all(FdIo& io, std::string_view bytes);

// Ready frames waiting for the writer: many senders, one writer, all on the loop. Never holds up a sender.
// Once closed, sends fail and queued frames are dropped.
//
// While the writer idles, a frame pushed goes straight to its output as far as the output takes it without
// waiting, and only the rest is queued for the writer: a reply leaves within the call that sends it, with
// no loop turn in between. Frames still never interleave: the writer idles only with nothing queued.
class FrameQueue {
 public:
  // False when the queue is closed. A frame the output refuses closes the queue, as a failed writer does;
  // an output already known to have failed closes it and refuses the frame, even while the writer has not
  // written since.
  bool push(std::string frame);
  // The oldest frame at once; none when there is none or the queue is closed.
  std::optional<std::string> pop();
  // The oldest frame, waiting for one; none once the queue is closed.
  boost::asio::awaitable<std::optional<std::string>> next();
  void close();
  bool closed() const;
  // The writer's output, for frames pushed while the writer idles; until then everything is queued.
  void write_through(std::shared_ptr<AsyncFdIo> output) { output_ = std::move(output); }

 private:
  UnboundedQueue<std::string> frames_;
  std::shared_ptr<AsyncFdIo> output_;
};

// Encodes and queues a message: kMessageTooLarge, or kExtensionDisconnected when the queue is closed.
Result<void> send_frame(FrameQueue& queue, const Json& message);

// The writer task: writes each frame whole, in order, until the queue closes or the output fails; on a
// failure it closes the queue so later sends learn that the extension is gone.
boost::asio::awaitable<void> frame_writer(std::shared_ptr<FrameQueue> queue, std::shared_ptr<AsyncFdIo> io);

}  // namespace kr
