// Runs a coroutine to its end on a fresh loop, timers included; an exception or an unfinished task aborts.
// Free of the test framework, for the fuzz targets too.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <exception>
#include <optional>
#include <utility>

namespace kr::test {

namespace asio = boost::asio;

template <class T>
T run_task(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr error, T value) {
    if (error) std::abort();
    out = std::move(value);
  });
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

inline void run_task(asio::awaitable<void> task) {
  asio::io_context io;
  bool done = false;
  asio::co_spawn(io, std::move(task), [&done](std::exception_ptr error) {
    if (error) std::abort();
    done = true;
  });
  io.run();
  if (!done) std::abort();
}

}  // namespace kr::test
