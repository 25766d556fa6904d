#include "transport.hpp"

#include "ports/provider_transport_rules.hpp"

#include <curl/curl.h>

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <utility>

namespace kr {
namespace asio = boost::asio;

namespace {

constexpr long kConnectTimeoutMs = 10'000;
constexpr std::size_t kWorkerThreads = 4;

struct CurlDeleter {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
using EasyHandle = std::unique_ptr<CURL, CurlDeleter>;
using StringList = std::unique_ptr<curl_slist, CurlDeleter>;

bool append(StringList& list, const std::string& text) {
  curl_slist* grown = curl_slist_append(list.get(), text.c_str());
  if (grown == nullptr) return false;
  (void)list.release();
  list.reset(grown);
  return true;
}

// libcurl drops "Name:" with nothing after it (it means "remove your own header") and sends "Name;" as an
// empty header.
std::string header_line(const std::string& name, const std::string& value) {
  if (value.find_first_not_of(" \t") == std::string::npos) return name + ";";
  return name + ": " + value;
}

struct AbortFlags {
  const std::atomic<bool>* cancelled;
  const std::atomic<bool>* stopping;
};

std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  auto& reader = *static_cast<AnswerReader*>(user);
  return reader.on_header_line({data, n}) == AnswerReader::Next::kStop ? 0 : n;
}

std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
  const std::size_t n = size * count;
  return static_cast<AnswerReader*>(user)->on_body_piece({data, n}) ? n : 0;
}

int on_progress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  const auto& flags = *static_cast<const AbortFlags*>(user);
  return flags.cancelled->load() || flags.stopping->load() ? 1 : 0;
}

class OptionSetter {
 public:
  explicit OptionSetter(CURL* handle) : handle_(handle) {}
  template <class T>
  OptionSetter& operator()(CURLoption option, T value) {
    ok_ = ok_ && curl_easy_setopt(handle_, option, value) == CURLE_OK;
    return *this;
  }
  bool ok() const { return ok_; }

 private:
  CURL* handle_;
  bool ok_ = true;
};

// The settings every request shares.
bool set_common_options(CURL* handle, const CurlTransportOptions& options) {
  OptionSetter set(handle);
  set(CURLOPT_NOSIGNAL, 1L);
  set(CURLOPT_PROTOCOLS_STR, "https");
  set(CURLOPT_REDIR_PROTOCOLS_STR, "https");
  set(CURLOPT_FOLLOWLOCATION, 0L);
  set(CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
  set(CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  set(CURLOPT_SSL_VERIFYPEER, 1L);
  set(CURLOPT_SSL_VERIFYHOST, 2L);
  set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_1_1));
  // A proxy's answer to CONNECT must never pass for the provider's head.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  if (!options.ca_file.empty()) set(CURLOPT_CAINFO, options.ca_file.c_str());
  if (options.no_proxy) set(CURLOPT_NOPROXY, options.no_proxy->c_str());
  return set.ok();
}

bool speaks_https(const curl_version_info_data* info) {
  if (info == nullptr || (info->features & CURL_VERSION_SSL) == 0 || info->protocols == nullptr) return false;
  for (auto protocol = info->protocols; *protocol != nullptr; ++protocol) {
    if (std::strcmp(*protocol, "https") == 0) return true;
  }
  return false;
}

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

}  // namespace

struct CurlTransport::Exchange {
  ProviderRequestPlan plan;
  TransportRequest request;
};

Result<std::shared_ptr<CurlTransport>> CurlTransport::create(CurlTransportOptions options) {
  static const CURLcode global_init = curl_global_init(CURL_GLOBAL_DEFAULT);
  const auto unavailable = failure("client HTTPS indisponible");
  if (global_init != CURLE_OK || !speaks_https(curl_version_info(CURLVERSION_NOW))) return unavailable;
  const EasyHandle probe(curl_easy_init());
  if (!probe || !set_common_options(probe.get(), options)) return unavailable;
  return std::shared_ptr<CurlTransport>(new CurlTransport(std::move(options)));
}

CurlTransport::CurlTransport(CurlTransportOptions options)
    : options_(std::move(options)), pool_(kWorkerThreads) {}

CurlTransport::~CurlTransport() {
  stopping_ = true;
  pool_.join();
}

asio::awaitable<Result<TransportResponse>> CurlTransport::send(TransportRequest request) {
  auto plan = plan_provider_request(request.url, request.method);
  if (!plan) co_return std::unexpected(std::move(plan.error()));
  for (const auto& [name, value] : request.headers) {
    if (!is_valid_header(name, value)) co_return failure(kTransportUnreachableError);
  }
  // libcurl reads a zero time-out as none at all; here it leaves no time to send anything.
  if (request.timeout_ms == 0) co_return failure(kTransportTimeoutError);

  auto initiate = [this](auto handler, Exchange exchange) {
    auto cancelled = std::make_shared<std::atomic<bool>>(false);
    auto slot = asio::get_associated_cancellation_slot(handler);
    if (slot.is_connected()) slot.assign([cancelled](asio::cancellation_type) { cancelled->store(true); });
    auto home =
        asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
    asio::post(pool_, [this, handler = std::move(handler), home = std::move(home),
                       exchange = std::move(exchange), cancelled]() mutable {
      auto result = perform(exchange, *cancelled);
      asio::post(home, [handler = std::move(handler), result = std::move(result)]() mutable {
        asio::get_associated_cancellation_slot(handler).clear();
        std::move(handler)(std::move(result));
      });
    });
  };
  // A named local: GCC 12 mishandles temporaries built inside a co_await expression.
  Exchange exchange{std::move(*plan), std::move(request)};
  co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(Result<TransportResponse>)>(
      std::move(initiate), asio::use_awaitable, std::move(exchange));
}

Result<TransportResponse> CurlTransport::perform(const Exchange& exchange,
                                                 const std::atomic<bool>& cancelled) const {
  const EasyHandle handle(curl_easy_init());
  if (!handle) return failure(kTransportUnreachableError);

  // libcurl's own Expect (a wait for 100-continue) and form Content-Type go; the caller's headers follow.
  StringList headers;
  bool listed = append(headers, "Expect:") && append(headers, "Content-Type:");
  for (const auto& [name, value] : exchange.request.headers)
    listed = listed && append(headers, header_line(name, value));
  StringList resolve;
  for (const auto& entry : options_.resolve) listed = listed && append(resolve, entry);

  AnswerReader reader(exchange.plan.answer_cap);
  const AbortFlags abort{&cancelled, &stopping_};
  const auto& body = exchange.request.body;
  const auto timeout_ms = std::min<std::uint64_t>(
      {exchange.request.timeout_ms, options_.longest_timeout_ms.value_or(LONG_MAX), LONG_MAX});

  OptionSetter set(handle.get());
  set(CURLOPT_URL, exchange.plan.url.c_str());
  if (exchange.plan.post) {
    set(CURLOPT_POST, 1L);
    set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    set(CURLOPT_POSTFIELDS, body.data());
  } else {
    set(CURLOPT_HTTPGET, 1L);
  }
  set(CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_ms));
  set(CURLOPT_HTTPHEADER, headers.get());
  if (resolve) set(CURLOPT_RESOLVE, resolve.get());
  set(CURLOPT_HEADERFUNCTION, on_header);
  set(CURLOPT_HEADERDATA, &reader);
  set(CURLOPT_WRITEFUNCTION, on_body);
  set(CURLOPT_WRITEDATA, &reader);
  set(CURLOPT_XFERINFOFUNCTION, on_progress);
  set(CURLOPT_XFERINFODATA, &abort);
  set(CURLOPT_NOPROGRESS, 0L);
  if (!listed || !set.ok() || !set_common_options(handle.get(), options_)) {
    return failure(kTransportUnreachableError);
  }

  // libcurl's error text is never looked at: it can name the URL.
  const CURLcode code = curl_easy_perform(handle.get());
  const auto end = code == CURLE_OK                   ? AnswerReader::End::kCompleted
                   : code == CURLE_OPERATION_TIMEDOUT ? AnswerReader::End::kTimedOut
                                                      : AnswerReader::End::kFailed;
  return std::move(reader).outcome(end);
}

}  // namespace kr
