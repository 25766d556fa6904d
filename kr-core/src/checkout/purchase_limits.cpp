/*
 * Reads the maxTotal and dailyBudget limits from the purchase rules and checks a total against the
 * day's budget in whole cents. day_budget_refusal builds on within_day_budget, which compares
 * amounts through round2.
 */
#include "checkout/purchase_limits.hpp"

#include "checkout/step_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kr {

PurchaseLimits read_budget_limits(Json config) {
  PurchaseLimits limits;
  limits.max_total = finite_number(member(config, "maxTotal"));
  limits.daily_budget = finite_number(member(config, "dailyBudget"));
  limits.config = std::move(config);
  return limits;
}

std::int64_t round2(double x) {
  const double cents = std::floor(x * 100 + 0.5);
  if (std::isnan(cents)) return 0;
  constexpr double kHigh = 9.2233720368547748e18;  // 2^63
  if (cents >= kHigh) return std::numeric_limits<std::int64_t>::max();
  if (cents < -kHigh) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(cents);
}

bool within_day_budget(const PurchaseLimits& limits, double total) {
  if (!limits.remaining_budget) return true;
  // Without a dailyBudget, the budget is rebuilt as spent plus remaining. For example, spent 12.30
  // and remaining 7.70 give 20.00, so a total of 7.70 compares 2000 cents against 2000 and passes.
  const double budget = limits.daily_budget ? *limits.daily_budget : limits.spent + *limits.remaining_budget;
  return round2(limits.spent + total) <= round2(budget);
}

std::optional<std::string> day_budget_refusal(const PurchaseLimits& limits, double total) {
  if (within_day_budget(limits, total)) return std::nullopt;
  // Reached only with a remaining budget set, since within_day_budget passes otherwise; a NaN or
  // negative remainder is shown as 0.
  const double remaining = std::isnan(*limits.remaining_budget) ? 0 : std::max(*limits.remaining_budget, 0.0);
  return amounts_text(remaining, limits.daily_budget, total);
}

}  // namespace kr
