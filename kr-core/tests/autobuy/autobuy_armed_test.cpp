#include "analysis/input.hpp"
#include "autobuy/armed.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/cancel.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/run.hpp"
#include "autobuy/usage.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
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

// A preparation that ended without an outcome after its checkout was built: the release withdraws the
// checkout its holder holds, and not another preparation's checkout of the same link, which a run may be
// paying.
TEST_F(Armed, AnInterruptedPreparationIsWithdrawnFromItsRecord) {
  script_cancel();
  arm();
  ArmedPurchase& armed = state->armed.at(kLink);
  armed.holder = state->ledger.new_holder();
  ASSERT_TRUE(test::run_task(state->ledger.opened("555", "vinted.fr", kLink, armed.holder)));
  ASSERT_TRUE(test::run_task(state->ledger.opened("556", "vinted.fr", kLink, state->ledger.new_holder())));
  const std::size_t requests = relay->requests.size();
  armed.task.cancel();
  release_armed_purchase(state, ex_, kLink, entry, "Annonce déjà traitée.");
  run();
  const std::vector<std::string> sent = relay->sent();
  EXPECT_EQ(std::vector<std::string>(sent.begin() + static_cast<std::ptrdiff_t>(requests), sent.end()),
            (std::vector<std::string>{"GET " + kHome, "POST " + kCancel}));
  const Json trace = relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")), "Annonce déjà traitée.");
  EXPECT_EQ(write_json(relay->storage.at(kOpenCheckoutsKey)),
            R"({"556":{"id":"556","domain":"vinted.fr","url":")" + kLink + R"(","at":1700000000000}})");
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

const std::string kFeedId = "0f8fad5b-d9cb-469f-a165-70867728950e";

struct Arming {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);
  Json entry = json_literal(R"({"url":"https://www.vinted.fr/items/4242-jean-501","source":"collector",
      "title":"Jean 501","price":50,"currency":"EUR","aiPreferences":{"autoBuy":true}})");
  bool manual = false;
  // The fingerprint the queueing gives the listing, for an analysis that comes soon.
  std::optional<std::string> queued_as = "fp-1";

  Arming() {
    relay->storage["autoBuyConfig"] =
        json_literal(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3})");
    relay->storage["collectorBridge"] = json_literal(R"({"enabled":true})");
    relay->storage["watchlists"] = json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true}}])");
    // The worker judges what waits in the queue without delay.
    relay->storage["aiConfig"] = json_literal(R"({"provider":"gemini","enabled":true,"dailyLimit":10})");
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    state->waits.settle_retries = {};
  }
  void script_through_build() {
    relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    relay->answer("POST", std::string(test::kBuild), 200, write_json(test::checkout_answer()));
  }
  void script_cancel(std::uint16_t status = 200) {
    relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->answer("POST", kCancel, status, "{}");
  }
  // The listing as analysis.submit builds it once for the arming and the queue (none without a link).
  JsonObject queued() const { return build_listing_input(entry).value_or(JsonObject{}); }
  std::optional<std::string> arm() {
    return test::run_task(arm_purchase(state, entry, queued(), manual, queued_as));
  }
  // The purchase rules changed by `config`, with one purchase started today already and 10 € spent.
  void day_with(const char* config) {
    const Json changes = json_literal(config);
    for (const auto& [key, value] : changes.as_object())
      relay->storage["autoBuyConfig"].as_object()[key] = value;
    relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":1,"spent":10})");
  }
  // Armed, then handed to the queue, which no longer holds the listing.
  void arm_then_leave_the_queue() {
    script_through_build();
    ASSERT_TRUE(arm());
    hand_armed_over(*state, kLink, ArmedOwner::kQueue);
    relay->storage["aiQueue"] = JsonArray{};
  }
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
      // The queueing would not queue it (cached, pending, full, AI off...), or nothing would judge it soon.
      {"no analysis to come soon", [](Arming& a) { a.queued_as.reset(); }, false},
      {"the same analysis already decided",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] =
             json_literal(R"({")" + kLink + R"(":{"state":"rejected","fingerprint":"fp-1"}})");
       },
       false},
      {"another analysis decided before",
       [](Arming& a) {
         a.relay->storage["autoBuyResults"] =
             json_literal(R"({")" + kLink + R"(":{"state":"rejected","fingerprint":"fp-0"}})");
       },
       true},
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
         a.entry.as_object()["linkSearchId"] = kFeedId;
         a.relay->storage["serverFeed"] =
             json_literal(R"({"enabled":true,"links":[{"searchId":")" + kFeedId + R"("}]})");
       },
       true},
      // The queue keeps the feed's source only with an id of the feed's form: the run would stop.
      {"feed linked under a number",
       [](Arming& a) {
         a.entry.as_object()["source"] = "orvane-server";
         a.entry.as_object()["linkSearchId"] = 42;
         a.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":42}]})");
       },
       false},
      // Only the maker's feed is checked against its links.
      {"another source with a linked feed",
       [](Arming& a) {
         a.entry.as_object()["source"] = "local";
         a.entry.as_object()["linkSearchId"] = 42;
         a.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":42}]})");
       },
       false},
      // The run would buy it, but only the collector's and the feed's listings are armed.
      {"another source while running",
       [](Arming& a) {
         a.entry.as_object()["source"] = "local";
         a.relay->storage["running"] = true;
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
      // The run buys nothing without a maximum per purchase above 0.
      {"no maximum", [&](Arming& a) { config(a).erase("maxTotal"); }, false},
      {"maximum 0", [&](Arming& a) { config(a)["maxTotal"] = 0; }, false},
      {"maximum as a text", [&](Arming& a) { config(a)["maxTotal"] = "50"; }, false},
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
      // The preparation ran on its own, without a recorder, with the limits of the moment; the checkout it
      // built was recorded for a withdrawal at a later start before anything else was stored.
      EXPECT_EQ(a.state->armed.at(kLink).trace->steps().size(), 3u) << c.name;
      ASSERT_EQ(a.relay->sets.size(), 2u) << c.name;
      EXPECT_TRUE(a.relay->sets[0].starts_with(
          R"({"autoBuyOpenCheckouts":{"555":{"id":"555","domain":"vinted.fr","url":")" + kLink +
          R"(","at":)"))
          << c.name;
      EXPECT_TRUE(a.relay->sets[1].starts_with(R"({"vintedPayment")")) << c.name;
    } else {
      EXPECT_TRUE(a.relay->requests.empty()) << c.name;
    }
  }
}

// ---- The same state through the arming and through the run
// ---------------------------------------------------------------

// A listing the arming arms and the run then buys, with a verdict that passes every rule. Each case
// changes one thing that a guard or a rule of the run reads from the listing, the settings or the day's
// usage alone: the run refuses it, so the arming must not open a purchase request for it either.
struct SameState : Arming {
  Json analysis = json_literal(R"({"state":"done","at":1700000000000,"price":50,"fingerprint":"fp-1",
      "riskScore":10,"criteriaMatch":"sans_critères","model":"gpt-4o"})");

  // Arms as the submission would, then runs the finished analysis of the queue's entry on the same loop,
  // as the worker would; whether it armed.
  bool arm_then_run() {
    auto body = [](std::shared_ptr<AutoBuyState> state, Json entry, JsonObject listing,
                   Json analysis) -> boost::asio::awaitable<bool> {
      const std::optional<std::string> armed = co_await arm_purchase(state, entry, listing, false, "fp-1");
      co_await autobuy_run(state, Json(listing), analysis);
      co_return armed.has_value();
    };
    return test::run_task(body(state, entry, queued(), analysis));
  }

  // What the run left: "skip: reason", "state: reason" of its record, or "nothing".
  std::string run_outcome() const {
    if (const Json* skips = relay->storage.if_contains("autoBuySkips"))
      return "skip: " + json_text(member(member(*skips, kLink), "reason"));
    const Json& record = member(member(relay->storage, "autoBuyResults"), kLink);
    if (!json_truthy(member(record, "at"))) return "nothing";
    return json_text(member(record, "state")) + ": " + json_text(member(record, "reason"));
  }
};

TEST(ArmPurchase, ArmsNothingTheRunRefuses) {
  struct Case {
    const char* name;
    std::function<void(SameState&)> setup;
    bool armed;
    std::string run;
  };
  auto config = [](SameState& s) -> JsonObject& { return s.relay->storage["autoBuyConfig"].as_object(); };
  auto entry = [](SameState& s) -> JsonObject& { return s.entry.as_object(); };
  // The listing and its alert with the same preference text of `chars` characters, which the AI confirms.
  auto same_text = [&](SameState& s, std::size_t chars) {
    s.analysis.as_object()["criteriaMatch"] = "respecte";
    const std::string text(chars, 't');
    entry(s)["aiPreferences"] = JsonObject{{"autoBuy", true}, {"text", text}};
    s.relay->storage["watchlists"] = JsonArray{
        JsonObject{{"enabled", true}, {"aiPreferences", JsonObject{{"autoBuy", true}, {"text", text}}}}};
  };
  const std::string paid = "paid: Paiement confirmé par Vinted.";
  const std::string stale = "rejected: Annonce trop ancienne ou sans date de mise en ligne.";
  const std::string no_alert =
      "skip: Aucune alerte active avec l’achat automatique et ces critères : rien n’est acheté.";
  const Case cases[] = {
      {"every test passes", [](SameState&) {}, true, paid},
      {"feed no longer linked",
       [&](SameState& s) {
         entry(s)["source"] = "orvane-server";
         entry(s)["linkSearchId"] = kFeedId;
       },
       false, "skip: Alerte Orvane plus reliée à ce Trevik : aucun achat."},
      {"collector bridge off",
       [](SameState& s) { s.relay->storage["collectorBridge"] = json_literal(R"({"enabled":"true"})"); },
       false, "skip: Pont du collecteur désactivé : aucun achat."},
      {"another source while not running", [&](SameState& s) { entry(s)["source"] = "local"; }, false,
       "nothing"},
      {"not ticked", [&](SameState& s) { entry(s)["aiPreferences"] = json_literal(R"({"autoBuy":0})"); },
       false, "skip: Achat automatique non coché pour cette alerte."},
      {"switched off", [&](SameState& s) { config(s)["mode"] = "test"; }, false,
       "skip: L’achat automatique est coupé : rien n’est acheté."},
      {"no watchlist", [](SameState& s) { s.relay->storage.erase("watchlists"); }, false, no_alert},
      {"the alert without automatic purchase",
       [](SameState& s) {
         s.relay->storage["watchlists"] =
             json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":false}}])");
       },
       false, no_alert},
      {"the alert with other criteria",
       [&](SameState& s) {
         entry(s)["aiPreferences"] = json_literal(R"({"autoBuy":true,"noDefects":true})");
       },
       false, no_alert},
      {"only fresh, no date online", [](SameState& s) { s.relay->storage["onlyFresh"] = true; }, false,
       stale},
      {"only fresh, online 11 minutes ago in a window of 10",
       [&](SameState& s) {
         s.relay->storage["onlyFresh"] = true;
         s.relay->storage["freshMinutes"] = 10;
         entry(s)["photoTS"] = 1'700'000'000 - 660;
       },
       false, stale},
      {"only fresh, online 20 minutes ago in the default window",
       [&](SameState& s) {
         s.relay->storage["onlyFresh"] = true;
         entry(s)["photoTS"] = 1'700'000'000 - 1200;
       },
       true, paid},
      {"price in pounds", [&](SameState& s) { entry(s)["currency"] = "GBP"; }, false,
       "rejected: Prix ou devise non exploitable."},
      {"no maximum", [&](SameState& s) { config(s).erase("maxTotal"); }, false,
       "rejected: Prix (50 €) au-dessus de ton maximum par achat (? €)."},
      {"maximum 0", [&](SameState& s) { config(s)["maxTotal"] = 0; }, false,
       "rejected: Prix (50 €) au-dessus de ton maximum par achat (0 €)."},
      {"price above the maximum", [&](SameState& s) { config(s)["maxTotal"] = 49.99; }, false,
       "rejected: Prix (50 €) au-dessus de ton maximum par achat (49,99 €)."},
      {"seller under the minimum",
       [&](SameState& s) {
         config(s)["minSellerReviews"] = 20;
         entry(s)["stars"] = 5;
         entry(s)["sellerReviews"] = 3;
       },
       false, "rejected: Vendeur avec seulement 3 avis (ton minimum : 20)."},
      // The queue's entry takes the seller's figures from the top-level members alone.
      {"seller's figures only in a seller record",
       [&](SameState& s) {
         config(s)["minSellerStars"] = 4.5;
         entry(s)["seller"] = json_literal(R"({"stars":4.9,"reviews":40})");
       },
       false, "rejected: Étoiles du vendeur inconnues (ton minimum : 4,5/5)."},
      {"seller's figures at the top level",
       [&](SameState& s) {
         config(s)["minSellerStars"] = 4.5;
         entry(s)["stars"] = 4.9;
         entry(s)["sellerReviews"] = 40;
       },
       true, paid},
      // The queue keeps booleans only as JSON booleans, and cuts the preference text.
      {"automatic purchase ticked as 1",
       [&](SameState& s) { entry(s)["aiPreferences"] = json_literal(R"({"autoBuy":1})"); }, false,
       "skip: Achat automatique non coché pour cette alerte."},
      {"automatic purchase ticked as a text",
       [&](SameState& s) { entry(s)["aiPreferences"] = json_literal(R"({"autoBuy":"true"})"); }, false,
       "skip: Achat automatique non coché pour cette alerte."},
      {"the alert's requireNew as a text",
       [&](SameState& s) {
         entry(s)["aiPreferences"] = json_literal(R"({"autoBuy":true,"requireNew":"yes"})");
         s.relay->storage["watchlists"] =
             json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"requireNew":"yes"}}])");
       },
       false, no_alert},
      {"the alert's text longer than the queue keeps", [&](SameState& s) { same_text(s, 1001); }, false,
       no_alert},
      {"the alert's text as long as the queue keeps", [&](SameState& s) { same_text(s, 1000); }, true, paid},
      // A feed id the queue does not keep leaves the listing without a source: the run stops silently.
      {"feed linked under an id the queue drops",
       [&](SameState& s) {
         entry(s)["source"] = "orvane-server";
         entry(s)["linkSearchId"] = "42";
         s.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":"42"}]})");
       },
       false, "nothing"},
      // The run judges the listing's seller figures, whatever its purchase context holds.
      {"seller under the minimum, purchase context above it",
       [&](SameState& s) {
         config(s)["minSellerReviews"] = 20;
         entry(s)["sellerInfo"] = json_literal(R"({"stars":5,"reviews":25})");
         entry(s)["sellerReviews"] = 3;
       },
       false, "rejected: Vendeur avec seulement 3 avis (ton minimum : 20)."},
      {"count reached",
       [](SameState& s) {
         s.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":3,"spent":0})");
       },
       false, "daily_limit: Limite d’achats du jour atteinte."},
      {"day's budget one cent short",
       [&](SameState& s) {
         config(s)["dailyBudget"] = 60;
         s.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":1,"spent":10.01})");
       },
       false, "daily_limit: Budget du jour dépassé : il reste 49,99 € sur 60 €."},
      {"already paid",
       [](SameState& s) {
         s.relay->storage["autoBuyResults"] =
             json_literal(R"({")" + kLink + R"(":{"state":"paid","fingerprint":"fp-0"}})");
       },
       false, "nothing"},
  };
  for (const Case& c : cases) {
    SameState s;
    c.setup(s);
    if (c.armed) {
      s.script_through_build();
      s.relay->answer("POST", std::string(test::kPayment), 200,
                      R"({"code":0,"payment":{"status":"success"}})");
    }
    EXPECT_EQ(s.arm_then_run(), c.armed) << c.name;
    EXPECT_EQ(s.run_outcome(), c.run) << c.name;
    // Refused: no purchase request was opened, by the arming or by the run.
    EXPECT_EQ(s.relay->requests.size(), c.armed ? 4u : 0u) << c.name;
    EXPECT_TRUE(s.state->armed.empty()) << c.name;
  }
}

// The armed purchases hold their item, and their share of the day's purchases and budget, as if bought.
TEST(ArmPurchase, ArmedPurchasesHoldTheirItemAndTheirShareOfTheDay) {
  struct Case {
    const char* name;
    std::string armed_link;
    const char* config;
    bool armed;
  };
  const std::string other = "https://www.vinted.fr/items/777-veste";
  const Case cases[] = {
      {"the same item under another link", "https://www.vinted.fr/items/4242-ancien-titre",
       R"({"dailyLimit":3})", false},
      {"another item, room left", other, R"({"dailyLimit":3})", true},
      {"the day's last purchase armed", other, R"({"dailyLimit":2})", false},
      {"budget held by the armed one", other, R"({"dailyBudget":99.99})", false},
      {"budget left for both", other, R"({"dailyBudget":100})", true},
  };
  for (const Case& c : cases) {
    Arming a;
    // One armed at 40 €: with this one at 50 €, 100 € in all.
    a.day_with(c.config);
    a.state->armed.emplace(c.armed_link, ArmedPurchase{{}, nullptr, 7, ArmedOwner::kQueue, 40});
    if (c.armed) a.script_through_build();
    EXPECT_EQ(a.arm().has_value(), c.armed) << c.name;
    EXPECT_EQ(a.state->armed.size(), c.armed ? 2u : 1u) << c.name;
    if (c.armed) {
      EXPECT_EQ(a.state->armed.at(kLink).price, 50) << c.name;
    }
    EXPECT_EQ(a.relay->requests.empty(), !c.armed) << c.name;
  }
}

// Before the first arming of a process, the checkouts an earlier one left are taken in hand; one of the
// same item holds it, as if armed, until it is withdrawn. Until they can be read, nothing is armed.
TEST(ArmPurchase, AnEarlierStartsCheckoutOfTheItemHoldsItUntilWithdrawn) {
  Arming a;
  const std::string cancel_77 = "https://www.vinted.fr/api/v2/purchases/77/cancel";
  a.relay->storage[kOpenCheckoutsKey] = json_literal(
      R"({"77":{"id":"77","domain":"vinted.fr","url":"https://www.vinted.fr/items/4242-ancien","at":1}})");
  a.relay->get_fails = [](const Json& defaults) { return defaults.as_object().contains(kOpenCheckoutsKey); };
  EXPECT_FALSE(a.arm());
  EXPECT_TRUE(a.relay->requests.empty());

  a.relay->get_fails = nullptr;
  a.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  a.relay->answer("POST", cancel_77, 200, "{}");
  EXPECT_FALSE(a.arm());
  EXPECT_EQ(a.relay->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + cancel_77}));
  EXPECT_EQ(a.relay->stored(kOpenCheckoutsKey), "{}");
  a.script_through_build();
  EXPECT_TRUE(a.arm());
}

// Nothing is armed whose checkout could not be recorded: the recorded checkouts not yet withdrawn or paid,
// and the armed ones still to be recorded, are at most 100. A recorded one of this item holds it.
TEST(ArmPurchase, ArmsNothingThatCouldNotBeRecorded) {
  const std::string other = "https://www.vinted.fr/items/777-veste";
  struct Case {
    const char* name;
    int recorded;
    const char* armed_link;  // another item armed, or none
    bool armed_recorded;     // its checkout among those recorded
    bool armed;
  };
  const Case cases[] = {
      {"99 recorded", 99, nullptr, false, true},
      {"100 recorded", 100, nullptr, false, false},
      {"99 recorded and one armed to be", 99, other.c_str(), false, false},
      {"99 recorded, one of them armed", 99, other.c_str(), true, true},
  };
  for (const Case& c : cases) {
    Arming a;
    for (int i = 0; i < c.recorded; ++i) {
      const bool armed_one = c.armed_recorded && i == 0;
      const std::string url = armed_one ? other : "https://www.vinted.fr/items/" + std::to_string(5000 + i);
      const CheckoutHolder holder = armed_one ? 7 : 100 + i;
      ASSERT_TRUE(test::run_task(a.state->ledger.opened(std::to_string(3000 + i), "vinted.fr", url, holder)));
    }
    if (c.armed_link)
      a.state->armed.emplace(c.armed_link, ArmedPurchase{{}, nullptr, 7, ArmedOwner::kQueue, 0, nullptr, 7});
    if (c.armed) a.script_through_build();
    EXPECT_EQ(a.arm().has_value(), c.armed) << c.name;
    EXPECT_EQ(a.relay->requests.empty(), !c.armed) << c.name;
  }
  // A checkout of this item opened by this process and not withdrawn: the item is held until it is.
  Arming a;
  a.relay->storage[kOpenCheckoutsKey] = JsonObject{};
  ASSERT_TRUE(
      test::run_task(a.state->ledger.opened("555", "vinted.fr", "https://www.vinted.fr/items/4242", 1)));
  EXPECT_FALSE(a.arm());
  a.script_cancel();
  const JsonObject withdrawn =
      test::run_task(withdraw_purchase(*a.state, "555", Json(nullptr), WithdrawalClaim::of(1)));
  ASSERT_TRUE(json_truthy(member(Json(withdrawn), "ok")));
  a.script_through_build();
  EXPECT_TRUE(a.arm());
}

// The arming's preparation ends without an outcome once its checkout is recorded: the release withdraws that
// checkout, known to the armed purchase by its id.
TEST(ArmPurchase, AnInterruptedPreparationWithdrawsTheCheckoutItRecorded) {
  Arming a;
  a.script_through_build();
  a.script_cancel();
  a.relay->set_failure = [&a](const Json& patch) -> std::optional<std::string> {
    if (patch.as_object().contains(kOpenCheckoutsKey)) a.state->armed.at(kLink).task.cancel();
    return std::nullopt;
  };
  ASSERT_TRUE(a.arm());
  a.relay->set_failure = nullptr;
  auto release = [](std::shared_ptr<AutoBuyState> state, Json entry) -> boost::asio::awaitable<void> {
    release_armed_purchase(state, co_await boost::asio::this_coro::executor, kLink, entry, "x");
  };
  test::run_task(release(a.state, a.entry));
  const auto sent = a.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), 1);
  EXPECT_EQ(a.relay->stored(kOpenCheckoutsKey), "{}");
}

boost::asio::awaitable<std::optional<std::string>> answered(std::optional<std::string> queued_as) {
  co_return queued_as;
}

// The queueing is asked only about a listing that passes the arming's own tests: asking reads the AI's
// whole state. Its answer decides.
TEST(ArmPurchase, TheQueueingIsAskedOnlyAboutAnArmableListing) {
  struct Case {
    const char* name;
    bool armable;
    std::optional<std::string> answer;
  };
  const Case cases[] = {
      {"armable, queued soon", true, "fp-1"},
      {"armable, not queued soon", true, std::nullopt},
      {"not armable", false, "fp-1"},
  };
  for (const Case& c : cases) {
    Arming a;
    if (!c.armable) a.entry.as_object().erase("source");
    if (c.armable && c.answer) a.script_through_build();
    int asked = 0;
    const std::optional<std::string> answer = c.answer;
    auto body = [](Arming& a, QueueOutlook outlook) -> boost::asio::awaitable<std::optional<std::string>> {
      co_return co_await arm_purchase(a.state, a.entry, a.queued(), false, std::move(outlook));
    };
    QueueOutlook outlook([&asked, answer] {
      ++asked;
      return answered(answer);
    });
    const std::optional<std::string> armed = test::run_task(body(a, std::move(outlook)));
    EXPECT_EQ(asked, c.armable ? 1 : 0) << c.name;
    EXPECT_EQ(armed.has_value(), c.armable && c.answer) << c.name;
  }
}

// The price fits what is left of the day's budget, so the listing is armed; the checkout's total does not,
// so the preparation must stop there, with the day's spending counted, and that of the other armed
// purchases.
TEST(ArmPurchase, ThePreparationEndsOnTheDaysBudgetLeft) {
  for (const bool spent_by_an_armed_one : {false, true}) {
    Arming a;
    a.relay->storage["autoBuyConfig"] =
        json_literal(R"({"enabled":true,"mode":"real","maxTotal":100,"dailyLimit":3,"dailyBudget":100})");
    if (spent_by_an_armed_one) {
      a.state->armed.emplace("https://www.vinted.fr/items/777-veste",
                             ArmedPurchase{{}, nullptr, 7, ArmedOwner::kQueue, 40});
    } else {
      a.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":1,"spent":40})");
    }
    a.relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
    a.relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    a.relay->answer("POST", std::string(test::kBuild), 200,
                    write_json(test::checkout_answer("chk-1", R"("70.00")")));
    auto prepared = [](std::shared_ptr<AutoBuyState> state,
                       Json entry) -> boost::asio::awaitable<std::string> {
      const auto armed = co_await arm_purchase(state, entry, *build_listing_input(entry), false, "fp-1");
      if (!armed) co_return "not armed";
      const TaskResult<CheckoutOutcome> outcome = co_await state->armed.at(*armed).task.wait();
      if (!outcome) co_return outcome.error();
      if (!std::holds_alternative<FinalOutcome>(*outcome)) co_return "ready to pay";
      co_return write_json(std::get<FinalOutcome>(*outcome).result);
    };
    EXPECT_EQ(test::run_task(prepared(a.state, a.entry)),
              R"({"state":"daily_limit","reason":"Budget du jour dépassé : il reste 60 € sur 100 € )"
              R"((cet achat : 70 € frais compris).","total":70,"purchaseId":"555"})")
        << spent_by_an_armed_one;
  }
}

TEST(ArmPurchase, TwoSubmissionsArmOnce) {
  Arming a;
  a.script_through_build();
  auto twice = [](std::shared_ptr<AutoBuyState> state, Json entry) -> boost::asio::awaitable<int> {
    const JsonObject listing = *build_listing_input(entry);
    const auto first = co_await arm_purchase(state, entry, listing, false, "fp");
    const auto second = co_await arm_purchase(state, entry, listing, false, "fp");
    co_return int(first.has_value()) + int(second.has_value());
  };
  EXPECT_EQ(test::run_task(twice(a.state, a.entry)), 1);
  EXPECT_EQ(a.relay->sent().size(), 3u);
}

TEST(ArmPurchase, ReleasedWhenNoAnalysisFollows) {
  struct Case {
    const char* name;
    Result<JsonObject> reply;
    bool waits_in_queue;
    bool round_took_it;   // its round took it over before the reply was settled
    bool settling_reads;  // the settling's read of the queue succeeds
    bool released;
  };
  const JsonObject queued = json_literal(R"({"ok":true,"queued":true})").as_object();
  const Case cases[] = {
      {"queued", queued, true, false, true, false},
      {"queued, its entry gone already", queued, false, false, true, true},
      {"queued, taken over by its round", queued, false, true, true, false},
      // No analysis follows: released by the submission itself, whatever the queue says.
      {"cached", json_literal(R"({"ok":true,"cached":true})").as_object(), true, false, false, true},
      {"skipped", json_literal(R"({"ok":true,"skipped":true})").as_object(), true, false, false, true},
      {"refused", json_literal(R"({"ok":false,"error":"IA désactivée."})").as_object(), true, false, false,
       true},
      {"error text", std::unexpected(std::string("Délai dépassé")), true, false, false, true},
  };
  for (const Case& c : cases) {
    Arming a;
    a.script_through_build();
    if (c.released) {
      a.script_cancel();
    }
    // The queue holds the listing as the queueing answered.
    if (c.waits_in_queue) {
      JsonObject waiting = a.queued();
      waiting["state"] = "pending";
      a.relay->storage["aiQueue"] = JsonArray{waiting};
    }
    if (!c.settling_reads) {
      a.relay->get_fails = [](const Json& defaults) { return defaults.as_object().contains("aiQueue"); };
    }
    auto submit = [](std::shared_ptr<AutoBuyState> state, Json entry, Result<JsonObject> reply,
                     bool round_took_it) -> boost::asio::awaitable<void> {
      const std::optional<std::string> armed =
          co_await arm_purchase(state, entry, *build_listing_input(entry), false, "fp");
      if (round_took_it) hand_armed_over(*state, kLink, ArmedOwner::kRound);
      co_await settle_submission(state, armed, entry, reply);
    };
    test::run_task(submit(a.state, a.entry, c.reply, c.round_took_it));
    EXPECT_EQ(a.state->armed.empty(), c.released) << c.name;
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), c.released ? 1 : 0) << c.name;
    if (c.released) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kNotAnalysed) << c.name;
    } else {
      EXPECT_EQ(a.state->armed.at(kLink).owner, c.round_took_it ? ArmedOwner::kRound : ArmedOwner::kQueue)
          << c.name;
    }
  }
  // A submission that armed nothing releases nothing, even for an armed link.
  Arming a;
  a.script_through_build();
  auto other = [](std::shared_ptr<AutoBuyState> state, Json entry) -> boost::asio::awaitable<void> {
    co_await arm_purchase(state, entry, *build_listing_input(entry), false, "fp");
    const Result<JsonObject> cached = json_literal(R"({"ok":true,"cached":true})").as_object();
    co_await settle_submission(state, std::nullopt, entry, cached);
  };
  test::run_task(other(a.state, a.entry));
  EXPECT_EQ(a.state->armed.size(), 1u);
}

// ---- The owner of what waits for its analysis
// -----------------------------------------------------------------------

// Once its submission was queued, the queue answers for an armed purchase: it keeps it while the listing
// waits there and the run could still buy it, and releases it otherwise. What a submission or a round
// holds is theirs to settle.
TEST(SettleArmed, TheQueueKeepsOnlyWhatItWillStillJudge) {
  struct Case {
    const char* name;
    std::function<void(Arming&)> setup;
    ArmedOwner owner;
    const char* why;  // nullptr: kept
  };
  auto waiting = [](Arming& a, std::string_view state) {
    JsonObject entry = a.queued();
    entry["state"] = state;
    a.relay->storage["aiQueue"] = JsonArray{entry};
  };
  auto pending = [=](Arming& a) { waiting(a, "pending"); };
  const std::uint64_t now = Arming().clock->now;
  // The listing waits behind `ahead` (entries of other links in these states) with `count` analyses made
  // today of the limit of 10; or before `ahead` when `behind`.
  auto queue_of = [](std::vector<const char*> ahead, int count, bool behind = false) {
    return [=](Arming& a) {
      JsonArray queue;
      int n = 0;
      for (const char* state : ahead) {
        queue.push_back(JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(++n) + "-autre"},
                                   {"state", state}});
      }
      JsonObject entry = a.queued();
      entry["state"] = "pending";
      queue.insert(behind ? queue.begin() : queue.end(), Json(std::move(entry)));
      a.relay->storage["aiQueue"] = std::move(queue);
      a.relay->storage["aiUsage"] = JsonObject{{"day", "2023-11-14"}, {"count", count}};
    };
  };
  const Case cases[] = {
      {"waiting", pending, ArmedOwner::kQueue, nullptr},
      {"being analysed", [=](Arming& a) { waiting(a, "processing"); }, ArmedOwner::kQueue, nullptr},
      // The worker would not judge it soon: a pause beyond 10 s, or the day's analyses used by those ahead.
      {"a pause of 10 s",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["aiAfter"] = now + 10'000;
       },
       ArmedOwner::kQueue, nullptr},
      {"a pause of 10 s and 1 ms",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["aiAfter"] = now + 10'001;
       },
       ArmedOwner::kQueue, "L’IA n’a pas pu analyser l’annonce."},
      {"being analysed during a long pause",
       [=](Arming& a) {
         waiting(a, "processing");
         a.relay->storage["aiAfter"] = now + 3'600'000;
       },
       ArmedOwner::kQueue, nullptr},
      {"the day's last analysis left to a listing ahead", queue_of({"pending"}, 9), ArmedOwner::kQueue,
       "L’IA n’a pas pu analyser l’annonce."},
      {"two analyses left, one listing ahead", queue_of({"pending"}, 8), ArmedOwner::kQueue, nullptr},
      {"the day's last analysis left, the listing ahead under analysis", queue_of({"processing"}, 9),
       ArmedOwner::kQueue, nullptr},
      {"the day's last analysis left, a listing behind", queue_of({"pending"}, 9, true), ArmedOwner::kQueue,
       nullptr},
      {"the day's analyses used up", queue_of({}, 10), ArmedOwner::kQueue,
       "L’IA n’a pas pu analyser l’annonce."},
      {"dropped from the queue", [](Arming& a) { a.relay->storage["aiQueue"] = JsonArray{}; },
       ArmedOwner::kQueue, "L’IA n’a pas pu analyser l’annonce."},
      {"queue never written", [](Arming&) {}, ArmedOwner::kQueue, "L’IA n’a pas pu analyser l’annonce."},
      {"queue not a list",
       [](Arming& a) {
         a.relay->storage["aiQueue"] = JsonObject{{"0", a.queued()}};
       },
       ArmedOwner::kQueue, "L’IA n’a pas pu analyser l’annonce."},
      {"automatic purchase switched off",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["autoBuyConfig"].as_object()["enabled"] = false;
       },
       ArmedOwner::kQueue, "L’achat automatique est coupé : rien n’est acheté."},
      {"day's purchases used up meanwhile",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":3})");
       },
       ArmedOwner::kQueue, "Limite d’achats du jour atteinte."},
      {"maximum lowered below the price",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["autoBuyConfig"].as_object()["maxTotal"] = 49;
       },
       ArmedOwner::kQueue, "Prix (50 €) au-dessus de ton maximum par achat (49 €)."},
      {"the item bought under another link",
       [=](Arming& a) {
         pending(a);
         a.relay->storage["autoBuyResults"] =
             json_literal(R"({"https://www.vinted.fr/items/4242-autre":{"state":"paid"}})");
       },
       ArmedOwner::kQueue, "Annonce déjà traitée."},
      // Not even after its tries: it cannot be judged.
      {"settings unreadable",
       [=](Arming& a) {
         pending(a);
         a.relay->get_fails = [](const Json& defaults) { return defaults.as_object().contains("aiQueue"); };
       },
       ArmedOwner::kQueue, kSettingsUnreadable.data()},
      {"still its submission's", [](Arming&) {}, ArmedOwner::kSubmission, nullptr},
      {"held by its round", [](Arming&) {}, ArmedOwner::kRound, nullptr},
  };
  for (const Case& c : cases) {
    Arming a;
    a.script_through_build();
    ASSERT_TRUE(a.arm()) << c.name;
    hand_armed_over(*a.state, kLink, c.owner);
    c.setup(a);
    if (c.why) {
      a.script_cancel();
    }
    const std::size_t reads = a.relay->gets.size();
    test::run_task(settle_armed_purchases(a.state));
    EXPECT_EQ(a.state->armed.empty(), c.why != nullptr) << c.name;
    // Nothing is read while no armed purchase is the queue's.
    if (c.owner != ArmedOwner::kQueue) {
      EXPECT_EQ(a.relay->gets.size(), reads) << c.name;
    }
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), c.why ? 1 : 0) << c.name;
    if (c.why) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")), c.why) << c.name;
      // Withdrawn: its record for a later start is gone.
      EXPECT_EQ(write_json(a.relay->storage.at(kOpenCheckoutsKey)), "{}") << c.name;
    }
  }
}

// The worker's first settling of a process withdraws the checkouts an earlier one recorded and left,
// once; those of this process are left to their owners.
TEST(SettleArmed, TheFirstSettlingWithdrawsWhatAnEarlierStartLeft) {
  Arming a;
  a.relay->storage[kOpenCheckoutsKey] =
      json_literal(R"({"555":{"id":"555","domain":"vinted.fr","url":")" + kLink +
                   R"(","at":1},"556":{"id":"556","domain":"vinted.fr","url":")" + kLink + R"(","at":2}})");
  ASSERT_TRUE(test::run_task(a.state->ledger.opened("556", "vinted.fr", kLink, 1)));
  a.relay->storage.at(kOpenCheckoutsKey).as_object()["556"].as_object()["at"] = 2;
  a.script_cancel();
  auto twice = [](std::shared_ptr<AutoBuyState> state) -> boost::asio::awaitable<void> {
    AutoBuyRunHook hook(state);
    co_await hook.settle_armed();
    co_await hook.settle_armed();
  };
  test::run_task(twice(a.state));
  EXPECT_EQ(a.relay->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + kCancel}));
  const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kLeftByEarlierStart);
  EXPECT_EQ(write_json(a.relay->storage.at(kOpenCheckoutsKey)),
            R"({"556":{"id":"556","domain":"vinted.fr","url":")" + kLink + R"(","at":2}})");

  // A first read that fails is tried again at the next settling; a withdrawal that fails is not.
  Arming b;
  b.relay->storage[kOpenCheckoutsKey] = a.relay->storage.at(kOpenCheckoutsKey);
  b.relay->fail_get = true;
  test::run_task(withdraw_left_checkouts(b.state));
  EXPECT_FALSE(b.state->ledger.taken_in_hand());
  b.relay->fail_get = false;
  b.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  b.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/556/cancel", 404, "{}");
  test::run_task(twice(b.state));
  EXPECT_TRUE(b.state->ledger.taken_in_hand());
  EXPECT_EQ(b.relay->sent().size(), 2u);
  EXPECT_EQ(write_json(b.relay->storage.at(kOpenCheckoutsKey)), "{}");
}

// A checkout whose record for a later start cannot be stored is withdrawn at once: if the extension went
// away, nothing else could.
TEST(SettleArmed, AnArmedCheckoutThatCannotBeRecordedIsWithdrawn) {
  Arming a;
  a.script_through_build();
  a.script_cancel();
  a.relay->set_failure = test::refuse_patch_holding(std::string(kOpenCheckoutsKey));
  EXPECT_TRUE(a.arm());
  EXPECT_TRUE(a.state->armed.empty());
  const auto sent = a.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), 1);
  const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kCheckoutNotRecorded);
}

// The round holds its listing's armed purchase across the store that takes the entry out of the queue, and
// releases at its end what no run took; an armed purchase it did not hold is not its to release.
TEST(SettleArmed, TheRoundReleasesOnlyWhatItHeld) {
  for (const bool held : {true, false}) {
    Arming a;
    a.script_through_build();
    ASSERT_TRUE(a.arm());
    hand_armed_over(*a.state, kLink, ArmedOwner::kQueue);
    a.script_cancel();
    AutoBuyRunHook hook(a.state);
    JsonObject listing = a.queued();
    if (held) {
      hook.hold_armed(Json(listing));
      a.relay->storage["aiQueue"] = JsonArray{};
    } else {
      listing["state"] = "pending";
      a.relay->storage["aiQueue"] = JsonArray{listing};
    }
    test::run_task(settle_armed_purchases(a.state));
    EXPECT_EQ(a.state->armed.size(), 1u) << held;
    test::run_task(hook.round_ended(Json(listing)));
    EXPECT_EQ(a.state->armed.empty(), held) << held;
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), held ? 1 : 0) << held;
    if (held) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")),
                "Décision autobuy indisponible. Aucun achat lancé.");
    }
  }
}

// A round that takes the armed purchase over while the settling reads the queue keeps it, though the queue
// it read no longer holds the listing: from then on it is the round's to settle.
TEST(SettleArmed, WhatARoundTakesOverDuringTheReadStaysTheRounds) {
  Arming a;
  a.arm_then_leave_the_queue();
  a.relay->get_fails = [&a](const Json& defaults) {
    if (defaults.as_object().contains("aiQueue")) hand_armed_over(*a.state, kLink, ArmedOwner::kRound);
    return false;
  };
  test::run_task(settle_armed_purchases(a.state));
  EXPECT_EQ(a.state->armed.size(), 1u);
  EXPECT_EQ(a.relay->sent().size(), 3u);
}

// A settling whose read fails tries again, three times at most, in the background: what it had to release
// goes as soon as a read succeeds. Settlings that fail meanwhile start no other tries. When no try can read,
// what the queue answers for is withdrawn, even a listing the queue would still judge: nothing stays open
// that cannot be judged.
TEST(SettleArmed, AFailedReadIsTriedAgainThreeTimes) {
  struct Case {
    const char* name;
    int failures;  // reads of the queue that fail first
    int settlings;
    bool waits;  // the queue holds the listing
    int reads;
    bool released;
    std::string_view why;
  };
  const Case cases[] = {
      {"read at once", 0, 1, false, 1, true, kNotAnalysed},
      {"read at the first retry", 1, 1, false, 2, true, kNotAnalysed},
      {"read at the first retry, still waiting", 1, 1, true, 2, false, ""},
      {"read at the third retry", 3, 1, false, 4, true, kNotAnalysed},
      {"read at the third retry, still waiting", 3, 1, true, 4, false, ""},
      {"never read", 10, 1, false, 4, true, kSettingsUnreadable},
      {"never read, still waiting", 10, 1, true, 4, true, kSettingsUnreadable},
      {"never read, settled twice", 10, 2, false, 5, true, kSettingsUnreadable},
  };
  for (const Case& c : cases) {
    Arming a;
    a.arm_then_leave_the_queue();
    if (c.waits) {
      JsonObject waiting = a.queued();
      waiting["state"] = "pending";
      a.relay->storage["aiQueue"] = JsonArray{waiting};
    }
    if (c.released) {
      a.script_cancel();
    }
    int reads = 0;
    a.relay->get_fails = [&reads, &c](const Json& defaults) {
      return defaults.as_object().contains("aiQueue") && ++reads <= c.failures;
    };
    auto settle = [](std::shared_ptr<AutoBuyState> state, int times) -> boost::asio::awaitable<void> {
      for (int i = 0; i < times; ++i) co_await settle_armed_purchases(state);
    };
    test::run_task(settle(a.state, c.settlings));
    EXPECT_EQ(reads, c.reads) << c.name;
    EXPECT_EQ(a.state->armed.empty(), c.released) << c.name;
    EXPECT_FALSE(a.state->settle_retry_pending) << c.name;
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), c.released ? 1 : 0) << c.name;
    if (c.released) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")), c.why) << c.name;
    }
  }
}

// The listing waits in the queue behind an hour's pause and no read of the settings succeeds: the tries
// come each after its own delay, the purchase stays armed until the last one failed, then it is withdrawn.
TEST(SettleArmed, TriesComeAfterTheirDelaysThenWhatCannotBeJudgedIsWithdrawn) {
  using std::chrono::milliseconds;
  const std::array delays{milliseconds(60), milliseconds(15), milliseconds(90)};
  Arming a;
  a.arm_then_leave_the_queue();
  JsonObject waiting = a.queued();
  waiting["state"] = "pending";
  a.relay->storage["aiQueue"] = JsonArray{waiting};
  a.relay->storage["aiAfter"] = a.clock->now + 3'600'000;
  a.state->waits.settle_retries = delays;
  a.script_cancel();
  std::vector<std::chrono::steady_clock::time_point> reads;
  std::vector<bool> armed_at_read;
  a.relay->get_fails = [&](const Json& defaults) {
    if (!defaults.as_object().contains("aiQueue")) return false;
    reads.push_back(std::chrono::steady_clock::now());
    armed_at_read.push_back(!a.state->armed.empty());
    return true;
  };
  test::run_task(settle_armed_purchases(a.state));
  ASSERT_EQ(reads.size(), 4u);
  for (std::size_t i = 0; i < delays.size(); ++i) EXPECT_GE(reads[i + 1] - reads[i], delays[i]) << i;
  EXPECT_EQ(armed_at_read, (std::vector<bool>{true, true, true, true}));
  EXPECT_TRUE(a.state->armed.empty());
  const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kSettingsUnreadable);
  EXPECT_EQ(PurchaseWaits{}.settle_retries,
            (std::array{milliseconds(2000), milliseconds(10'000), milliseconds(60'000)}));
}

// A listing that left the queue is withdrawn with what it was: the user told of a failed withdrawal sees
// its title, price and currency.
TEST(SettleArmed, ADroppedListingIsWithdrawnWithWhatItWas) {
  Arming a;
  a.arm_then_leave_the_queue();
  a.script_cancel(404);
  test::run_task(settle_armed_purchases(a.state));
  ASSERT_EQ(a.relay->notifications.size(), 1u);
  EXPECT_EQ(a.relay->notifications[0].first, "cancel_failed");
  EXPECT_EQ(write_json(member(a.relay->notifications[0].second, "entry")),
            R"({"url":"https://www.vinted.fr/items/4242","domain":"vinted.fr","title":"Jean 501",)"
            R"("price":50,"currency":"EUR"})");
}

// A listing the queue still holds, which the rules now refuse, is withdrawn with what the queue holds of it
// (its seller may have changed its title and price since it was armed).
TEST(SettleArmed, ARefusedListingIsWithdrawnWithWhatTheQueueHolds) {
  Arming a;
  a.arm_then_leave_the_queue();
  JsonObject waiting = a.queued();
  waiting["state"] = "pending";
  waiting["title"] = "Jean 501 retouché";
  waiting["price"] = 45;
  waiting["aiPreferences"] = JsonObject{{"autoBuy", false}};
  a.relay->storage["aiQueue"] = JsonArray{waiting};
  a.script_cancel(404);
  test::run_task(settle_armed_purchases(a.state));
  ASSERT_EQ(a.relay->notifications.size(), 1u);
  const Json& told = member(a.relay->notifications[0].second, "entry");
  EXPECT_EQ(json_text(member(told, "title")), "Jean 501 retouché");
  EXPECT_EQ(json_text(member(told, "price")), "45");
  const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")),
            "Achat automatique non coché pour cette alerte.");
}

// The listing is armed again while the settling reads the queue, which no longer holds it: the settling
// releases only the purchase it saw, not the one armed since.
TEST(SettleArmed, APurchaseArmedAgainDuringTheReadStays) {
  Arming a;
  a.arm_then_leave_the_queue();
  bool armed_again = false;
  a.relay->get_fails = [&a, &armed_again](const Json& defaults) {
    if (!defaults.as_object().contains("aiQueue") || armed_again) return false;
    armed_again = true;
    // Its run released it and its checkout was withdrawn, and a new submission armed the link again and was
    // queued.
    a.state->armed.erase(kLink);
    auto withdrawn = [](std::shared_ptr<AutoBuyState> state) -> boost::asio::awaitable<void> {
      CheckoutLedger::Request request =
          co_await state->ledger.withdrawal_request("555", WithdrawalClaim::user());
      request.answered(true);
    };
    test::run_task(withdrawn(a.state));
    a.script_through_build();
    EXPECT_TRUE(a.arm());
    hand_armed_over(*a.state, kLink, ArmedOwner::kQueue);
    return false;
  };
  test::run_task(settle_armed_purchases(a.state));
  EXPECT_TRUE(armed_again);
  EXPECT_EQ(a.state->armed.size(), 1u);
  const auto sent = a.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), 0);
}

// The worker's settling, through the hook, releases a purchase whose listing the queue no longer holds.
TEST(SettleArmed, TheWorkersSettlingReleasesWhatTheQueueNoLongerHolds) {
  Arming a;
  a.arm_then_leave_the_queue();
  a.script_cancel();
  AutoBuyRunHook hook(a.state);
  test::run_task(hook.settle_armed());
  EXPECT_TRUE(a.state->armed.empty());
  const auto sent = a.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), 1);
}

// A worker that stops with listings left waiting releases, through the hook, every armed purchase the queue
// answers for, and only those.
TEST(SettleArmed, AStoppedWorkerReleasesWhatTheQueueAnswersFor) {
  for (const ArmedOwner owner : {ArmedOwner::kQueue, ArmedOwner::kSubmission, ArmedOwner::kRound}) {
    Arming a;
    a.script_through_build();
    ASSERT_TRUE(a.arm());
    hand_armed_over(*a.state, kLink, owner);
    JsonObject waiting = a.queued();
    waiting["state"] = "pending";
    a.relay->storage["aiQueue"] = JsonArray{waiting};
    const bool released = owner == ArmedOwner::kQueue;
    if (released) a.script_cancel();
    AutoBuyRunHook hook(a.state);
    test::run_task(hook.worker_stopped());
    EXPECT_EQ(a.state->armed.empty(), released);
    const auto sent = a.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + kCancel), released ? 1 : 0);
    if (released) {
      const Json trace = a.relay->storage.at("autoBuyTrace").as_array().back();
      EXPECT_EQ(json_text(member(member(trace, "context"), "why")), kNotAnalysed);
    }
  }
}

// ---- The purchase a run holds
// ------------------------------------------------------------------------------------

// A run may start a purchase, take its armed purchase out of the table, or end while the arming reads the
// settings: what it holds counts as the armed ones do, once, and what it ended since that read arms
// nothing.
TEST(ArmPurchase, WhatARunHoldsCountsAsArmed) {
  struct Case {
    const char* name;
    const char* config;
    std::string run_link;
    bool in_table;      // the run has not taken it out of the table yet
    bool run_ends;      // the run ends during the read
    bool ended_before;  // the run ended before the read
    bool armed;
  };
  const std::string other = "https://www.vinted.fr/items/777-veste";
  const std::string same_item = "https://www.vinted.fr/items/4242-ancien-titre";
  const Case cases[] = {
      {"the same item under another link", R"({"dailyLimit":3})", same_item, false, false, false, false},
      {"another item, room left", R"({"dailyLimit":3})", other, false, false, false, true},
      {"the day's last purchase", R"({"dailyLimit":2})", other, false, false, false, false},
      {"the day's budget", R"({"dailyBudget":99.99})", other, false, false, false, false},
      {"the day's budget left for both", R"({"dailyBudget":100})", other, false, false, false, true},
      {"still in the table, counted once", R"({"dailyLimit":3})", other, true, false, false, true},
      {"ended during the read", R"({"dailyLimit":3})", other, false, true, false, false},
      {"the same item, ended before the read", R"({"dailyLimit":3})", same_item, false, false, true, true},
  };
  for (const Case& c : cases) {
    Arming a;
    // The run's purchase at 40 €: with this one at 50 €, 100 € in all.
    a.day_with(c.config);
    std::optional<RunPurchaseHold> held;
    if (c.ended_before) RunPurchaseHold(*a.state, c.run_link, 40);
    if (c.in_table) a.state->armed.emplace(c.run_link, ArmedPurchase{{}, nullptr, 7, ArmedOwner::kRound, 40});
    a.relay->get_fails = [&](const Json&) {
      if (!c.ended_before && !held) held.emplace(*a.state, c.run_link, 40);
      if (c.run_ends) held.reset();
      return false;
    };
    if (c.armed) a.script_through_build();
    EXPECT_EQ(a.arm().has_value(), c.armed) << c.name;
    EXPECT_EQ(a.relay->requests.empty(), !c.armed) << c.name;
  }
}

// The run holds the purchase it starts from before it stores it until it ends: an arming of the same item
// under another link meanwhile opens nothing, and one after the run is refused by what it stored.
TEST(ArmPurchase, ARunHoldsThePurchaseItStartsUntilItEnds) {
  SameState s;
  s.script_through_build();
  s.relay->answer("POST", std::string(test::kPayment), 200, R"({"code":0,"payment":{"status":"success"}})");
  Json other_link = s.entry;
  other_link.as_object()["url"] = "https://www.vinted.fr/items/4242-ancien-titre";
  std::vector<std::string> during;
  s.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
    if (!patch.as_object().contains("autoBuyResults")) return std::nullopt;
    const auto armed =
        test::run_task(arm_purchase(s.state, other_link, *build_listing_input(other_link), false, "fp-2"));
    during.push_back(armed ? "armed" : "not armed");
    return std::nullopt;
  };
  test::run_task(autobuy_run(s.state, Json(s.queued()), s.analysis));
  EXPECT_EQ(during, (std::vector<std::string>{"not armed", "not armed"}));
  EXPECT_EQ(json_text(member(member(s.relay->storage.at("autoBuyResults"), kLink), "state")), "paid");
  EXPECT_FALSE(s.state->run_purchase.has_value());
}

// While a run buys one item at 50 €, another item at 40 € is armed only when the day's budget holds both.
TEST(ArmPurchase, ARunsPriceCountsAgainstTheDaysBudget) {
  for (const auto& [budget, armed] : {std::pair{"89.99", false}, std::pair{"90", true}}) {
    SameState s;
    s.relay->storage["autoBuyConfig"].as_object()["dailyBudget"] = json_literal(budget);
    s.script_through_build();
    s.relay->answer("POST", std::string(test::kPayment), 200, R"({"code":0,"payment":{"status":"success"}})");
    Json other = s.entry;
    other.as_object()["url"] = "https://www.vinted.fr/items/777-veste";
    other.as_object()["price"] = 40;
    // Its preparation, when armed, stops at the item page.
    if (armed) s.relay->answer("GET", "https://www.vinted.fr/items/777", 404, "", test::kHtmlType);
    std::optional<bool> armed_during;
    s.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
      if (armed_during || !patch.as_object().contains("autoBuyResults")) return std::nullopt;
      armed_during = test::run_task(arm_purchase(s.state, other, *build_listing_input(other), false, "fp-2"))
                         .has_value();
      return std::nullopt;
    };
    test::run_task(autobuy_run(s.state, Json(s.queued()), s.analysis));
    EXPECT_EQ(armed_during, armed) << budget;
    EXPECT_EQ(json_text(member(member(s.relay->storage.at("autoBuyResults"), kLink), "state")), "paid")
        << budget;
  }
}

}  // namespace
}  // namespace kr
