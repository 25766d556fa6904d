// How the core reaches the user's browser: marketplace requests, photo downloads, the extension's storage
// (where every setting and state lives) and notifications. The host implements it over native-messaging
// host calls; tests implement it in memory.
#pragma once

#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr {

// The most JSON text the browser takes in one frame from the host; a host call's envelope counts too.
inline constexpr std::size_t kMaxBrowserFrameJson = 1'048'576;

using HeaderPairs = std::vector<std::pair<std::string, std::string>>;

struct MarketplaceRequest {
  std::string url;
  std::string method;  // "GET", "PUT" or "POST"
  HeaderPairs headers;
  std::optional<std::string> body;
};

struct MarketplaceResponse {
  std::uint16_t status = 0;
  HeaderPairs headers;  // names in lower case, in the order received
  std::string body;
};

struct FetchedImage {
  std::string mime;
  std::string base64;
};

class BrowserRelay {
 public:
  virtual ~BrowserRelay() = default;
  virtual boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) = 0;
  virtual boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string url,
                                                                   std::uint64_t max_bytes) = 0;
  // The stored values of the keys of `defaults`, each falling back to its default.
  virtual boost::asio::awaitable<Result<JsonObject>> storage_get(Json defaults) = 0;
  virtual boost::asio::awaitable<Result<void>> storage_set(Json patch) = 0;
  // Waits for the extension's answer or the time limit; the outcome is not reported.
  virtual boost::asio::awaitable<void> notify_extension(std::string event, Json payload) = 0;
};

}  // namespace kr
