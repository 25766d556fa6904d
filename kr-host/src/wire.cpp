#include "wire.hpp"

#include <unistd.h>
#include <algorithm>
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

bool would_block(int error) {
  return error == EAGAIN || error == EWOULDBLOCK;
}

std::uint32_t frame_length(const char* header) {
  const auto* h = reinterpret_cast<const unsigned char*>(header);
  return std::uint32_t{h[0]} | std::uint32_t{h[1]} << 8 | std::uint32_t{h[2]} << 16 |
         std::uint32_t{h[3]} << 24;
}

enum class Written { kAll, kSome, kFailed };  // kSome: the output takes no more for now

// Writes what the output takes without waiting, retrying interrupted and short writes; `bytes` keeps what is
// left.
Written write_available(FdIo& io, std::string_view& bytes) {
  while (!bytes.empty()) {
    const long n = io.write(bytes.data(), bytes.size());
    if (n > 0) {
      bytes.remove_prefix(static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && would_block(errno)) {
      return Written::kSome;
    } else {
      return Written::kFailed;
    }
  }
  return Written::kAll;
}

// Enough for many small frames per read, and what a pipe holds at most by default.
constexpr std::size_t kReadAhead = 64 * 1024;

}  // namespace

std::optional<std::string> read_frame_payload(FdIo& io) {
  char header[4];
  if (!read_exact(io, header, sizeof header)) return std::nullopt;
  const std::uint32_t length = frame_length(header);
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

std::span<char> FrameAssembler::space() {
  if (payload_) return {payload_->data() + filled_, payload_->size() - filled_};
  // Only part of a length is left over here: move it to the front and offer the rest.
  if (begin_ > 0) {
    std::memmove(ahead_.data(), ahead_.data() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  if (ahead_.size() < kReadAhead) ahead_.resize(kReadAhead);
  return {ahead_.data() + end_, ahead_.size() - end_};
}

void FrameAssembler::received(std::size_t count) {
  if (payload_) {
    filled_ += count;
  } else {
    end_ += count;
  }
}

std::optional<std::string> FrameAssembler::take() {
  if (failed_) return std::nullopt;
  if (!payload_) {
    if (end_ - begin_ < 4) return std::nullopt;
    const std::uint32_t length = frame_length(ahead_.data() + begin_);
    begin_ += 4;
    if (length > kMaxInboundPayload) {
      failed_ = true;
      return std::nullopt;
    }
    filled_ = std::min<std::size_t>(length, end_ - begin_);
    // Not zeroed first: the reads fill what the read-ahead did not, and nothing looks at it before.
    payload_.emplace().resize_and_overwrite(length, [&](char* payload, std::size_t) {
      std::memcpy(payload, ahead_.data() + begin_, filled_);
      return length;
    });
    begin_ += filled_;
  }
  if (filled_ < payload_->size()) return std::nullopt;
  std::optional<std::string> whole = std::move(payload_);
  payload_.reset();
  filled_ = 0;
  return whole;
}

boost::asio::awaitable<std::optional<std::string>> read_frame_payload(AsyncFdIo& io, FrameAssembler& input) {
  while (true) {
    if (auto payload = input.take()) co_return payload;
    if (input.failed()) co_return std::nullopt;
    const std::span<char> space = input.space();
    const long n = co_await io.read_some(space.data(), space.size());
    if (n <= 0) co_return std::nullopt;  // end of input, also inside a frame, or a read error
    input.received(static_cast<std::size_t>(n));
  }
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

boost::asio::awaitable<bool> write_all(AsyncFdIo& io, std::string_view bytes) {
  Written written = write_available(io, bytes);
  // No switch here: with GCC 12 one around this co_await trapped at run time.
  while (written == Written::kSome) {
    if (!co_await io.writable()) co_return false;
    written = write_available(io, bytes);
  }
  co_return written == Written::kAll;
}

bool write_all(FdIo& io, std::string_view bytes) {
  return write_available(io, bytes) == Written::kAll;
}

bool FrameQueue::push(std::string frame) {
  if (frames_.is_closed()) return false;
  // An idle writer would learn of it only by writing this frame, which would then be lost unreported.
  if (output_ && output_->failed()) {
    close();
    return false;
  }
  if (output_ && frames_.consumer_waiting()) {
    std::string_view rest = frame;
    switch (write_available(*output_, rest)) {
      case Written::kAll:
        return true;
      case Written::kFailed:
        close();
        return true;  // the frame was taken; what became of it is the writer's business
      case Written::kSome:
        frame.erase(0, frame.size() - rest.size());
    }
  }
  return frames_.push(std::move(frame));
}

std::optional<std::string> FrameQueue::pop() {
  return frames_.try_pop();  // a closed queue holds nothing
}

boost::asio::awaitable<std::optional<std::string>> FrameQueue::next() {
  co_return co_await frames_.pop();
}

void FrameQueue::close() {
  output_.reset();
  frames_.close();
  while (frames_.try_pop()) {
  }
}

bool FrameQueue::closed() const {
  return frames_.is_closed();
}

Result<void> send_frame(FrameQueue& queue, const Json& message) {
  auto frame = encode_frame(message);
  if (!frame) return std::unexpected(std::move(frame.error()));
  if (!queue.push(std::move(*frame))) return std::unexpected(std::string(kExtensionDisconnected));
  return {};
}

boost::asio::awaitable<void> frame_writer(std::shared_ptr<FrameQueue> queue, std::shared_ptr<AsyncFdIo> io) {
  if (!queue->closed()) queue->write_through(io);
  while (auto frame = co_await queue->next()) {
    if (!co_await write_all(*io, *frame)) {
      queue->close();
      co_return;
    }
  }
}

}  // namespace kr
