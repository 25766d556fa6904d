// The end of a purchase, in the one order that loses nothing when the extension goes away at any write: its
// final trace entry and final result stored first (by whoever ends it), then its buy event, then the record
// of its checkout forgotten. Before the event leaves, a marked record says that it is being told, so that a
// start finding it finishes only what is missing and never tells a purchase twice.
//
// Traps: nothing is told before the final result is stored: a start that finds the result still in progress
// ends it and tells it itself. A record that could not say it is being told keeps the event for a later
// start; one refused without charge stays after the event, to be withdrawn.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The event of a final state, and whether its payload carries the attempt; none for a refusal, or for a
// failed or unsure purchase without a trace entry.
struct BuyEvent {
  std::string_view name;
  bool with_attempt = false;
};
std::optional<BuyEvent> buy_event(std::string_view state, bool has_attempt);

// {entry, decision[, attempt]}: attempt (null when there is none) only when asked.
JsonObject buy_event_payload(const Json& entry, const JsonObject& outcome,
                             const std::optional<JsonObject>& attempt, bool with_attempt);

// Once the purchase's final trace entry and result are stored: the record of `marked_checkout` (the checkout
// whose record carries the mark, when a payment may have left) says it is being told, the buy event of the
// outcome's state goes, and that record is forgotten.
boost::asio::awaitable<void> tell_purchase(AutoBuyState& state, const Json& entry, const JsonObject& outcome,
                                           const std::optional<JsonObject>& attempt,
                                           std::optional<std::string> marked_checkout);

}  // namespace kr
