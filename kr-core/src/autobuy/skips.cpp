/*
 * Builds a skip record for one listing and merges it into the stored autoBuySkips map. It does one
 * storage read, sets the entry under the link, prunes the map to the newest kKeptSkips by `at`,
 * and does one storage write.
 */
#include "autobuy/skips.hpp"

#include "analysis/pruning.hpp"
#include "checkout/redact.hpp"

#include <utility>

namespace kr {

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
  // A failed read returns the relay's error unchanged, and nothing is written.
  if (!values) co_return std::unexpected(std::move(values).error());
  const Json* stored = values->if_contains("autoBuySkips");
  JsonObject skips = stored != nullptr ? object_or_empty(*stored) : JsonObject();
  // A second skip of the same link overwrites the earlier record, so a link holds at most one
  // entry.
  skips[link] = skip_record(reason, at);
  JsonObject patch;
  patch["autoBuySkips"] = prune_newest_by_at(std::move(skips), kKeptSkips);
  co_return co_await relay.storage_set(Json(std::move(patch)));
}

}  // namespace kr
