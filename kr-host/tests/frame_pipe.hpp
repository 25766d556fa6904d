// Test side of the native-messaging pipes: writes frames to the host and reads its frames back with a
// deadline, as the browser does.
#pragma once

#include "base/js.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace kr::test {

inline std::string frame_bytes(std::string_view payload) {
  std::string out(4, '\0');
  const auto n = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) out[i] = static_cast<char>((n >> (8 * i)) & 0xFF);
  out.append(payload);
  return out;
}

inline bool write_bytes(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

// Writes every byte before the deadline, without ever blocking on a reader that takes nothing; false on error
// or time-out. The descriptor is left blocking, as it came.
inline bool write_bytes_before(int fd, std::string_view bytes,
                               std::chrono::steady_clock::time_point deadline) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) return false;
  while (!bytes.empty()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd, POLLOUT, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  (void)::fcntl(fd, F_SETFL, flags);
  return bytes.empty();
}

// Reads exactly `size` bytes before the deadline; false on end of input, error or time-out.
inline bool read_bytes(int fd, char* out, std::size_t size, std::chrono::steady_clock::time_point deadline) {
  while (size > 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

// Generous: the sanitizer build is slow, and nothing here waits for it unless something is wrong.
inline constexpr std::chrono::seconds kReplyWait{20};

// The next frame from the host, or none at end of input or when none begins within `wait`. A frame that has
// begun is read whole: cut at a short wait, it would leave the stream in the middle of a frame, and every
// later read would be garbage.
inline std::optional<Json> read_frame_from(int fd, std::chrono::milliseconds wait = kReplyWait) {
  char header[4];
  if (!read_bytes(fd, header, 1, std::chrono::steady_clock::now() + wait)) return std::nullopt;
  const auto deadline = std::chrono::steady_clock::now() + kReplyWait;
  if (!read_bytes(fd, header + 1, 3, deadline)) return std::nullopt;
  std::uint32_t n = 0;
  for (int i = 0; i < 4; ++i) n |= std::uint32_t{static_cast<unsigned char>(header[i])} << (8 * i);
  std::string payload(n, '\0');
  if (!read_bytes(fd, payload.data(), n, deadline)) return std::nullopt;
  auto value = read_json(payload);
  if (!value) return Json("<not JSON: " + payload + ">");
  return std::move(*value);
}

// True when the host closes its output without another frame.
inline bool output_ends(int fd, std::chrono::milliseconds wait = kReplyWait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    const ssize_t n = ::read(fd, &c, 1);
    if (n == 0) return true;
    if (n > 0) return false;
  }
  return false;
}

}  // namespace kr::test
