#include "autobuy/open_checkouts.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace kr {
namespace {

using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kHome = "https://www.vinted.fr/";

std::string cancel_url(std::string_view id) {
  return "https://www.vinted.fr/api/v2/purchases/" + std::string(id) + "/cancel";
}

JsonObject record(std::string_view id, std::uint64_t at, std::string url = kLink) {
  JsonObject out;
  out["id"] = id;
  out["domain"] = "vinted.fr";
  out["url"] = std::move(url);
  out["at"] = at;
  return out;
}

struct Records {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);

  Records() { state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)}; }

  JsonObject& stored() {
    Json& records = relay->storage[kOpenCheckoutsKey];
    if (!records.is_object()) records.emplace_object();
    return records.as_object();
  }
  void answer_cancel(std::string_view id, std::uint16_t status) {
    relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->answer("POST", cancel_url(id), status, "{}");
  }
  // The ids the key holds, sorted.
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& item : relay->storage.at(kOpenCheckoutsKey).as_object()) ids.emplace_back(item.key());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// Only a record the program could have written is withdrawn, under its own id and at its own site.
TEST(OpenCheckouts, OnlyWellFormedRecordsAreWithdrawnAsRecorded) {
  const std::string url = R"("url":"https://www.vinted.fr/items/4242-jean")";
  struct Case {
    std::string key;
    std::string record;
    std::string site;  // where it is withdrawn, "" when it is not
  };
  const Case cases[] = {
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1})", "vinted.fr"},
      {"12", R"({"id":"12","domain":"vinted.de","url":"https://www.vinted.de/items/7-mantel","at":1.5})",
       "vinted.de"},
      {"12", R"({"at":1,"url":"https://www.vinted.fr/items/4","domain":"vinted.fr","id":"12","more":0})",
       "vinted.fr"},
      // The cancel request would trim these to "12".
      {" 12 ", R"({"id":" 12 ","domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      {"12\u00a0", "{\"id\":\"12\u00a0\",\"domain\":\"vinted.fr\"," + url + ",\"at\":1}", ""},
      {"\u202812", "{\"id\":\"\u202812\",\"domain\":\"vinted.fr\"," + url + ",\"at\":1}", ""},
      {"12", R"({"id":" 12","domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      {"12", R"({"id":12,"domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      {"12", R"({"id":"13","domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      {"1/2", R"({"id":"1/2","domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      {"..", R"({"id":"..","domain":"vinted.fr",)" + url + R"(,"at":1})", ""},
      // Not a record at all: nothing tells where it was opened.
      {"12", R"("12")", ""},
      {"12", "12", ""},
      {"12", "null", ""},
      {"12", R"(["12","vinted.fr"])", ""},
      {"12", R"({"id":"12",)" + url + R"(,"at":1})", ""},
      {"12", R"({"id":"12","domain":"evil.example","url":"https://www.evil.example/items/4","at":1})", ""},
      {"12", R"({"id":"12","domain":"VINTED.FR",)" + url + R"(,"at":1})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr","url":"https://www.vinted.be/items/4","at":1})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr","url":"","at":1})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr","at":1})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + "}", ""},
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":"1"})", ""},
      // Its payment may have gone out.
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1,"paymentSent":true})", ""},
  };
  for (const Case& c : cases) {
    const std::optional<RecordedCheckout> checkout = withdrawable_record(c.key, json_literal(c.record));
    EXPECT_EQ(checkout ? checkout->purchase_id + " at " + checkout->domain : "",
              c.site.empty() ? "" : "12 at " + c.site)
        << c.key << " " << c.record;
  }
  const auto checkout =
      withdrawable_record("12", json_literal(R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1})"));
  ASSERT_TRUE(checkout);
  EXPECT_EQ(checkout->url, "https://www.vinted.fr/items/4242-jean");
}

// Of the records an earlier start left, the newest well-formed ones are withdrawn, one at a time, newest
// first (of two of the same time, the one stored first); the rest is forgotten at once without a request,
// and this process's own are kept, as is a marked one until its purchase is told. Until the rest is
// forgotten, nothing is withdrawn.
TEST(OpenCheckouts, TheSweepWithdrawsTheNewestHundredAndForgetsTheRest) {
  Records r;
  JsonObject& stored = r.stored();
  for (int i = 1; i <= 101; ++i) {
    const std::string id = std::to_string(1000 + i);
    stored[id] = record(id, static_cast<std::uint64_t>(i == 1 ? 2 : i));
  }
  stored[" 12 "] = record(" 12 ", 500);
  stored["13"] = "13";
  JsonObject paid = record("14", 600);
  paid["paymentSent"] = true;
  stored["14"] = std::move(paid);
  stored["555"] = record("555", 0);
  r.state->own_checkouts.insert("555");

  r.relay->set_failure = test::refuse_patch_holding(std::string(kOpenCheckoutsKey));
  test::run_task(withdraw_left_checkouts(r.state));
  EXPECT_TRUE(r.relay->requests.empty());
  EXPECT_FALSE(r.state->left_checkouts_swept);
  EXPECT_EQ(r.stored_ids().size(), 105u);

  r.relay->set_failure = nullptr;
  std::vector<std::string> expected;
  for (int i = 101; i >= 1; --i) {
    if (i == 2) continue;
    const std::string id = std::to_string(1000 + i);
    r.answer_cancel(id, 200);
    expected.push_back("GET " + kHome);
    expected.push_back("POST " + cancel_url(id));
  }
  test::run_task(withdraw_left_checkouts(r.state));
  EXPECT_EQ(r.relay->sent(), expected);
  // Trimmed before the first withdrawal: the newest hundred, the marked one and the own one, in their
  // stored order.
  ASSERT_GE(r.relay->sets.size(), 2u);
  const Json trimmed = json_literal(r.relay->sets[1]);
  const JsonObject& kept = member(trimmed, kOpenCheckoutsKey).as_object();
  EXPECT_EQ(kept.size(), 102u);
  EXPECT_TRUE(kept.contains("14"));
  EXPECT_EQ(kept.begin()->key(), "1001");
  EXPECT_EQ((kept.begin() + 1)->key(), "1003");
  EXPECT_TRUE(kept.contains("1101"));
  EXPECT_TRUE(kept.contains("555"));
  EXPECT_EQ(r.stored_ids(), std::vector<std::string>{"555"});
  EXPECT_TRUE(r.state->unsettled_checkouts.empty());
}

// A withdrawal that fails is reported as an automatic one, and its record is forgotten all the same: the
// user was told to withdraw it on the site.
TEST(OpenCheckouts, AnEarlierStartsFailedWithdrawalIsReportedAsAutomatic) {
  Records r;
  r.stored()["77"] = record("77", 1);
  r.answer_cancel("77", 404);
  test::run_task(withdraw_left_checkouts(r.state));
  ASSERT_EQ(r.relay->notifications.size(), 1u);
  EXPECT_EQ(r.relay->notifications[0].first, "cancel_failed");
  const Json& attempt = member(r.relay->notifications[0].second, "attempt");
  EXPECT_EQ(write_json(member(attempt, "context")),
            R"({"source":"auto","why":")" + std::string(kLeftByEarlierStart) + "\"}");
  EXPECT_EQ(json_text(member(attempt, "state")), "cancel_failed");
  EXPECT_EQ(json_text(member(attempt, "url")), "https://www.vinted.fr/items/4242");
  EXPECT_TRUE(r.stored_ids().empty());
}

// A record keeps the time it was written, and writing it never drops another: a full key grows by one.
TEST(OpenCheckouts, ARecordKeepsItsTimeAndDropsNoOther) {
  Records r;
  for (int i = 0; i < 100; ++i) {
    const std::string id = std::to_string(2000 + i);
    r.stored()[id] = record(id, r.clock->now + 1000);
  }
  r.state->left_checkouts_swept = true;
  ASSERT_TRUE(test::run_task(record_open_checkout(r.state, "555", "vinted.fr", kLink)));
  const JsonObject& stored = r.relay->storage.at(kOpenCheckoutsKey).as_object();
  EXPECT_EQ(stored.size(), 101u);
  EXPECT_EQ(write_json(stored.at("555")),
            R"({"id":"555","domain":"vinted.fr","url":")" + kLink + R"(","at":1700000000000})");
  EXPECT_EQ(r.state->unsettled_checkouts.at("555"), kLink);

  // What is not an object under the key holds no record.
  r.relay->storage[kOpenCheckoutsKey] = "?";
  ASSERT_TRUE(test::run_task(record_open_checkout(r.state, "556", "vinted.fr", kLink)));
  EXPECT_EQ(r.stored_ids(), std::vector<std::string>{"556"});
}

// After a preparation that ended without an outcome, only this process's records of that preparation are
// withdrawn; one whose withdrawal failed stays for the next start.
TEST(OpenCheckouts, WithdrawRecordedTakesOnlyThePreparationsOwnRecords) {
  for (const std::uint16_t status : {200, 404}) {
    Records r;
    r.stored()["557"] = record("557", 3);
    r.state->left_checkouts_swept = true;
    for (const auto& [id, link] :
         {std::pair{"555", kLink}, std::pair{"556", std::string("https://www.vinted.fr/items/99-robe")},
          std::pair{"558", kLink}, std::pair{"559", std::string("https://www.vinted.fr/items/98-veste")}})
      ASSERT_TRUE(test::run_task(record_open_checkout(r.state, id, "vinted.fr", link)));
    // Another preparation's marked record stays: its run forgets it once its payment is settled.
    for (const char* marked : {"558", "559"}) r.stored().at(marked).as_object()["paymentSent"] = true;
    r.answer_cancel("555", status);
    // 557 is an earlier process's, which the sweep withdraws.
    test::run_task(withdraw_recorded(r.state, {"555", "557", "558"}, "Préparation de l’achat interrompue."));
    EXPECT_EQ(r.relay->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + cancel_url("555")}));
    // The marked one is forgotten, never withdrawn: its payment may have left.
    EXPECT_EQ(r.stored_ids(), status == 200 ? (std::vector<std::string>{"556", "557", "559"})
                                            : (std::vector<std::string>{"555", "556", "557", "559"}))
        << status;
    EXPECT_TRUE(r.state->unsettled_checkouts.contains("559")) << status;
  }
}

}  // namespace
}  // namespace kr
