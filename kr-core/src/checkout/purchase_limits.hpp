// The limits of one purchase: maximum total, what is left of the day's budget, the purchase rules, the
// wait before a transaction status read, and the test flag. Amounts compare in whole cents (round2).
#pragma once

#include "base/js.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace kr {

struct PurchaseLimits {
  std::optional<double> max_total;
  std::optional<double> remaining_budget;
  std::optional<double> daily_budget;
  double spent = 0;  // the day's spending the remaining budget was taken from
  Json config;
  std::uint64_t verify_delay_ms = 5000;
  bool test = false;
};

// maxTotal and dailyBudget when each is a finite JSON number (a text never counts).
PurchaseLimits read_budget_limits(Json config);

// floor(x * 100 + 0.5) as a 64-bit integer: NaN gives 0, values beyond the range are clamped.
std::int64_t round2(double x);

// Paying `total` keeps the day's spending within its budget, compared as it will be stored: spent + total
// against the budget, in whole cents (a half cent of the total can carry the stored sum one cent up).
// Always true without a remaining budget.
bool within_day_budget(const PurchaseLimits& limits, double total);
// The "Budget du jour dépassé" text for a total the day's budget cannot take; none when it can.
std::optional<std::string> day_budget_refusal(const PurchaseLimits& limits, double total);

}  // namespace kr
