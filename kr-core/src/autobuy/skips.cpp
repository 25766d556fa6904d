#include "autobuy/skips.hpp"

#include "checkout/redact.hpp"

#include <algorithm>
#include <cmath>
#include <utility>
#include <vector>

namespace kr {
namespace {

// The n records with the greatest "at", greatest first; equal times keep their stored order and an "at"
// that is not a number counts as older than any.
JsonObject keep_newest(JsonObject records, std::size_t n) {
  struct Keyed {
    double at;
    boost::json::key_value_pair* item;
  };
  std::vector<Keyed> order;
  order.reserve(records.size());
  for (auto& item : records) {
    const double at = json_to_number(member(item.value(), "at"));
    order.push_back({std::isnan(at) ? -INFINITY : at, &item});
  }
  std::stable_sort(order.begin(), order.end(), [](const Keyed& a, const Keyed& b) { return a.at > b.at; });
  order.resize(std::min(order.size(), n));
  JsonObject kept(order.size());
  for (const Keyed& keyed : order) kept.emplace(keyed.item->key(), std::move(keyed.item->value()));
  return kept;
}

}  // namespace

JsonObject skip_record(std::string_view reason, std::uint64_t at) {
  JsonObject record;
  record["reason"] = redact_text(reason, kStoredReasonChars);
  record["at"] = at;
  return record;
}

boost::asio::awaitable<Result<void>> record_autobuy_skip(BrowserRelay& relay, std::string link,
                                                         std::string reason, std::uint64_t at) {
  JsonObject defaults;
  defaults["autoBuySkips"] = JsonObject();
  Result<JsonObject> values = co_await relay.storage_get(Json(std::move(defaults)));
  if (!values) co_return std::unexpected(std::move(values).error());
  const Json* stored = values->if_contains("autoBuySkips");
  JsonObject skips = stored != nullptr ? object_or_empty(*stored) : JsonObject();
  skips[link] = skip_record(reason, at);
  JsonObject patch;
  patch["autoBuySkips"] = keep_newest(std::move(skips), kKeptSkips);
  co_return co_await relay.storage_set(Json(std::move(patch)));
}

}  // namespace kr
