#include "autobuy/interrupted_payments.hpp"

#include "autobuy/purchase_end.hpp"
#include "base/text.hpp"
#include "checkout/stored_traces.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kr {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kTraceTitleChars = 120;

// A purchase ended or finished here, to be told: the event's listing and decision, its final trace entry,
// whether that entry is still to be stored, and the checkout whose record carries the mark.
struct EndedPurchase {
  Json entry;
  JsonObject decision;
  JsonObject attempt;
  bool store_attempt = true;
  std::optional<std::string> marked_checkout;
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

// The purchase's trace entry in its final version, with the final state and reason: as stored when it is
// final already (nothing to store then).
std::pair<JsonObject, bool> final_trace_entry(const Json& traces, const Json& result, const std::string& link,
                                              std::string_view state, std::string_view reason) {
  std::optional<JsonObject> stored = stored_trace_entry(traces, member(result, "at"), link);
  if (stored && !in_progress(Json(*stored))) return {std::move(*stored), false};
  JsonObject attempt = stored ? std::move(*stored) : trace_entry_from_result(result, link);
  attempt.insert_or_assign("state", state);
  attempt.insert_or_assign("reason", reason);
  return {std::move(attempt), true};
}

Json event_entry(const Json& result, const std::string& link, const JsonObject& attempt) {
  JsonObject entry;
  entry["url"] = link;
  entry["title"] = member(result, "title");
  entry["price"] = member(attempt, "price");
  return entry;
}

// Ends the purchase of `link` as `state` with `reason`: its result becomes final in `result`, in the order a
// run writes it.
EndedPurchase end_purchase(Json& result, const std::string& link, const std::string& purchase_id,
                           const Json& traces, std::string_view state, std::string_view reason) {
  // Whatever an entry already final says, this is how the purchase ends.
  JsonObject attempt = final_trace_entry(traces, result, link, state, reason).first;
  attempt.insert_or_assign("state", state);
  attempt.insert_or_assign("reason", reason);

  JsonObject decision;
  decision["state"] = state;
  decision["reason"] = reason;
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
  Json entry = event_entry(result, link, attempt);
  return EndedPurchase{std::move(entry), std::move(decision), std::move(attempt), true, std::nullopt};
}

// The decision a run's final record was made of: the record without the members the run adds to it.
JsonObject decision_of(const JsonObject& record) {
  JsonObject decision;
  for (const auto& item : record) {
    const std::string_view key = item.key();
    if (key != "at" && key != "fingerprint" && key != "title" && key != "url")
      decision.emplace(key, item.value());
  }
  return decision;
}

// A purchase whose final result was stored but not told: its trace entry finished, as the result says.
std::optional<EndedPurchase> finished_purchase(const Json& result, const std::string& link,
                                               const std::string& purchase_id, const Json& traces) {
  // Only the result of this checkout's purchase: another's is told by its own record.
  if (!result.is_object() || !is_text(member(result, "purchaseId"), purchase_id)) return std::nullopt;
  const std::string state = json_text(member(result, "state"));
  auto [attempt, store] = final_trace_entry(traces, result, link, state, json_text(member(result, "reason")));
  Json entry = event_entry(result, link, attempt);
  return EndedPurchase{std::move(entry), decision_of(result.get_object()), std::move(attempt), store,
                       std::nullopt};
}

// Under the run lock: the purchases of the marked records made final in their results, or finished when
// their results are final but untold, and those of the left records still in progress ended without
// payment; then their trace entries. None when the results could not be read or stored.
asio::awaitable<std::optional<std::vector<EndedPurchase>>> end_purchases(AutoBuyState& state,
                                                                         const JsonObject& marked,
                                                                         const JsonObject& left) {
  const AsyncMutex::Guard guard = co_await state.run_lock.lock();
  JsonObject defaults;
  defaults["autoBuyResults"] = JsonObject{};
  defaults["autoBuyTrace"] = JsonArray{};
  Result<JsonObject> read = co_await state.relay->storage_get(Json(std::move(defaults)));
  if (!read) co_return std::nullopt;
  JsonObject results = object_or_empty(member(*read, "autoBuyResults"));
  const Json& traces = member(*read, "autoBuyTrace");
  std::vector<EndedPurchase> ended;
  bool results_changed = false;
  // The marked first: a purchase in progress that one of them names may have been paid.
  for (const auto& [id, record] : marked) {
    const Json& url = member(record, "url");
    if (!url.is_string()) continue;
    const std::string link(url.get_string());
    if (is_true(member(record, kToldMember))) continue;
    Json* result = results.if_contains(link);
    if (result == nullptr) continue;
    std::optional<EndedPurchase> purchase;
    if (in_progress(*result)) {
      purchase = end_purchase(*result, link, std::string(id), traces, "unknown", kInterruptedPaymentReason);
      results_changed = true;
    } else {
      purchase = finished_purchase(*result, link, std::string(id), traces);
    }
    if (!purchase) continue;
    purchase->marked_checkout = std::string(id);
    ended.push_back(std::move(*purchase));
  }
  for (const auto& [id, record] : left) {
    const Json& url = member(record, "url");
    if (!url.is_string()) continue;
    const std::string link(url.get_string());
    Json* result = results.if_contains(link);
    if (result == nullptr || !in_progress(*result)) continue;
    ended.push_back(
        end_purchase(*result, link, std::string(id), traces, "failed", kInterruptedBeforePaymentReason));
    results_changed = true;
  }
  if (results_changed) {
    JsonObject patch;
    patch["autoBuyResults"] = std::move(results);
    if (!co_await state.relay->storage_set(Json(std::move(patch)))) co_return std::nullopt;
  }
  // The trace is the user's account, the result the guard: a failed trace write changes nothing.
  for (const EndedPurchase& purchase : ended) {
    if (purchase.store_attempt) co_await append_autobuy_trace(*state.relay, purchase.attempt);
  }
  co_return ended;
}

}  // namespace

asio::awaitable<void> tell_interrupted_payments(std::shared_ptr<AutoBuyState> state, JsonObject marked,
                                                JsonObject left) {
  std::optional<std::vector<EndedPurchase>> ended = co_await end_purchases(*state, marked, left);
  if (!ended) co_return;
  std::vector<std::string> told;
  for (EndedPurchase& purchase : *ended) {
    if (purchase.marked_checkout) told.push_back(*purchase.marked_checkout);
    co_await tell_purchase(*state, purchase.entry, purchase.decision, purchase.attempt,
                           std::move(purchase.marked_checkout));
  }
  // The others had nothing to tell.
  for (const auto& item : marked) {
    if (std::find(told.begin(), told.end(), item.key()) == told.end())
      co_await state->ledger.purchase_told(std::string(item.key()));
  }
}

}  // namespace kr
