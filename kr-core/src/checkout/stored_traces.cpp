#include "checkout/stored_traces.hpp"

namespace kr {

JsonObject TraceEntryCell::copy() const {
  std::lock_guard lock(mutex_);
  return entry_;
}

JsonObject TraceEntryCell::with_steps(JsonArray steps) {
  std::lock_guard lock(mutex_);
  entry_.insert_or_assign("steps", std::move(steps));
  return entry_;
}

JsonObject TraceEntryCell::final_entry(JsonArray steps, std::string_view state,
                                       std::string_view reason) const {
  JsonObject entry = copy();
  entry.insert_or_assign("steps", std::move(steps));
  entry.insert_or_assign("state", state);
  entry.insert_or_assign("reason", reason);
  return entry;
}

std::vector<Json> trace_entries_except(const JsonArray& stored, const Json& entry) {
  std::vector<Json> kept;
  kept.reserve(stored.size());
  for (const Json& element : stored) {
    const bool same = json_loose_equal(member(element, "at"), member(entry, "at")) &&
                      member(element, "url") == member(entry, "url");
    if (!same) kept.push_back(element);
  }
  return kept;
}

boost::asio::awaitable<Result<void>> append_autobuy_trace(BrowserRelay& relay, const Json& entry) {
  JsonObject defaults;
  defaults["autoBuyTrace"] = JsonArray{};
  Result<JsonObject> values = co_await relay.storage_get(std::move(defaults));
  if (!values) co_return std::unexpected(std::move(values.error()));
  const Json* stored = values->if_contains("autoBuyTrace");
  static const JsonArray kNone;
  const JsonArray& list = stored != nullptr && stored->is_array() ? stored->get_array() : kNone;

  std::vector<Json> kept = trace_entries_except(list, entry);
  const std::size_t drop = kept.size() + 1 > kMaxStoredTraces ? kept.size() + 1 - kMaxStoredTraces : 0;
  JsonArray next;
  next.reserve(kept.size() + 1 - drop);
  for (std::size_t i = drop; i < kept.size(); ++i) next.push_back(std::move(kept[i]));
  next.push_back(entry);
  JsonObject patch;
  patch["autoBuyTrace"] = std::move(next);
  co_return co_await relay.storage_set(std::move(patch));
}

boost::asio::awaitable<void> StoredTraceRecorder::record_trace(JsonArray steps) {
  const JsonObject entry = entry_->with_steps(std::move(steps));
  co_await append_autobuy_trace(*relay_, entry);
}

}  // namespace kr
