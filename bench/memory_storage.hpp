// The extension's storage in memory for benchmarks. Unlike the tests' fake it records no call, only the
// bytes written, so that the relay itself costs next to nothing beside what is measured.
#pragma once

#include "base/js.hpp"
#include "ports/browser_relay.hpp"
#include "support/storage_values.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdlib>
#include <string>

namespace kr::bench {

class MemoryStorage : public BrowserRelay {
 public:
  JsonObject storage;
  std::size_t written = 0;  // bytes of the patches stored

  boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override {
    std::abort();
  }
  boost::asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    co_return test::stored_values(storage, defaults);
  }
  boost::asio::awaitable<Result<void>> storage_set(Json patch) override {
    written += write_json(patch).size();
    for (auto& [key, value] : patch.as_object()) storage[key] = std::move(value);
    co_return Result<void>();
  }
  boost::asio::awaitable<void> notify_extension(std::string, Json) override { co_return; }
};

}  // namespace kr::bench
