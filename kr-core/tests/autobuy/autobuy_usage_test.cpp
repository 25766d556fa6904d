#include "autobuy/spending.hpp"
#include "autobuy/usage.hpp"
#include "support/ai_fakes.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <random>
#include <string>

namespace kr {
namespace {

using test::json_literal;

constexpr std::string_view kToday = "2026-12-12";

std::string text(const AutoBuyUsage& usage) {
  return write_json(usage_record(usage));
}

TEST(ReadDailyUsage, TodaysRecordOrAFreshDay) {
  struct Case {
    std::string stored;
    std::string usage;
  };
  const Case cases[] = {
      {R"({"day":"2026-12-12","count":2,"spent":31.5})", R"({"day":"2026-12-12","count":2,"spent":31.5})"},
      {R"({"day":"2026-12-11","count":2,"spent":31.5})", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"({"day":"2026-12-12 ","count":2})", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"({"day":["2026-12-12"],"count":2})", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"(null)", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"("2026-12-12")", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"({"day":"2026-12-12","count":"2","spent":"12.5"})",
       R"({"day":"2026-12-12","count":2,"spent":12.5})"},
      {R"({"day":"2026-12-12","count":2.9,"spent":"abc"})", R"({"day":"2026-12-12","count":2,"spent":0})"},
      {R"({"day":"2026-12-12","count":-2.9})", R"({"day":"2026-12-12","count":-2,"spent":0})"},
      {R"({"day":"2026-12-12","count":null,"spent":null})", R"({"day":"2026-12-12","count":0,"spent":0})"},
      {R"({"day":"2026-12-12","count":"x","spent":[3]})", R"({"day":"2026-12-12","count":0,"spent":3})"},
      {R"({"day":"2026-12-12","count":1e300})",
       R"({"day":"2026-12-12","count":9223372036854775807,"spent":0})"},
      {R"({"day":"2026-12-12","count":-1e300})",
       R"({"day":"2026-12-12","count":-9223372036854775808,"spent":0})"},
      // 2^63 is the first value past the range.
      {R"({"day":"2026-12-12","count":9223372036854775808})",
       R"({"day":"2026-12-12","count":9223372036854775807,"spent":0})"},
      {R"({"day":"2026-12-12","count":-9223372036854775808})",
       R"({"day":"2026-12-12","count":-9223372036854775808,"spent":0})"},
      // Kept as stored, not rounded again.
      {R"({"day":"2026-12-12","spent":0.123})", R"({"day":"2026-12-12","count":0,"spent":0.123})"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(text(read_daily_usage(json_literal(c.stored), kToday)), c.usage) << c.stored;
}

// The settings' record counts until the last millisecond of its UTC day.
TEST(TodaysUsage, TheSettingsRecordOfTheClocksUtcDay) {
  const JsonObject settings =
      json_literal(R"({"autoBuyUsage":{"day":"2026-12-12","count":2,"spent":31.5}})").as_object();
  const std::uint64_t midnight = 1'797'120'000'000;  // 2026-12-13T00:00:00Z
  EXPECT_EQ(text(todays_usage(settings, midnight - 1)), R"({"day":"2026-12-12","count":2,"spent":31.5})");
  EXPECT_EQ(text(todays_usage(settings, midnight)), R"({"day":"2026-12-13","count":0,"spent":0})");
  EXPECT_EQ(text(todays_usage(JsonObject{}, midnight)), R"({"day":"2026-12-13","count":0,"spent":0})");
}

TEST(UsageRecord, WholeAmountsAsIntegersOthersAsDecimals) {
  EXPECT_EQ(text({"2026-12-12", 1, 25}), R"({"day":"2026-12-12","count":1,"spent":25})");
  EXPECT_EQ(text({"2026-12-12", 1, 24.99}), R"({"day":"2026-12-12","count":1,"spent":24.99})");
  EXPECT_EQ(text({"2026-12-12", 0, std::numeric_limits<double>::quiet_NaN()}),
            R"({"day":"2026-12-12","count":0,"spent":null})");
}

TEST(RoundCents, HalvesAwayFromZero) {
  EXPECT_EQ(round_cents(19.999), 20);
  EXPECT_EQ(round_cents(0.1 + 0.2), 0.3);
  EXPECT_EQ(round_cents(-0.125), -0.13);
  EXPECT_EQ(round_cents(0.125), 0.13);
}

TEST(DailyLimitReached, OnlyANumericLimitCountsAndZeroRefusesAll) {
  struct Case {
    std::string config;
    std::int64_t count;
    bool reached;
  };
  const Case cases[] = {
      {R"({"dailyLimit":3})", 2, false},
      {R"({"dailyLimit":3})", 3, true},
      {R"({"dailyLimit":3})", 4, true},
      {R"({"dailyLimit":0})", 0, true},
      {R"({"dailyLimit":-1})", 0, true},
      {R"({"dailyLimit":2.5})", 2, false},
      {R"({"dailyLimit":2.5})", 3, true},
      {R"({"dailyLimit":"3"})", 9, false},
      {R"({"dailyLimit":null})", 9, false},
      {R"({})", 100, false},
      {R"([3])", 100, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(daily_limit_reached(json_literal(c.config), c.count), c.reached) << c.config << " " << c.count;
}

TEST(BudgetLimits, RemainingBudgetNeverNegativeAndOnlyFromANumber) {
  struct Case {
    std::string config;
    double spent;
    std::optional<double> max_total;
    std::optional<double> daily_budget;
    std::optional<double> remaining;
  };
  const Case cases[] = {
      {R"({"maxTotal":30,"dailyBudget":50})", 12.5, 30, 50, 37.5},
      {R"({"dailyBudget":50})", 60, std::nullopt, 50, 0},
      {R"({"dailyBudget":50.0})", 0, std::nullopt, 50, 50},
      {R"({"maxTotal":"30","dailyBudget":"50"})", 0, std::nullopt, std::nullopt, std::nullopt},
      {R"({})", 10, std::nullopt, std::nullopt, std::nullopt},
      {R"(null)", 0, std::nullopt, std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    const Json config = json_literal(c.config);
    const PurchaseLimits limits = budget_limits(config, c.spent);
    EXPECT_EQ(limits.max_total, c.max_total) << c.config;
    EXPECT_EQ(limits.daily_budget, c.daily_budget) << c.config;
    EXPECT_EQ(limits.remaining_budget, c.remaining) << c.config;
    EXPECT_EQ(limits.config, config) << c.config;
    EXPECT_FALSE(limits.test);
  }
}

// The run's day rule: the count first, then the budget in whole cents of spent + price, its text naming
// what is left, never below 0, and no purchase amount.
TEST(DayLimitReason, CountThenBudgetInWholeCents) {
  struct Case {
    const char* config;
    std::int64_t count;
    double spent;
    double price;
    const char* reason;  // nullptr: passes
  };
  const Case cases[] = {
      {R"({"dailyBudget":50})", 0, 40, 10, nullptr},
      {R"({"dailyBudget":50})", 0, 40, 10.01, "Budget du jour dépassé : il reste 10 € sur 50 €."},
      {R"({"dailyBudget":0.3})", 0, 0.1, 0.2, nullptr},  // 0.30000000000000004 is 30 cents
      {R"({"dailyBudget":50})", 0, 40, 10.004, nullptr},
      {R"({"dailyBudget":50})", 0, 40, 10.005, "Budget du jour dépassé : il reste 10 € sur 50 €."},
      {R"({"dailyBudget":50})", 0, 60, 10, "Budget du jour dépassé : il reste 0 € sur 50 €."},
      {R"({"dailyBudget":"50"})", 0, 60, 10, nullptr},
      {R"({"dailyLimit":2,"dailyBudget":50})", 2, 60, 10, "Limite d’achats du jour atteinte."},
      {R"({"dailyLimit":2,"dailyBudget":50})", 1, 0, 10, nullptr},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> reason = day_limit_reason(
        json_literal(c.config), AutoBuyUsage{std::string(kToday), c.count, c.spent}, c.price);
    EXPECT_EQ(reason, c.reason ? std::optional<std::string>(c.reason) : std::nullopt)
        << c.config << " " << c.count << " " << c.spent << " " << c.price;
  }
}

TEST(UsageCell, GivingBackUndoesOneStartedPurchase) {
  struct Case {
    double spent_before;
    double recorded;  // 0: no payment recorded
    std::int64_t count_before;
    std::string after;
  };
  const Case cases[] = {
      {0, 12.5, 1, R"({"day":"2026-12-12","count":0,"spent":0})"},
      {7.25, 12.5, 1, R"({"day":"2026-12-12","count":0,"spent":7.25})"},
      {7.25, 0, 0, R"({"day":"2026-12-12","count":0,"spent":7.25})"},
      // Nothing recorded: a stored figure with a fraction of a cent stays as it was.
      {0.123, 0, 1, R"({"day":"2026-12-12","count":0,"spent":0.123})"},
      {0.1, 0.2, 2, R"({"day":"2026-12-12","count":1,"spent":0.1})"},
  };
  for (const Case& c : cases) {
    UsageCell cell({std::string(kToday), c.count_before, c.spent_before});
    if (c.recorded != 0) cell.add_spent(c.recorded);
    cell.give_back(c.recorded);
    EXPECT_EQ(text(cell.get()), c.after) << c.spent_before << " " << c.recorded;
  }
  // Spending given back never goes below zero, even when the stored figure was lower than the payment.
  UsageCell cell({std::string(kToday), 1, 5});
  cell.give_back(12.5);
  EXPECT_EQ(text(cell.get()), R"({"day":"2026-12-12","count":0,"spent":0})");
  cell.count_started_purchase();
  cell.count_started_purchase();
  EXPECT_EQ(cell.get().count, 2);
}

struct Recording {
  std::shared_ptr<test::FakeRelay> relay = std::make_shared<test::FakeRelay>();
  std::shared_ptr<UsageCell> usage;
  UsageSpendRecorder recorder;

  explicit Recording(AutoBuyUsage start)
      : usage(std::make_shared<UsageCell>(std::move(start))), recorder(relay, usage) {}
};

TEST(UsageSpendRecorder, StoresTheDaysSpendingBeforeThePayment) {
  Recording r({std::string(kToday), 1, 0});
  EXPECT_EQ(r.recorder.last_amount(), 0);
  EXPECT_FALSE(r.recorder.recorded());

  EXPECT_TRUE(test::run(r.recorder.record_spend(0.1)).has_value());
  EXPECT_TRUE(test::run(r.recorder.record_spend(0.2)).has_value());
  EXPECT_EQ(r.relay->sets.size(), 2u);
  EXPECT_EQ(r.relay->sets.back(), R"({"autoBuyUsage":{"day":"2026-12-12","count":1,"spent":0.3}})");
  EXPECT_EQ(r.recorder.last_amount(), 0.2);
  EXPECT_TRUE(r.recorder.recorded());
}

TEST(UsageSpendRecorder, RoundsTheDaysTotalToCents) {
  Recording r({std::string(kToday), 1, 0});
  EXPECT_TRUE(test::run(r.recorder.record_spend(19.999)).has_value());
  EXPECT_EQ(r.relay->stored("autoBuyUsage"), R"({"day":"2026-12-12","count":1,"spent":20})");
  EXPECT_EQ(r.recorder.last_amount(), 19.999);
}

TEST(UsageSpendRecorder, AFailedStoreIsReportedAndKeepsTheAmountForTheGiveBack) {
  Recording r({std::string(kToday), 1, 7.25});
  r.relay->fail_set = true;
  const Result<void> stored = test::run(r.recorder.record_spend(12.5));
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "extension déconnectée");
  EXPECT_FALSE(r.recorder.recorded());
  EXPECT_EQ(r.recorder.last_amount(), 12.5);
  EXPECT_EQ(r.usage->get().spent, 19.75);
  r.usage->give_back(r.recorder.last_amount());
  EXPECT_EQ(text(r.usage->get()), R"({"day":"2026-12-12","count":0,"spent":7.25})");
}

TEST(UsageSpendRecorder, OnceRecordedStaysRecorded) {
  Recording r({std::string(kToday), 1, 0});
  EXPECT_TRUE(test::run(r.recorder.record_spend(10)).has_value());
  r.relay->fail_set = true;
  EXPECT_FALSE(test::run(r.recorder.record_spend(9)).has_value());
  EXPECT_TRUE(r.recorder.recorded());
  EXPECT_EQ(r.recorder.last_amount(), 9);
  EXPECT_EQ(r.relay->stored("autoBuyUsage"), R"({"day":"2026-12-12","count":1,"spent":10})");
}

// A fallback card's total takes the place of the first in the day's spending, and is what is given back.
TEST(UsageSpendRecorder, ReplacedAmountCountsOnce) {
  Recording r({std::string(kToday), 1, 0.3});
  EXPECT_TRUE(test::run(r.recorder.record_spend(1)).has_value());
  EXPECT_TRUE(test::run(r.recorder.replace_spend(1.2)).has_value());
  EXPECT_EQ(r.relay->stored("autoBuyUsage"), R"({"day":"2026-12-12","count":1,"spent":1.5})");
  EXPECT_EQ(r.recorder.last_amount(), 1.2);

  // Not stored: the first amount stays stored, the new one is in memory until it is given back.
  Recording unstored({std::string(kToday), 1, 0.3});
  EXPECT_TRUE(test::run(unstored.recorder.record_spend(1)).has_value());
  unstored.relay->fail_set = true;
  EXPECT_FALSE(test::run(unstored.recorder.replace_spend(1.2)).has_value());
  EXPECT_TRUE(unstored.recorder.recorded());
  EXPECT_EQ(unstored.relay->stored("autoBuyUsage"), R"({"day":"2026-12-12","count":1,"spent":1.3})");
  unstored.usage->give_back(unstored.recorder.last_amount());
  EXPECT_EQ(text(unstored.usage->get()), R"({"day":"2026-12-12","count":0,"spent":0.3})");
}

// The amount replaced is given back before the new one is added, and what is given back never takes the
// day below 0, so the new amount is all that stays.
TEST(UsageSpendRecorder, AReplacedAmountIsGivenBackNoFurtherThanZero) {
  Recording r({std::string(kToday), 1, 0});
  EXPECT_TRUE(test::run(r.recorder.record_spend(0.575)).has_value());
  EXPECT_TRUE(test::run(r.recorder.replace_spend(0.58)).has_value());
  EXPECT_EQ(r.usage->get().spent, 0.58);
  EXPECT_EQ(r.relay->stored("autoBuyUsage"), R"({"day":"2026-12-12","count":1,"spent":0.58})");
}

// Many purchases in a row, some recorded, some whose store fails, some given back: the day's spending
// stays exactly the cents of the payments that were kept, without drift, and never goes negative.
TEST(UsageSpendRecorder, ManyPurchasesKeepExactCents) {
  for (unsigned seed = 1; seed <= 20; ++seed) {
    std::mt19937 random(seed);
    auto chance = [&random](int percent) {
      return std::uniform_int_distribution<int>(1, 100)(random) <= percent;
    };
    auto relay = std::make_shared<test::FakeRelay>();
    auto usage = std::make_shared<UsageCell>(AutoBuyUsage{std::string(kToday), 0, 0});
    std::int64_t kept_cents = 0;
    std::int64_t kept_count = 0;
    for (int purchase = 0; purchase < 300; ++purchase) {
      usage->count_started_purchase();
      UsageSpendRecorder recorder(relay, usage);
      std::int64_t cents = std::uniform_int_distribution<std::int64_t>(1, 50000)(random);
      bool paid = false;
      if (chance(80)) {
        relay->fail_set = chance(20);
        paid = test::run(recorder.record_spend(static_cast<double>(cents) / 100)).has_value();
        // A fallback card's other total, recorded in its place; unrecorded, it is not paid.
        if (paid && chance(30)) {
          cents = std::uniform_int_distribution<std::int64_t>(1, 50000)(random);
          relay->fail_set = chance(20);
          paid = test::run(recorder.replace_spend(static_cast<double>(cents) / 100)).has_value();
        }
      }
      // As the run settles it: kept when a payment was recorded and not known to be uncharged.
      if (paid && chance(70)) {
        kept_cents += cents;
        ++kept_count;
      } else {
        usage->give_back(recorder.last_amount());
      }
      const AutoBuyUsage now = usage->get();
      // Exactly the double of those cents, as the extension would add them up.
      ASSERT_EQ(now.spent, static_cast<double>(kept_cents) / 100)
          << "seed " << seed << ", purchase " << purchase;
      ASSERT_EQ(now.count, kept_count) << "seed " << seed << ", purchase " << purchase;
    }
  }
}

}  // namespace
}  // namespace kr
