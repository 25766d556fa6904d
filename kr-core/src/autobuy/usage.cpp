/*
 * Reads the day's usage from stored JSON and writes it back as a record. It applies the daily
 * count and budget limits, and keeps a run's usage in a mutex-guarded cell that the spend recorder
 * adds to and the run gives back from.
 */
#include "autobuy/usage.hpp"

#include "base/text.hpp"
#include "checkout/step_result.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kr {
namespace {

// Toward zero; NaN gives 0 and values beyond the range are clamped to it.
std::int64_t truncate_count(double value) {
  if (std::isnan(value)) return 0;
  // 2^63 is exact as a double, so `>=` catches every value whose cast would overflow, while -2^63
  // itself still fits.
  constexpr double kLimit = 9223372036854775808.0;  // 2^63
  if (value >= kLimit) return std::numeric_limits<std::int64_t>::max();
  if (value < -kLimit) return std::numeric_limits<std::int64_t>::min();
  return static_cast<std::int64_t>(value);
}

}  // namespace

AutoBuyUsage read_daily_usage(const Json& stored, std::string_view today) {
  const Json& day = member(stored, "day");
  // A missing record, a non-string day or another day's record all give zero usage for today.
  if (!day.is_string() || day.get_string() != today) return AutoBuyUsage{std::string(today), 0, 0};
  const double spent = json_to_number(member(stored, "spent"));
  // The count is cut toward zero (2.9 gives 2), and a non-finite spent becomes 0.
  return AutoBuyUsage{std::string(today), truncate_count(json_to_number(member(stored, "count"))),
                      std::isfinite(spent) ? spent : 0};
}

AutoBuyUsage todays_usage(const JsonObject& settings, std::uint64_t now_ms) {
  return read_daily_usage(member(settings, "autoBuyUsage"), utc_day_key(static_cast<std::int64_t>(now_ms)));
}

JsonObject usage_record(const AutoBuyUsage& usage) {
  JsonObject record;
  record["day"] = usage.day;
  record["count"] = usage.count;
  record["spent"] = number_value(usage.spent);
  return record;
}

double round_cents(double amount) {
  // For example, 3.456 becomes 345.6, rounds to 346, and gives 3.46.
  return std::round(amount * 100) / 100;
}

bool daily_limit_reached(const Json& config, std::int64_t count) {
  const std::optional<double> limit = finite_number(member(config, "dailyLimit"));
  // A count of 3 against a limit of 3 is reached; when there is no limit, nothing is refused.
  return limit && static_cast<double>(count) >= *limit;
}

PurchaseLimits budget_limits(const Json& config, double spent) {
  PurchaseLimits limits = read_budget_limits(config);
  limits.spent = spent;
  // Floored at 0: a budget of 50 with 60 spent leaves 0, not -10.
  if (limits.daily_budget) limits.remaining_budget = std::max(*limits.daily_budget - spent, 0.0);
  return limits;
}

std::optional<std::string> day_limit_reason(const Json& config, const AutoBuyUsage& usage, double price) {
  if (daily_limit_reached(config, usage.count)) return "Limite d’achats du jour atteinte.";
  const PurchaseLimits limits = budget_limits(config, usage.spent);
  if (within_day_budget(limits, price)) return std::nullopt;
  // No purchase amount: the listing's price is not yet what the checkout will charge.
  return amounts_text(*limits.remaining_budget, limits.daily_budget, std::nullopt);
}

AutoBuyUsage UsageCell::get() const {
  std::lock_guard lock(mutex_);
  return usage_;
}

void UsageCell::count_started_purchase() {
  std::lock_guard lock(mutex_);
  ++usage_.count;
}

AutoBuyUsage UsageCell::add_spent(double amount, double replaced) {
  std::lock_guard lock(mutex_);
  // The replaced amount is taken off first and floored at 0, then the new amount is added. For
  // example, spent 20, replaced 5, amount 7 gives 22.
  if (replaced != 0) usage_.spent = std::max(round_cents(usage_.spent - replaced), 0.0);
  usage_.spent = round_cents(usage_.spent + amount);
  return usage_;
}

void UsageCell::give_back(double recorded_amount) {
  std::lock_guard lock(mutex_);
  // The count never drops below 0, even on a give-back with nothing counted.
  usage_.count = std::max<std::int64_t>(usage_.count - 1, 0);
  if (recorded_amount != 0) usage_.spent = std::max(round_cents(usage_.spent - recorded_amount), 0.0);
}

}  // namespace kr
