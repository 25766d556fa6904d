#include "platform/host_platform.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <cerrno>
#include <csignal>
#include <optional>

namespace kr {

namespace {

namespace asio = boost::asio;

// A large frame then arrives in a few reads rather than one wake-up of the host per 64 KiB (the default).
// This is what an unprivileged process may ask for by default.
constexpr int kInputPipeSize = 1024 * 1024;

// Only these can be waited on; a regular file is always "ready" and epoll refuses it.
bool watchable(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  return S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode);
}

bool is_pipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// Best effort: the system may refuse (a user's pipes share a quota), and the pipe works as it was.
void enlarge_pipe(int fd) {
  if (is_pipe(fd)) (void)::fcntl(fd, F_SETPIPE_SZ, kInputPipeSize);
}

// Non-blocking mode belongs to the open pipe, which the browser made for this process alone, so it is set
// for good.
bool make_non_blocking(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  return flags >= 0 && ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) == 0;
}

// The input and output descriptors, each watched by the loop when it can be.
class StdioPipes final : public AsyncFdIo {
 public:
  StdioPipes(const asio::any_io_executor& loop, int in_fd, int out_fd)
      : in_fd_(in_fd), out_fd_(out_fd), in_(watch(loop, in_fd)), out_(watch(loop, out_fd)) {
    if (in_) enlarge_pipe(in_fd);
  }

  ~StdioPipes() override {
    // Not ours to close.
    if (in_) in_->release();
    if (out_) out_->release();
  }

  bool input_watched() const { return in_.has_value(); }

  long read(void* buffer, std::size_t size) override { return ::read(in_fd_, buffer, size); }
  long write(const void* buffer, std::size_t size) override { return ::write(out_fd_, buffer, size); }

  asio::awaitable<long> read_some(void* buffer, std::size_t size) override {
    if (!in_) co_return blocking_read(buffer, size);
    // Asio tries the read at once and waits for data only when it would block. Waiting first after a read
    // that emptied the pipe saves that failing read, but Asio then re-arms the descriptor and polls once
    // more: a net loss per frame.
    auto [error, n] =
        co_await in_->async_read_some(asio::buffer(buffer, size), asio::as_tuple(asio::use_awaitable));
    if (error == asio::error::eof) co_return 0;
    co_return error ? -1 : static_cast<long>(n);
  }

  asio::awaitable<bool> writable() override {
    // An unwatched descriptor blocks in write itself and never asks to wait.
    if (!out_) co_return true;
    auto [error] = co_await out_->async_wait(asio::posix::descriptor_base::wait_write,
                                             asio::as_tuple(asio::use_awaitable));
    co_return !error;
  }

 private:
  static std::optional<asio::posix::stream_descriptor> watch(const asio::any_io_executor& loop, int fd) {
    if (!watchable(fd) || !make_non_blocking(fd)) return std::nullopt;
    std::optional<asio::posix::stream_descriptor> descriptor(std::in_place, loop);
    boost::system::error_code error;
    descriptor->assign(fd, error);
    if (error) return std::nullopt;
    return descriptor;
  }

  long blocking_read(void* buffer, std::size_t size) {
    while (true) {
      const long n = ::read(in_fd_, buffer, size);
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  int in_fd_;
  int out_fd_;
  std::optional<asio::posix::stream_descriptor> in_;
  std::optional<asio::posix::stream_descriptor> out_;
};

}  // namespace

HostIo open_host_io(const asio::any_io_executor& loop, int in_fd, int out_fd) {
  auto pipes = std::make_shared<StdioPipes>(loop, in_fd, out_fd);
  HostIo io;
  if (pipes->input_watched()) {
    io.input = std::make_unique<WatchedFrameInput>(pipes);
  } else {
    io.input = std::make_unique<ThreadFrameInput>(loop, std::make_shared<PosixFdIo>(in_fd, out_fd));
  }
  io.output = std::move(pipes);
  return io;
}

void prepare_host_process() {
  std::signal(SIGPIPE, SIG_IGN);
}

}  // namespace kr
