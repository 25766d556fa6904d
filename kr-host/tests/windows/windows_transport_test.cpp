// The provider transport as the Windows program runs it (libcurl over Schannel), against the fake provider
// of scripts/test/in-provider-sandbox, which this program runs inside: the four provider hosts are that
// fake on 127.0.0.1. Under Wine, Schannel with the system's roots accepts any certificate, so the test build
// trusts the sandbox's own authority by file (KR_PROVIDER_CA), which curl then checks for real.
#include "transport.hpp"

#include "send_now.hpp"

#include "ports/provider_transport_rules.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>

namespace kr {
namespace {

namespace asio = boost::asio;

// An authority that signed nothing the fake provider shows.
constexpr std::string_view kOtherAuthority = R"(-----BEGIN CERTIFICATE-----
MIIBqDCCAU+gAwIBAgIUW+QSDzZda7PlVmw4l5ugEGRjpDIwCgYIKoZIzj0EAwIw
ITEfMB0GA1UEAwwWS2VzdHJvdmEgb3RoZXIgdGVzdCBDQTAgFw0yNjEyMTMwNDEz
NTBaGA8yMTI2MTExOTA0MTM1MFowITEfMB0GA1UEAwwWS2VzdHJvdmEgb3RoZXIg
dGVzdCBDQTBZMBMGByqGSM49AgEGCCqGSM49AwEHA0IABOEqrUfitHdHqcFBLgZ/
mAYTOHUAGzeFD0IOD3I6Qtva2V/zR7fYo5iPKFBW56OLCblnpbJI6FZdl1v8BSRy
BY+jYzBhMB0GA1UdDgQWBBRiTKldETFTzwKGOF3/oVHMXsUOqDAfBgNVHSMEGDAW
gBRiTKldETFTzwKGOF3/oVHMXsUOqDAPBgNVHRMBAf8EBTADAQH/MA4GA1UdDwEB
/wQEAwIBBjAKBggqhkjOPQQDAgNHADBEAiAKULDnKzXWXpYsQNn8cyxaN52MJKjb
L0bxuOIwE+2niwIgDotWThaJh/R30f5BDrmqAVU4Lodw/amrnWqVdpFfTMM=
-----END CERTIFICATE-----
)";

// A path of the machine running Wine, as Windows programs see it (Wine's drive Z: is its root).
std::string windows_path(std::string path) {
  return path.starts_with('/') ? "Z:" + path : path;
}

std::string sandbox_authority() {
  const char* file = std::getenv("KR_PROVIDER_CA");
  return file != nullptr ? windows_path(file) : std::string();
}

TransportRequest models_request(std::string key, std::uint64_t timeout_ms = 15'000) {
  return TransportRequest{.url = "https://api.openai.com/v1/models",
                          .method = "GET",
                          .headers = {{"Authorization", "Bearer " + std::move(key)}},
                          .body = {},
                          .timeout_ms = timeout_ms};
}

std::shared_ptr<CurlTransport> transport_trusting(std::string ca_file) {
  CurlTransportOptions options;
  options.ca_file = std::move(ca_file);
  auto transport = CurlTransport::create(std::move(options));
  if (!transport) std::abort();
  return *transport;
}

class WindowsTransport : public testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("KR_PROVIDER_SANDBOX"), nullptr) << "run inside scripts/test/in-provider-sandbox";
    ASSERT_FALSE(sandbox_authority().empty());
  }
  std::shared_ptr<CurlTransport> transport_ = transport_trusting(sandbox_authority());
};

TEST_F(WindowsTransport, ReadsAProviderAnswerOverHttps) {
  const Result<TransportResponse> answer = send_now(*transport_, models_request("sk-test-list"));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->retry_after, std::nullopt);
  EXPECT_NE(answer->body.find("\"object\""), std::string::npos) << answer->body;

  // A POST carries its body; an HTTP error comes back as an answer with an empty body.
  TransportRequest refused{
      .url = "https://api.anthropic.com/v1/messages",
      .method = "POST",
      .headers = {{"x-api-key", "sk-ant-status429-retry120"}, {"content-type", "application/json"}},
      .body = R"({"model":"m","messages":[]})",
      .timeout_ms = 15'000};
  const Result<TransportResponse> limited = send_now(*transport_, std::move(refused));
  ASSERT_TRUE(limited) << limited.error();
  EXPECT_EQ(limited->status, 429);
  EXPECT_EQ(limited->retry_after, 120.0);
  EXPECT_EQ(limited->body, "");
}

TEST_F(WindowsTransport, RefusesAServerItsAuthorityDidNotSign) {
  const std::string other = "kr-other-authority.pem";
  std::ofstream(other, std::ios::binary) << kOtherAuthority;
  const auto distrusting = transport_trusting(other);
  const Result<TransportResponse> answer = send_now(*distrusting, models_request("sk-test-list"));
  std::remove(other.c_str());
  EXPECT_EQ(answer, std::unexpected(std::string(kTransportUnreachableError)));
}

// The sandbox's other server shows a certificate from the trusted authority, made for another host name.
TEST_F(WindowsTransport, RefusesACertificateMadeForAnotherHostName) {
  const char* port = std::getenv("KR_OTHER_NAME_PORT");
  ASSERT_NE(port, nullptr);
  TransportRequest request = models_request("sk-test-list");
  request.url = "https://api.openai.com:" + std::string(port) + "/v1/models";
  EXPECT_EQ(send_now(*transport_, std::move(request)),
            std::unexpected(std::string(kTransportUnreachableError)));
}

TEST_F(WindowsTransport, GivesUpAtTheTimeLimit) {
  const Result<TransportResponse> answer = send_now(*transport_, models_request("sk-test-hang", 1'000));
  EXPECT_EQ(answer, std::unexpected(std::string(kTransportTimeoutError)));
}

TEST_F(WindowsTransport, ReportsAProviderThatCannotBeReached) {
  TransportRequest request = models_request("sk-test-list");
  request.url = "https://api.openai.com:1/v1/models";  // nothing listens there
  EXPECT_EQ(send_now(*transport_, std::move(request)),
            std::unexpected(std::string(kTransportUnreachableError)));
}

// Proxies come from the usual environment variables on Windows too: one that cannot be reached makes the
// provider unreachable, and no_proxy lets the provider's host bypass it.
TEST_F(WindowsTransport, TakesProxiesFromTheEnvironment) {
  ASSERT_EQ(::_putenv("HTTPS_PROXY=http://127.0.0.1:1"), 0);
  EXPECT_EQ(send_now(*transport_, models_request("sk-test-list")),
            std::unexpected(std::string(kTransportUnreachableError)));
  ASSERT_EQ(::_putenv("NO_PROXY=api.openai.com"), 0);
  const Result<TransportResponse> bypassed = send_now(*transport_, models_request("sk-test-list"));
  ASSERT_TRUE(bypassed) << bypassed.error();
  EXPECT_EQ(bypassed->status, 200);
  ASSERT_EQ(::_putenv("NO_PROXY="), 0);
  ASSERT_EQ(::_putenv("HTTPS_PROXY="), 0);
}

}  // namespace
}  // namespace kr
