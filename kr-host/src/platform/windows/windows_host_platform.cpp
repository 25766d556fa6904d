// Windows: the browser's anonymous pipes cannot be waited on by the loop, so a reading thread takes the
// frames off standard input, and the frame writer's writes to standard output block. Both descriptors are
// switched to binary mode first: in the C runtime's default text mode a CR LF in a frame would lose its CR
// on the way in, and every LF written would gain one.
#include "platform/host_platform.hpp"

#include <fcntl.h>
#include <io.h>
#include <malloc.h>

#include <algorithm>

namespace kr {

namespace {

namespace asio = boost::asio;

// Standard output as the frame writer sees it: each write blocks until the pipe took every byte, so the
// writer never has to wait for room.
class BlockingOutput final : public AsyncFdIo {
 public:
  explicit BlockingOutput(int out_fd) : out_fd_(out_fd) {}

  long read(void*, std::size_t) override { return -1; }
  long write(const void* buffer, std::size_t size) override {
    return ::_write(out_fd_, buffer, static_cast<unsigned>(std::min<std::size_t>(size, kLargestWrite)));
  }
  asio::awaitable<long> read_some(void*, std::size_t) override { co_return -1; }
  asio::awaitable<bool> writable() override { co_return true; }

 private:
  // _write takes an unsigned count; a frame is far smaller, but nothing here relies on that.
  static constexpr std::size_t kLargestWrite = 1u << 30;
  int out_fd_;
};

}  // namespace

HostIo open_host_io(const asio::any_io_executor& loop, int in_fd, int out_fd) {
  (void)::_setmode(in_fd, _O_BINARY);
  (void)::_setmode(out_fd, _O_BINARY);
  HostIo io;
  io.input = std::make_unique<ThreadFrameInput>(loop, std::make_shared<PosixFdIo>(in_fd, out_fd));
  io.output = std::make_shared<BlockingOutput>(out_fd);
  return io;
}

void prepare_host_process() {}

// The Windows heap keeps small freed blocks itself and gives large ones back at once; there is no
// threshold to move.
void keep_freed_memory() {}

void release_free_memory() {
  (void)::_heapmin();
}

}  // namespace kr
