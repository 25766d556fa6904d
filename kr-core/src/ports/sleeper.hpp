// Waits of background work (the AI queue's wake-up), behind one seam so tests drive them without sleeping.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <cstdint>

namespace kr {

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Resumes after `ms` milliseconds on the loop; throws operation_aborted when the task is cancelled.
  virtual boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) = 0;
};

class SteadySleeper final : public Sleeper {
 public:
  boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    const auto executor = co_await boost::asio::this_coro::executor;
    boost::asio::steady_timer timer(executor, std::chrono::milliseconds(ms));
    co_await timer.async_wait(boost::asio::use_awaitable);
  }
};

}  // namespace kr
