/*
 * Turns a purchase's final state into at most one buy event for the extension. tell_purchase
 * sequences the marked ledger record around that event: it is flagged as being told, the event is
 * sent, then the record is forgotten.
 */
#include "autobuy/purchase_end.hpp"

namespace kr {

namespace {

std::string_view state_text(const JsonObject& outcome) {
  const Json& state = member(outcome, "state");
  // A missing or non-string state yields an empty view, which matches no case, so no event is
  // sent.
  return state.is_string() ? std::string_view(state.get_string()) : std::string_view();
}

}  // namespace

// "paid" and "needs_action" always produce an event without the attempt. Failure and uncertainty
// states need an attempt and carry it, so "failed" without an attempt gives none.
std::optional<BuyEvent> buy_event(std::string_view state, bool has_attempt) {
  if (state == "paid") return BuyEvent{"buy_success", false};
  if (state == "needs_action") return BuyEvent{"buy_action_required", false};
  if (!has_attempt) return std::nullopt;
  if (state == "failed" || state == "blocked") return BuyEvent{"buy_failed", true};
  if (state == "unknown" || state == "preparing") return BuyEvent{"buy_uncertain", true};
  return std::nullopt;
}

JsonObject buy_event_payload(const Json& entry, const JsonObject& outcome,
                             const std::optional<JsonObject>& attempt, bool with_attempt) {
  JsonObject payload;
  payload["entry"] = entry;
  payload["decision"] = outcome;
  // When requested, an absent attempt is written as null rather than left out.
  if (with_attempt) payload["attempt"] = attempt ? Json(*attempt) : Json(nullptr);
  return payload;
}

boost::asio::awaitable<void> tell_purchase(AutoBuyState& state, const Json& entry, const JsonObject& outcome,
                                           const std::optional<JsonObject>& attempt,
                                           std::optional<std::string> marked_checkout) {
  if (marked_checkout) {
    // If the record cannot be flagged, no event is sent, so a later start can tell the purchase.
    if (!co_await state.ledger.telling(*marked_checkout)) co_return;
  }
  if (const std::optional<BuyEvent> event = buy_event(state_text(outcome), attempt.has_value())) {
    std::string name(event->name);
    Json payload(buy_event_payload(entry, outcome, attempt, event->with_attempt));
    co_await state.relay->notify_extension(std::move(name), std::move(payload));
  }
  // The record is forgotten only after the notification has been awaited.
  if (marked_checkout) co_await state.ledger.purchase_told(std::move(*marked_checkout));
}

}  // namespace kr
