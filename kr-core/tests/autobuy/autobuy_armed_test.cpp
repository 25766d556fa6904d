#include "autobuy/armed.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/usage.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kr {
namespace {

using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kHome = "https://www.vinted.fr/";
const std::string kCancel = "https://www.vinted.fr/api/v2/purchases/555/cancel";

PreparedCheckout prepared(std::string domain = "vinted.fr") {
  PreparedCheckout checkout;
  checkout.domain = std::move(domain);
  checkout.purchase_id = "555";
  return checkout;
}

TEST(CancelOrder, WhatAPreparationLeavesToWithdraw) {
  const Json entry =
      json_literal(R"({"url":"x","domain":"vinted.be","title":"Jean","price":12,"currency":"EUR"})");
  struct Case {
    const char* name;
    CheckoutOutcome outcome;
    const char* order;  // "none", or id then info
  };
  const Case cases[] = {
      {"ready", prepared(),
       R"(555 {"domain":"vinted.fr","url":"L","title":"Jean","price":12,"currency":"EUR","why":"W","source":"auto"})"},
      {"final with a purchase id and domain",
       FinalOutcome{json_literal(R"({"state":"daily_limit","purchaseId":"77"})").as_object(), "vinted.de",
                    false},
       R"(77 {"domain":"vinted.de","url":"L","title":"Jean","price":12,"currency":"EUR","why":"W","source":"auto"})"},
      {"final without domain: the entry's",
       FinalOutcome{json_literal(R"({"state":"blocked","purchaseId":"78"})").as_object(), std::nullopt,
                    false},
       R"(78 {"domain":"vinted.be","url":"L","title":"Jean","price":12,"currency":"EUR","why":"W","source":"auto"})"},
      {"test checkout",
       FinalOutcome{json_literal(R"({"state":"test_ok","purchaseId":"79"})").as_object(), "vinted.fr", true},
       "none"},
      {"nothing opened", FinalOutcome{json_literal(R"({"state":"blocked"})").as_object(), "vinted.fr", false},
       "none"},
      {"numeric purchase id",
       FinalOutcome{json_literal(R"({"state":"blocked","purchaseId":80})").as_object(), "vinted.fr", false},
       "none"},
  };
  for (const Case& c : cases) {
    const auto order = cancel_order(c.outcome, "L", entry, "W");
    EXPECT_EQ(order ? order->purchase_id + " " + write_json(order->info) : "none", c.order) << c.name;
  }
  // Absent members are written as null, in their place.
  const auto bare = cancel_order(prepared(), "L", Json(nullptr), "W");
  EXPECT_EQ(
      write_json(bare->info),
      R"({"domain":"vinted.fr","url":"L","title":null,"price":null,"currency":null,"why":"W","source":"auto"})");
}

struct Armed : test::LoopTest {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);
  Json entry = json_literal(R"({"url":"https://www.vinted.fr/items/4242-jean-501","source":"collector",
      "title":"Jean 501","price":12.5,"currency":"EUR","aiPreferences":{"autoBuy":true}})");

  Armed() { state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}; }

  void script_through_build() {
    relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    relay->answer("POST", std::string(test::kBuild), 200, write_json(test::checkout_answer()));
  }
  void script_cancel() {
    relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->answer("POST", kCancel, 200, "{}");
  }
  void arm(PurchaseLimits limits = read_budget_limits(json_literal(R"({"maxTotal":50})"))) {
    auto trace = std::make_shared<PurchaseTrace>();
    auto task = armed_purchase_task(ex_, entry, std::move(limits),
                                    CheckoutServices{relay, clock, BrowserInfo{}, trace});
    state->armed.emplace(kLink, ArmedPurchase{std::move(task), trace});
  }
  std::size_t cancels() const {
    std::size_t n = 0;
    for (const std::string& sent : relay->sent()) n += sent == "POST " + kCancel;
    return n;
  }
};

TEST_F(Armed, ReleaseWaitsForThePreparationThenWithdrawsOnce) {
  script_through_build();
  script_cancel();
  arm();
  // Released before the preparation even started: the release returns at once.
  release_armed_purchase(state, ex_, kLink, entry, "Annonce déjà traitée.");
  release_armed_purchase(state, ex_, kLink, entry, "Annonce déjà traitée.");
  EXPECT_TRUE(state->armed.empty());
  EXPECT_TRUE(relay->requests.empty());
  run();
  EXPECT_EQ(cancels(), 1u);
  const Json trace = relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(write_json(member(trace, "context")), R"({"source":"auto","why":"Annonce déjà traitée."})");
  EXPECT_EQ(json_text(member(trace, "title")), "Annulation : Jean 501");
}

TEST_F(Armed, NothingToWithdraw) {
  // No armed purchase for the link.
  release_armed_purchase(state, ex_, kLink, entry, "x");
  EXPECT_EQ(state->background.size(), 0u);

  // A preparation refused before the marketplace opened anything.
  relay->answer("GET", std::string(test::kItemPage), 404, "", test::kHtmlType);
  arm();
  release_armed_purchase(state, ex_, kLink, entry, "x");
  run();
  EXPECT_EQ(relay->sent(), std::vector<std::string>{"GET " + std::string(test::kItemPage)});

  // A preparation cancelled before it ended.
  arm();
  state->armed.at(kLink).task.cancel();
  release_armed_purchase(state, ex_, kLink, entry, "x");
  run();
  EXPECT_EQ(relay->requests.size(), 1u);
}

TEST_F(Armed, DailyLimitOfThePreparationIsWithdrawnOnItsDomain) {
  script_through_build();
  script_cancel();
  PurchaseLimits limits = budget_limits(json_literal(R"({"maxTotal":50,"dailyBudget":20})"), 10);
  arm(std::move(limits));
  release_armed_purchase(state, ex_, kLink, entry, "Limite");
  run();
  EXPECT_EQ(cancels(), 1u);
}

// ---- Arming at submission
// ----------------------------------------------------------------------------------

struct Arming {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);
  Json entry = json_literal(R"({"url":"https://www.vinted.fr/items/4242-jean-501","source":"collector",
      "title":"Jean 501","price":50,"currency":"EUR","aiPreferences":{"autoBuy":true}})");
  bool manual = false;

  Arming() {
    relay->storage["autoBuyConfig"] =
        json_literal(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3})");
    relay->storage["collectorBridge"] = json_literal(R"({"enabled":true})");
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  }
  void script_through_build() {
    relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    relay->answer("POST", std::string(test::kBuild), 200, write_json(test::checkout_answer()));
  }
  std::optional<std::string> arm() { return test::run_task(arm_purchase(state, entry, manual)); }
};

TEST(ArmPurchase, ArmsOnlyWhatTheRunCouldBuy) {
  struct Case {
    const char* name;
    std::function<void(Arming&)> setup;
    bool armed;
  };
  auto usage = [](int count) {
    return json_literal(R"({"day":"2023-11-14","count":)" + std::to_string(count) + R"(,"spent":10})");
  };
  auto config = [](Arming& a) -> JsonObject& { return a.relay->storage["autoBuyConfig"].as_object(); };
  auto spent = [](double euros) {
    JsonObject usage = json_literal(R"({"day":"2023-11-14","count":1})").as_object();
    usage["spent"] = euros;
    return Json(std::move(usage));
  };
  const Case cases[] = {
      {"all tests pass", [](Arming&) {}, true},
      {"manual", [](Arming& a) { a.manual = true; }, false},
      {"no link", [](Arming& a) { a.entry.as_object().erase("url"); }, false},
      {"settings unreadable", [](Arming& a) { a.relay->fail_get = true; }, false},
      {"no source", [](Arming& a) { a.entry.as_object().erase("source"); }, false},
      {"bridge enabled as a text",
       [](Arming& a) { a.relay->storage["collectorBridge"] = json_literal(R"({"enabled":"yes"})"); }, false},
      {"bridge off but collector running",
       [](Arming& a) {
         a.relay->storage["collectorBridge"] = JsonObject{};
         a.relay->storage["lcRunning"] = true;
       },
       true},
      {"feed not linked", [](Arming& a) { a.entry.as_object()["source"] = "orvane-server"; }, false},
      {"feed linked",
       [](Arming& a) {
         a.entry.as_object()["source"] = "orvane-server";
         a.entry.as_object()["linkSearchId"] = 42;
         a.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":42}]})");
       },
       true},
      // Only the maker's feed is checked against its links.
      {"another source with a linked feed",
       [](Arming& a) {
         a.entry.as_object()["source"] = "local";
         a.entry.as_object()["linkSearchId"] = 42;
         a.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":42}]})");
       },
       false},
      {"not ticked", [](Arming& a) { a.entry.as_object()["aiPreferences"] = JsonObject{}; }, false},
      {"test mode", [&](Arming& a) { config(a)["mode"] = "test"; }, false},
      {"count reached", [&](Arming& a) { a.relay->storage["autoBuyUsage"] = usage(3); }, false},
      {"count below", [&](Arming& a) { a.relay->storage["autoBuyUsage"] = usage(2); }, true},
      {"count of another day",
       [&](Arming& a) {
         a.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-13","count":9})");
       },
       true},
      // The run's rule: a limit of 0 refuses every purchase, so nothing is armed for it.
      {"daily limit 0", [&](Arming& a) { config(a)["dailyLimit"] = 0; }, false},
      {"daily limit as a text",
       [&](Arming& a) {
         config(a)["dailyLimit"] = "3";
         a.relay->storage["autoBuyUsage"] = usage(5);
       },
       true},
      {"price above the maximum", [](Arming& a) { a.entry.as_object()["price"] = 50.01; }, false},
      // The run buys only a numeric price in euros: nothing is opened for one it would refuse.
      {"price as a text", [](Arming& a) { a.entry.as_object()["price"] = "12"; }, false},
      {"price 0", [](Arming& a) { a.entry.as_object()["price"] = 0; }, false},
      {"currency other than euros", [](Arming& a) { a.entry.as_object()["currency"] = "GBP"; }, false},
      {"currency absent", [](Arming& a) { a.entry.as_object().erase("currency"); }, false},
      {"day's budget spent",
       [&](Arming& a) {
         config(a)["dailyBudget"] = 20;
         a.relay->storage["autoBuyUsage"] = spent(20);
         a.entry.as_object()["price"] = 0.01;
       },
       false},
      {"price one cent over the day's budget",
       [&](Arming& a) {
         config(a)["dailyBudget"] = 20;
         a.relay->storage["autoBuyUsage"] = spent(10);
         a.entry.as_object()["price"] = 10.01;
       },
       false},
      {"price exactly at the day's budget",
       [&](Arming& a) {
         config(a)["dailyBudget"] = 20;
         a.relay->storage["autoBuyUsage"] = spent(10);
         a.entry.as_object()["price"] = 10;
       },
       true},
      // 0.30 + 1.005 is stored as 1.31.
      {"sub-cent price over the day's budget once stored",
       [&](Arming& a) {
         config(a)["dailyBudget"] = 1.3;
         a.relay->storage["autoBuyUsage"] = spent(0.3);
         a.entry.as_object()["price"] = 1.005;
       },
       false},
      {"budget of another day",
       [&](Arming& a) {
         config(a)["dailyBudget"] = 20;
         a.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-13","count":1,"spent":20})");
         a.entry.as_object()["price"] = 20;
       },
       true},
      {"seller refused",
       [&](Arming& a) {
         config(a)["minSellerReviews"] = 20;
         a.entry.as_object()["sellerInfo"] = json_literal(R"({"stars":5,"reviews":3})");
       },
       false},
      {"seller from the entry's figures",
       [&](Arming& a) {
         config(a)["minSellerReviews"] = 10;
         a.entry.as_object()["sellerReviews"] = 25;
       },
       true},
      {"seller figures unknown", [&](Arming& a) { config(a)["minSellerReviews"] = 10; }, false},
      {"already paid",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":{"state":"paid"}})");
       },
       false},
      {"failed before",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":{"state":"failed"}})");
       },
       true},
      {"same item unanswered under another link",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] =
             json_literal(R"({"https://www.vinted.fr/items/4242-ancien-titre":{"state":"unknown"}})");
       },
       false},
      {"another item paid",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] =
             json_literal(R"({"https://www.vinted.fr/items/42420-jean-501":{"state":"paid"}})");
       },
       true},
  };
  for (const Case& c : cases) {
    Arming a;
    c.setup(a);
    if (c.armed) a.script_through_build();
    const auto armed = a.arm();
    EXPECT_EQ(armed.has_value(), c.armed) << c.name;
    EXPECT_EQ(a.state->armed.size(), c.armed ? 1u : 0u) << c.name;
    if (c.armed && armed) {
      EXPECT_EQ(*armed, kLink) << c.name;
      // The preparation ran on its own, without a recorder, with the limits of the moment.
      EXPECT_EQ(a.state->armed.at(kLink).trace->steps().size(), 3u) << c.name;
      EXPECT_TRUE(a.relay->sets.size() == 1 && a.relay->sets[0].starts_with(R"({"vintedPayment")")) << c.name;
    } else {
      EXPECT_TRUE(a.relay->requests.empty()) << c.name;
    }
  }
}

// Without a maximum per purchase the price is not compared at arming (the run refuses it later).
TEST(ArmPurchase, NoMaximumDoesNotStopTheArming) {
  Arming a;
  a.relay->storage["autoBuyConfig"].as_object().erase("maxTotal");
  a.script_through_build();
  EXPECT_EQ(a.arm(), kLink);
  EXPECT_EQ(a.state->armed.size(), 1u);
}

TEST(ArmPurchase, TwoSubmissionsArmOnce) {
  Arming a;
  a.script_through_build();
  auto twice = [](std::shared_ptr<AutoBuyState> state, Json entry) -> boost::asio::awaitable<int> {
    const auto first = co_await arm_purchase(state, entry, false);
    const auto second = co_await arm_purchase(state, entry, false);
    co_return int(first.has_value()) + int(second.has_value());
  };
  EXPECT_EQ(test::run_task(twice(a.state, a.entry)), 1);
  EXPECT_EQ(a.relay->sent().size(), 3u);
}

TEST(ArmPurchase, ReleasedWhenNoAnalysisFollows) {
  struct Case {
    const char* name;
    Result<JsonObject> reply;
    bool released;
  };
  const Case cases[] = {
      {"queued", json_literal(R"({"ok":true,"queued":true})").as_object(), false},
      {"cached", json_literal(R"({"ok":true,"cached":true})").as_object(), true},
      {"skipped", json_literal(R"({"ok":true,"skipped":true})").as_object(), true},
      {"refused", json_literal(R"({"ok":false,"error":"IA désactivée."})").as_object(), true},
      {"error text", std::unexpected(std::string("Délai dépassé")), true},
  };
  for (const Case& c : cases) {
    Arming a;
    a.script_through_build();
    if (c.released) {
      a.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
      a.relay->answer("POST", kCancel, 200, "{}");
    }
    auto submit = [](std::shared_ptr<AutoBuyState> state, Json entry,
                     Result<JsonObject> reply) -> boost::asio::awaitable<void> {
      const std::optional<std::string> armed = co_await arm_purchase(state, entry, false);
      co_await release_if_not_analysed(state, armed, entry, reply);
    };
    test::run_task(submit(a.state, a.entry, c.reply));
    EXPECT_EQ(a.state->armed.empty(), c.released) << c.name;
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), c.released ? 1 : 0) << c.name;
    if (c.released) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kNotAnalysed) << c.name;
    }
  }
  // A submission that armed nothing releases nothing, even for an armed link.
  Arming a;
  a.script_through_build();
  auto other = [](std::shared_ptr<AutoBuyState> state, Json entry) -> boost::asio::awaitable<void> {
    co_await arm_purchase(state, entry, false);
    const Result<JsonObject> cached = json_literal(R"({"ok":true,"cached":true})").as_object();
    co_await release_if_not_analysed(state, std::nullopt, entry, cached);
  };
  test::run_task(other(a.state, a.entry));
  EXPECT_EQ(a.state->armed.size(), 1u);
}

}  // namespace
}  // namespace kr
