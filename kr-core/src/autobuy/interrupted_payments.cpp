#include "autobuy/interrupted_payments.hpp"

#include "autobuy/open_checkouts.hpp"
#include "autobuy/run.hpp"
#include "base/text.hpp"
#include "checkout/stored_traces.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kr {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kTraceTitleChars = 120;

// A purchase ended here: the event's listing and decision, and its final trace entry.
struct EndedPurchase {
  Json entry;
  JsonObject decision;
  JsonObject attempt;
};

bool in_progress(const Json& result) {
  const Json& state = member(result, "state");
  return state.is_string() && state.get_string() == "in_progress";
}

// The newest stored version of the purchase's trace entry; none once it was pushed out of the list.
std::optional<JsonObject> stored_trace_entry(const Json& traces, const Json& at, const std::string& link) {
  if (!traces.is_array()) return std::nullopt;
  const JsonArray& list = traces.get_array();
  for (auto element = list.rbegin(); element != list.rend(); ++element) {
    const Json& url = member(*element, "url");
    if (json_loose_equal(member(*element, "at"), at) && url.is_string() && url.get_string() == link)
      return element->get_object();
  }
  return std::nullopt;
}

// The run's first entry, as far as the result tells it, for a purchase whose entry is gone.
JsonObject trace_entry_from_result(const Json& result, const std::string& link) {
  JsonObject context;
  for (std::string_view name : {"source", "score", "sellerStars", "sellerReviews", "maxTotal"})
    context[name] = nullptr;
  JsonObject entry;
  entry["at"] = member(result, "at");
  entry["url"] = link;
  entry["title"] = first_chars(json_text(member(result, "title")), kTraceTitleChars);
  entry["price"] = nullptr;
  entry["state"] = "in_progress";
  entry["steps"] = JsonArray{};
  entry["context"] = std::move(context);
  return entry;
}

// Ends the purchase of `link`: its result becomes final in `result`, in the order a run writes it.
EndedPurchase end_purchase(Json& result, const std::string& link, const std::string& purchase_id,
                           const Json& traces) {
  std::optional<JsonObject> stored = stored_trace_entry(traces, member(result, "at"), link);
  JsonObject attempt = stored ? std::move(*stored) : trace_entry_from_result(result, link);
  attempt.insert_or_assign("state", "unknown");
  attempt.insert_or_assign("reason", kInterruptedPaymentReason);

  JsonObject decision;
  decision["state"] = "unknown";
  decision["reason"] = kInterruptedPaymentReason;
  if (const Json& score = member(member(attempt, "context"), "score"); score.is_number())
    decision["score"] = score;
  decision["mode"] = "real";
  decision["purchaseId"] = purchase_id;

  JsonObject record = decision;
  for (const auto& item : result.get_object()) {
    if (item.key() != "state" && item.key() != "reason")
      record = insert_key(std::move(record), item.key(), item.value());
  }
  result = std::move(record);

  JsonObject entry;
  entry["url"] = link;
  entry["title"] = member(result, "title");
  entry["price"] = member(attempt, "price");
  return EndedPurchase{std::move(entry), std::move(decision), std::move(attempt)};
}

// Under the run lock: the results of the in-progress purchases made final and stored, then their trace
// entries; none when the results could not be read or stored.
asio::awaitable<std::optional<std::vector<EndedPurchase>>> end_purchases(AutoBuyState& state,
                                                                         const JsonObject& marked) {
  const AsyncMutex::Guard guard = co_await state.run_lock.lock();
  JsonObject defaults;
  defaults["autoBuyResults"] = JsonObject{};
  defaults["autoBuyTrace"] = JsonArray{};
  Result<JsonObject> read = co_await state.relay->storage_get(Json(std::move(defaults)));
  if (!read) co_return std::nullopt;
  JsonObject results = object_or_empty(member(*read, "autoBuyResults"));
  const Json& traces = member(*read, "autoBuyTrace");
  std::vector<EndedPurchase> ended;
  for (const auto& [id, record] : marked) {
    const Json& url = member(record, "url");
    if (!url.is_string()) continue;
    const std::string link(url.get_string());
    Json* result = results.if_contains(link);
    if (result == nullptr || !in_progress(*result)) continue;
    ended.push_back(end_purchase(*result, link, std::string(id), traces));
  }
  if (ended.empty()) co_return ended;
  JsonObject patch;
  patch["autoBuyResults"] = std::move(results);
  if (!co_await state.relay->storage_set(Json(std::move(patch)))) co_return std::nullopt;
  // The trace is the user's account, the result the guard: a failed trace write changes nothing.
  for (const EndedPurchase& purchase : ended) co_await append_autobuy_trace(*state.relay, purchase.attempt);
  co_return ended;
}

}  // namespace

asio::awaitable<void> tell_interrupted_payments(std::shared_ptr<AutoBuyState> state, JsonObject marked) {
  std::optional<std::vector<EndedPurchase>> ended = co_await end_purchases(*state, marked);
  if (!ended) co_return;
  for (const auto& item : marked) co_await state->ledger.interrupted_payment_told(std::string(item.key()));
  for (const EndedPurchase& purchase : *ended) {
    JsonObject payload = buy_event_payload(purchase.entry, purchase.decision, purchase.attempt, true);
    co_await state->relay->notify_extension("buy_uncertain", std::move(payload));
  }
}

}  // namespace kr
