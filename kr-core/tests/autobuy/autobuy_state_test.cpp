#include "autobuy/state.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kr {
namespace {

TEST(BrowserInfo, DefaultsUntilAHelloReplacesBoth) {
  AutoBuyState state(nullptr, nullptr);
  BrowserInfo info = read_browser_info(state);
  EXPECT_EQ(info.language, "fr-FR");
  EXPECT_EQ(info.timezone_offset, -60);
  set_browser_info(state, "de-DE", 120);
  set_browser_info(state, "en-GB", 0);
  info = read_browser_info(state);
  EXPECT_EQ(info.language, "en-GB");
  EXPECT_EQ(info.timezone_offset, 0);
}

boost::asio::awaitable<void> done() {
  co_return;
}
boost::asio::awaitable<void> until_cancelled(boost::asio::steady_timer& timer) {
  boost::system::error_code ignored;
  co_await timer.async_wait(boost::asio::redirect_error(boost::asio::use_awaitable, ignored));
}

TEST(BackgroundTasks, DropsFinishedTasksOnlyWhenOneIsAdded) {
  boost::asio::io_context io;
  boost::asio::steady_timer timer(io, std::chrono::hours(1));
  BackgroundTasks tasks;
  tasks.add(spawn(io.get_executor(), done()));
  tasks.add(spawn(io.get_executor(), until_cancelled(timer)));
  io.poll();
  // The first task has finished, but nothing removes it until the next addition.
  EXPECT_EQ(tasks.size(), 2u);
  tasks.add(spawn(io.get_executor(), done()));
  EXPECT_EQ(tasks.size(), 2u);
  timer.cancel();
  io.run();
}

}  // namespace
}  // namespace kr
