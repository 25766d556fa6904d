#include "relay.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "listing/urls.hpp"

#include <cmath>

namespace kr {

namespace {

// A JSON number whose value is integral and within [low, high].
std::optional<int> integral_number(const Json& value, int low, int high) {
  auto number = finite_number(value);
  if (!number || std::trunc(*number) != *number || *number < low || *number > high) return std::nullopt;
  return static_cast<int>(*number);
}

}  // namespace

bool marketplace_request_allowed(const MarketplaceRequest& request) {
  if (request.method != "GET" && request.method != "PUT" && request.method != "POST") return false;
  const std::optional<Url> url = parse_url(request.url);
  if (!url || url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port ||
      !url->host)
    return false;
  const std::string_view host = *url->host;
  if (!host.starts_with("www.") && !host.starts_with("api.")) return false;
  return is_marketplace_domain(host.substr(4));
}

boost::asio::awaitable<CallOutcome> HostRelay::relay_request(std::string op, Json data,
                                                             std::chrono::milliseconds limit) {
  const std::string id = "h" + std::to_string(next_call_.fetch_add(1));
  auto slot = std::make_shared<OneShot<CallOutcome>>();
  {
    std::lock_guard lock(pending_lock_);
    pending_.emplace(id, slot);
  }
  JsonObject call;
  call["id"] = id;
  call["op"] = std::move(op);
  call["data"] = std::move(data);
  if (auto sent = send_frame(*outgoing_, call); !sent) {
    take(id);
    co_return std::unexpected(std::move(sent.error()));
  }
  auto outcome = co_await slot->wait_for(limit);
  if (outcome) co_return std::move(*outcome);
  if (outcome.error() == WaitEnd::kClosed) co_return std::unexpected(std::string(kExtensionDisconnected));
  take(id);
  co_return std::unexpected(std::string(kRelayTimedOut));
}

HostRelay::Slot HostRelay::take(const std::string& call_id) {
  std::lock_guard lock(pending_lock_);
  auto found = pending_.find(call_id);
  if (found == pending_.end()) return nullptr;
  Slot slot = std::move(found->second);
  pending_.erase(found);
  return slot;
}

bool HostRelay::complete(const std::string& call_id, CallOutcome outcome) {
  Slot slot = take(call_id);
  if (!slot) return false;
  slot->set(std::move(outcome));
  return true;
}

void HostRelay::close_all() {
  std::unordered_map<std::string, Slot> pending;
  {
    std::lock_guard lock(pending_lock_);
    pending.swap(pending_);
  }
  for (auto& [id, slot] : pending) slot->close();
}

std::size_t HostRelay::pending_count() const {
  std::lock_guard lock(pending_lock_);
  return pending_.size();
}

boost::asio::awaitable<Result<MarketplaceResponse>> HostRelay::vinted_fetch(MarketplaceRequest request) {
  if (!marketplace_request_allowed(request)) co_return std::unexpected(std::string(kOutsideMarketplace));
  JsonObject headers;
  for (auto& [name, value] : request.headers) headers[name] = value;
  JsonObject data;
  data["url"] = request.url;
  data["method"] = request.method;
  data["headers"] = std::move(headers);
  data["body"] = request.body ? Json(*request.body) : Json(nullptr);

  auto answer = co_await relay_request("vinted.fetch", std::move(data), limits_.vinted_fetch);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  auto status = integral_number(member(*answer, "status"), 100, 599);
  if (!status) co_return std::unexpected(std::string(kRelayInvalidAnswer));

  MarketplaceResponse response;
  response.status = static_cast<std::uint16_t>(*status);
  if (const Json& pairs = member(*answer, "headers"); pairs.is_array()) {
    for (const Json& pair : pairs.get_array()) {
      if (!pair.is_array() || pair.get_array().size() < 2) continue;
      const Json& name = pair.get_array()[0];
      const Json& value = pair.get_array()[1];
      if (!name.is_string() || !value.is_string()) continue;
      response.headers.emplace_back(lower_case(name.get_string()), std::string(value.get_string()));
    }
  }
  response.body = json_text(member(*answer, "body"));
  co_return response;
}

boost::asio::awaitable<Result<FetchedImage>> HostRelay::image_fetch(std::string url,
                                                                    std::uint64_t max_bytes) {
  if (!is_marketplace_photo_url(url)) co_return std::unexpected(std::string(kPhotoUnavailable));
  JsonObject data;
  data["url"] = std::move(url);
  data["maxBytes"] = max_bytes;
  auto answer = co_await relay_request("image.fetch", std::move(data), limits_.image_fetch);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Json& mime = member(*answer, "mime");
  const Json& base64 = member(*answer, "base64");
  if (!mime.is_string() || !base64.is_string() || integral_number(member(*answer, "status"), 200, 200) != 200)
    co_return std::unexpected(std::string(kPhotoUnavailable));
  co_return FetchedImage{std::string(mime.get_string()), std::string(base64.get_string())};
}

boost::asio::awaitable<Result<JsonObject>> HostRelay::storage_get(Json defaults) {
  JsonObject data;
  data["defaults"] = std::move(defaults);
  auto answer = co_await relay_request("storage.get", std::move(data), limits_.storage_get);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  const Json& values = member(*answer, "values");
  if (!values.is_object()) co_return std::unexpected(std::string(kRelayInvalidAnswer));
  co_return values.get_object();
}

boost::asio::awaitable<Result<void>> HostRelay::storage_set(Json patch) {
  JsonObject data;
  data["patch"] = std::move(patch);
  auto answer = co_await relay_request("storage.set", std::move(data), limits_.storage_set);
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  co_return Result<void>{};
}

boost::asio::awaitable<void> HostRelay::notify_extension(std::string event, Json payload) {
  JsonObject data;
  data["event"] = std::move(event);
  data["payload"] = std::move(payload);
  co_await relay_request("notify", std::move(data), limits_.notify);
}

}  // namespace kr
