// What the host asks of the operating system: the process readied before start-up, and its standard input
// and output set up for the loop. Each system has its own file under platform/; the heap's settings are in
// allocator.hpp.
#pragma once

#include "host_io.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace kr {

// Standard input and output, by the numbers the browser connects its pipes to.
inline constexpr int kStdinFd = 0;
inline constexpr int kStdoutFd = 1;

// Before anything else: a write to a pipe the browser closed must fail as a write, not end the process.
void prepare_host_process();

// The host's input and output on `loop`, passing bytes unchanged. On Linux pipes and sockets are watched by
// the loop, other input (a regular file) is read by a thread, and other output gets plain blocking writes;
// on Windows the input is always read by a thread and the output written by another. The descriptors stay
// open afterwards: they belong to the caller.
HostIo open_host_io(const boost::asio::any_io_executor& loop, int in_fd, int out_fd);

}  // namespace kr
