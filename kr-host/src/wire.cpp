#include "wire.hpp"

#include "spin.hpp"

#include <unistd.h>
#include <cerrno>
#include <cstring>

namespace kr {

long PosixFdIo::read(void* buffer, std::size_t size) {
  return ::read(in_fd_, buffer, size);
}
long PosixFdIo::write(const void* buffer, std::size_t size) {
  return ::write(out_fd_, buffer, size);
}

namespace {

// Fills the whole buffer; false at end of input or on a read error.
bool read_exact(FdIo& io, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    const long n = io.read(buffer + done, size - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

}  // namespace

std::optional<std::string> read_frame_payload(FdIo& io) {
  unsigned char header[4];
  if (!read_exact(io, reinterpret_cast<char*>(header), sizeof header)) return std::nullopt;
  const std::uint32_t length = std::uint32_t{header[0]} | std::uint32_t{header[1]} << 8 |
                               std::uint32_t{header[2]} << 16 | std::uint32_t{header[3]} << 24;
  if (length > kMaxInboundPayload) return std::nullopt;
  std::string payload(length, '\0');
  if (!read_exact(io, payload.data(), length)) return std::nullopt;
  return payload;
}

std::optional<Json> parse_frame_payload(std::string_view payload) {
  auto value = read_json(payload);
  if (!value) return std::nullopt;
  return std::move(*value);
}

Result<std::string> encode_frame(const Json& message) {
  std::string frame(4, '\0');
  frame.reserve(128);
  append_json(frame, message);
  const std::size_t length = frame.size() - 4;
  if (length > kMaxOutboundJson) return std::unexpected(std::string(kMessageTooLarge));
  for (int i = 0; i < 4; ++i) frame[i] = static_cast<char>((length >> (8 * i)) & 0xFF);
  return frame;
}

bool write_all(FdIo& io, std::string_view bytes) {
  while (!bytes.empty()) {
    const long n = io.write(bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      return false;
    }
  }
  return true;
}

bool FrameQueue::push(std::string frame) {
  {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    frames_.push_back(std::move(frame));
    ready_hint_.store(true, std::memory_order_release);
  }
  ready_.notify_one();
  return true;
}

std::optional<std::string> FrameQueue::pop() {
  spin_until([&] { return ready_hint_.load(std::memory_order_acquire); });
  std::unique_lock lock(mutex_);
  ready_.wait(lock, [&] { return closed_ || !frames_.empty(); });
  if (closed_) return std::nullopt;
  std::string frame = std::move(frames_.front());
  frames_.pop_front();
  ready_hint_.store(closed_ || !frames_.empty(), std::memory_order_release);
  return frame;
}

void FrameQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    frames_.clear();
    ready_hint_.store(true, std::memory_order_release);
  }
  ready_.notify_all();
}

bool FrameQueue::closed() const {
  std::lock_guard lock(mutex_);
  return closed_;
}

Result<void> send_frame(FrameQueue& queue, const Json& message) {
  auto frame = encode_frame(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!queue.push(std::move(*frame))) return std::unexpected(std::string(kExtensionDisconnected));
  return {};
}

void run_frame_writer(FrameQueue& queue, FdIo& io) {
  while (auto frame = queue.pop()) {
    if (!write_all(io, *frame)) {
      queue.close();
      return;
    }
  }
}

}  // namespace kr
