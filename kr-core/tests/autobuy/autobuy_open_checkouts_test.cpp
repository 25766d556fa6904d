#include "autobuy/open_checkouts.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <string>
#include <tuple>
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
      // Its payment may have gone out, whatever the mark's value.
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1,"paymentSent":true})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1,"paymentSent":false})", ""},
      {"12", R"({"id":"12","domain":"vinted.fr",)" + url + R"(,"at":1,"paymentSent":null})", ""},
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
// and this process's own are kept, as is a marked one (its payment may have left, whatever the mark says)
// until its purchase is told: it is never withdrawn. Until the rest is forgotten, nothing is withdrawn.
TEST(OpenCheckouts, TheSweepWithdrawsTheNewestHundredAndForgetsTheRest) {
  Records r;
  JsonObject& stored = r.stored();
  for (int i = 1; i <= 101; ++i) {
    const std::string id = std::to_string(1000 + i);
    // 1001 and 1002, 1050 and 1051 have one time each.
    stored[id] = record(id, static_cast<std::uint64_t>(i == 1 ? 2 : i == 51 ? 50 : i));
  }
  stored[" 12 "] = record(" 12 ", 500);
  stored["13"] = "13";
  JsonObject paid = record("14", 600);
  paid["paymentSent"] = true;
  stored["14"] = std::move(paid);
  JsonObject unmarked_mark = record("15", 601);
  unmarked_mark["paymentSent"] = false;
  stored["15"] = std::move(unmarked_mark);
  // This process's own, written before its records were taken in hand.
  ASSERT_TRUE(
      test::run_task(r.state->ledger.opened("555", "vinted.fr", kLink, r.state->ledger.new_holder())));

  r.relay->set_failure = test::refuse_patch_holding(std::string(kOpenCheckoutsKey));
  test::run_task(withdraw_left_checkouts(r.state));
  EXPECT_TRUE(r.relay->requests.empty());
  EXPECT_FALSE(r.state->ledger.taken_in_hand());
  EXPECT_EQ(r.stored_ids().size(), 106u);

  r.relay->set_failure = nullptr;
  std::vector<std::string> expected;
  for (int i = 101; i >= 1; --i) {
    if (i == 2) continue;
    const std::string id = std::to_string(1000 + (i == 51 ? 50 : i == 50 ? 51 : i));
    r.answer_cancel(id, 200);
    expected.push_back("GET " + kHome);
    expected.push_back("POST " + cancel_url(id));
  }
  const std::size_t sets = r.relay->sets.size();
  test::run_task(withdraw_left_checkouts(r.state));
  EXPECT_EQ(r.relay->sent(), expected);
  // Trimmed before the first withdrawal: the newest hundred, the marked ones and the own one, in their
  // stored order.
  ASSERT_GT(r.relay->sets.size(), sets + 1);
  const Json trimmed = json_literal(r.relay->sets[sets]);
  const JsonObject& kept = member(trimmed, kOpenCheckoutsKey).as_object();
  EXPECT_EQ(kept.size(), 103u);
  EXPECT_TRUE(kept.contains("14"));
  EXPECT_TRUE(kept.contains("15"));
  EXPECT_EQ(kept.begin()->key(), "1001");
  EXPECT_EQ((kept.begin() + 1)->key(), "1003");
  EXPECT_TRUE(kept.contains("1101"));
  EXPECT_TRUE(kept.contains("555"));
  EXPECT_EQ(r.stored_ids(), std::vector<std::string>{"555"});
  EXPECT_EQ(r.state->ledger.unsettled(), 1u);
  EXPECT_EQ(r.state->ledger.state_of("1101"), CheckoutState::kWithdrawn);
  EXPECT_EQ(r.state->ledger.state_of("1002"), std::nullopt);
  for (const char* marked : {"14", "15"})
    EXPECT_EQ(r.state->ledger.state_of(marked), CheckoutState::kUnknown);
  EXPECT_EQ(r.state->ledger.state_of("555"), CheckoutState::kOpen);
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
  ASSERT_TRUE(test::run_task(r.state->ledger.opened("555", "vinted.fr", kLink, 1)));
  const JsonObject& stored = r.relay->storage.at(kOpenCheckoutsKey).as_object();
  EXPECT_EQ(stored.size(), 101u);
  EXPECT_EQ(write_json(stored.at("555")),
            R"({"id":"555","domain":"vinted.fr","url":")" + kLink + R"(","at":1700000000000})");
  EXPECT_TRUE(r.state->ledger.holds_item(kLink));

  // What is not an object under the key holds no record.
  r.relay->storage[kOpenCheckoutsKey] = "?";
  ASSERT_TRUE(test::run_task(r.state->ledger.opened("556", "vinted.fr", kLink, 1)));
  EXPECT_EQ(r.stored_ids(), std::vector<std::string>{"556"});
}

// After a preparation that ended without an outcome, only the open checkouts its holder holds are
// withdrawn: not another holder's, not one whose payment may have left, not an earlier process's. One
// whose withdrawal failed stays recorded for the next start.
TEST(OpenCheckouts, WithdrawHeldTakesOnlyTheHoldersOpenCheckouts) {
  for (const std::uint16_t status : {200, 404}) {
    Records r;
    r.stored()["557"] = record("557", 3);
    CheckoutLedger& ledger = r.state->ledger;
    const CheckoutHolder mine = ledger.new_holder();
    const CheckoutHolder other = ledger.new_holder();
    for (const auto& [id, link, holder] :
         {std::tuple{"555", kLink, mine},
          std::tuple{"556", std::string("https://www.vinted.fr/items/99-robe"), other},
          std::tuple{"558", kLink, mine},
          std::tuple{"559", std::string("https://www.vinted.fr/items/98-veste"), other}})
      ASSERT_TRUE(test::run_task(ledger.opened(id, "vinted.fr", link, holder)));
    ASSERT_TRUE(test::run_task(ledger.paying("558", mine)));
    ASSERT_TRUE(test::run_task(ledger.paying("559", other)));
    r.answer_cancel("555", status);
    auto withdraw = [](std::shared_ptr<AutoBuyState> state,
                       CheckoutHolder holder) -> boost::asio::awaitable<void> {
      withdraw_held(state, co_await boost::asio::this_coro::executor, holder,
                    "Préparation de l’achat interrompue.");
    };
    test::run_task(withdraw(r.state, mine));
    EXPECT_EQ(r.relay->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + cancel_url("555")}));
    // The marked one stays for its payment's end to forget.
    EXPECT_EQ(r.stored_ids(), status == 200 ? (std::vector<std::string>{"556", "557", "558", "559"})
                                            : (std::vector<std::string>{"555", "556", "557", "558", "559"}))
        << status;
    EXPECT_EQ(ledger.state_of("555"), status == 200 ? CheckoutState::kWithdrawn : CheckoutState::kOpen);
    EXPECT_TRUE(ledger.holds_item("https://www.vinted.fr/items/98-veste")) << status;
  }
}

// The in-memory marketplace, answering each call only after whatever else was ready ran: the way a
// relay that waits for the extension lets other tasks in.
struct YieldingRelay final : BrowserRelay {
  std::shared_ptr<test::FakeMarketplace> inner = std::make_shared<test::FakeMarketplace>();
  static boost::asio::awaitable<void> others_first() {
    co_await boost::asio::post(co_await boost::asio::this_coro::executor, boost::asio::use_awaitable);
  }
  boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_await others_first();
    co_return co_await inner->vinted_fetch(std::move(request));
  }
  boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override {
    std::abort();
  }
  boost::asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    co_await others_first();
    co_return co_await inner->storage_get(std::move(defaults));
  }
  boost::asio::awaitable<Result<void>> storage_set(Json patch) override {
    co_await others_first();
    co_return co_await inner->storage_set(std::move(patch));
  }
  boost::asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    co_await others_first();
    co_await inner->notify_extension(std::move(event), std::move(payload));
  }
};

class OpenCheckoutsLoop : public test::LoopTest {};

// Two armings at the start, the second while the first takes the earlier start's records in hand: one
// sweep withdraws them, one after another, each once.
TEST_F(OpenCheckoutsLoop, TwoArmingsAtTheStartSweepOnce) {
  auto relay = std::make_shared<YieldingRelay>();
  auto state = std::make_shared<AutoBuyState>(relay, std::make_shared<test::FixedTime>());
  state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  relay->inner->storage[kOpenCheckoutsKey] =
      JsonObject{{"77", record("77", 2, "https://www.vinted.fr/items/77-robe")},
                 {"78", record("78", 1, "https://www.vinted.fr/items/78-veste")}};
  for (const char* id : {"77", "78"}) {
    relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->inner->answer("POST", cancel_url(id), 200, "{}");
  }
  auto first = spawn(ex_, open_checkouts_refuse_arming(state, kLink));
  auto second = spawn(ex_, open_checkouts_refuse_arming(state, kLink));
  run();
  ASSERT_TRUE(first.is_finished() && second.is_finished());
  EXPECT_FALSE(outcome(first)->value());
  EXPECT_FALSE(outcome(second)->value());
  EXPECT_EQ(relay->inner->sent(), (std::vector<std::string>{"GET " + kHome, "POST " + cancel_url("77"),
                                                            "GET " + kHome, "POST " + cancel_url("78")}));
  EXPECT_EQ(relay->inner->storage.at("autoBuyTrace").as_array().size(), 2u);
}

}  // namespace
}  // namespace kr
