// The libcurl transport against a scripted HTTPS server on 127.0.0.1 (scripts/test/https_server.py) with a
// certificate authority made for the test run; the provider host names are pinned to 127.0.0.1.
#include "transport.hpp"

#include "send_now.hpp"

#include "ports/provider_transport_rules.hpp"

#include <boost/algorithm/string/predicate.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

// Declared so that `spawn` can hand children this process's own environment.
extern char** environ;

namespace kr {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;

// The helper scripts, the CA maker and the HTTPS server, are run from this folder, set at build
// time.
const std::string kScripts = KR_SCRIPTS_DIR;

// Uses posix_spawn rather than posix_spawnp, so `args[0]` must be a path to the program, not a
// name looked up on PATH. The argv pointers borrow from `args`, which must outlive the call.
// Returns -1 when the child could not be started.
pid_t spawn(const std::vector<std::string>& args, const posix_spawn_file_actions_t* actions) {
  std::vector<char*> argv;
  for (const auto& arg : args) argv.push_back(const_cast<char*>(arg.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, argv[0], actions, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

// True only when the child started, was reaped, and exited normally with status 0; a child killed
// by a signal counts as a failure.
bool run(const std::vector<std::string>& args) {
  const pid_t pid = spawn(args, nullptr);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A port on 127.0.0.1 where nothing listens (taken from the system, then let go).
int closed_port() {
  // Binding to port 0 lets the system pick a free port, and getsockname reads it back. After
  // close, nothing listens on it.
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address);
  getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  close(fd);
  return ntohs(address.sin_port);
}

// The test CA, and the server with its CONNECT proxy, for one test program. The server certificate names
// three of the four provider hosts: the fourth shows host-name verification.
class LocalServer {
 public:
  // Each step returns early on failure and leaves `port_` at 0. Then `ready()` is false and every
  // test's SetUp fails with a message, instead of the suite crashing. The steps are, in order: the
  // folder, the CA and server certificate, then the server.
  LocalServer() {
    char pattern[] = "/tmp/kr-transport-XXXXXX";
    if (mkdtemp(pattern) == nullptr) return;
    dir_ = pattern;
    // `make-ca` writes into `dir_` the ca.pem, server.pem and server.key files read later.
    if (!run({kScripts + "/test/make-ca", dir_, "api.openai.com", "api.mistral.ai", "api.anthropic.com"}))
      return;

    // The server's stdout goes to this pipe, and its first line announces "READY <port> <proxy
    // port>".
    int out[2];
    if (pipe(out) != 0) return;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    // The child drops its copy of the read end, so only the parent reads the announcement.
    posix_spawn_file_actions_addclose(&actions, out[0]);
    pid_ = spawn({kScripts + "/test/https_server.py", dir_ + "/server.pem", dir_ + "/server.key"}, &actions);
    posix_spawn_file_actions_destroy(&actions);
    // The parent closes its write end so that fgets sees end of file if the server exits without
    // printing, rather than blocking forever.
    close(out[1]);
    FILE* lines = fdopen(out[0], "r");
    char line[128] = {};
    // Reads at most one line of 127 characters. If it holds fewer than two numbers, a port stays 0
    // and `ready()` reports the failure.
    if (pid_ > 0 && std::fgets(line, sizeof line, lines) != nullptr) {
      std::sscanf(line, "READY %d %d", &port_, &proxy_port_);
    }
    std::fclose(lines);
  }
  // SIGTERM stops the server and waitpid reaps it; then the CA, keys and certificates are deleted
  // with the folder.
  ~LocalServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  bool ready() const { return port_ > 0 && proxy_port_ > 0; }
  int port() const { return port_; }
  int proxy_port() const { return proxy_port_; }
  std::string ca_file() const { return dir_ + "/ca.pem"; }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
  int proxy_port_ = 0;
};

// A missing or non-string member gives "<missing key>", so an EXPECT_EQ failure names the absent
// key instead of throwing.
std::string text(const boost::json::object& object, std::string_view key) {
  const auto* value = object.if_contains(key);
  return value != nullptr && value->is_string() ? std::string(value->get_string())
                                                : "<missing " + std::string(key) + ">";
}

// Builds an expected success: an empty body and no Retry-After unless given.
Result<TransportResponse> answer(std::uint16_t status, std::string body = {},
                                 std::optional<double> retry_after = {}) {
  return TransportResponse{.status = status, .retry_after = retry_after, .body = std::move(body)};
}

Result<TransportResponse> error(std::string_view text) {
  return std::unexpected(std::string(text));
}

// Large bodies are compared without printing them.
void expect_result(const Result<TransportResponse>& actual, const Result<TransportResponse>& expected) {
  // Stops this helper before it dereferences the wrong alternative, and shows the actual status or
  // error text.
  ASSERT_EQ(actual.has_value(), expected.has_value())
      << (actual ? "status " + std::to_string(actual->status) : actual.error());
  if (!expected) {
    EXPECT_EQ(actual.error(), expected.error());
    return;
  }
  EXPECT_EQ(actual->status, expected->status);
  EXPECT_EQ(actual->retry_after, expected->retry_after);
  // Sizes are compared first so that a mismatch in multi-megabyte bodies prints two numbers; the
  // body check prints at most 200 characters of the actual body.
  EXPECT_EQ(actual->body.size(), expected->body.size());
  EXPECT_TRUE(actual->body == expected->body) << actual->body.substr(0, 200);
}

class TransportTest : public testing::Test {
 protected:
  // One server serves every test in the suite. It is made before the first test and deleted after
  // the last, which stops the process and removes its folder.
  static void SetUpTestSuite() { server_ = new LocalServer(); }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(server_->ready()) << "the local HTTPS server did not start"; }

  static std::string url(std::string_view path, std::string_view host = "api.openai.com") {
    return "https://" + std::string(host) + ":" + std::to_string(server_->port()) + std::string(path);
  }

  static CurlTransportOptions options(int port = server_->port()) {
    CurlTransportOptions result{
        .ca_file = server_->ca_file(), .resolve = {}, .no_proxy = "*", .longest_timeout_ms = {}};
    for (const auto host : kProviderApiHosts) {
      result.resolve.push_back(std::string(host) + ":" + std::to_string(port) + ":127.0.0.1");
    }
    return result;
  }

  // A transport that cannot be created leaves nothing to test, so the run aborts.
  static std::shared_ptr<CurlTransport> transport(CurlTransportOptions opts = options()) {
    auto made = CurlTransport::create(std::move(opts));
    if (!made) std::abort();
    return *made;
  }

  // By default a request has a 20-second limit, no headers and no body.
  static TransportRequest request(std::string method, std::string target, std::uint64_t timeout_ms = 20'000) {
    return {
        .url = url(target), .method = std::move(method), .headers = {}, .body = {}, .timeout_ms = timeout_ms};
  }

  // A non-200 result records a failure and returns an empty object, so the later `text()` lookups
  // give "<missing …>" values. The body must be JSON from the echo endpoints.
  static boost::json::object echo(const Result<TransportResponse>& result) {
    if (!result || result->status != 200) {
      ADD_FAILURE() << (result ? "status " + std::to_string(result->status) : result.error());
      return {};
    }
    return boost::json::parse(result->body).as_object();
  }

  static LocalServer* server_;
};

LocalServer* TransportTest::server_ = nullptr;

TEST_F(TransportTest, AnswersBodiesCapsAndTimeOuts) {
  // The UTF-8 encoding of U+FFFD, which is expected in place of each invalid byte sequence.
  const std::string replacement = "\xEF\xBF\xBD";
  const struct {
    const char* what;
    std::string method;
    std::string target;
    std::uint64_t timeout_ms;
    // The cases show that GET bodies are capped at 2,000,000 bytes and every other method at
    // 200,000. Lowercase "get" counts as not GET. Exactly the cap is accepted, whether announced
    // or chunked. A zero limit times out at once rather than meaning "no limit".
    Result<TransportResponse> expected;
  } cases[] = {
      {"success", "GET", "/ok", 20'000, answer(200, R"({"ok":true})")},
      {"error status, body not read", "POST", "/status/503", 20'000, answer(503)},
      {"redirect returned unchanged", "GET", "/redirect", 20'000, answer(301)},
      {"GET announcing one byte over", "GET", "/announce?n=2000001", 20'000, error(kTransportTooLargeError)},
      {"POST announcing one byte over", "POST", "/announce?n=200001", 20'000, error(kTransportTooLargeError)},
      {"'get' has the POST cap", "get", "/announce?n=200001", 20'000, error(kTransportTooLargeError)},
      {"GET of exactly the cap", "GET", "/bytes?n=2000000", 20'000, answer(200, std::string(2'000'000, 'a'))},
      {"POST of exactly the cap", "POST", "/bytes?n=200000", 20'000, answer(200, std::string(200'000, 'a'))},
      {"GET chunks passing the cap", "GET", "/chunked?n=2000001&hang", 20'000,
       error(kTransportTooLargeError)},
      {"POST chunks passing the cap", "POST", "/chunked?n=200001&hang", 20'000,
       error(kTransportTooLargeError)},
      {"POST chunks of exactly the cap", "POST", "/chunked?n=200000", 20'000,
       answer(200, std::string(200'000, 'b'))},
      {"invalid UTF-8", "GET", "/invalid-utf8", 20'000,
       answer(200, "ok " + replacement + " " + replacement + " fin")},
      {"no answer in time", "GET", "/slow", 300, error(kTransportTimeoutError)},
      {"zero time-out", "GET", "/ok", 0, error(kTransportTimeoutError)},
  };
  // One client serves all cases in turn, so an earlier failure or time-out must not spoil the next
  // request.
  const auto client = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    expect_result(send_now(*client, request(c.method, c.target, c.timeout_ms)), c.expected);
  }
}

TEST_F(TransportTest, LongestTimeLimitShortensLongerOnes) {
  CurlTransportOptions opts = options();
  // The 300 ms ceiling overrides the request's own 20,000 ms. The elapsed-time check shows the
  // ceiling applied, and the following /ok shows the client still works afterwards.
  opts.longest_timeout_ms = 300;
  const auto client = transport(std::move(opts));
  const auto started = std::chrono::steady_clock::now();
  expect_result(send_now(*client, request("GET", "/slow", 20'000)), error(kTransportTimeoutError));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(15));
  expect_result(send_now(*client, request("GET", "/ok", 20'000)), answer(200, R"({"ok":true})"));
}

TEST_F(TransportTest, RetryAfterFromTheFirstHeaderForAnyStatus) {
  // The first Retry-After header wins (7, not 9), and surrounding spaces are trimmed (2.5). An
  // HTTP date or a non-ASCII byte yields no value. A 200 answer still reports its Retry-After.
  const struct {
    std::string target;
    Result<TransportResponse> expected;
  } cases[] = {
      {"/status/429?retry-after=120", answer(429, "", 120.0)},
      {"/status/429?retry-after=%202.5%20", answer(429, "", 2.5)},
      {"/status/503?retry-after=Wed,%2021%20Oct%202015%2007:28:00%20GMT", answer(503)},
      {"/status/429?retry-after=12%80", answer(429)},
      {"/status/429?retry-after=7&retry-after=9", answer(429, "", 7.0)},
      {"/status/429", answer(429)},
      {"/ok?retry-after=3", answer(200, R"({"ok":true})", 3.0)},
  };
  const auto client = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    expect_result(send_now(*client, request("POST", c.target)), c.expected);
  }
}

TEST_F(TransportTest, SendsMethodHeadersAndBodyAsGivenAndNothingOfItsOwn) {
  // The headers include mixed case, an empty value and a lowercase name; all must arrive unchanged
  // and in this order.
  auto post = request("POST", "/echo/v1/chat?x=1");
  post.headers = {{"Content-Type", "application/json"},
                  {"Authorization", "Bearer sk-test"},
                  {"X-Empty", ""},
                  {"x-last", "2"}};
  post.body = std::string(1'100'000, 'z');  // large enough for libcurl's own Expect: 100-continue
  const auto sent = echo(send_now(*transport(), post));
  EXPECT_EQ(text(sent, "method"), "POST");
  EXPECT_EQ(text(sent, "target"), "/echo/v1/chat?x=1");
  EXPECT_EQ(text(sent, "version"), "HTTP/1.1");
  // The exchange must use HTTP/1.1, both in the request line and in the TLS ALPN choice.
  EXPECT_EQ(text(sent, "alpn"), "http/1.1");
  EXPECT_EQ(sent.at("body_length").to_number<std::size_t>(), post.body.size());
  // The echo returns only the first 4096 bytes of the body, together with its full length.
  EXPECT_EQ(text(sent, "body"), post.body.substr(0, 4096));

  // Host, Accept and Content-Length are set aside; everything left must equal the given headers
  // exactly. None of the forbidden headers may appear at all, including Expect despite the large
  // body.
  std::vector<std::pair<std::string, std::string>> ours;
  for (const auto& header : sent.at("headers").as_array()) {
    const std::string name(header.as_array().at(0).as_string());
    const std::string value(header.as_array().at(1).as_string());
    for (const auto forbidden : {"accept-encoding", "cookie", "expect", "transfer-encoding"}) {
      EXPECT_FALSE(boost::iequals(name, forbidden)) << name;
    }
    if (!boost::iequals(name, "host") && !boost::iequals(name, "accept") &&
        !boost::iequals(name, "content-length")) {
      ours.emplace_back(name, value);
    }
  }
  EXPECT_EQ(ours, post.headers);
}

TEST_F(TransportTest, OnlyExactGetGoesOutWithoutBody) {
  const struct {
    std::string method;
    std::string sent_method;
    std::string sent_body;
  } cases[] = {{"GET", "GET", ""}, {"get", "POST", "payload"}, {"PUT", "POST", "payload"}};
  const auto client = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    auto sent_request = request(c.method, "/echo");
    sent_request.body = "payload";
    const auto sent = echo(send_now(*client, sent_request));
    EXPECT_EQ(text(sent, "method"), c.sent_method);
    EXPECT_EQ(text(sent, "body"), c.sent_body);
    for (const auto& header : sent.at("headers").as_array()) {
      EXPECT_FALSE(boost::iequals(header.as_array().at(0).as_string(), "content-type")) << "none was given";
    }
  }
}

TEST_F(TransportTest, RefusesOtherDestinationsBeforeSending) {
  const auto port = std::to_string(server_->port());
  const struct {
    std::string url;
    std::string_view error;
  } cases[] = {
      {"http://api.openai.com:" + port + "/ok", kTransportNotAllowedError},
      {"https://api.openai.com.:" + port + "/ok", kTransportNotAllowedError},
      {"https://127.0.0.1:" + port + "/ok", kTransportNotAllowedError},
      {"https://localhost:" + port + "/ok", kTransportNotAllowedError},
      {"https://api.openai.com:" + port + "x/ok", kTransportBadUrlError},
  };
  const auto client = transport();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto refused = request("GET", "/ok");
    refused.url = c.url;
    expect_result(send_now(*client, refused), error(c.error));
  }
  auto upper_case = request("GET", "/ok");
  upper_case.url = "https://API.OpenAI.COM:" + port + "/ok";
  expect_result(send_now(*client, upper_case), answer(200, R"({"ok":true})"));
}

TEST_F(TransportTest, GoesToTheHostThatWasChecked) {
  // Read naively, this names 127.0.0.1 on a closed port with "api.openai.com:PORT\echo\" as user info.
  const auto elsewhere = "127.0.0.1:" + std::to_string(closed_port());
  auto tricky = request("GET", "/");
  tricky.url = url("\\echo\\@" + elsewhere + "/x");
  const auto sent = echo(send_now(*transport(), tricky));
  EXPECT_EQ(text(sent, "target"), "/echo/@" + elsewhere + "/x");
}

TEST_F(TransportTest, RefusesHeadersThatWouldBreakTheRequest) {
  using namespace std::string_literals;
  // CR, LF or NUL in a value, CR/LF or a colon in a name, and an empty name each refuse the whole
  // request, even though its Accept header is valid.
  const std::pair<std::string, std::string> cases[] = {
      {"X-Key", "a\r\nX-Injected: 1"}, {"X-Key", "a\nb"}, {"X-Key", "a\rb"}, {"X-Key", "a\0b"s},
      {"X-Key\r\nX-Injected", "1"},    {"X-Key:", "1"},   {"", "1"},
  };
  const auto client = transport();
  for (const auto& header : cases) {
    SCOPED_TRACE(testing::PrintToString(header));
    auto refused = request("GET", "/ok");
    refused.headers = {{"Accept", "application/json"}, header};
    expect_result(send_now(*client, refused), error(kTransportUnreachableError));
  }
}

TEST_F(TransportTest, ConnectionAndCertificateFailuresAreUnreachable) {
  const int nowhere = closed_port();
  // With no CA file the test authority is not trusted, so verifying the server's certificate
  // fails.
  auto system_roots = options();
  system_roots.ca_file.clear();
  const struct {
    const char* what;
    CurlTransportOptions options;
    std::string host;
    int port;
  } cases[] = {
      {"nothing listening", options(nowhere), "api.openai.com", nowhere},
      {"certificate from an unknown authority", system_roots, "api.openai.com", server_->port()},
      {"certificate for other names", options(), "generativelanguage.googleapis.com", server_->port()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto sent = request("GET", "/ok");
    sent.url = "https://" + c.host + ":" + std::to_string(c.port) + "/ok";
    expect_result(send_now(*transport(c.options), sent), error(kTransportUnreachableError));
  }
}

// Sets or clears an environment variable for one test.
class ScopedEnv {
 public:
  // Remembers any old value; a null `value` unsets the variable. `name` must outlive the object,
  // which the string literals used here do.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

TEST_F(TransportTest, ProxyFromTheEnvironmentAndNoProxyBypass) {
  const std::string proxy = "http://127.0.0.1:" + std::to_string(server_->proxy_port());
  // Every other proxy variable is cleared, so only https_proxy can route the client. Each one is
  // restored when `env` is destroyed.
  std::vector<std::unique_ptr<ScopedEnv>> env;
  for (const auto* name : {"http_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
    env.push_back(std::make_unique<ScopedEnv>(name, nullptr));
  }
  env.push_back(std::make_unique<ScopedEnv>("https_proxy", proxy.c_str()));
  auto from_env = options();
  // Dropping the "*" from `options()` lets the transport take its proxy from the environment.
  from_env.no_proxy.reset();
  const auto client = transport(from_env);

  const auto proxied = echo(send_now(*client, request("GET", "/echo")));
  EXPECT_EQ(proxied.at("via_proxy").as_bool(), true);
  // The proxy's own answer to CONNECT is not the provider's.
  expect_result(send_now(*client, request("GET", "/status/429?retry-after=5")), answer(429, "", 5.0));

  // Set after the client was made, so a direct answer shows the environment is read for each send.
  // Declared after `env`, it is destroyed first, and `env` then restores the original NO_PROXY.
  ScopedEnv bypass("NO_PROXY", "api.openai.com");
  const auto direct = echo(send_now(*client, request("GET", "/echo")));
  EXPECT_EQ(direct.at("via_proxy").as_bool(), false);
}

// A terminal cancellation of a send still in flight (a 30-second limit on /slow) must still
// complete the handler. It must deliver the unreachable error, not an exception.
TEST_F(TransportTest, CancelledSendAbandonsTheExchange) {
  const auto client = transport();
  asio::io_context io;
  asio::cancellation_signal cancel;
  std::optional<Result<TransportResponse>> result;
  asio::co_spawn(
      io, client->send(request("GET", "/slow", 30'000)),
      asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, Result<TransportResponse> r) {
        if (e) std::rethrow_exception(e);
        result = std::move(r);
      }));
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        // Let the send reach the network before cancelling it.
        for (int i = 0; i < 10; ++i) co_await asio::post(io, asio::use_awaitable);
        cancel.emit(asio::cancellation_type::terminal);
      },
      asio::detached);
  io.run();
  ASSERT_TRUE(result.has_value());
  expect_result(*result, error(kTransportUnreachableError));
}

// Six sends run together on one loop. They may finish in any order, so the targets are sorted
// before comparing.
TEST_F(TransportTest, SeveralSendsInFlightAtOnce) {
  const auto client = transport();
  asio::io_context io;
  std::vector<Result<TransportResponse>> results;
  for (int i = 0; i < 6; ++i) {
    asio::co_spawn(io, client->send(request("GET", "/echo/" + std::to_string(i))),
                   [&](std::exception_ptr e, Result<TransportResponse> r) {
                     if (e) std::rethrow_exception(e);
                     results.push_back(std::move(r));
                   });
  }
  io.run();
  ASSERT_EQ(results.size(), 6u);
  std::vector<std::string> targets;
  for (const auto& r : results) targets.emplace_back(text(echo(r), "target"));
  std::ranges::sort(targets);
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/echo/0", "/echo/1", "/echo/2", "/echo/3", "/echo/4", "/echo/5"}));
}

}  // namespace
}  // namespace kr
