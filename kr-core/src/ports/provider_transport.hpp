// The one door through which requests to the AI providers leave the program. The host implements it over
// HTTPS; the AI side builds the requests and reads the answers.
//
// Traps: an HTTP error status is an answer, not a failure (its body is always empty); failures are the
// transport's five French texts and never carry the URL, a header or the system's own message.
#pragma once

#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

struct TransportRequest {
  std::string url;
  std::string method;  // exactly "GET" goes out as GET; any other text as POST with the body
  HeaderList headers;  // sent in this order
  std::string body;
  std::uint64_t timeout_ms = 0;  // the whole exchange, from sending to the last byte of the answer
};

struct TransportResponse {
  std::uint16_t status = 0;
  std::optional<double> retry_after;  // seconds, from the first Retry-After header
  std::string body;                   // UTF-8 (invalid sequences replaced); empty unless status is 2xx
};

class ProviderTransport {
 public:
  virtual ~ProviderTransport() = default;
  virtual boost::asio::awaitable<Result<TransportResponse>> send(TransportRequest request) = 0;
};

}  // namespace kr
