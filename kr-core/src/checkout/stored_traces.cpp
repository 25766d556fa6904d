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

JsonArray trace_entries_except(JsonArray stored, const Json& entry) {
  const Json& at = member(entry, "at");
  const Json& url = member(entry, "url");
  JsonArray kept;
  kept.reserve(stored.size() + 1);
  for (Json& element : stored) {
    if (!json_loose_equal(member(element, "at"), at) || member(element, "url") != url)
      kept.push_back(std::move(element));
  }
  return kept;
}

boost::asio::awaitable<Result<void>> append_autobuy_trace(BrowserRelay& relay, const Json& entry) {
  // Values copied into a trace sit deeper in storage than where they were read; the list must stay readable.
  if (nested_deeper_than(entry, kMaxStoredDepth))
    co_return std::unexpected("Trace d’achat non enregistrée : " + std::string(kNestedTooDeep));
  JsonObject defaults;
  defaults["autoBuyTrace"] = JsonArray{};
  Result<JsonObject> values = co_await relay.storage_get(std::move(defaults));
  if (!values) co_return std::unexpected(std::move(values.error()));
  JsonArray stored;
  if (Json* list = values->if_contains("autoBuyTrace"); list != nullptr && list->is_array())
    stored = std::move(list->get_array());

  JsonArray kept = trace_entries_except(std::move(stored), entry);
  // Only the oldest go; the new entry always stays.
  if (kept.size() + 1 > kMaxStoredTraces)
    kept.erase(kept.begin(), kept.begin() + (kept.size() + 1 - kMaxStoredTraces));
  kept.push_back(entry);
  JsonObject patch;
  patch["autoBuyTrace"] = std::move(kept);
  co_return co_await relay.storage_set(std::move(patch));
}

boost::asio::awaitable<void> StoredTraceRecorder::record_trace(JsonArray steps) {
  const JsonObject entry = entry_->with_steps(std::move(steps));
  co_await append_autobuy_trace(*relay_, entry);
}

}  // namespace kr
