// The extension's storage and notifications as the in-memory relays of tests and benchmarks keep them.
#pragma once

#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr::test {

// What storage.get answers: each default of the request, replaced by the stored value of its key where there
// is one.
inline JsonObject stored_values(const JsonObject& storage, const Json& defaults) {
  JsonObject values;
  for (const auto& [key, fallback] : defaults.as_object()) {
    const Json* stored = storage.if_contains(key);
    values[key] = stored != nullptr ? *stored : fallback;
  }
  return values;
}

// A relay whose storage is a JSON object in memory (reads fall back to the given defaults, writes set members
// in place) and whose notifications are recorded; the relays built on it add the marketplace and photos.
class FakeExtensionStorage : public BrowserRelay {
 public:
  JsonObject storage;
  bool fail_get = false;
  bool fail_set = false;
  // The failure text for a patch, when it should fail (beside fail_set).
  std::function<std::optional<std::string>(const Json& patch)> set_failure;
  // Whether a read of these defaults fails (beside fail_get).
  std::function<bool(const Json& defaults)> get_fails;
  std::vector<std::string> gets;                            // the defaults of each storage.get, as JSON text
  std::vector<std::string> sets;                            // each patch, as JSON text
  std::vector<std::pair<std::string, Json>> notifications;  // event and payload, in order

  boost::asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    gets.push_back(write_json(defaults));
    if (fail_get || (get_fails && get_fails(defaults))) co_return std::unexpected(get_failure_);
    co_return stored_values(storage, defaults);
  }

  boost::asio::awaitable<Result<void>> storage_set(Json patch) override {
    sets.push_back(write_json(patch));
    if (fail_set) co_return std::unexpected(std::string("extension déconnectée"));
    if (set_failure) {
      if (std::optional<std::string> failure = set_failure(patch))
        co_return std::unexpected(std::move(*failure));
    }
    for (const auto& [key, value] : patch.as_object()) storage[key] = value;
    co_return Result<void>();
  }

  boost::asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    notifications.emplace_back(std::move(event), std::move(payload));
    co_return;
  }

  // A stored value as JSON text, "absent" when there is none.
  std::string stored(std::string_view key) const {
    const Json* value = storage.if_contains(key);
    return value != nullptr ? write_json(*value) : std::string("absent");
  }

 protected:
  // The error text of a failing storage.get.
  explicit FakeExtensionStorage(std::string get_failure) : get_failure_(std::move(get_failure)) {}

 private:
  std::string get_failure_;
};

// A set_failure that refuses, as a lost extension would, every patch holding `key`.
inline auto refuse_patch_holding(std::string key) {
  return [key = std::move(key)](const Json& patch) -> std::optional<std::string> {
    if (!patch.as_object().contains(key)) return std::nullopt;
    return std::string("extension déconnectée");
  };
}

}  // namespace kr::test
