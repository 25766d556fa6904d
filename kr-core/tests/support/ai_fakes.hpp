// In-memory stand-ins for the AI side's tests: the extension's storage, a vault that can refuse writes, a
// scripted provider, a fixed clock, and a loop that runs a task to its end.
#pragma once

#include "base/text.hpp"
#include "ports/browser_relay.hpp"
#include "ports/memory_secret_store.hpp"
#include "ports/provider_transport.hpp"
#include "support/storage_values.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <deque>
#include <exception>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

namespace asio = boost::asio;

inline Json parse(std::string_view text) {
  auto value = read_json(text);
  if (!value) ADD_FAILURE() << "bad test JSON: " << text;
  return value.value_or(Json());
}

// The extension as the AI side calls it: storage and notifications in memory, photos by link, no marketplace.
class FakeRelay final : public FakeExtensionStorage {
 public:
  FakeRelay() : FakeExtensionStorage("lecture impossible") {}

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest) override { std::abort(); }
  // Photos by link; any other link fails as the extension's answer for a missing photo would.
  std::map<std::string, FetchedImage> images;
  std::vector<std::pair<std::string, std::uint64_t>> image_requests;  // link, maxBytes

  asio::awaitable<Result<FetchedImage>> image_fetch(std::string url, std::uint64_t max_bytes) override {
    image_requests.emplace_back(url, max_bytes);
    auto image = images.find(url);
    if (image == images.end()) co_return std::unexpected(std::string("photo indisponible"));
    co_return image->second;
  }
};

// A vault that keeps its keys in memory and can be told to refuse writes or erasures while still reading.
class FakeSecretStore final : public SecretStore {
 public:
  MemorySecretStore inner;
  bool refuse_set = false;
  bool refuse_erase = false;
  int changes = 0;

  std::optional<std::string> get(std::string_view provider_id) override { return inner.get(provider_id); }
  Result<void> set(std::string_view provider_id, std::string_view secret) override {
    if (refuse_set) return std::unexpected(std::string(kSecretWriteRefused));
    ++changes;
    return inner.set(provider_id, secret);
  }
  Result<void> erase(std::string_view provider_id) override {
    if (refuse_erase) return std::unexpected(std::string(kSecretEraseRefused));
    ++changes;
    return inner.erase(provider_id);
  }
};

// Answers each send with the next scripted outcome and keeps the requests.
class FakeTransport final : public ProviderTransport {
 public:
  std::deque<Result<TransportResponse>> outcomes;
  std::vector<TransportRequest> requests;

  void answer(std::uint16_t status, std::string body) {
    outcomes.push_back(TransportResponse{status, std::nullopt, std::move(body)});
  }
  void answer_later(std::uint16_t status, double retry_after) {
    outcomes.push_back(TransportResponse{status, retry_after, ""});
  }
  void fail(std::string error) { outcomes.push_back(std::unexpected(std::move(error))); }

  asio::awaitable<Result<TransportResponse>> send(TransportRequest request) override {
    requests.push_back(std::move(request));
    if (outcomes.empty()) std::abort();
    Result<TransportResponse> outcome = std::move(outcomes.front());
    outcomes.pop_front();
    co_return outcome;
  }
};

class FixedClock final : public Clock {
 public:
  std::uint64_t now = 0;
  std::uint64_t now_ms() const override { return now; }
};

// Starts `task` on the loop; the outcome lands in `out` once it has run.
template <class T>
void start(asio::io_context& io, asio::awaitable<T> task, std::optional<T>& out) {
  asio::co_spawn(io, std::move(task), [&out](std::exception_ptr error, T value) {
    if (error) std::abort();
    out = std::move(value);
  });
}

// Runs `task` to its end.
template <class T>
T run(asio::awaitable<T> task) {
  asio::io_context io;
  std::optional<T> out;
  start(io, std::move(task), out);
  io.run();
  if (!out) std::abort();
  return std::move(*out);
}

}  // namespace kr::test
