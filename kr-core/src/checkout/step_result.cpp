/*
 * Builds the small JSON results that checkout steps return, each with a "state" and a French
 * "reason", sometimes with a total and purchase id, and reads them back. It also holds helpers the
 * steps share: the budget refusal text, case-insensitive header lookup, detection of a blocked
 * answer, and checks on numeric ids and 2xx statuses.
 */
#include "checkout/step_result.hpp"

#include "base/text.hpp"

#include <algorithm>

namespace kr {

StepResult state_reason(std::string_view state, std::string_view reason) {
  StepResult result;
  result["state"] = state;
  result["reason"] = reason;
  return result;
}

StepResult decision_record(std::string_view state, std::string_view reason) {
  return state_reason(state, reason);
}

StepResult blocked_result(std::string_view reason) {
  return state_reason("blocked", reason);
}

StepResult state_reason_total(std::string_view state, std::string_view reason, std::optional<double> total) {
  StepResult result = state_reason(state, reason);
  // The total is added only when given; otherwise the member is left out.
  if (total) result["total"] = number_value(*total);
  return result;
}

StepResult payment_network_error(std::string_view error, std::string_view purchase_id, double total) {
  StepResult result = state_reason("failed", "Erreur réseau lors du paiement : " + std::string(error));
  result["total"] = number_value(total);
  result["purchaseId"] = purchase_id;
  return result;
}

StepResult checkout_build_network_error(std::string_view error) {
  return state_reason("failed", "Erreur réseau checkout build : " + std::string(error));
}

// A state that is not text reads as an empty string, while the reason goes through json_text
// whatever its kind.
std::string result_state(const Json& result) {
  const Json& state = member(result, "state");
  return state.is_string() ? std::string(state.get_string()) : std::string();
}

std::string result_reason(const Json& result) {
  return json_text(member(result, "reason"));
}

// The text reads "Budget du jour dépassé : il reste R €", then " sur B €" only with a budget, then
// " (cet achat : T € frais compris)" only with a total, then "."; each amount is written by
// format_euros.
std::string amounts_text(double remaining, std::optional<double> budget, std::optional<double> total) {
  std::string left = "il reste " + format_euros(remaining) + " €";
  if (budget) left += " sur " + format_euros(*budget) + " €";
  std::string purchase;
  if (total) purchase = " (cet achat : " + format_euros(*total) + " € frais compris)";
  return "Budget du jour dépassé : " + left + purchase + ".";
}

namespace {

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) {
    // Only ASCII letters are folded, so other bytes must match exactly; texts of different lengths
    // never match.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

// The first header whose name matches wins, and any later duplicates are ignored.
std::optional<std::string_view> first_header(const HeaderPairs& headers, std::string_view name) {
  for (const auto& [header, value] : headers) {
    if (equal_ignoring_ascii_case(header, name)) return std::string_view(value);
  }
  return std::nullopt;
}

bool is_blocked_response(const MarketplaceResponse& response) {
  // Either a 403 or a cf-mitigated header equal to "challenge" counts as blocked; the header value
  // must match exactly, case included.
  if (response.status == 403) return true;
  return first_header(response.headers, "cf-mitigated") == "challenge";
}

// At most 15 ASCII digits, so any accepted id is below 10^15 and is held exactly by a double.
bool is_numeric_id(std::string_view text) {
  return !text.empty() && text.size() <= 15 &&
         std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

bool is_2xx(int status) {
  return status >= 200 && status <= 299;
}

}  // namespace kr
