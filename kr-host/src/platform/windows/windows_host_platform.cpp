// Windows: the browser's anonymous pipes cannot be waited on by the loop, so a reading thread takes the
// frames off standard input and a writing thread puts them on standard output: a browser slow to read its
// pipe never stops the loop. Both descriptors are switched to binary mode first: in the C runtime's default
// text mode a CR LF in a frame would lose its CR on the way in, and every LF written would gain one.
#include "platform/host_platform.hpp"

#include <fcntl.h>
#include <io.h>

namespace kr {

namespace asio = boost::asio;

HostIo open_host_io(const asio::any_io_executor& loop, int in_fd, int out_fd) {
  (void)::_setmode(in_fd, _O_BINARY);
  (void)::_setmode(out_fd, _O_BINARY);
  auto pipes = std::make_shared<PosixFdIo>(in_fd, out_fd);
  HostIo io;
  io.input = std::make_unique<ThreadFrameInput>(loop, pipes);
  io.output = std::make_shared<ThreadFrameOutput>(loop, pipes);
  return io;
}

void prepare_host_process() {}

}  // namespace kr
