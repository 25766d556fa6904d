// The provider transport over libcurl: one easy handle per request, performed on a small pool of worker
// threads, its result handed back to the awaiting task's executor.
//
// Traps: libcurl is left nothing to guess: https only, no redirects, no decompression, no cookies, and none
// of its own Expect or form Content-Type headers. Proxies come from the environment as libcurl reads it at
// each request (https_proxy, HTTPS_PROXY, all_proxy, ALL_PROXY, no_proxy, NO_PROXY). The transport must
// outlive the sends made through it; destroying it abandons those still running and waits for them.
#pragma once

#include "base/js.hpp"
#include "ports/provider_transport.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kr {

// Production builds the transport with none of these; tests use them to reach a local server.
struct CurlTransportOptions {
  std::string ca_file;                  // CA bundle trusted in place of the system's roots
  std::vector<std::string> resolve;     // addresses fixed ahead of look-up: "api.openai.com:8443:127.0.0.1"
  std::optional<std::string> no_proxy;  // hosts that bypass any proxy ("*": all), in place of no_proxy
  std::optional<std::uint64_t> longest_timeout_ms;  // shortens longer time limits, so tests wait less
};

class CurlTransport final : public ProviderTransport {
 public:
  // Fails when libcurl cannot start or cannot speak HTTPS with the settings the transport needs.
  static Result<std::shared_ptr<CurlTransport>> create(CurlTransportOptions options = {});

  CurlTransport(const CurlTransport&) = delete;
  CurlTransport& operator=(const CurlTransport&) = delete;
  ~CurlTransport() override;

  boost::asio::awaitable<Result<TransportResponse>> send(TransportRequest request) override;

 private:
  struct Exchange;

  explicit CurlTransport(CurlTransportOptions options);
  Result<TransportResponse> perform(const Exchange& exchange, const std::atomic<bool>& cancelled) const;

  const CurlTransportOptions options_;
  std::atomic<bool> stopping_{false};
  boost::asio::thread_pool pool_;  // last: joined before the members its work reads go away
};

}  // namespace kr
