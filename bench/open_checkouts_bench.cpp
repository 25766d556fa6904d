// The withdrawal of the checkouts an earlier start left open, with thousands of records stored: from the
// sweep's read to the last withdrawal's end. The extension and the marketplace are in memory; each call
// answers on a later turn of the loop, as the extension's answer would come, and every cancel succeeds.
// The program's own work on the frames (parsing what is read, writing what is stored) is counted.
// Beside the time, the longest a request arriving meanwhile would wait, and the cancel requests sent.
#include "autobuy/open_checkouts.hpp"
#include "memory_storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace kr;
using Clocked = std::chrono::steady_clock;

// Stores each key as the text of its frame: a read parses it, as the program parses the extension's
// answer, and the caller resumes on a later turn, as it does after the answer's frame was read.
class MemoryMarketplace final : public bench::MemoryStorage {
 public:
  std::map<std::string, std::string, std::less<>> texts;
  std::size_t cancels = 0;

  asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    co_await later();
    JsonObject values;
    for (const auto& [key, fallback] : defaults.as_object()) {
      const auto text = texts.find(key);
      values[key] = text == texts.end() ? fallback : *read_json(text->second);
    }
    co_await later();
    co_return values;
  }
  asio::awaitable<Result<void>> storage_set(Json patch) override {
    for (const auto& [key, value] : patch.as_object()) texts[key] = write_json(value);
    co_await later();
    co_return Result<void>();
  }
  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_await later();
    if (request.method == "POST") {
      ++cancels;
      co_return MarketplaceResponse{200, {{"content-type", "application/json"}}, "{}"};
    }
    co_return MarketplaceResponse{200, {{"content-type", "text/html"}}, "<html></html>"};
  }

 private:
  static asio::awaitable<void> later() {
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
};

class FixedClock final : public Clock {
 public:
  std::uint64_t now_ms() const override { return 1'700'000'000'000; }
};

JsonObject left_records(int count) {
  JsonObject records;
  records.reserve(static_cast<std::size_t>(count));
  for (int i = 0; i < count; ++i) {
    const std::string id = std::to_string(9'000'000 + i);
    JsonObject record;
    record["id"] = id;
    record["domain"] = "vinted.fr";
    record["url"] = "https://www.vinted.fr/items/" + std::to_string(4'000'000 + i) + "-veste-en-jean";
    record["at"] = 1'699'000'000'000 + i;
    records[id] = std::move(record);
  }
  return records;
}

bool nothing_left(const MemoryMarketplace& market) {
  const auto left = market.texts.find(kOpenCheckoutsKey);
  return left != market.texts.end() && left->second == "{}";
}

// Until the sweep has forgotten every record: the longest a request arriving then would have waited, as
// the lateness of a timer due every millisecond.
asio::awaitable<void> ping(const MemoryMarketplace& market, Clocked::duration& longest) {
  const auto executor = co_await asio::this_coro::executor;
  asio::steady_timer timer(executor);
  while (!nothing_left(market)) {
    const auto due = Clocked::now() + std::chrono::milliseconds(1);
    timer.expires_at(due);
    co_await timer.async_wait(asio::use_awaitable);
    longest = std::max(longest, Clocked::now() - due);
  }
}

void BM_WithdrawLeftCheckouts(benchmark::State& bench) {
  const std::string records = write_json(left_records(static_cast<int>(bench.range(0))));
  std::size_t cancels = 0;
  Clocked::duration longest{};
  for (auto _ : bench) {
    bench.PauseTiming();
    auto market = std::make_shared<MemoryMarketplace>();
    market->texts[std::string(kOpenCheckoutsKey)] = records;
    auto state = std::make_shared<AutoBuyState>(market, std::make_shared<FixedClock>());
    asio::io_context io;
    bench.ResumeTiming();
    asio::co_spawn(io, ping(*market, longest), asio::detached);
    asio::co_spawn(io, withdraw_left_checkouts(state), asio::detached);
    io.run();
    if (!nothing_left(*market)) std::abort();
    cancels = market->cancels;
  }
  bench.counters["cancels"] = static_cast<double>(cancels);
  bench.counters["longest_ping_ms"] = std::chrono::duration<double, std::milli>(longest).count();
}
BENCHMARK(BM_WithdrawLeftCheckouts)
    ->Arg(5'000)
    ->Arg(20'000)
    ->Arg(100'000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
