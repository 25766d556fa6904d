// A plain wait on the loop, for the waits that tests shorten through their settings rather than a seam.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>

namespace kr {

// Resumes after `duration`; throws operation_aborted when the task is cancelled.
inline boost::asio::awaitable<void> wait_for(std::chrono::milliseconds duration) {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, duration);
  co_await timer.async_wait(boost::asio::use_awaitable);
}

}  // namespace kr
