// The outcome every checkout and payment step reports: a JSON object {state, reason} followed, as the step
// knows them, by total, purchaseId, antiBot, actionType and notCharged. Also the small tests the purchase
// steps share: the anti-robot block, the numeric id, and the text of a daily-budget refusal.
//
// Traps: totals always go through number_value (20.0 is written 20, NaN null); a member set again keeps its
// place (insert_key).
#pragma once

#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kr {

using StepResult = JsonObject;

StepResult state_reason(std::string_view state, std::string_view reason);
// The payment reader's name for the same record.
StepResult decision_record(std::string_view state, std::string_view reason);
StepResult blocked_result(std::string_view reason);
StepResult state_reason_total(std::string_view state, std::string_view reason, std::optional<double> total);
StepResult payment_network_error(std::string_view error, std::string_view purchase_id, double total);
StepResult checkout_build_network_error(std::string_view error);

// The state when it is a text, else "".
std::string result_state(const Json& result);
std::string result_reason(const Json& result);

// "Budget du jour dépassé : il reste … €[ sur … €][ (cet achat : … € frais compris)]."
std::string amounts_text(double remaining, std::optional<double> budget, std::optional<double> total);

// HTTP 403, or a first cf-mitigated header (any case) whose value is exactly "challenge".
bool is_blocked_response(const MarketplaceResponse& response);
// The value of the first header with this name (compared without ASCII case); none when absent.
std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name);
// One to fifteen ASCII digits: the only ids put into a request's path or body.
bool is_numeric_id(std::string_view text);
bool is_2xx(int status);

}  // namespace kr
