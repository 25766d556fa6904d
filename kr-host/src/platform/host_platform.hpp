// What the host loop asks of the operating system: its standard input and output set up for the loop, and
// giving freed memory back.
#pragma once

#include "host_io.hpp"

#include <boost/asio/any_io_executor.hpp>

namespace kr {

// The host's input and output on `loop`. Pipes and sockets are watched by the loop; other input (a regular
// file) is read by a thread, and other output gets plain blocking writes. The descriptors stay open
// afterwards: they belong to the caller.
HostIo open_host_io(const boost::asio::any_io_executor& loop, int in_fd, int out_fd);

// Lets the allocator keep freed memory, large blocks included, until release_free_memory: a burst of large
// frames then reuses the same pages rather than faulting megabytes in afresh for each frame.
void keep_freed_memory();

// Hands the heap's free memory back to the system.
void release_free_memory();

}  // namespace kr
