/*
 * Drives cancel_purchase and withdraw_purchase against an in-memory marketplace. Each test checks
 * the reply, the entry appended to the stored autoBuyTrace array, and any notification. The
 * Cancellation fixture joins a FakeMarketplace relay and a fixed clock into an AutoBuyState, and
 * scripts each try as a home-page GET, which carries the session token, followed by the cancel
 * POST. AroundMarketplace subclasses pass storage and notifications through to an inner fake but
 * override vinted_fetch, so a test can time the requests or change the ledger between tries. The
 * last test uses the event loop to show that writing the trace waits for the run lock.
 */
#include "autobuy/cancel.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <array>
#include <functional>

namespace kr {
namespace {

using test::json_literal;

// These are the home page read before each try and the cancel endpoint for purchase 555 on the
// French site. kRetired opens the reason of a successful withdrawal. kStillOpen is both the reason
// and the reply error of a failed one when no payment can have left.
const std::string kHome = "https://www.vinted.fr/";
const std::string kCancel = "https://www.vinted.fr/api/v2/purchases/555/cancel";
const std::string kRetired = "Demande d’achat retirée sur vinted.fr (";
const std::string kStillOpen =
    "Rien n’a été payé, mais la demande d’achat est restée ouverte sur vinted.fr. Annule la demande sur "
    "Vinted pour libérer l’article.";

// Each table row builds a fresh fixture, so queued answers, storage and notifications never carry
// over from one row to the next.
struct Cancellation {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  AutoBuyState state{relay, clock};
  // With source auto, a failed withdrawal also sends a notification. Tests that set source to
  // manual get a trace only.
  Json info =
      json_literal(R"({"domain":"vinted.fr","url":"https://www.vinted.fr/items/4242-jean","title":"Jean 501",
      "price":12.5,"currency":"EUR","why":"Annonce déjà traitée.","source":"auto"})");

  Cancellation() {
    // Both waits between the three possible tries are zero, so the retry tables run at once.
    // WaitsBetweenTriesFollowTheirTable checks real waits.
    state.waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  }

  // One try: the home page (with a session token), then the cancel answer.
  void answer(std::uint16_t status) {
    // Every try reads the home page first. This page is a 200 answer carrying a token, so the POST
    // is sent with X-CSRF-Token.
    relay->answer("GET", kHome, 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", kCancel, status, "{}");
  }
  // This is a try whose cancel POST fails at the network level. Its step records network text
  // instead of a status.
  void fail() {
    relay->answer("GET", kHome, 200, test::item_page_html(), test::kHtmlType);
    relay->fail("POST", kCancel, "Délai dépassé");
  }
  // Runs the coroutine to completion. The default id "555" matches kCancel.
  JsonObject cancel(std::string id = "555") {
    return test::run_task(cancel_purchase(state, std::move(id), info));
  }
  // Returns the most recent entry of the stored trace array, which is the one this cancellation
  // wrote.
  Json trace() const { return relay->storage.at("autoBuyTrace").as_array().back(); }
  // sent() records requests as "METHOD url" strings, so the cancel POST is found by that exact
  // text.
  bool sent_cancel() const {
    const auto sent = relay->sent();
    return std::find(sent.begin(), sent.end(), "POST " + kCancel) != sent.end();
  }
};

// A 2xx ends the run as cancelled. Statuses 401, 403, 408, 425, 429 and 5xx, and network failures,
// are retried, up to three tries in all. Other 4xx statuses (400, 404, 409, 499) end the run at
// once. The error names the number of tries ("1 essai", "3 essais") and then the last status or
// network text.
TEST(CancelPurchase, TriesAndTheirResults) {
  struct Case {
    const char* name;
    std::function<void(Cancellation&)> script;
    std::string reply;
    std::string state;
    std::string statuses;  // status or "net" of each cancel step
    std::string error;     // the trace entry's error, when it failed
  };
  // This is the tail of every failed reply here; none of these checkouts is in the ledger, so the
  // error is kStillOpen.
  const std::string still_open = R"("error":")" + kStillOpen + "\"}";
  const Case cases[] = {
      {"accepted at once", [](auto& c) { c.answer(200); }, R"({"ok":true,"tries":1})", "cancelled", "200,",
       ""},
      {"not found ends it", [](auto& c) { c.answer(404); }, R"({"ok":false,"tries":1,)" + still_open,
       "cancel_failed", "404,", "1 essai : HTTP 404"},
      {"unavailable three times",
       [](auto& c) {
         c.answer(503);
         c.answer(502);
         c.answer(503);
       },
       R"({"ok":false,"tries":3,)" + still_open, "cancel_failed", "503,502,503,", "3 essais : HTTP 503"},
      {"network, then accepted",
       [](auto& c) {
         c.fail();
         c.answer(204);
       },
       R"({"ok":true,"tries":2})", "cancelled", "net,204,", ""},
      {"too many requests, then a final refusal",
       [](auto& c) {
         c.answer(429);
         c.answer(400);
       },
       R"({"ok":false,"tries":2,)" + still_open, "cancel_failed", "429,400,", "2 essais : HTTP 400"},
      {"server error, then accepted",
       [](auto& c) {
         c.answer(500);
         c.answer(200);
       },
       R"({"ok":true,"tries":2})", "cancelled", "500,200,", ""},
      {"login lost, then accepted",
       [](auto& c) {
         c.answer(401);
         c.answer(200);
       },
       R"({"ok":true,"tries":2})", "cancelled", "401,200,", ""},
      {"forbidden, timed out, too early, then accepted",
       [](auto& c) {
         c.answer(403);
         c.answer(408);
         c.answer(201);
       },
       R"({"ok":true,"tries":3})", "cancelled", "403,408,201,", ""},
      {"too early, then a conflict",
       [](auto& c) {
         c.answer(425);
         c.answer(409);
       },
       R"({"ok":false,"tries":2,)" + still_open, "cancel_failed", "425,409,", "2 essais : HTTP 409"},
      {"just below the server errors ends it", [](auto& c) { c.answer(499); },
       R"({"ok":false,"tries":1,)" + still_open, "cancel_failed", "499,", "1 essai : HTTP 499"},
      {"network three times",
       [](auto& c) {
         c.fail();
         c.fail();
         c.fail();
       },
       R"({"ok":false,"tries":3,)" + still_open, "cancel_failed", "net,net,net,",
       "3 essais : réseau : Délai dépassé"},
  };
  for (const Case& c : cases) {
    Cancellation t;
    c.script(t);
    EXPECT_EQ(write_json(t.cancel()), c.reply) << c.name;
    const Json entry = t.trace();
    EXPECT_EQ(json_text(member(entry, "state")), c.state) << c.name;
    std::string statuses;
    for (const Json& step : member(entry, "steps").as_array()) {
      EXPECT_EQ(json_text(member(step, "step")), "cancel");
      // Each step holds either network text or a status. Steps with network text are written as
      // "net", and each value is followed by a comma, so three tries read like "503,502,503,".
      statuses += (member(step, "network").is_null() ? json_text(member(step, "status")) : "net") + ",";
    }
    EXPECT_EQ(statuses, c.statuses) << c.name;
    EXPECT_EQ(json_text(member(entry, "error")), c.error) << c.name;
    // With source auto, only a failed withdrawal notifies, and then exactly once, with the
    // cancel_failed event. A success stays silent and its reason opens with kRetired.
    if (c.state == "cancelled") {
      EXPECT_TRUE(json_text(member(entry, "reason")).starts_with(kRetired)) << c.name;
      EXPECT_TRUE(t.relay->notifications.empty()) << c.name;
    } else {
      ASSERT_EQ(t.relay->notifications.size(), 1u) << c.name;
      EXPECT_EQ(t.relay->notifications[0].first, "cancel_failed");
    }
  }
}

// The in-memory marketplace behind a relay that does something of its own before each request.
struct AroundMarketplace : BrowserRelay {
  std::shared_ptr<test::FakeMarketplace> inner = std::make_shared<test::FakeMarketplace>();
  // Fetching images plays no part in cancelling, so any call here ends the test run.
  boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override {
    std::abort();
  }
  // Storage and notifications go straight to the inner fake, so its storage, sets and
  // notifications show everything the code under test did.
  boost::asio::awaitable<Result<JsonObject>> storage_get(Json d) override {
    co_return co_await inner->storage_get(std::move(d));
  }
  boost::asio::awaitable<Result<void>> storage_set(Json p) override {
    co_return co_await inner->storage_set(std::move(p));
  }
  boost::asio::awaitable<void> notify_extension(std::string e, Json p) override {
    co_await inner->notify_extension(std::move(e), std::move(p));
  }
};

// Notes when each cancel request left.
struct TimedCancels final : AroundMarketplace {
  // The delay is applied to each POST before the inner fake answers it, so a step's measured ms
  // must include it.
  std::chrono::milliseconds answer_delay{0};  // before each cancel request is answered
  std::vector<std::chrono::steady_clock::time_point> cancels;
  // Each POST is timestamped on the steady clock as it leaves, then delayed; GETs go through
  // untouched.
  boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    if (request.method == "POST") {
      cancels.push_back(std::chrono::steady_clock::now());
      boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, answer_delay);
      co_await timer.async_wait(boost::asio::use_awaitable);
    }
    co_return co_await inner->vinted_fetch(std::move(request));
  }
};

// The waits between tries, each of its own length: the first before the second try, the second before
// the third.
// A withdrawal, by the user or automatic, forgets the checkout's record for a later start; a failed one
// leaves it there.
TEST(CancelPurchase, AWithdrawalForgetsTheCheckoutsRecord) {
  // Source manual shows that a user's withdrawal also forgets the record. A 200 removes only entry
  // 555 and leaves 556. A 404 leaves both entries in place.
  for (const std::uint16_t status : {200, 404}) {
    Cancellation c;
    c.info.as_object()["source"] = "manual";
    c.relay->storage["autoBuyOpenCheckouts"] = json_literal(R"({"555":{"id":"555"},"556":{"id":"556"}})");
    c.answer(status);
    c.cancel();
    EXPECT_EQ(c.relay->stored("autoBuyOpenCheckouts"),
              status == 200 ? R"({"556":{"id":"556"}})" : R"({"555":{"id":"555"},"556":{"id":"556"}})")
        << status;
  }
}

// The user's withdrawal of a checkout whose payment may have left is sent all the same (the user asked), but
// neither its trace nor its reply says that nothing was paid; that of a checkout no payment of which left
// says so as before.
TEST(CancelPurchase, TheUsersWithdrawalSaysNothingWasPaidOnlyWhenNoPaymentLeft) {
  // Opens checkout 555 in the ledger, marks its payment as under way, and, when end is given, ends
  // the payment that way. The same 1 is passed to each call.
  const auto paid = [](Cancellation& c, std::optional<PaymentEnd> end) {
    ASSERT_TRUE(
        test::run_task(c.state.ledger.opened("555", "vinted.fr", "https://www.vinted.fr/items/4242", 1)));
    ASSERT_TRUE(test::run_task(c.state.ledger.paying("555", 1)));
    if (end) test::run_task(c.state.ledger.payment_ended("555", 1, *end));
  };
  // payment_may_have_left is true for a paid, running or unsure payment, and for a record stored
  // by an earlier start. It is false for a payment refused without charge and for a checkout the
  // ledger never saw.
  const struct {
    const char* name;
    std::function<void(Cancellation&)> setup;
    bool payment_may_have_left;
  } cases[] = {
      {"paid", [&](Cancellation& c) { paid(c, PaymentEnd::kPaid); }, true},
      {"its payment under way", [&](Cancellation& c) { paid(c, std::nullopt); }, true},
      {"its payment unsure", [&](Cancellation& c) { paid(c, PaymentEnd::kUnknown); }, true},
      {"marked by an earlier start",
       [](Cancellation& c) {
         c.relay->storage["autoBuyOpenCheckouts"] =
             json_literal(R"({"555":{"id":"555","paymentSent":false}})");
       },
       true},
      {"its payment refused without charge", [&](Cancellation& c) { paid(c, PaymentEnd::kNotCharged); },
       false},
      {"unknown to the program", [](Cancellation&) {}, false},
  };
  const std::string may_have_left = "Un paiement a pu partir : vérifie tes achats sur Vinted.";
  for (const auto& k : cases) {
    for (const std::uint16_t status : {200, 404}) {
      Cancellation c;
      c.info.as_object()["source"] = "manual";
      k.setup(c);
      c.answer(status);
      const JsonObject reply = c.cancel();
      // The cancel POST is sent in every case, even when a payment may have left.
      EXPECT_TRUE(c.sent_cancel()) << k.name;
      const std::string reason = json_text(member(c.trace(), "reason"));
      std::string expected;
      // A success's reason is kRetired, the count of tries, and then either the warning or the
      // nothing-paid sentence. On failure, the reply's error equals the trace reason, and the
      // warning takes the place of kStillOpen's nothing-paid wording.
      if (status == 200) {
        expected = kRetired + "1 essai). " + (k.payment_may_have_left ? may_have_left : "Rien n’a été payé.");
      } else {
        expected = k.payment_may_have_left
                       ? "La demande d’achat est restée ouverte sur vinted.fr. " + may_have_left
                       : kStillOpen;
        EXPECT_EQ(json_text(member(Json(reply), "error")), expected) << k.name;
      }
      EXPECT_EQ(reason, expected) << k.name << " " << status;
    }
  }
}

// A purchase takes the checkout over (the marketplace answered its build with it) while the home page is
// read before a try: that try is not sent. Stopped before its first request, the withdrawal leaves no trace;
// after a refused one, its trace says it was stopped, never that nothing was paid, and nobody is asked to
// withdraw the checkout by hand.
TEST(CancelPurchase, AnAutomaticWithdrawalStopsOnceAPurchaseTookTheCheckoutOver) {
  // On the taken_at-th GET, this relay opens 555 in the ledger with 9 instead of 1, which is how a
  // purchase taking the checkout over looks. It does so before the inner fake answers, so the code
  // sees the change right after that home-page read.
  struct TakenOver final : AroundMarketplace {
    AutoBuyState* state = nullptr;
    int home_reads = 0;
    int taken_at = 0;  // the home-page read during which the checkout is taken over
    boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
      // home_reads counts every GET, and one GET is sent per try.
      if (request.method == "GET" && ++home_reads == taken_at) {
        Result<void> taken =
            co_await state->ledger.opened("555", "vinted.fr", "https://www.vinted.fr/items/4242", 9);
        EXPECT_TRUE(taken);
      }
      co_return co_await inner->vinted_fetch(std::move(request));
    }
  };
  // With taken_at 1, the run stops before any POST. With taken_at 2, it stops after the first
  // cancel was answered 503, before the retry.
  for (const int taken_at : {1, 2}) {
    auto relay = std::make_shared<TakenOver>();
    AutoBuyState state(relay, std::make_shared<test::FixedTime>());
    state.waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    relay->state = &state;
    relay->taken_at = taken_at;
    ASSERT_TRUE(
        test::run_task(state.ledger.opened("555", "vinted.fr", "https://www.vinted.fr/items/4242", 1)));
    // Two home-page answers and one 503 are enough for the first try and the read before the
    // second.
    for (int i = 0; i < 2; ++i) relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    relay->inner->answer("POST", kCancel, 503, "{}");
    // The claim carries 1, the value the ledger was opened with; the takeover reopens with 9.
    const JsonObject reply = test::run_task(withdraw_purchase(
        state, "555", json_literal(R"({"domain":"vinted.fr","source":"auto"})"), WithdrawalClaim::of(1)));
    const std::string stopped = "Retrait arrêté : un achat a repris cette demande d’achat sur vinted.fr.";
    EXPECT_TRUE(relay->inner->notifications.empty()) << taken_at;
    // Although the source is auto, nothing is notified and the ledger still holds the checkout as
    // open.
    EXPECT_EQ(state.ledger.state_of("555"), CheckoutState::kOpen) << taken_at;
    if (taken_at == 1) {
      EXPECT_EQ(write_json(reply), R"({"ok":false,"error":")" + stopped + "\"}");
      // Only the first home-page GET went out, and no trace was written.
      EXPECT_EQ(relay->inner->requests.size(), 1u);
      EXPECT_EQ(relay->inner->stored("autoBuyTrace"), "absent");
      continue;
    }
    EXPECT_EQ(write_json(reply), R"({"ok":false,"tries":1,"error":")" + stopped + "\"}");
    // The second home-page read was sent, but its retry POST was not.
    EXPECT_EQ(relay->inner->sent(),
              (std::vector<std::string>{"GET " + kHome, "POST " + kCancel, "GET " + kHome}));
    const Json trace = relay->inner->storage.at("autoBuyTrace").as_array().back();
    EXPECT_EQ(json_text(member(trace, "state")), "cancel_failed");
    EXPECT_EQ(json_text(member(trace, "reason")), stopped);
    // The error still counts the one try that was sent and its 503.
    EXPECT_EQ(json_text(member(trace, "error")), "1 essai : HTTP 503");
  }
}

// The user's first try is answered 503; before the retry, a build answered with the checkout finds another
// start's mark on it: a payment may have left since the first try, so no retry is sent, and the trace and
// the reply say that a payment may have left.
TEST(CancelPurchase, NoRetryOfTheUsersWithdrawalOnceAPaymentMayHaveLeftSinceItsFirstTry) {
  struct MarkedMeanwhile final : AroundMarketplace {
    AutoBuyState* state = nullptr;
    int home_reads = 0;
    boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
      // On the second GET, before the retry, this relay stores a record marking 555 with
      // paymentSent true. It then expects opened on the ledger to fail against that record.
      if (request.method == "GET" && ++home_reads == 2) {
        inner->storage["autoBuyOpenCheckouts"] = json_literal(R"({"555":{"id":"555","paymentSent":true}})");
        EXPECT_FALSE(
            co_await state->ledger.opened("555", "vinted.fr", "https://www.vinted.fr/items/4242", 9));
      }
      co_return co_await inner->vinted_fetch(std::move(request));
    }
  };
  auto relay = std::make_shared<MarkedMeanwhile>();
  AutoBuyState state(relay, std::make_shared<test::FixedTime>());
  state.waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  relay->state = &state;
  for (int i = 0; i < 2; ++i) relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  relay->inner->answer("POST", kCancel, 503, "{}");
  const JsonObject reply = test::run_task(
      cancel_purchase(state, "555", json_literal(R"({"domain":"vinted.fr","source":"manual"})")));
  const std::string open =
      "La demande d’achat est restée ouverte sur vinted.fr. Un paiement a pu partir : vérifie tes achats sur "
      "Vinted.";
  // tries stays at 1 and the error carries the warning sentence, not kStillOpen.
  EXPECT_EQ(write_json(reply), R"({"ok":false,"tries":1,"error":")" + open + "\"}");
  EXPECT_EQ(relay->inner->sent(),
            (std::vector<std::string>{"GET " + kHome, "POST " + kCancel, "GET " + kHome}));
  const Json trace = relay->inner->storage.at("autoBuyTrace").as_array().back();
  EXPECT_EQ(json_text(member(trace, "reason")), open);
  EXPECT_EQ(json_text(member(trace, "error")), "1 essai : HTTP 503");
  // After the mark from another start, the ledger reports 555's state as unknown.
  EXPECT_EQ(state.ledger.state_of("555"), CheckoutState::kUnknown);
}

TEST(CancelPurchase, WaitsBetweenTriesFollowTheirTable) {
  using std::chrono::milliseconds;
  // Each order of waits is run in turn, so a table read backwards would fail one of the two rows.
  for (const auto& waits :
       {std::array{milliseconds(80), milliseconds(20)}, std::array{milliseconds(20), milliseconds(80)}}) {
    auto relay = std::make_shared<TimedCancels>();
    AutoBuyState state(relay, std::make_shared<test::FixedTime>());
    state.waits.cancel_retries = waits;
    for (int i = 0; i < 3; ++i) {
      relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
      relay->inner->answer("POST", kCancel, 503, "{}");
    }
    // With null info, the French site is used, so kCancel still matches.
    const JsonObject reply = test::run_task(cancel_purchase(state, "555", Json(nullptr)));
    EXPECT_EQ(json_text(reply.at("tries")), "3");
    ASSERT_EQ(relay->cancels.size(), 3u);
    // The gap between consecutive POSTs must be at least the wait for that position. The first
    // wait comes before the second try, the second before the third.
    EXPECT_GE(relay->cancels[1] - relay->cancels[0], waits[0]);
    EXPECT_GE(relay->cancels[2] - relay->cancels[1], waits[1]);
  }
  // By default, the waits are 2 seconds before the second try and 6 before the third.
  EXPECT_EQ(PurchaseWaits{}.cancel_retries,
            (std::array{std::chrono::milliseconds(2000), std::chrono::milliseconds(6000)}));
}

// Texts from the network and the listing keep their stated lengths: n characters kept, n + 1 cut.
TEST(CancelPurchase, TextLimitsAtTheirBounds) {
  // Each é is two bytes, so a cut made by bytes would not give chars(n).
  const auto chars = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "é";
    return text;
  };
  // extra 0 sits at each limit and extra 1 goes one character past it; both must come out at the
  // limit. The limits are 80 characters of network text in the error, 160 of why in the context,
  // and 200 of the notified title.
  for (const std::size_t extra : {0u, 1u}) {
    Cancellation t;
    t.info.as_object()["title"] = chars(200 + extra);
    t.info.as_object()["why"] = chars(160 + extra);
    for (int i = 0; i < 3; ++i) {
      t.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
      t.relay->fail("POST", kCancel, chars(80 + extra));
    }
    t.cancel();
    const Json entry = t.trace();
    EXPECT_EQ(json_text(member(entry, "error")), "3 essais : réseau : " + chars(80)) << extra;
    EXPECT_EQ(json_text(member(member(entry, "context"), "why")), chars(160)) << extra;
    ASSERT_EQ(t.relay->notifications.size(), 1u);
    EXPECT_EQ(json_text(member(member(t.relay->notifications[0].second, "entry"), "title")), chars(200))
        << extra;
  }
}

// The trace title and a try's network text keep 120 characters, 121 are cut.
TEST(CancelPurchase, TraceTitleAndNetworkStepKeep120Characters) {
  const auto chars = [](std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += "é";
    return text;
  };
  const std::string prefix = "Annulation : ";
  for (const std::size_t extra : {0u, 1u}) {
    Cancellation t;
    // The trace title is the 13-character prefix plus the item title. The item gets 107
    // characters, or 108, so the whole is exactly 120, or 121.
    t.info.as_object()["title"] = chars(120 - prefix.size() + extra);
    t.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    // The first try fails with 120 or 121 characters of network text. The second succeeds, so
    // steps[0] is the failed one.
    t.relay->fail("POST", kCancel, chars(120 + extra));
    t.relay->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
    t.relay->answer("POST", kCancel, 200, "{}");
    EXPECT_EQ(write_json(t.cancel()), R"({"ok":true,"tries":2})");
    const Json entry = t.trace();
    EXPECT_EQ(json_text(member(entry, "title")), prefix + chars(120 - prefix.size())) << extra;
    EXPECT_EQ(json_text(member(member(entry, "steps").as_array()[0], "network")), chars(120)) << extra;
  }
}

// Each step's ms is the time its cancel request took, answered or failed.
TEST(CancelPurchase, StepsTimeTheirCancelRequest) {
  auto relay = std::make_shared<TimedCancels>();
  // Both steps, the failed one and the answered one, pass through this 30 ms delay. Each ms must
  // therefore be at least 30, and below 60000.
  relay->answer_delay = std::chrono::milliseconds(30);
  AutoBuyState state(relay, std::make_shared<test::FixedTime>());
  state.waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
  relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  relay->inner->fail("POST", kCancel, "Délai dépassé");
  relay->inner->answer("GET", kHome, 200, "<html></html>", test::kHtmlType);
  relay->inner->answer("POST", kCancel, 200, "{}");
  EXPECT_EQ(write_json(test::run_task(cancel_purchase(state, "555", Json(nullptr)))),
            R"({"ok":true,"tries":2})");
  const Json entry = relay->inner->storage.at("autoBuyTrace").as_array().back();
  const JsonArray& steps = member(entry, "steps").as_array();
  ASSERT_EQ(steps.size(), 2u);
  for (const Json& step : steps) {
    EXPECT_GE(json_to_number(member(step, "ms")), 30) << write_json(step);
    EXPECT_LT(json_to_number(member(step, "ms")), 60000) << write_json(step);
  }
}

TEST(CancelPurchase, TraceEntryAndNotificationOfAFailedWithdrawal) {
  Cancellation t;
  // With source auto, a 404 gives one failed try and one notification.
  t.answer(404);
  t.cancel();
  JsonObject entry = t.trace().as_object();
  JsonObject step = entry["steps"].as_array()[0].as_object();
  // ms is zeroed and steps set to null because timing varies. Everything else is pinned exactly.
  step["ms"] = 0;
  EXPECT_EQ(write_json(step), R"({"step":"cancel","method":"POST","status":404,"ms":0})");
  entry["steps"] = nullptr;
  // at is the fixed clock's time. The url drops the listing's slug, so 4242-jean becomes 4242. The
  // title gets the "Annulation : " prefix. The context keeps only source and why.
  EXPECT_EQ(write_json(entry),
            R"({"at":1700000000000,"url":"https://www.vinted.fr/items/4242","title":"Annulation : Jean 501",)"
            R"("state":"cancel_failed","cancel":true,"steps":null,"context":{"source":"auto",)"
            R"("why":"Annonce déjà traitée."},"reason":")" +
                kStillOpen + R"(","error":"1 essai : HTTP 404"})");
  const Json& payload = t.relay->notifications[0].second;
  // The notified entry keeps the listing's url, domain, title, price and currency. The decision
  // carries the same reason as the trace.
  EXPECT_EQ(
      write_json(member(payload, "entry")),
      R"({"url":"https://www.vinted.fr/items/4242","domain":"vinted.fr","title":"Jean 501","price":12.5,)"
      R"("currency":"EUR"})");
  EXPECT_EQ(write_json(member(payload, "decision")), R"({"reason":")" + kStillOpen + "\"}");
  EXPECT_EQ(json_text(member(member(payload, "attempt"), "error")), "1 essai : HTTP 404");

  // Asked for by the user: the trace is written, nothing is notified.
  Cancellation manual;
  // The manual source is written as "manuel" in the trace context.
  manual.info.as_object()["source"] = "manual";
  manual.answer(404);
  manual.cancel();
  EXPECT_EQ(json_text(member(member(manual.trace(), "context"), "source")), "manuel");
  EXPECT_TRUE(manual.relay->notifications.empty());
}

// The title is named only when truthy, and then by its display text, whatever its type.
TEST(CancelPurchase, TitleOfTheTraceAndTheNotification) {
  struct Case {
    Json title;
    const char* trace_title;
    const char* shown_title;
  };
  // An empty string, null or false falls back to the default titles. 42 and true are written as
  // their JSON text, with the prefix in the trace.
  const Case cases[] = {
      {"", "Annulation du checkout", "Article Vinted"},
      {nullptr, "Annulation du checkout", "Article Vinted"},
      {false, "Annulation du checkout", "Article Vinted"},
      {42, "Annulation : 42", "42"},
      {true, "Annulation : true", "true"},
      {"Jean 501", "Annulation : Jean 501", "Jean 501"},
  };
  for (const Case& c : cases) {
    Cancellation t;
    t.info.as_object()["title"] = c.title;
    t.answer(404);
    t.cancel();
    const std::string shown = write_json(c.title);
    EXPECT_EQ(json_text(member(t.trace(), "title")), c.trace_title) << shown;
    ASSERT_EQ(t.relay->notifications.size(), 1u) << shown;
    EXPECT_EQ(json_text(member(member(t.relay->notifications[0].second, "entry"), "title")), c.shown_title)
        << shown;
  }
}

TEST(CancelPurchase, SessionTokenAndRequestShape) {
  Cancellation t;
  t.answer(200);
  EXPECT_EQ(write_json(t.cancel()), R"({"ok":true,"tries":1})");
  const MarketplaceRequest& sent = t.relay->requests.back();
  EXPECT_EQ(sent.body, "{}");
  // The POST carries a JSON content type and accept header, plus the token read from the page that
  // item_page_html returns.
  EXPECT_EQ(sent.headers, (HeaderPairs{{"Content-Type", "application/json"},
                                       {"accept", "application/json"},
                                       {"X-CSRF-Token", "csrf-token-1234"}}));

  // A home page refused leaves the request without token; a null info falls back to the French site.
  Cancellation bare;
  bare.info = nullptr;
  bare.relay->answer("GET", kHome, 403, "", test::kHtmlType);
  // The id is trimmed, then percent-encoded into the path as UTF-8: é becomes %C3%A9 and + becomes
  // %2B.
  bare.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/a%C3%A9%2Bc/cancel", 200, "{}");
  EXPECT_EQ(write_json(bare.cancel(" \u00a0aé+c\n")), R"({"ok":true,"tries":1})");
  EXPECT_EQ(bare.relay->requests.back().headers,
            (HeaderPairs{{"Content-Type", "application/json"}, {"accept", "application/json"}}));
  JsonObject entry = bare.trace().as_object();
  entry["steps"] = nullptr;
  // With null info, the trace url falls back to the home page, the title is the default, and the
  // context holds only source auto.
  EXPECT_EQ(write_json(entry),
            R"({"at":1700000000000,"url":"https://www.vinted.fr/","title":"Annulation du checkout",)"
            R"("state":"cancelled","cancel":true,"steps":null,"context":{"source":"auto"},)"
            R"("reason":"Demande d’achat retirée sur vinted.fr (1 essai). Rien n’a été payé."})");
}

// The session token is taken only from a home page that came with a 2xx status, whatever its body holds.
TEST(CancelPurchase, SessionTokenOnlyFromASuccessfulHomePage) {
  struct Case {
    std::uint16_t status;
    bool token;
  };
  // These cases test the edges of the 2xx range. 200 and 299 give a token; 199, 300, 403 and 500
  // do not, even though every body holds one. The cancel POST is sent either way.
  for (const Case c : {Case{200, true}, Case{299, true}, Case{199, false}, Case{300, false}, Case{403, false},
                       Case{500, false}}) {
    Cancellation t;
    t.relay->answer("GET", kHome, c.status, test::item_page_html(), test::kHtmlType);
    t.relay->answer("POST", kCancel, 200, "{}");
    EXPECT_EQ(write_json(t.cancel()), R"({"ok":true,"tries":1})") << c.status;
    EXPECT_EQ(first_header(t.relay->requests.back().headers, "X-CSRF-Token").has_value(), c.token)
        << c.status;
  }
}

// A bad id or domain is refused before any request, storage write or notification happens. Each
// refusal has its own fixed error text.
TEST(CancelPurchase, RefusedRequestsSendStoreAndTellNothing) {
  const std::string bad_id = R"({"ok":false,"error":"Identifiant d'achat manquant."})";
  const std::string bad_domain =
      R"({"ok":false,"error":"Domaine Vinted non autorisé ou incohérent : annulation non envoyée."})";
  struct Case {
    std::string id;
    const char* info;
    const std::string& reply;
  };
  // Every id row has null info, so the id check alone refuses it.
  const Case cases[] = {
      {"", "null", bad_id},
      {"  ", "null", bad_id},
      {".", "null", bad_id},
      {"..", "null", bad_id},
      {" .. ", "null", bad_id},
      {"5/5", "null", bad_id},
      {"5 5", "null", bad_id},
      {"5?5", "null", bad_id},
      {"5#", "null", bad_id},
      {std::string(129, '7'), "null", bad_id},
      {"555", R"({"domain":"example.com"})", bad_domain},
      {"555", R"({"domain":"vinted.fr","url":"https://www.vinted.de/items/1"})", bad_domain},
      {"555", R"({"url":"pas une adresse"})", bad_domain},
  };
  for (const Case& c : cases) {
    Cancellation t;
    t.info = json_literal(c.info);
    EXPECT_EQ(write_json(t.cancel(c.id)), c.reply) << c.id << " " << c.info;
    EXPECT_TRUE(t.relay->requests.empty());
    EXPECT_TRUE(t.relay->sets.empty());
    EXPECT_TRUE(t.relay->notifications.empty());
  }
}

class CancelPurchaseLoop : public test::LoopTest {};

// The cancel requests run without the run lock; storing the trace and answering wait until the
// lock is released.
TEST_F(CancelPurchaseLoop, TheTraceWaitsForARunningPurchase) {
  Cancellation t;
  t.answer(200);
  // Holds the run lock as a running purchase would. try_lock succeeds because the state is fresh.
  AsyncMutex::Guard run = *t.state.run_lock.try_lock();
  auto cancelled = spawn(ex_, cancel_purchase(t.state, "555", t.info));
  poll();
  // Sent at once, but neither stored nor answered while the lock is held.
  EXPECT_EQ(t.relay->requests.size(), 2u);
  // No set yet means the trace has not been stored while the lock is held.
  EXPECT_TRUE(t.relay->sets.empty());
  EXPECT_FALSE(cancelled.is_finished());
  // Resetting the guard releases the lock. The next poll lets the cancellation store its single
  // trace entry and finish.
  run = AsyncMutex::Guard();
  poll();
  ASSERT_TRUE(cancelled.is_finished());
  EXPECT_EQ(t.relay->sets.size(), 1u);
}

}  // namespace
}  // namespace kr
