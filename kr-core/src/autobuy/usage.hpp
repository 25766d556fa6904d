// The day's automatic purchases: how many started and how many euros were recorded for their payments,
// the daily count and budget limits of the run's decision, and the usage cell a run
// shares with the spend recorder it hands to the checkout.
//
// Traps: a stored record of another day reads as a fresh day (no reset is ever written); amounts are kept
// rounded to cents, with halves away from zero, while the budget test compares round2 cents (halves up).
// The cell's mutex is held for a read or a change only, never across a wait.
#pragma once

#include "base/js.hpp"
#include "checkout/purchase_limits.hpp"

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

struct AutoBuyUsage {
  std::string day;  // utc_day_key
  std::int64_t count = 0;
  double spent = 0;  // euros, rounded to cents
};

AutoBuyUsage read_daily_usage(const Json& stored, std::string_view today);
// The usage of the UTC day of `now_ms` in the settings' autoBuyUsage.
AutoBuyUsage todays_usage(const JsonObject& settings, std::uint64_t now_ms);
// {day, count, spent}
JsonObject usage_record(const AutoBuyUsage& usage);

// To whole cents, halves away from zero.
double round_cents(double amount);

// The day's count already reaches autoBuyConfig.dailyLimit. Only a JSON number limits, and a limit of 0
// (or below) refuses every purchase.
bool daily_limit_reached(const Json& config, std::int64_t count);
// The checkout's limits from autoBuyConfig, with what is left of a numeric dailyBudget after `spent`
// (never below 0); without such a budget the checkout applies none.
PurchaseLimits budget_limits(const Json& config, double spent);
// Why the day's count or budget refuses a purchase at `price` (the reason of a "daily_limit"), or none. The
// budget is the checkout's own test (within_day_budget) on the limits of budget_limits.
std::optional<std::string> day_limit_reason(const Json& config, const AutoBuyUsage& usage, double price);

// A run's usage, shared with its spend recorder.
class UsageCell {
 public:
  explicit UsageCell(AutoBuyUsage usage) : usage_(std::move(usage)) {}

  AutoBuyUsage get() const;
  void count_started_purchase();
  // spent + amount, rounded to cents, once an earlier amount of the same purchase (`replaced`, 0 for
  // none) is given back as give_back does; returns the usage as it now stands.
  AutoBuyUsage add_spent(double amount, double replaced = 0);
  // Undoes one started purchase: count - 1 (not below 0) and, when a payment was recorded, its amount.
  void give_back(double recorded_amount);

 private:
  mutable std::mutex mutex_;
  AutoBuyUsage usage_;
};

}  // namespace kr
