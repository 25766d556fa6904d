#include "autobuy/armed.hpp"
#include "autobuy/cancel.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/run.hpp"
#include "autobuy/usage.hpp"
#include "base/async/one_shot.hpp"
#include "base/sha256.hpp"
#include "listing/urls.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/this_coro.hpp>

#include <cctype>
#include <map>
#include <set>

namespace kr {
namespace {

namespace asio = boost::asio;
using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kToday = "2023-11-14";  // the fixed clock's day
const std::string kPaid = R"({"code":0,"payment":{"status":"success"}})";
const std::string kCancel = "https://www.vinted.fr/api/v2/purchases/555/cancel";
const std::string kHome = "https://www.vinted.fr/";
// The record's form of the analysis "fp-1": its SHA-256.
const std::string kFp1 = "sha256:858c06cf9c505c9f135e64d506f2e40dcb5bc6992bfd8d97f31e6b7caa8b0d38";

// The run of one analysed listing against the in-memory marketplace, set to let the purchase through.
struct RunFixture {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);
  Json entry = json_literal(R"({"url":"https://www.vinted.fr/items/4242-jean-501","source":"collector",
      "title":"Jean 501","price":12.5,"currency":"EUR","stars":4.8,"sellerReviews":12,
      "aiPreferences":{"autoBuy":true}})");
  Json analysis = json_literal(R"({"state":"done","at":1700000000000,"price":12.5,"fingerprint":"fp-1",
      "riskScore":10,"criteriaMatch":"sans_critères","model":"gpt-4o"})");
  AutoBuyRunEnd end;

  RunFixture() {
    relay->storage["autoBuyConfig"] =
        json_literal(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3,"dailyBudget":100})");
    relay->storage["collectorBridge"] = json_literal(R"({"enabled":true})");
    relay->storage["watchlists"] = json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true}}])");
    state->waits.verify = std::chrono::milliseconds(0);
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  }

  void script_through_build(std::string checkout = write_json(test::checkout_answer())) {
    relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    relay->answer("POST", std::string(test::kBuild), 200, std::move(checkout));
  }
  void script_cancel() {
    relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->answer("POST", kCancel, 200, "{}");
  }

  void run() { end = test::run_task(autobuy_run(state, entry, analysis)); }

  // The listing armed with `limits` as the submission arms it, its checkout recorded for its holder.
  static ArmedPurchase armed(const std::shared_ptr<AutoBuyState>& state,
                             const asio::any_io_executor& executor, const Json& entry, PurchaseLimits limits,
                             std::uint64_t serial = 1) {
    auto trace = std::make_shared<PurchaseTrace>();
    CheckoutServices services{state->relay, state->clock, BrowserInfo{}, trace};
    const std::string link = normalize_buy_url(entry);
    const CheckoutHolder holder = state->ledger.new_holder();
    auto task = armed_purchase_task(executor, entry, std::move(limits), std::move(services),
                                    ArmedRecording{state, link, serial, entry, holder});
    return ArmedPurchase{std::move(task), trace, serial, ArmedOwner::kRound, 0, nullptr, holder};
  }

  // Arms the listing with `limits`, as the submission would, and runs it on the same loop.
  void arm_and_run(PurchaseLimits limits) {
    auto body = [](std::shared_ptr<AutoBuyState> state, Json entry, Json analysis,
                   PurchaseLimits limits) -> asio::awaitable<AutoBuyRunEnd> {
      const auto executor = co_await asio::this_coro::executor;
      state->armed.emplace(normalize_buy_url(entry), armed(state, executor, entry, std::move(limits)));
      co_return co_await autobuy_run(state, entry, analysis);
    };
    end = test::run_task(body(state, entry, analysis, std::move(limits)));
  }

  std::string record() const { return write_json(member(relay->storage["autoBuyResults"], kLink)); }
  std::string usage() const { return relay->stored("autoBuyUsage"); }
  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const auto& [name, payload] : relay->notifications) names.push_back(name);
    return names;
  }
  Json last_trace() const { return relay->storage.at("autoBuyTrace").as_array().back(); }
  bool sent(const std::string& request) const {
    const auto all = relay->sent();
    return std::find(all.begin(), all.end(), request) != all.end();
  }
};

std::string usage_text(int count, std::string_view spent) {
  return R"({"day":")" + kToday + R"(","count":)" + std::to_string(count) + R"(,"spent":)" +
         std::string(spent) + "}";
}

TEST(AutoBuyRun, PaysAndRecordsEverything) {
  RunFixture r;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.run();
  ASSERT_TRUE(r.end.status);
  EXPECT_TRUE(r.end.checkout_ran);
  EXPECT_EQ(
      r.record(),
      R"({"state":"paid","reason":"Paiement confirmé par Vinted.","score":9,"mode":"real","total":12.5,)"
      R"("purchaseId":"555","at":1700000000000,"fingerprint":")" +
          kFp1 + R"(","title":"Jean 501","url":")" + kLink + "\"}");
  EXPECT_EQ(r.usage(), usage_text(1, "12.5"));
  ASSERT_EQ(r.events(), std::vector<std::string>{"buy_success"});
  const Json& payload = r.relay->notifications[0].second;
  EXPECT_EQ(write_json(member(payload, "entry")), write_json(r.entry));
  EXPECT_EQ(json_text(member(member(payload, "decision"), "state")), "paid");
  EXPECT_TRUE(member(member(payload, "decision"), "at").is_null());
  EXPECT_EQ(payload.as_object().if_contains("attempt"), nullptr);

  JsonObject trace = r.last_trace().as_object();
  std::string steps;
  for (const Json& step : trace["steps"].as_array()) steps += json_text(member(step, "step")) + ",";
  EXPECT_EQ(steps, "item,conversation,checkout_build,payment,");
  trace["steps"] = nullptr;
  EXPECT_EQ(write_json(trace),
            R"({"at":1700000000000,"url":")" + kLink +
                R"(","title":"Jean 501","price":12.5,"state":"paid","steps":null,)"
                R"("context":{"source":"collector","score":9,"sellerStars":4.8,)"
                R"("sellerReviews":12,"maxTotal":50},"reason":"Paiement confirmé par Vinted."})");
  // In progress first; the day's spending stored before the payment left.
  EXPECT_TRUE(r.relay->sets.front().find(R"("state":"in_progress","reason":"Achat en cours…")") !=
              std::string::npos);
  EXPECT_TRUE(r.relay->sets.front().find(usage_text(1, "0")) != std::string::npos);
  EXPECT_FALSE(r.state->run_lock.is_locked());
}

// The queue's entry carries the seller's figures in its seller record only; an entry with top-level
// figures is traced with those, as they stand.
TEST(AutoBuyRun, TheTraceShowsTheSellerFiguresTheRunJudged) {
  const struct {
    const char* members;
    const char* traced;
  } cases[] = {
      {R"("seller":{"stars":4.8,"reviews":120})", R"("sellerStars":4.8,"sellerReviews":120)"},
      {R"("stars":4.5,"sellerReviews":7,"seller":{"stars":4.8,"reviews":120})",
       R"("sellerStars":4.5,"sellerReviews":7)"},
      {R"("stars":null,"seller":{"stars":4.8,"reviews":120})", R"("sellerStars":null,"sellerReviews":120)"},
      {R"("seller":{"stars":null,"reviews":null})", R"("sellerStars":null,"sellerReviews":null)"},
      {R"("sellerInfo":{"stars":4.8,"reviews":120})", R"("sellerStars":null,"sellerReviews":null)"},
  };
  for (const auto& c : cases) {
    RunFixture r;
    r.entry = json_literal(R"({"url":"https://www.vinted.fr/items/4242-jean-501","source":"collector",
        "title":"Jean 501","price":12.5,"currency":"EUR","aiPreferences":{"autoBuy":true},)" +
                           std::string(c.members) + "}");
    r.script_through_build();
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    r.run();
    ASSERT_TRUE(r.end.status) << c.members;
    EXPECT_EQ(write_json(member(r.last_trace(), "context")),
              R"({"source":"collector","score":9,)" + std::string(c.traced) + R"(,"maxTotal":50})")
        << c.members;
  }
}

TEST(AutoBuyRun, GuardsSkipOrStopBeforeAnyPurchase) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    const char* skip;  // nullptr: ends without a skip record
  };
  const Case cases[] = {
      {"feed no longer linked", [](RunFixture& r) { r.entry.as_object()["source"] = "orvane-server"; },
       "Alerte Orvane plus reliée à ce Trevik : aucun achat."},
      {"collector bridge enabled as a text",
       [](RunFixture& r) { r.relay->storage["collectorBridge"] = json_literal(R"({"enabled":"true"})"); },
       "Pont du collecteur désactivé : aucun achat."},
      {"collector running as a text",
       [](RunFixture& r) {
         r.relay->storage["collectorBridge"] = JsonObject{};
         r.relay->storage["lcRunning"] = "true";
       },
       "Pont du collecteur désactivé : aucun achat."},
      {"another source while not running", [](RunFixture& r) { r.entry.as_object().erase("source"); },
       nullptr},
      {"automatic purchase not ticked",
       [](RunFixture& r) { r.entry.as_object()["aiPreferences"] = json_literal(R"({"autoBuy":0})"); },
       "Achat automatique non coché pour cette alerte."},
      {"test mode", [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["mode"] = "test"; },
       "L’achat automatique est coupé : rien n’est acheté."},
      {"no matching alert",
       [](RunFixture& r) {
         r.entry.as_object()["aiPreferences"] = json_literal(R"({"autoBuy":true,"requireNew":true})");
       },
       "Aucune alerte active avec l’achat automatique et ces critères : rien n’est acheté."},
      {"analysis without fingerprint",
       [](RunFixture& r) { r.analysis = json_literal(R"({"state":"error","fingerprint":""})"); },
       "Avis de l’IA incomplet : rien n’est acheté."},
  };
  for (const Case& c : cases) {
    RunFixture r;
    c.setup(r);
    r.run();
    EXPECT_TRUE(r.end.status) << c.name;
    EXPECT_FALSE(r.end.checkout_ran) << c.name;
    EXPECT_TRUE(r.relay->requests.empty()) << c.name;
    EXPECT_EQ(r.relay->stored("autoBuyResults"), "absent") << c.name;
    if (c.skip == nullptr) {
      EXPECT_EQ(r.relay->stored("autoBuySkips"), "absent") << c.name;
    } else {
      EXPECT_EQ(r.relay->stored("autoBuySkips"),
                R"({")" + kLink + R"(":{"reason":")" + c.skip + R"(","at":1700000000000}})")
          << c.name;
    }
  }
}

TEST(AutoBuyRun, RefusalsAreRecordedWithoutCheckoutOrEvent) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    std::string record;  // state and reason (and score) before at
  };
  const Case cases[] = {
      {"daily limit of 0",
       [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["dailyLimit"] = 0; },
       R"("state":"daily_limit","reason":"Limite d’achats du jour atteinte.")"},
      {"count reached",
       [](RunFixture& r) { r.relay->storage["autoBuyUsage"] = json_literal(usage_text(3, "20")); },
       R"("state":"daily_limit","reason":"Limite d’achats du jour atteinte.")"},
      {"budget one cent short",
       [](RunFixture& r) {
         r.relay->storage["autoBuyConfig"].as_object()["dailyBudget"] = 50;
         r.relay->storage["autoBuyUsage"] = json_literal(usage_text(1, "38.01"));
       },
       R"("state":"daily_limit","reason":"Budget du jour dépassé : il reste 11,99 € sur 50 €.")"},
      {"stale listing", [](RunFixture& r) { r.relay->storage["onlyFresh"] = true; },
       R"("state":"rejected","reason":"Annonce trop ancienne ou sans date de mise en ligne.")"},
      // Without a stored window the run's default of 20 minutes applies.
      {"online 20 minutes and 1 second ago",
       [](RunFixture& r) {
         r.relay->storage["onlyFresh"] = true;
         r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
         r.entry.as_object()["photoTS"] = 1'699'998'799;
       },
       R"("state":"rejected","reason":"Annonce trop ancienne ou sans date de mise en ligne.")"},
      {"online 20 minutes ago",
       [](RunFixture& r) {
         r.relay->storage["onlyFresh"] = true;
         r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
         r.entry.as_object()["photoTS"] = 1'699'998'800;
       },
       R"("state":"rejected","reason":"L’IA a noté 9/10, sous ton minimum de 9,5.","score":9)"},
      // The rules refuse first: the day's limit never hides their reason.
      {"daily limit of 0 and a score under the minimum",
       [](RunFixture& r) {
         r.relay->storage["autoBuyConfig"].as_object()["dailyLimit"] = 0;
         r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
       },
       R"("state":"rejected","reason":"L’IA a noté 9/10, sous ton minimum de 9,5.","score":9)"},
      {"score under the minimum",
       [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5; },
       R"("state":"rejected","reason":"L’IA a noté 9/10, sous ton minimum de 9,5.","score":9)"},
  };
  for (const Case& c : cases) {
    RunFixture r;
    c.setup(r);
    const std::string usage_before = r.relay->stored("autoBuyUsage");
    r.run();
    EXPECT_TRUE(r.end.status) << c.name;
    EXPECT_TRUE(r.relay->requests.empty()) << c.name;
    EXPECT_EQ(r.record(), "{" + c.record + R"(,"at":1700000000000,"fingerprint":")" + kFp1 +
                              R"(","title":"Jean 501","mode":"real","url":")" + kLink + "\"}")
        << c.name;
    if (usage_before != "absent") {
      EXPECT_EQ(r.usage(), usage_before) << c.name;
    }
    EXPECT_TRUE(r.events().empty()) << c.name;
    EXPECT_EQ(r.relay->stored("autoBuyTrace"), "absent") << c.name;
  }
}

TEST(AutoBuyRun, AListingAlreadyHandledIsLeftAlone) {
  RunFixture same;
  same.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":{"state":"rejected","fingerprint":"fp-1"}})");
  same.run();
  EXPECT_TRUE(same.relay->sets.empty());

  RunFixture open;
  open.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":{"state":"unknown","fingerprint":"x"}})");
  open.run();
  EXPECT_TRUE(open.relay->sets.empty());

  RunFixture failed_before;
  failed_before.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":{"state":"failed","fingerprint":"fp-0"}})");
  failed_before.script_through_build();
  failed_before.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  failed_before.run();
  EXPECT_EQ(json_text(member(member(failed_before.relay->storage["autoBuyResults"], kLink), "state")),
            "paid");
}

// The run knows an analysis it decided by the digest its record keeps, and one an earlier version decided by
// the whole fingerprint its record kept; nothing else counts as the same analysis.
TEST(AutoBuyRun, TheSameAnalysisIsKnownByItsDigestOrItsWholeFingerprint) {
  std::string capitals = kFp1;
  for (char& c : capitals) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  const struct {
    const char* name;
    Json fingerprint;
    bool handled;
  } cases[] = {
      {"its digest", Json(kFp1), true},
      {"its whole fingerprint", Json("fp-1"), true},
      {"another analysis's digest",
       Json("sha256:96f9a3475adc2d63aca3ec5cf3d6cb5369ac12b94be5b29d2c911df357d1abc0"), false},
      {"another whole fingerprint", Json("fp-2"), false},
      {"the digest without its prefix", Json(kFp1.substr(7)), false},
      {"the digest in capitals", Json(capitals), false},
      {"the prefix alone", Json("sha256:"), false},
      {"a number", Json(1), false},
  };
  for (const auto& c : cases) {
    RunFixture r;
    // Decided again, the listing is refused without a checkout.
    r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
    r.relay->storage["autoBuyResults"] =
        JsonObject{{kLink, JsonObject{{"state", "rejected"}, {"fingerprint", c.fingerprint}}}};
    r.run();
    EXPECT_TRUE(r.end.status) << c.name;
    EXPECT_EQ(r.relay->sets.empty(), c.handled) << c.name;
  }
}

// The analysis of a listing at its largest leaves a record of a usual size, by which the run knows it again.
TEST(AutoBuyRun, TheRecordOfALargeListingStaysSmall) {
  RunFixture r;
  r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
  const std::string fingerprint = R"(["criteria-v8",{"description":")" + std::string(60'000, 'd') + R"("}])";
  r.analysis.as_object()["fingerprint"] = fingerprint;
  r.run();
  const Json record = member(r.relay->storage["autoBuyResults"], kLink);
  EXPECT_EQ(json_text(member(record, "state")), "rejected");
  EXPECT_EQ(json_text(member(record, "fingerprint")), "sha256:" + sha256_hex(fingerprint));
  EXPECT_LT(write_json(record).size(), 400u);

  const std::size_t writes = r.relay->sets.size();
  r.run();
  EXPECT_EQ(r.relay->sets.size(), writes);
  r.analysis.as_object()["fingerprint"] = fingerprint.substr(0, fingerprint.size() - 3) + R"(e"}])";
  r.run();
  EXPECT_EQ(r.relay->sets.size(), writes + 1);
}

// Records an earlier version stored with whole fingerprints outgrow the frame that carries them: each write
// keeps the newest that fit, so the purchase goes on and the stored key shrinks back within the frame.
TEST(AutoBuyRun, ResultsStayWithinTheFrame) {
  const auto call_size = [](const Json& patch) {
    const JsonObject call{
        {"id", "h18446744073709551615"}, {"op", "storage.set"}, {"data", JsonObject{{"patch", patch}}}};
    return write_json(call).size();
  };
  RunFixture r;
  JsonObject results;
  for (int i = 0; i < 200; ++i) {
    results["https://www.vinted.fr/items/" + std::to_string(i)] = JsonObject{
        {"state", "rejected"}, {"at", 1'600'000'000'000 + i}, {"fingerprint", std::string(6'000, 'f')}};
  }
  r.relay->storage["autoBuyResults"] = results;
  ASSERT_GT(call_size(JsonObject{{"autoBuyResults", results}}), 1'048'576u);
  // As the browser would: a message over its frame is refused.
  r.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
    if (call_size(patch) <= 1'048'576) return std::nullopt;
    return "message trop volumineux pour le navigateur (1 Mo au plus)";
  };
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.run();
  ASSERT_TRUE(r.end.status) << r.end.status.error();
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid");

  const JsonObject in_progress = read_json(r.relay->sets.front())->at("autoBuyResults").as_object();
  const JsonObject& kept = r.relay->storage["autoBuyResults"].as_object();
  for (const JsonObject* written : {&in_progress, &kept}) {
    ASSERT_GT(written->size(), 100u);
    ASSERT_LT(written->size(), 200u);
    // Only the oldest went.
    EXPECT_TRUE(written->contains(kLink));
    for (std::size_t i = 200 - (written->size() - 1); i < 200; ++i)
      EXPECT_TRUE(written->contains("https://www.vinted.fr/items/" + std::to_string(i))) << i;
  }
  for (const std::string& set : r.relay->sets) EXPECT_LE(call_size(*read_json(set)), 1'048'576u);
}

// A listing of the maker's feed needs its alert linked, not a matching watchlist.
TEST(AutoBuyRun, FeedListingLinkedToItsAlertIsBoughtWithoutWatchlists) {
  RunFixture r;
  r.entry.as_object()["source"] = "orvane-server";
  r.entry.as_object()["linkSearchId"] = 42;
  r.relay->storage["serverFeed"] = json_literal(R"({"enabled":true,"links":[{"searchId":42}]})");
  r.relay->storage.erase("watchlists");
  r.relay->storage.erase("collectorBridge");
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.run();
  ASSERT_TRUE(r.end.status);
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid");
  EXPECT_EQ(r.usage(), usage_text(1, "12.5"));
}

// A purchase of the item under another link (the slug follows the title, which the seller may edit) that
// may have been charged or still holds a purchase request stops the run like one under this link.
TEST(AutoBuyRun, TheSameItemUnderAnotherLinkIsNotBoughtTwice) {
  struct Case {
    const char* key;
    const char* state;
    bool bought;
  };
  const std::string old_slug = "https://www.vinted.fr/items/4242-ancien-titre";
  const Case cases[] = {
      {old_slug.c_str(), "unknown", false},
      {old_slug.c_str(), "paid", false},
      {old_slug.c_str(), "preparing", false},
      {old_slug.c_str(), "in_progress", false},
      {old_slug.c_str(), "needs_action", false},
      {old_slug.c_str(), "failed", true},
      {old_slug.c_str(), "rejected", true},
      {"https://www.vinted.fr/items/42420-jean", "paid", true},
      {"https://www.vinted.fr/items/424-jean", "unknown", true},
  };
  for (const Case& c : cases) {
    RunFixture r;
    r.relay->storage["autoBuyResults"] =
        json_literal(R"({")" + std::string(c.key) + R"(":{"state":")" + c.state + R"(","fingerprint":"x"}})");
    r.script_through_build();
    r.script_cancel();
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    r.arm_and_run(budget_limits(r.relay->storage["autoBuyConfig"], 0));
    EXPECT_TRUE(r.end.status) << c.key << " " << c.state;
    EXPECT_EQ(r.sent("POST " + std::string(test::kPayment)), c.bought) << c.key << " " << c.state;
    EXPECT_TRUE(r.state->armed.empty()) << c.key << " " << c.state;
    if (!c.bought) {
      // Nothing stored, and the purchase request the arming opened withdrawn.
      EXPECT_EQ(r.relay->stored("autoBuyResults"),
                R"({")" + std::string(c.key) + R"(":{"state":")" + c.state + R"(","fingerprint":"x"}})")
          << c.key << " " << c.state;
      EXPECT_TRUE(r.sent("POST " + kCancel)) << c.key << " " << c.state;
    }
  }
}

// A guard's skip, an already handled link and a refusal release the armed purchase and withdraw its request.
TEST(AutoBuyRun, ArmedPurchaseIsWithdrawnWhenTheRunStopsEarly) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    const char* why;
  };
  const Case cases[] = {
      {"guard skip",
       [](RunFixture& r) { r.entry.as_object()["aiPreferences"] = json_literal(R"({"autoBuy":false})"); },
       "Achat automatique non coché pour cette alerte."},
      {"analysis without fingerprint", [](RunFixture& r) { r.analysis.as_object().erase("fingerprint"); },
       "Avis de l’IA incomplet : rien n’est acheté."},
      {"same fingerprint already decided",
       [](RunFixture& r) {
         r.relay->storage["autoBuyResults"] =
             json_literal(R"({")" + kLink + R"(":{"state":"rejected","fingerprint":"fp-1"}})");
       },
       "Annonce déjà traitée."},
      {"open purchase under this link",
       [](RunFixture& r) {
         r.relay->storage["autoBuyResults"] =
             json_literal(R"({")" + kLink + R"(":{"state":"needs_action","fingerprint":"fp-0"}})");
       },
       "Annonce déjà traitée."},
      {"rules refuse",
       [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5; },
       "L’IA a noté 9/10, sous ton minimum de 9,5."},
      {"daily limit reached",
       [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["dailyLimit"] = 0; },
       "Limite d’achats du jour atteinte."},
      // The run ends without a decision: what it found armed is released all the same.
      {"settings unreadable",
       [](RunFixture& r) {
         r.relay->get_fails = [](const Json& defaults) { return defaults.as_object().contains("onlyFresh"); };
       },
       "Décision autobuy indisponible. Aucun achat lancé."},
      {"another source while not running", [](RunFixture& r) { r.entry.as_object()["source"] = "local"; },
       "Décision autobuy indisponible. Aucun achat lancé."},
  };
  for (const Case& c : cases) {
    RunFixture r;
    c.setup(r);
    r.script_through_build();
    r.script_cancel();
    r.arm_and_run(budget_limits(r.relay->storage["autoBuyConfig"], 0));
    EXPECT_TRUE(r.state->armed.empty()) << c.name;
    EXPECT_TRUE(r.sent("POST " + kCancel)) << c.name;
    EXPECT_FALSE(r.sent("POST " + std::string(test::kPayment))) << c.name;
    EXPECT_EQ(json_text(member(member(r.last_trace(), "context"), "why")), c.why) << c.name;
  }
}

// The day's budget is compared with the spending as it will be stored: spent + total in cents.
TEST(AutoBuyRun, DayBudgetComparesTheSpendingAsItWillBeStored) {
  struct Case {
    const char* name;
    double budget;
    std::string spent;
    double price;
    std::string total;  // of the checkout, with fees (a fraction of a cent only as a JSON number)
    bool armed;         // prepared at arming, before the day's spending below
    std::string state;
    std::string usage;
  };
  const Case cases[] = {
      // 0.30 + 1.005 would be stored as 1.31, one cent over 1.30.
      {"sub-cent total over the budget once stored", 1.3, "0.3", 1, "1.005", false, "daily_limit",
       usage_text(1, "0.3")},
      {"same, armed while nothing was spent", 1.3, "0.3", 1, "1.005", true, "daily_limit",
       usage_text(1, "0.3")},
      {"sub-cent total within the budget once stored", 1.31, "0.3", 1, "1.005", false, "paid",
       usage_text(2, "1.31")},
      {"total exactly at the remaining budget", 100, "87.5", 10, R"("12.50")", false, "paid",
       usage_text(2, "100")},
      {"same, armed", 100, "87.5", 10, R"("12.50")", true, "paid", usage_text(2, "100")},
      {"one cent over", 100, "87.51", 10, R"("12.50")", true, "daily_limit", usage_text(1, "87.51")},
  };
  for (const Case& c : cases) {
    RunFixture r;
    r.relay->storage["autoBuyConfig"].as_object()["dailyBudget"] = c.budget;
    r.entry.as_object()["price"] = c.price;
    r.analysis.as_object()["price"] = c.price;
    r.script_through_build(write_json(test::checkout_answer("chk-1", c.total)));
    r.script_cancel();
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    const PurchaseLimits at_arming = budget_limits(r.relay->storage["autoBuyConfig"], 0);
    r.relay->storage["autoBuyUsage"] = json_literal(usage_text(1, c.spent));
    if (c.armed)
      r.arm_and_run(at_arming);
    else
      r.run();
    ASSERT_TRUE(r.end.status) << c.name;
    EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), c.state)
        << c.name;
    EXPECT_EQ(r.sent("POST " + std::string(test::kPayment)), c.state == "paid") << c.name;
    EXPECT_EQ(r.usage(), c.usage) << c.name;
  }
}

// After a refusal without charge, the fallback card's checkout may cost up to half a cent more: it is paid
// only within the day's budget, and the day's spending then holds what was paid.
TEST(AutoBuyRun, FallbackCardsTotalIsTheOneBudgetedAndRecorded) {
  struct Case {
    double budget;
    std::string state;
    std::string usage;
    std::vector<std::string> usage_writes;  // the spending stored before each payment
  };
  const Case cases[] = {
      {8, "paid", usage_text(1, "7.01"), {usage_text(1, "7"), usage_text(1, "7.01")}},
      // 7.005 would be stored as 7.01, above 7.
      {7, "failed", usage_text(0, "0"), {usage_text(1, "7")}},
  };
  for (const Case& c : cases) {
    RunFixture r;
    JsonObject& config = r.relay->storage["autoBuyConfig"].as_object();
    config["dailyBudget"] = c.budget;
    config["paymentDefault"] = json_literal(R"({"key":"card:c1","label":"Visa"})");
    config["paymentFallback"] = json_literal(R"({"key":"card:c2","label":"Mastercard"})");
    r.entry.as_object()["price"] = 7;
    r.analysis.as_object()["price"] = 7;
    r.script_through_build(write_json(test::checkout_answer("chk-1", R"("7.00")")));
    r.relay->answer("POST", std::string(test::kPayment), 402, "{}");
    r.relay->answer("PUT", std::string(test::kUpdate), 200,
                    write_json(test::checkout_answer("chk-2", "7.005", "c2")));
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    if (c.state == "failed") r.script_cancel();
    r.run();
    ASSERT_TRUE(r.end.status) << c.budget;
    EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), c.state)
        << c.budget;
    EXPECT_EQ(r.usage(), c.usage) << c.budget;
    std::vector<std::string> usage_writes;
    for (const std::string& patch : r.relay->sets) {
      if (patch.starts_with(R"({"autoBuyUsage")"))
        usage_writes.push_back(write_json(read_json(patch)->at("autoBuyUsage")));
    }
    EXPECT_EQ(usage_writes, c.usage_writes) << c.budget;
    const auto sent = r.relay->sent();
    EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST " + std::string(test::kPayment)),
              c.state == "paid" ? 2 : 1)
        << c.budget;
    // The default card refused without charge and the fallback not tried: the request is withdrawn.
    EXPECT_EQ(r.sent("POST " + kCancel), c.state == "failed") << c.budget;
  }
}

TEST(AutoBuyRun, MoneyOutcomesOfTheCheckout) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> setup;
    std::string state;
    std::string reason;
    std::string usage;
    std::vector<std::string> events;
    bool withdrawn;
    bool paying;  // a payment request left
  };
  const std::string pay = std::string(test::kPayment);
  const Case cases[] = {
      // No answer: the money may have gone.
      {"payment without answer",
       [&](RunFixture& r) {
         r.script_through_build();
         r.relay->fail("POST", pay, "Délai dépassé");
       },
       "unknown",
       "Résultat du paiement incertain : Erreur réseau lors du paiement : Délai dépassé Vérifie Vinted avant "
       "tout nouvel essai.",
       usage_text(1, "12.5"),
       {"buy_uncertain"},
       false,
       true},
      // A bank validation to do on the site: may still be charged, so nothing is given back.
      {"bank validation asked",
       [&](RunFixture& r) {
         r.script_through_build();
         r.relay->answer("POST", pay, 200, R"({"action":{"type":"3ds"}})");
         r.relay->answer("GET", std::string(test::kTransaction), 200, R"({"transaction":{"status":"x"}})");
       },
       "needs_action",
       "Action requise (3ds) : validation bancaire ou 3-D Secure à faire sur Vinted.",
       usage_text(1, "12.5"),
       {"buy_action_required"},
       false,
       true},
      // Refused for sure, nothing charged: the request it leaves open is withdrawn.
      {"refused without charge",
       [&](RunFixture& r) {
         r.script_through_build();
         r.relay->answer("POST", pay, 402, "{}");
         r.script_cancel();
       },
       "failed",
       "Paiement rejeté (HTTP 402).",
       usage_text(0, "0"),
       {"buy_failed"},
       true,
       true},
      {"spending not stored",
       [&](RunFixture& r) {
         r.script_through_build();
         r.script_cancel();
         r.relay->set_failure = [](const Json& patch) -> std::optional<std::string> {
           if (patch.as_object().size() == 1 && patch.as_object().contains("autoBuyUsage"))
             return "Délai dépassé";
           return std::nullopt;
         };
       },
       "failed",
       "Budget du jour non enregistré : paiement annulé (Délai dépassé).",
       usage_text(0, "0"),
       {"buy_failed"},
       true,
       false},
      // Nothing may withdraw a checkout once its payment may have left: a payment whose record cannot
      // say so is not sent, and the checkout it leaves unpaid is withdrawn.
      {"payment not noted in the checkout's record",
       [&](RunFixture& r) {
         r.script_through_build();
         r.script_cancel();
         r.relay->set_failure = [](const Json& patch) -> std::optional<std::string> {
           if (payment_may_have_left(member(member(patch, kOpenCheckoutsKey), "555"))) return "Délai dépassé";
           return std::nullopt;
         };
       },
       "failed",
       "Envoi du paiement non enregistré : paiement annulé (Délai dépassé).",
       usage_text(0, "0"),
       {"buy_failed"},
       true,
       false},
      {"checkout's record unreadable before the payment",
       [&](RunFixture& r) {
         r.script_through_build();
         r.script_cancel();
         r.relay->get_fails = [reads = 0](const Json& defaults) mutable {
           return defaults.as_object().contains(kOpenCheckoutsKey) && ++reads == 2;
         };
       },
       "failed",
       "Envoi du paiement non enregistré : paiement annulé (Délai dépassé).",
       usage_text(0, "0"),
       {"buy_failed"},
       true,
       false},
      // The checkout's total with fees is above what is left of the day's budget.
      {"checkout above the remaining budget",
       [&](RunFixture& r) {
         r.entry.as_object()["price"] = 10;
         r.analysis.as_object()["price"] = 10;
         r.relay->storage["autoBuyUsage"] = json_literal(usage_text(1, "88"));
         r.script_through_build();
         r.script_cancel();
       },
       "daily_limit",
       "Budget du jour dépassé : il reste 12 € sur 100 € (cet achat : 12,5 € frais compris).",
       usage_text(1, "88"),
       {},
       true,
       false},
      {"checkout blocked after it was built",
       [&](RunFixture& r) {
         r.script_through_build(write_json(test::checkout_answer("chk-1", R"("abc")")));
         r.script_cancel();
       },
       "blocked",
       "Total non vérifié.",
       usage_text(0, "0"),
       {"buy_failed"},
       true,
       false},
      {"inquiry refused: nothing opened",
       [&](RunFixture& r) {
         r.relay->answer("GET", std::string(test::kItemPage), 200, test::item_page_html(), test::kHtmlType);
         r.relay->answer("POST", std::string(test::kInquiry), 500, "{}");
       },
       "failed",
       "",
       usage_text(0, "0"),
       {"buy_failed"},
       false,
       false},
  };
  for (const Case& c : cases) {
    RunFixture r;
    c.setup(r);
    r.run();
    EXPECT_TRUE(r.end.status) << c.name;
    const Json record = member(r.relay->storage["autoBuyResults"], kLink);
    EXPECT_EQ(json_text(member(record, "state")), c.state) << c.name;
    if (!c.reason.empty()) {
      EXPECT_EQ(json_text(member(record, "reason")), c.reason) << c.name;
    }
    EXPECT_EQ(r.usage(), c.usage) << c.name;
    EXPECT_EQ(r.events(), c.events) << c.name;
    EXPECT_EQ(r.sent("POST " + kCancel), c.withdrawn) << c.name;
    EXPECT_EQ(r.sent("POST " + pay), c.paying) << c.name;
    // Paid, withdrawn or unsure: nothing is left for a later start to withdraw.
    EXPECT_TRUE(member(r.relay->storage[kOpenCheckoutsKey], "555").is_null()) << c.name;
    if (!c.events.empty()) {
      // Only a failed or uncertain purchase carries its attempt.
      const Json& payload = r.relay->notifications[0].second;
      if (c.events[0] == "buy_action_required" || c.events[0] == "buy_success") {
        EXPECT_EQ(payload.as_object().if_contains("attempt"), nullptr) << c.name;
        EXPECT_EQ(json_text(member(member(payload, "decision"), "state")), c.state) << c.name;
      } else {
        EXPECT_EQ(json_text(member(member(payload, "attempt"), "state")), c.state) << c.name;
      }
    }
  }
}

TEST(AutoBuyRun, TakesTheArmedCheckoutAndItsSteps) {
  RunFixture r;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.arm_and_run(budget_limits(r.relay->storage["autoBuyConfig"], 0));
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid");
  std::string steps;
  const Json trace = r.last_trace();
  for (const Json& step : member(trace, "steps").as_array()) steps += json_text(member(step, "step")) + ",";
  EXPECT_EQ(steps, "item,conversation,checkout_build,payment,");
  EXPECT_TRUE(r.state->armed.empty());
}

// The armed checkout was prepared under the limits of its arming; the run's limits of now apply.
TEST(AutoBuyRun, ArmedCheckoutIsCheckedAgainstTheLimitsOfNow) {
  struct Case {
    const char* name;
    std::function<void(RunFixture&)> change;
    std::string record;
    std::string usage;  // the started purchase given back
  };
  const Case cases[] = {
      {"another purchase spent most of the budget",
       [](RunFixture& r) { r.relay->storage["autoBuyUsage"] = json_literal(usage_text(1, "89")); },
       R"("state":"daily_limit","reason":"Budget du jour dépassé : il reste 11 € sur 100 € (cet achat : 12,5 € frais compris).")",
       usage_text(1, "89")},
      {"maximum lowered",
       [](RunFixture& r) { r.relay->storage["autoBuyConfig"].as_object()["maxTotal"] = 12; },
       R"("state":"rejected","reason":"Total avec frais (12,5 €) au-dessus de ton maximum par achat (12 €).")",
       usage_text(0, "0")},
  };
  for (const Case& c : cases) {
    RunFixture r;
    // A listing at 10 € whose checkout costs 12.50 € with fees.
    r.entry.as_object()["price"] = 10;
    r.analysis.as_object()["price"] = 10;
    const PurchaseLimits at_arming = budget_limits(r.relay->storage["autoBuyConfig"], 0);
    c.change(r);
    r.script_through_build();
    r.script_cancel();
    r.arm_and_run(at_arming);
    EXPECT_EQ(r.record().substr(0, c.record.size() + 1), "{" + c.record) << c.name;
    EXPECT_FALSE(r.sent("POST " + std::string(test::kPayment))) << c.name;
    EXPECT_TRUE(r.sent("POST " + kCancel)) << c.name;
    EXPECT_EQ(r.usage(), c.usage) << c.name;
  }
}

// Nothing is told before the final record is stored: the marked record of the paid checkout stays, and the
// next start, finding the purchase still in progress, ends and tells it, once.
TEST(AutoBuyRun, FinalStoreFailingAfterAPaymentLeavesThePurchaseToTheNextStart) {
  RunFixture r;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  int results_writes = 0;
  r.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
    if (patch.as_object().contains("autoBuyResults") && ++results_writes == 2) return "extension déconnectée";
    return std::nullopt;
  };
  r.run();
  ASSERT_FALSE(r.end.status);
  EXPECT_EQ(r.end.status.error(), "extension déconnectée");
  EXPECT_TRUE(r.end.checkout_ran);
  EXPECT_TRUE(r.events().empty());
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "in_progress");
  EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), R"({"555":{"id":"555","domain":"vinted.fr","url":")" + kLink +
                                                    R"(","at":1700000000000,"paymentSent":true}})");
  r.relay->set_failure = nullptr;
  auto next = std::make_shared<AutoBuyState>(r.relay, r.clock);
  test::run_task(withdraw_left_checkouts(next));
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "unknown");
  EXPECT_EQ(r.events(), std::vector<std::string>{"buy_uncertain"});
  EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "{}");

  // The hook does not report it as a run that launched nothing.
  RunFixture hooked;
  hooked.script_through_build();
  hooked.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  results_writes = 0;
  hooked.relay->set_failure = r.relay->set_failure;
  AutoBuyRunHook hook(hooked.state);
  EXPECT_TRUE(test::run_task(hook.after_analysis(hooked.entry, hooked.analysis)));

  // A refusal whose record cannot be stored launched nothing: the hook reports the error.
  RunFixture refused;
  refused.relay->storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
  refused.relay->fail_set = true;
  refused.run();
  ASSERT_FALSE(refused.end.status);
  EXPECT_EQ(refused.end.status.error(), "extension déconnectée");
  EXPECT_FALSE(refused.end.checkout_ran);
  AutoBuyRunHook refused_hook(refused.state);
  const Result<void> unstored = test::run_task(refused_hook.after_analysis(refused.entry, refused.analysis));
  ASSERT_FALSE(unstored);
  EXPECT_EQ(unstored.error(), "extension déconnectée");

  RunFixture unread;
  unread.relay->fail_get = true;
  AutoBuyRunHook unread_hook(unread.state);
  const Result<void> failed = test::run_task(unread_hook.after_analysis(unread.entry, unread.analysis));
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "Délai dépassé");
}

TEST(AutoBuyRun, ReasonsFromTheNetworkAreRedactedInRecordAndEvent) {
  RunFixture r;
  r.script_through_build();
  r.relay->fail("POST", std::string(test::kPayment),
                "échec vers https://relay.example/pay?card=4242424242424242 " + std::string(400, 'x'));
  r.run();
  const std::string reason = json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "reason"));
  EXPECT_TRUE(
      reason.starts_with("Résultat du paiement incertain : Erreur réseau lors du paiement : échec vers "
                         "[adresse] xxx"))
      << reason;
  EXPECT_EQ(reason.find("4242"), std::string::npos);
  EXPECT_EQ(first_chars(reason, 300), reason);
  EXPECT_LT(reason.size(), 320u);
  ASSERT_EQ(r.events(), std::vector<std::string>{"buy_uncertain"});
  EXPECT_EQ(json_text(member(member(r.relay->notifications[0].second, "decision"), "reason")), reason);
  EXPECT_EQ(json_text(member(r.last_trace(), "reason")), reason);
}

// Each cut of what a run keeps, at its bound: the title 200 in the record and 120 in the trace, the source
// 20, the reason 300 in record, trace and event.
TEST(AutoBuyRun, KeptTextsAreCutAtTheirBounds) {
  RunFixture r;
  r.entry.as_object()["title"] = std::string(201, 'T');
  r.entry.as_object()["source"] = std::string(21, 's');
  r.relay->storage["running"] = true;
  r.script_through_build();
  r.relay->fail("POST", std::string(test::kPayment), std::string(400, 'x'));
  r.run();
  const Json& record = member(r.relay->storage["autoBuyResults"], kLink);
  EXPECT_EQ(json_text(member(record, "title")), std::string(200, 'T'));
  EXPECT_EQ(json_text(member(r.last_trace(), "title")), std::string(120, 'T'));
  EXPECT_EQ(json_text(member(member(r.last_trace(), "context"), "source")), std::string(20, 's'));
  const std::string reason = json_text(member(record, "reason"));
  EXPECT_EQ(first_chars(reason, 299) + "x", reason);
  EXPECT_EQ(json_text(member(r.last_trace(), "reason")), reason);
  ASSERT_EQ(r.events(), std::vector<std::string>{"buy_uncertain"});
  EXPECT_EQ(json_text(member(member(r.relay->notifications[0].second, "decision"), "reason")), reason);
}

// The checkout id goes whole into the record and the buy event up to 128 characters; a longer one is not
// taken, so neither can grow past what a frame carries.
TEST(AutoBuyRun, CheckoutIdsInRecordAndEventAreBounded) {
  for (const std::size_t n : {128u, 129u, 1u << 20}) {
    RunFixture r;
    const std::string id(n, '7');
    Json checkout = test::checkout_answer();
    checkout.at_pointer("/checkout/id") = id;
    r.script_through_build(write_json(checkout));
    r.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/" + id + "/checkout/payment", 200, kPaid);
    r.run();
    const Json& record = member(r.relay->storage["autoBuyResults"], kLink);
    ASSERT_EQ(r.relay->notifications.size(), 1u) << n;
    const Json& decision = member(r.relay->notifications[0].second, "decision");
    if (n == 128) {
      EXPECT_EQ(json_text(member(record, "state")), "paid");
      EXPECT_EQ(json_text(member(record, "purchaseId")), id);
      EXPECT_EQ(json_text(member(decision, "purchaseId")), id);
    } else {
      EXPECT_EQ(json_text(member(record, "reason")), "Identifiant du checkout introuvable.") << n;
      EXPECT_FALSE(record.as_object().contains("purchaseId")) << n;
      EXPECT_FALSE(decision.as_object().contains("purchaseId")) << n;
      EXPECT_LT(write_json(r.relay->notifications[0].second).size(), 4096u) << n;
    }
  }
}

TEST(AutoBuyRun, ResultsKeepTheNewest200) {
  RunFixture r;
  JsonObject results;
  for (int i = 0; i < 250; ++i) {
    JsonObject old;
    old["state"] = "rejected";
    old["at"] = 1'600'000'000'000 + i;
    results["https://www.vinted.fr/items/" + std::to_string(i)] = std::move(old);
  }
  r.relay->storage["autoBuyResults"] = results;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.run();
  EXPECT_EQ(read_json(r.relay->sets.front())->at("autoBuyResults").as_object().size(), 251u);
  const JsonObject& kept = r.relay->storage["autoBuyResults"].as_object();
  EXPECT_EQ(kept.size(), 200u);
  EXPECT_TRUE(kept.contains(kLink));
  EXPECT_FALSE(kept.contains("https://www.vinted.fr/items/50"));
  EXPECT_TRUE(kept.contains("https://www.vinted.fr/items/51"));
}

// The final write orders the records newest first as the run's clock sees them: a record dated after that
// clock (a wrong clock wrote it) counts as written now, and records of one time keep their stored order.
TEST(AutoBuyRun, ResultsAreWrittenNewestFirstAsOfTheRunsClock) {
  RunFixture r;
  const std::uint64_t now = r.clock->now;
  JsonObject results;
  for (const auto& [name, at] : {std::pair{"before", now - 1}, std::pair{"now", now},
                                 std::pair{"ahead", now + 1}, std::pair{"further-ahead", now + 2}}) {
    results[std::string("https://www.vinted.fr/items/") + name] =
        JsonObject{{"state", "rejected"}, {"at", at}};
  }
  r.relay->storage["autoBuyResults"] = results;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.run();
  std::vector<std::string> order;
  for (const auto& item : r.relay->storage["autoBuyResults"].as_object()) order.emplace_back(item.key());
  EXPECT_EQ(order, (std::vector<std::string>{
                       kLink, "https://www.vinted.fr/items/now", "https://www.vinted.fr/items/ahead",
                       "https://www.vinted.fr/items/further-ahead", "https://www.vinted.fr/items/before"}));
}

TEST(AutoBuyRun, FirstStoresFailingEndTheRunBeforeAnyCheckout) {
  // The in-progress record cannot be stored: nothing is stored, the armed purchase is withdrawn.
  RunFixture record;
  record.relay->fail_set = true;
  record.script_through_build();
  record.script_cancel();
  record.arm_and_run(budget_limits(record.relay->storage["autoBuyConfig"], 0));
  ASSERT_FALSE(record.end.status);
  EXPECT_EQ(record.end.status.error(), "extension déconnectée");
  EXPECT_FALSE(record.end.checkout_ran);
  EXPECT_TRUE(record.state->armed.empty());
  EXPECT_TRUE(record.sent("POST " + kCancel));
  EXPECT_FALSE(record.sent("POST " + std::string(test::kPayment)));

  // The first trace entry cannot be written: the in-progress record stays, so later runs stop at it.
  RunFixture trace;
  trace.relay->set_failure = [](const Json& patch) -> std::optional<std::string> {
    if (patch.as_object().contains("autoBuyTrace")) return "Délai dépassé";
    return std::nullopt;
  };
  trace.run();
  ASSERT_FALSE(trace.end.status);
  EXPECT_EQ(trace.end.status.error(), "Délai dépassé");
  EXPECT_TRUE(trace.relay->requests.empty());
  EXPECT_EQ(json_text(member(member(trace.relay->storage["autoBuyResults"], kLink), "state")), "in_progress");
  EXPECT_EQ(trace.usage(), usage_text(1, "0"));
  trace.analysis.as_object()["fingerprint"] = "fp-2";
  trace.relay->set_failure = nullptr;
  const std::size_t writes = trace.relay->sets.size();
  trace.run();
  EXPECT_EQ(trace.relay->sets.size(), writes);
}

// Only the writes of autoBuyResults fail (the first trace entry, which is "in_progress" too, would be
// stored): the run ends with the in-progress record's error before any checkout.
TEST(AutoBuyRun, InProgressRecordFailingAloneStopsBeforeAnyPayment) {
  RunFixture r;
  r.script_through_build();
  r.script_cancel();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  r.relay->set_failure = test::refuse_patch_holding("autoBuyResults");
  r.arm_and_run(budget_limits(r.relay->storage["autoBuyConfig"], 0));
  ASSERT_FALSE(r.end.status);
  EXPECT_EQ(r.end.status.error(), "extension déconnectée");
  EXPECT_FALSE(r.end.checkout_ran);
  EXPECT_FALSE(r.sent("POST " + std::string(test::kPayment)));
  EXPECT_EQ(r.relay->stored("autoBuyUsage"), "absent");
  // The only trace left is the withdrawal's.
  ASSERT_EQ(r.relay->storage["autoBuyTrace"].as_array().size(), 1u);
  EXPECT_EQ(json_text(member(r.last_trace(), "state")), "cancelled");
  EXPECT_TRUE(r.state->armed.empty());
  EXPECT_TRUE(r.sent("POST " + kCancel));
}

// The spending's store error quoted in the failed payment's reason keeps 80 characters.
TEST(AutoBuyRun, SpendingStoreErrorIsCutAt80Characters) {
  for (const std::size_t n : {80u, 81u}) {
    RunFixture r;
    r.script_through_build();
    r.script_cancel();
    std::string error;
    for (std::size_t i = 0; i < n; ++i) error += "é";
    r.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
      if (patch.as_object().size() == 1 && patch.as_object().contains("autoBuyUsage")) return error;
      return std::nullopt;
    };
    r.run();
    std::string kept;
    for (std::size_t i = 0; i < 80; ++i) kept += "é";
    EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "reason")),
              "Budget du jour non enregistré : paiement annulé (" + kept + ").")
        << n;
    EXPECT_FALSE(r.sent("POST " + std::string(test::kPayment))) << n;
  }
}

// The in-memory marketplace behind a relay of a test's own, which overrides only the calls it watches.
class ForwardingRelay : public BrowserRelay {
 public:
  explicit ForwardingRelay(std::shared_ptr<test::FakeMarketplace> inner) : inner_(std::move(inner)) {}

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_return co_await inner_->vinted_fetch(std::move(request));
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string url, std::uint64_t max) override {
    co_return co_await inner_->image_fetch(std::move(url), max);
  }
  asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    co_return co_await inner_->storage_get(std::move(defaults));
  }
  asio::awaitable<Result<void>> storage_set(Json patch) override {
    co_return co_await inner_->storage_set(std::move(patch));
  }
  asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    co_await inner_->notify_extension(std::move(event), std::move(payload));
  }

 private:
  std::shared_ptr<test::FakeMarketplace> inner_;
};

// A relay that notes when each marketplace request left.
class TimedRelay final : public ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;
  std::vector<std::pair<std::string, std::chrono::steady_clock::time_point>> sent;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    sent.emplace_back(request.method + " " + request.url, std::chrono::steady_clock::now());
    co_return co_await ForwardingRelay::vinted_fetch(std::move(request));
  }
};

// An unsure payment waits the run's verification delay before it reads the transaction's status.
TEST(AutoBuyRun, StatusReadWaitsTheVerificationDelay) {
  for (const char* answer :
       {R"({"code":0,"payment":{"status":"x"}})", R"({"payment":{"status":"preparing"}})"}) {
    RunFixture r;
    auto timed = std::make_shared<TimedRelay>(r.relay);
    r.state = std::make_shared<AutoBuyState>(timed, r.clock);
    r.state->waits.verify = std::chrono::milliseconds(60);
    r.state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    r.script_through_build();
    r.relay->answer("POST", std::string(test::kPayment), 200, answer);
    r.relay->answer("GET", std::string(test::kTransaction), 200, R"({"transaction":{"status":"x"}})");
    r.run();
    ASSERT_EQ(timed->sent.size(), 5u) << answer;
    EXPECT_EQ(timed->sent[4].first, "GET " + std::string(test::kTransaction));
    EXPECT_GE(timed->sent[4].second - timed->sent[3].second, std::chrono::milliseconds(60)) << answer;
  }
  EXPECT_EQ(PurchaseWaits{}.verify, std::chrono::milliseconds(5000));
}

// An armed preparation that ended without an outcome may have built a checkout: the run withdraws what
// the preparation holds and opens no second one. A checkout another purchase took over and paid is left to
// that purchase, its record with it.
TEST(AutoBuyRun, AnArmedPreparationWithoutOutcomeOpensNoSecondCheckout) {
  RunFixture r;
  r.script_cancel();
  CheckoutLedger& ledger = r.state->ledger;
  const CheckoutHolder preparation = ledger.new_holder();
  const CheckoutHolder other = ledger.new_holder();
  ASSERT_TRUE(test::run_task(ledger.opened("554", "vinted.fr", kLink, preparation)));
  ASSERT_TRUE(test::run_task(ledger.opened("554", "vinted.fr", kLink, other)));
  ASSERT_TRUE(test::run_task(ledger.paying("554", other)));
  ASSERT_TRUE(test::run_task(ledger.opened("555", "vinted.fr", kLink, preparation)));
  auto body = [](std::shared_ptr<AutoBuyState> state, Json entry, Json analysis,
                 CheckoutHolder holder) -> asio::awaitable<AutoBuyRunEnd> {
    const auto executor = co_await asio::this_coro::executor;
    auto trace = std::make_shared<PurchaseTrace>();
    PurchaseLimits limits = read_budget_limits(json_literal(R"({"maxTotal":50})"));
    CheckoutServices services{state->relay, state->clock, BrowserInfo{}, trace};
    auto task = armed_purchase_task(executor, entry, std::move(limits), std::move(services));
    task.cancel();
    ArmedPurchase armed{task, trace};
    armed.holder = holder;
    state->armed.emplace(normalize_buy_url(entry), std::move(armed));
    co_return co_await autobuy_run(state, entry, analysis);
  };
  r.end = test::run_task(body(r.state, r.entry, r.analysis, preparation));
  EXPECT_EQ(r.record(), R"({"state":"failed","reason":"Préparation de l’achat interrompue.","score":9,)"
                        R"("mode":"real","at":1700000000000,"fingerprint":")" +
                            kFp1 + R"(","title":"Jean 501","url":")" + kLink + "\"}");
  EXPECT_EQ(r.usage(), usage_text(0, "0"));
  EXPECT_EQ(r.relay->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + kCancel}));
  EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), R"({"554":{"id":"554","domain":"vinted.fr","url":")" + kLink +
                                                    R"(","at":1700000000000,"paymentSent":true}})");
}

// The extension goes away during or right after a payment, or only the forgetting of the checkout's record
// fails: the record the run made of its own checkout says that the payment may have left, so the next start
// forgets it without a request, and no trace says that nothing was paid.
TEST(AutoBuyRun, ACheckoutWhosePaymentMayHaveLeftIsNeverWithdrawn) {
  const std::string pay(test::kPayment);
  const auto gone_after_payment = [](RunFixture& r) {
    const auto gone = [relay = r.relay.get()] {
      const auto sent = relay->sent();
      return std::find(sent.begin(), sent.end(), "POST " + std::string(test::kPayment)) != sent.end();
    };
    r.relay->get_fails = [gone](const Json&) { return gone(); };
    r.relay->set_failure = [gone](const Json&) -> std::optional<std::string> {
      if (gone()) return "extension déconnectée";
      return std::nullopt;
    };
  };
  const struct {
    const char* name;
    std::function<void(RunFixture&)> setup;
  } cases[] = {
      {"paid, the record's forgetting refused",
       [&](RunFixture& r) {
         r.relay->answer("POST", pay, 200, kPaid);
         r.relay->set_failure = [](const Json& patch) -> std::optional<std::string> {
           const Json& records = member(patch, kOpenCheckoutsKey);
           if (records.is_object() && member(records, "555").is_null()) return "Délai dépassé";
           return std::nullopt;
         };
       }},
      {"no answer, the extension gone",
       [&](RunFixture& r) {
         r.relay->fail("POST", pay, "extension déconnectée");
         gone_after_payment(r);
       }},
      {"preparing, the extension gone during the wait",
       [&](RunFixture& r) {
         r.relay->answer("POST", pay, 200, R"({"payment":{"status":"preparing"}})");
         r.relay->fail("GET", std::string(test::kTransaction), "extension déconnectée");
         gone_after_payment(r);
       }},
      {"bank validation asked, the extension gone during the wait",
       [&](RunFixture& r) {
         r.relay->answer("POST", pay, 200, R"({"action":{"type":"three_ds"}})");
         r.relay->fail("GET", std::string(test::kTransaction), "extension déconnectée");
         gone_after_payment(r);
       }},
  };
  for (const auto& c : cases) {
    RunFixture r;
    r.script_through_build();
    c.setup(r);
    r.run();
    EXPECT_TRUE(r.sent("POST " + pay)) << c.name;
    // The run's own checkout, recorded when it was built, and marked before its payment left; told once
    // its final result was stored.
    const bool told = json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")) == "paid";
    EXPECT_EQ(write_json(member(r.relay->storage[kOpenCheckoutsKey], "555")),
              R"({"id":"555","domain":"vinted.fr","url":")" + kLink +
                  R"(","at":1700000000000,"paymentSent":true)" + (told ? R"(,"told":true})" : "}"))
        << c.name;

    r.relay->get_fails = nullptr;
    r.relay->set_failure = nullptr;
    const std::size_t requests = r.relay->requests.size();
    auto next = std::make_shared<AutoBuyState>(r.relay, r.clock);
    test::run_task(withdraw_left_checkouts(next));
    EXPECT_TRUE(next->ledger.taken_in_hand()) << c.name;
    EXPECT_EQ(next->ledger.state_of("555"), CheckoutState::kUnknown) << c.name;
    EXPECT_EQ(r.relay->requests.size(), requests) << c.name;
    EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "{}") << c.name;
    EXPECT_FALSE(r.relay->stored("autoBuyTrace").find("Rien n’a été payé") != std::string::npos) << c.name;
  }
}

// The extension that goes away at one storage write of a purchase: that write is lost, or stored and left
// unanswered; nothing after it reaches the storage, and events from then on are not delivered.
struct LeavingExtension {
  std::function<bool(const Json& patch)> at;
  bool stored = false;
  bool gone = false;
  std::size_t delivered = 0;

  void watch(test::FakeMarketplace& relay) {
    relay.set_failure = [this, &relay](const Json& patch) -> std::optional<std::string> {
      if (!gone && at(patch)) {
        gone = true;
        delivered = relay.notifications.size();
        if (stored) {
          for (const auto& [key, value] : patch.as_object()) relay.storage[key] = value;
        }
      }
      if (gone) return "extension déconnectée";
      return std::nullopt;
    };
    relay.get_fails = [this](const Json&) { return gone; };
  }
  void back(test::FakeMarketplace& relay) {
    if (gone) relay.notifications.resize(delivered);
    relay.set_failure = nullptr;
    relay.get_fails = nullptr;
  }
};

bool final_write_of(const Json& patch, std::string_view key) {
  if (key == "autoBuyTrace") {
    const Json& traces = member(patch, key);
    return traces.is_array() && !traces.get_array().empty() &&
           !is_text(member(traces.get_array().back(), "state"), "in_progress");
  }
  const Json& record = member(member(patch, key), kLink);
  return record.is_object() && !is_text(member(record, "state"), "in_progress");
}

// The marketplace answers the payment "paid" and the extension goes away at one write of the purchase's
// end. One start later the purchase has its final result and trace entry, the extension heard of it once,
// and the checkout's record is gone; a second start changes nothing. Lost before its final result, the
// purchase is told as unsure: nothing says it was paid.
TEST(AutoBuyRun, APaidPurchaseIsToldOnceWhereverTheExtensionLeaves) {
  const auto records = [](const Json& patch) { return member(patch, kOpenCheckoutsKey); };
  const struct {
    const char* name;
    std::function<bool(const Json&)> at;
    bool stored;
    const char* state;
    const char* event;
  } cases[] = {
      {"final trace lost", [](const Json& p) { return final_write_of(p, "autoBuyTrace"); }, false, "unknown",
       "buy_uncertain"},
      {"final trace stored", [](const Json& p) { return final_write_of(p, "autoBuyTrace"); }, true, "unknown",
       "buy_uncertain"},
      {"final result lost", [](const Json& p) { return final_write_of(p, "autoBuyResults"); }, false,
       "unknown", "buy_uncertain"},
      {"final result stored", [](const Json& p) { return final_write_of(p, "autoBuyResults"); }, true, "paid",
       "buy_success"},
      {"the record's telling lost",
       [&](const Json& p) { return is_true(member(member(records(p), "555"), kToldMember)); }, false, "paid",
       "buy_success"},
      {"the record's forgetting lost",
       [&](const Json& p) { return records(p).is_object() && member(records(p), "555").is_null(); }, false,
       "paid", "buy_success"},
  };
  for (const auto& c : cases) {
    RunFixture r;
    r.script_through_build();
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    LeavingExtension leaving{c.at, c.stored};
    leaving.watch(*r.relay);
    r.run();
    EXPECT_TRUE(leaving.gone) << c.name;
    leaving.back(*r.relay);
    const std::size_t requests = r.relay->requests.size();
    for (int start = 1; start <= 2; ++start) {
      auto next = std::make_shared<AutoBuyState>(r.relay, r.clock);
      test::run_task(withdraw_left_checkouts(next));
      const Json& result = member(r.relay->storage["autoBuyResults"], kLink);
      EXPECT_EQ(json_text(member(result, "state")), c.state) << c.name << " " << start;
      EXPECT_EQ(json_text(member(result, "purchaseId")), "555") << c.name << " " << start;
      const Json attempt = r.last_trace();
      EXPECT_EQ(json_text(member(attempt, "url")), kLink) << c.name;
      EXPECT_EQ(member(attempt, "at"), member(result, "at")) << c.name;
      EXPECT_EQ(json_text(member(attempt, "state")), c.state) << c.name << " " << start;
      EXPECT_EQ(r.events(), std::vector<std::string>{c.event}) << c.name << " " << start;
      EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "{}") << c.name << " " << start;
      EXPECT_EQ(r.relay->requests.size(), requests) << c.name;
    }
  }
}

// Every write of the open checkouts' key refused: the checkout a run builds, armed or its own, cannot be
// recorded, so no payment leaves; the purchase ends refused without charge, given back, and its checkout
// is withdrawn.
TEST(AutoBuyRun, NoPaymentLeavesWithoutItsStoredMark) {
  for (const bool armed : {false, true}) {
    RunFixture r;
    r.script_through_build();
    r.script_cancel();
    r.relay->set_failure = test::refuse_patch_holding(std::string(kOpenCheckoutsKey));
    if (armed)
      r.arm_and_run(budget_limits(r.relay->storage["autoBuyConfig"], 0));
    else
      r.run();
    ASSERT_TRUE(r.end.status) << armed;
    EXPECT_FALSE(r.sent("POST " + std::string(test::kPayment))) << armed;
    EXPECT_TRUE(r.sent("POST " + kCancel)) << armed;
    const Json record = json_literal(r.record());
    EXPECT_EQ(json_text(member(record, "state")), "failed") << armed;
    EXPECT_TRUE(is_true(member(record, "notCharged"))) << armed;
    EXPECT_EQ(r.usage(), usage_text(0, "0")) << armed;
    EXPECT_EQ(r.events(), std::vector<std::string>{"buy_failed"}) << armed;
    EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "absent") << armed;
  }
}

// An earlier start left a hundred checkouts open, the oldest of them of the item a run buys, and the
// marketplace answers the run's build with that one: the run takes it over and pays it, and the sweep, which
// withdraws the others one after another meanwhile, never withdraws it.
TEST(AutoBuyRun, ACheckoutTheSweepHasNotReachedIsTakenOverByTheRun) {
  RunFixture r;
  JsonObject records;
  for (int i = 1; i <= 99; ++i) {
    const std::string id = std::to_string(200000 + i);
    records[id] = JsonObject{{"id", id},
                             {"domain", "vinted.fr"},
                             {"url", "https://www.vinted.fr/items/" + std::to_string(5000 + i) + "-robe"},
                             {"at", 1000 + i}};
    r.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    r.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/" + id + "/cancel", 200, "{}");
  }
  records["104242"] = JsonObject{{"id", "104242"}, {"domain", "vinted.fr"}, {"url", kLink}, {"at", 1}};
  r.relay->storage[kOpenCheckoutsKey] = records;
  std::string checkout = write_json(test::checkout_answer());
  checkout.replace(checkout.find(R"("id":555)"), 8, R"("id":104242)");
  r.script_through_build(checkout);
  r.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/104242/checkout/payment", 200, kPaid);
  auto body = [](std::shared_ptr<AutoBuyState> state, Json entry,
                 Json analysis) -> asio::awaitable<AutoBuyRunEnd> {
    co_await withdraw_left_checkouts(state);
    co_return co_await autobuy_run(state, entry, analysis);
  };
  r.end = test::run_task(body(r.state, r.entry, r.analysis));
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid");
  EXPECT_TRUE(r.sent("POST https://www.vinted.fr/api/v2/purchases/104242/checkout/payment"));
  EXPECT_FALSE(r.sent("POST https://www.vinted.fr/api/v2/purchases/104242/cancel"));
  EXPECT_TRUE(r.sent("POST https://www.vinted.fr/api/v2/purchases/200001/cancel"));
  EXPECT_EQ(r.state->ledger.state_of("104242"), CheckoutState::kPaid);
  EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "{}");
}

// The mark says of the checkout's record that its payment may have left, and a record that is not an
// object gets one to carry the mark. A checkout without a record has no mark to carry: a later start could
// not tell that its payment may have left, so none is sent and the checkout stays open, to be withdrawn.
TEST(AutoBuyRun, TheMarkBeforeAPaymentLeavesItsRecord) {
  const struct {
    const char* stored;  // autoBuyOpenCheckouts
    const char* marked;  // "" when nothing is written and no payment may leave
  } cases[] = {
      {R"({"555":{"id":"555","at":1},"556":{"id":"556","at":2}})",
       R"({"555":{"id":"555","at":1,"paymentSent":true},"556":{"id":"556","at":2}})"},
      {R"({"555":"texte"})", R"({"555":{"id":"555","paymentSent":true}})"},
      {R"({"556":{"id":"556","at":2}})", ""},
  };
  for (const auto& c : cases) {
    RunFixture r;
    r.relay->storage[kOpenCheckoutsKey] = json_literal(c.stored);
    const Result<void> paying = test::run_task(r.state->ledger.paying("555", 1));
    EXPECT_EQ(paying.has_value(), *c.marked != '\0') << c.stored;
    EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), *c.marked ? c.marked : c.stored) << c.stored;
    EXPECT_EQ(r.relay->sets.size(), *c.marked ? 1u : 0u) << c.stored;
    EXPECT_EQ(r.state->ledger.state_of("555"), *c.marked ? CheckoutState::kPaymentSent : CheckoutState::kOpen)
        << c.stored;
  }
}

// autoBuyResults written by a clock that was a day ahead: the record the run writes is never the one its
// writes drop, whether by their count or by their bytes, so the listing is not bought a second time.
TEST(AutoBuyRun, TheRunsRecordOutlivesRecordsDatedAhead) {
  const auto call_size = [](const Json& patch) {
    const JsonObject call{
        {"id", "h18446744073709551615"}, {"op", "storage.set"}, {"data", JsonObject{{"patch", patch}}}};
    return write_json(call).size();
  };
  for (const std::size_t fingerprint_bytes : {10u, 6'000u}) {
    RunFixture r;
    JsonObject results;
    for (int i = 0; i < 200; ++i) {
      results["https://www.vinted.fr/items/" + std::to_string(i)] =
          JsonObject{{"state", "rejected"},
                     {"at", r.clock->now + 86'400'000 + i},
                     {"fingerprint", std::string(fingerprint_bytes, 'f')}};
    }
    r.relay->storage["autoBuyResults"] = results;
    r.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
      if (call_size(patch) <= 1'048'576) return std::nullopt;
      return "message trop volumineux pour le navigateur (1 Mo au plus)";
    };
    r.script_through_build();
    r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
    r.run();
    ASSERT_TRUE(r.end.status) << fingerprint_bytes;
    const JsonObject in_progress = read_json(r.relay->sets.front())->at("autoBuyResults").as_object();
    EXPECT_EQ(json_text(member(member(Json(in_progress), kLink), "state")), "in_progress")
        << fingerprint_bytes;
    EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid")
        << fingerprint_bytes;

    r.analysis.as_object()["fingerprint"] = "fp-2";
    const std::size_t requests = r.relay->requests.size();
    r.run();
    EXPECT_EQ(r.relay->requests.size(), requests) << fingerprint_bytes;
  }
}

// The run releases at its end only the armed purchase it found: one armed again while it stored its final
// record is the next submission's.
TEST(AutoBuyRun, TheRunsEndReleasesOnlyThePurchaseItFound) {
  RunFixture r;
  r.script_through_build();
  r.relay->answer("POST", std::string(test::kPayment), 200, kPaid);
  auto body = [](RunFixture& r) -> asio::awaitable<AutoBuyRunEnd> {
    const auto executor = co_await asio::this_coro::executor;
    r.state->armed.emplace(kLink, RunFixture::armed(r.state, executor, r.entry,
                                                    budget_limits(r.relay->storage["autoBuyConfig"], 0)));
    auto again = []() -> asio::awaitable<CheckoutOutcome> {
      co_return FinalOutcome{json_literal(R"({"state":"blocked","reason":"x"})").as_object(), "vinted.fr",
                             false};
    };
    TaskHandle<CheckoutOutcome> later = spawn(executor, again());
    r.relay->set_failure = [&r, later](const Json& patch) -> std::optional<std::string> {
      const Json& record = member(member(patch, "autoBuyResults"), kLink);
      if (json_text(member(record, "state")) == "paid")
        r.state->armed.emplace(kLink, ArmedPurchase{later, std::make_shared<PurchaseTrace>(), 2});
      return std::nullopt;
    };
    co_return co_await autobuy_run(r.state, r.entry, r.analysis);
  };
  r.end = test::run_task(body(r));
  EXPECT_EQ(json_text(member(member(r.relay->storage["autoBuyResults"], kLink), "state")), "paid");
  ASSERT_EQ(r.state->armed.size(), 1u);
  EXPECT_EQ(r.state->armed.at(kLink).serial, 2u);
}

class AutoBuyRunLoop : public test::LoopTest {};

// The in-memory marketplace, where a chosen request or storage write waits until the test lets it go.
class HeldRelay final : public ForwardingRelay {
 public:
  using ForwardingRelay::ForwardingRelay;

  // The nth call to `what` ("METHOD url", or "storage.set" and the keys of its patch) waits for release().
  void hold(const std::string& what, int nth) { gates_[{what, nth}] = std::make_shared<OneShot<bool>>(); }
  void release(const std::string& what, int nth) { gates_.at({what, nth})->set(true); }
  bool waiting(const std::string& what, int nth) const { return waiting_.contains({what, nth}); }

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_await pass(request.method + " " + request.url);
    co_return co_await ForwardingRelay::vinted_fetch(std::move(request));
  }
  asio::awaitable<Result<void>> storage_set(Json patch) override {
    std::string what = "storage.set";
    for (const auto& item : patch.get_object()) what += " " + std::string(item.key());
    co_await pass(what);
    co_return co_await ForwardingRelay::storage_set(std::move(patch));
  }

 private:
  asio::awaitable<void> pass(const std::string& what) {
    const std::pair<std::string, int> call{what, ++calls_[what]};
    auto gate = gates_.find(call);
    if (gate == gates_.end()) co_return;
    waiting_.insert(call);
    const std::shared_ptr<OneShot<bool>> open = gate->second;
    co_await open->wait();
    waiting_.erase(call);
  }

  std::map<std::string, int> calls_;
  std::map<std::pair<std::string, int>, std::shared_ptr<OneShot<bool>>> gates_;
  std::set<std::pair<std::string, int>> waiting_;
};

// The user withdraws the checkout right before the run pays it, and the first try is answered 503: from
// the user's request until its last answer no payment of it is sent. The purchase ends refused without
// charge, saying that the user withdrew it, and leaves the withdrawal to the user's retry, which succeeds.
TEST_F(AutoBuyRunLoop, TheUsersWithdrawalKeepsThePaymentFromLeavingUntilItsLastAnswer) {
  RunFixture r;
  auto held = std::make_shared<HeldRelay>(r.relay);
  r.state = std::make_shared<AutoBuyState>(held, r.clock);
  r.state->waits.verify = std::chrono::milliseconds(0);
  r.state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  const std::string pay = "POST https://www.vinted.fr/api/v2/purchases/777004/checkout/payment";
  const std::string cancel = "POST https://www.vinted.fr/api/v2/purchases/777004/cancel";
  std::string checkout = write_json(test::checkout_answer());
  checkout.replace(checkout.find(R"("id":555)"), 8, R"("id":777004)");
  r.script_through_build(checkout);
  r.relay->answer("POST", pay.substr(5), 200, kPaid);
  r.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  r.relay->answer("POST", cancel.substr(5), 503, "{}");
  for (int i = 0; i < 2; ++i) r.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  r.relay->answer("POST", cancel.substr(5), 200, "{}");
  const std::string spend = "storage.set autoBuyUsage";
  held->hold(spend, 1);
  held->hold("GET " + kHome, 2);

  auto purchase = spawn(ex_, autobuy_run(r.state, r.entry, r.analysis));
  poll();
  ASSERT_TRUE(held->waiting(spend, 1));
  const Json info =
      json_literal(R"({"domain":"vinted.fr","url":")" + kLink + R"(","title":"Jean 501","source":"manual"})");
  auto withdrawal = spawn(ex_, cancel_purchase(*r.state, "777004", info));
  // The first try was answered 503; the retry, after its 0 ms wait, waits for its home page.
  ASSERT_TRUE(run_until([&] { return held->waiting("GET " + kHome, 2); }));
  EXPECT_TRUE(r.sent(cancel));

  held->release(spend, 1);
  ASSERT_TRUE(run_until([&] { return purchase.is_finished(); }));
  EXPECT_FALSE(r.sent(pay));
  held->release("GET " + kHome, 2);
  run();
  ASSERT_TRUE(withdrawal.is_finished());
  EXPECT_EQ(write_json(outcome(withdrawal)->value()), R"({"ok":true,"tries":2})");

  const std::string withdrawn_by_user =
      "Envoi du paiement non enregistré : paiement annulé (tu as demandé le retrait de cette demande "
      "d’achat).";
  const Json record = member(r.relay->storage["autoBuyResults"], kLink);
  EXPECT_EQ(json_text(member(record, "state")), "failed");
  EXPECT_EQ(json_text(member(record, "reason")), withdrawn_by_user);
  EXPECT_TRUE(json_truthy(member(record, "notCharged")));
  EXPECT_EQ(r.usage(), usage_text(0, "0"));
  std::string traces;
  for (const Json& trace : r.relay->storage.at("autoBuyTrace").as_array())
    traces += json_text(member(trace, "state")) + ": " + json_text(member(trace, "reason")) + "\n";
  EXPECT_EQ(traces,
            "failed: " + withdrawn_by_user +
                "\ncancelled: Demande d’achat retirée sur vinted.fr (2 essais). Rien n’a été payé.\n");
  // The user's two tries, and nothing of the purchase's own withdrawal but its home-page read.
  const auto sent = r.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), cancel), 2);
  EXPECT_EQ(r.state->ledger.state_of("777004"), CheckoutState::kWithdrawn);
  EXPECT_EQ(r.relay->stored(kOpenCheckoutsKey), "{}");
}

// The run waits for the armed preparation while it holds the run lock: the preparation must never need it.
TEST_F(AutoBuyRunLoop, ArmedPreparationNeverTakesTheRunLock) {
  RunFixture r;
  r.script_through_build();
  AsyncMutex::Guard held = *r.state->run_lock.try_lock();
  auto trace = std::make_shared<PurchaseTrace>();
  auto task = armed_purchase_task(ex_, r.entry, budget_limits(r.relay->storage["autoBuyConfig"], 0),
                                  CheckoutServices{r.relay, r.clock, BrowserInfo{}, trace});
  poll();
  ASSERT_TRUE(task.is_finished());
  EXPECT_TRUE(std::holds_alternative<PreparedCheckout>(*outcome(task).value()));
  EXPECT_EQ(trace->steps().size(), 3u);
  EXPECT_TRUE(r.state->run_lock.is_locked());
}

TEST_F(AutoBuyRunLoop, RunsOneAtATimeAndStartsOnlyWhenAwaited) {
  RunFixture r;
  AutoBuyRunHook hook(r.state);
  AsyncMutex::Guard held = *r.state->run_lock.try_lock();
  auto run = spawn(ex_, hook.after_analysis(r.entry, r.analysis));
  poll();
  // Waiting for the lock: nothing read yet.
  EXPECT_FALSE(run.is_finished());
  r.relay->storage["running"] = false;
  r.entry.as_object().erase("source");
  held = AsyncMutex::Guard();
  poll();
  ASSERT_TRUE(run.is_finished());
  EXPECT_TRUE(r.relay->sets.empty());
}

}  // namespace
}  // namespace kr
