/*
 * Runs the test checkout against a scripted fake marketplace and a fixed clock, then checks what
 * it answers and what it stores. The TestCheckout fixture ties one fake, one clock and one
 * AutoBuyState together. script_through_build answers the item page, the inquiry and the checkout
 * build, and run drives run_checkout to its reply. Each test then reads the reply, the storage
 * keys autoBuyTest, autoBuyTrace and vintedPayment, and the fake's logs of requests and writes.
 * The cases cover link filtering, the budget read from autoBuyConfig, the wording and redaction of
 * reasons, their 300-character cut, failing storage and waiting on the run lock.
 */
#include "checkout/test_checkout.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

using test::FakeMarketplace;
using test::json_literal;

// The canonical item address that every accepted link is rewritten to; the fake's scripted answers
// are keyed on it.
const std::string kTestUrl = "https://www.vinted.fr/items/4242";
// The exact error text that every refused link gets back.
const std::string kRefused = "Colle l’adresse d’une annonce vinted.fr (…/items/123456…).";

struct TestCheckout {
  std::shared_ptr<FakeMarketplace> relay = std::make_shared<FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  // The state shares the fake and the clock with the fixture, so the storage and the request logs
  // read through relay are the ones the run used.
  AutoBuyState state{relay, clock};

  // Scripts answers for the item page, the inquiry and the checkout build, the requests a
  // successful test run makes.
  void script_through_build() {
    relay->answer("GET", kTestUrl, 200, test::item_page_html(), test::kHtmlType);
    relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    relay->answer("POST", std::string(test::kBuild), 200, write_json(test::checkout_answer()));
  }
  // Drives the coroutine through test::run_task and returns its reply. The default link is the
  // canonical one.
  JsonObject run(std::string link = kTestUrl) { return test::run_task(run_checkout(state, std::move(link))); }
  // Returns the newest trace entry. The call to at throws when no trace was stored, which is why
  // TestMaximum checks with contains instead.
  Json stored_trace() const { return relay->storage.at("autoBuyTrace").as_array().back(); }
};

TEST(RunCheckout, ReachesThePayableCheckoutAndRecordsEverything) {
  TestCheckout t;
  // minSellerReviews is given here but does not appear in the stored context, which keeps only the
  // source and maxTotal.
  t.relay->storage["autoBuyConfig"] = json_literal(R"({"maxTotal":80,"minSellerReviews":99})");
  // An existing trace entry is kept, so the run's entry is appended as the second.
  t.relay->storage["autoBuyTrace"] = JsonArray{json_literal(R"({"at":1,"url":"other"})")};
  t.script_through_build();
  // Leading spaces, the slug after the id, the query and the fragment are all dropped to give
  // kTestUrl.
  const JsonObject reply = t.run("  https://www.vinted.fr/items/4242-jean?ref=mail#top");
  const std::string reason =
      "Test réussi : checkout prêt, total 12.50 € frais compris. Une conversation Vinted a pu être ouverte. "
      "Paiement NON lancé. Paiement : Visa •••• 4242.";
  // The reply is the stored test result plus ok. The at member is the fixed clock's time, and the
  // reason writes the 12.5 total as 12.50.
  EXPECT_EQ(write_json(reply), R"({"ok":true,"at":1700000000000,"url":")" + kTestUrl +
                                   R"(","state":"test_ok","reason":")" + reason + R"(","total":12.5})");
  EXPECT_EQ(t.relay->stored("autoBuyTest"), R"({"at":1700000000000,"url":")" + kTestUrl +
                                                R"(","state":"test_ok","reason":")" + reason +
                                                R"(","total":12.5})");

  const Json entry = t.stored_trace();
  EXPECT_EQ(t.relay->storage.at("autoBuyTrace").as_array().size(), 2u);
  JsonObject shown = entry.as_object();
  const std::string steps = test::steps_text(shown["steps"].as_array());
  // Steps are checked separately, so they are blanked before the rest of the entry is compared.
  shown["steps"] = nullptr;
  EXPECT_EQ(write_json(shown),
            R"({"at":1700000000000,"url":")" + kTestUrl +
                R"j(","title":"Test checkout (conversation possible, sans paiement)","state":"test_ok",)j"
                R"("test":true,"steps":null,"context":{"source":"test","maxTotal":80},"reason":")" +
                reason + "\"}");
  EXPECT_TRUE(
      steps.starts_with(R"([{"step":"item","method":"GET","status":200,"ms":0,"contentType":"text/html")"))
      << steps;
  // The trace keeps no personal data of the checkout answer.
  for (const char* secret : {"Jeanne", "Paix", "4242\"", "5555"})
    EXPECT_EQ(steps.find(secret), std::string::npos) << secret;

  // In progress first, then one trace write per request, then the final versions.
  std::vector<std::string> keys;
  // Each recorded write starts with {" followed by the key, so the text from offset 2 up to the
  // next quote is the key; for example, {"autoBuyTest":… gives autoBuyTest.
  for (const std::string& set : t.relay->sets) keys.push_back(set.substr(2, set.find('"', 2) - 2));
  EXPECT_EQ(keys, (std::vector<std::string>{"autoBuyTest", "autoBuyTrace", "autoBuyTrace", "autoBuyTrace",
                                            "autoBuyTrace", "vintedPayment", "autoBuyTrace", "autoBuyTest"}));
  // The first write is the in-progress marker.
  EXPECT_TRUE(t.relay->sets[0].find(R"("state":"in_progress","reason":"Test en cours…")") !=
              std::string::npos);
  // The payment means found at checkout is saved with source set to checkout.
  EXPECT_EQ(json_text(member(t.relay->storage.at("vintedPayment"), "source")), "checkout");
  // The run lock is released once the run ends.
  EXPECT_FALSE(t.state.run_lock.is_locked());
}

TEST(RunCheckout, RefusedLinksTouchNothing) {
  // Another country's domain, another host, a non-item path, a relative or scheme-less link,
  // non-ASCII digits in the id and a host that only ends with the same name are each refused.
  for (const char* link : {"https://www.vinted.be/items/4242", "https://www.example.com/items/4242",
                           "https://www.vinted.fr/catalog", "/items/4242", "vinted.fr/items/4242",
                           "https://www.vinted.fr/items/\u0664\u0662", "https://evilvinted.fr/items/4242"}) {
    TestCheckout t;
    EXPECT_EQ(write_json(t.run(link)), R"({"ok":false,"error":")" + kRefused + "\"}") << link;
    // A refused link writes nothing and sends no request.
    EXPECT_TRUE(t.relay->sets.empty());
    EXPECT_TRUE(t.relay->requests.empty());
  }
}

TEST(RunCheckout, LinksOfTheFrenchSiteAreRewritten) {
  // An http link without www, and a mobile-host link whose query holds the item path, both become
  // kTestUrl.
  for (const char* link :
       {"http://vinted.fr/items/4242-robe", "https://m.vinted.fr/search?next=/items/4242"}) {
    TestCheckout t;
    t.script_through_build();
    const JsonObject reply = t.run(link);
    EXPECT_EQ(json_text(reply.at("url")), kTestUrl) << link;
    EXPECT_EQ(json_text(reply.at("state")), "test_ok") << link;
  }
}

TEST(RunCheckout, TestMaximum) {
  struct Case {
    const char* config;
    const char* maximum;
  };
  // Only a positive number is taken as the maximum. Zero, negative, text, missing and non-object
  // configs all fall back to 500.
  const Case cases[] = {{R"({"maxTotal":80.5})", "80.5"},
                        {R"({"maxTotal":0.5})", "0.5"},
                        {R"({"maxTotal":1})", "1"},
                        {R"({"maxTotal":0})", "500"},
                        {R"({"maxTotal":-5})", "500"},
                        {R"({"maxTotal":"80"})", "500"},
                        {"{}", "500"},
                        {"[]", "500"}};
  for (const auto& c : cases) {
    TestCheckout t;
    t.relay->storage["autoBuyConfig"] = json_literal(c.config);
    // A 404 item page ends the run early, but the trace still records the maximum in its context.
    t.relay->answer("GET", kTestUrl, 404, "");
    t.run();
    EXPECT_EQ(write_json(member(member(t.stored_trace(), "context"), "maxTotal")), c.maximum) << c.config;
  }
  // Without the purchase rules the test goes on with 500; the trace cannot be read, so it is not written.
  TestCheckout t;
  // With storage reads failing, the config cannot be read, so the budget falls back to 500, and a
  // checkout above it only changes the wording of the reason.
  t.relay->fail_get = true;
  t.relay->answer("GET", kTestUrl, 200, test::item_page_html(), test::kHtmlType);
  t.relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
  t.relay->answer("POST", std::string(test::kBuild), 200, write_json(test::checkout_answer("c", "600")));
  EXPECT_NE(json_text(t.run().at("reason"))
                .find("(au-dessus de ton budget de 500 € : en réel, il aurait été refusé)"),
            std::string::npos);
  EXPECT_FALSE(t.relay->storage.contains("autoBuyTrace"));
}

TEST(RunCheckout, ReasonsTellWhetherAConversationWasOpened) {
  TestCheckout opened;
  opened.relay->answer("GET", kTestUrl, 200, test::item_page_html(), test::kHtmlType);
  opened.relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
  // The inquiry succeeded before the build failed, so the reason adds that a conversation may be
  // open, and total is null.
  opened.relay->fail("POST", std::string(test::kBuild), "Délai dépassé");
  EXPECT_EQ(
      write_json(opened.run()),
      R"({"ok":true,"at":1700000000000,"url":")" + kTestUrl +
          R"(","state":"failed","reason":"Erreur réseau checkout build : Délai dépassé Une conversation Vinted a pu être ouverte ; ce test ne lance pas de paiement.","total":null})");

  TestCheckout before;
  // When the item page says the item cannot be bought, the run stops before the inquiry, and the
  // reason carries no conversation sentence.
  before.relay->answer("GET", kTestUrl, 200, test::item_page_html(R"("can_buy":false)"), test::kHtmlType);
  EXPECT_EQ(json_text(before.run().at("reason")),
            "Disponibilité non confirmée, ou article déjà réservé/vendu.");
  EXPECT_EQ(json_text(member(before.stored_trace(), "reason")),
            "Disponibilité non confirmée, ou article déjà réservé/vendu.");
}

TEST(RunCheckout, TheReasonKeepsNoPersonalData) {
  TestCheckout t;
  t.relay->answer("GET", kTestUrl, 200, test::item_page_html(), test::kHtmlType);
  // The fake's error holds an email and a card number. Both are masked in the reply, the stored
  // result and the trace, and the conversation sentence is added even though the inquiry failed.
  t.relay->fail("POST", std::string(test::kInquiry),
                "Refus pour jean.dupont@mail.example.fr, carte 4970 1012 3456 7890");
  const std::string expected =
      "Erreur réseau demande d’achat : Refus pour [email], carte [n°] Une conversation Vinted a pu être "
      "ouverte ; "
      "ce test ne lance pas de paiement.";
  EXPECT_EQ(json_text(t.run().at("reason")), expected);
  EXPECT_EQ(json_text(member(t.relay->storage.at("autoBuyTest"), "reason")), expected);
  EXPECT_EQ(json_text(member(t.stored_trace(), "reason")), expected);
}

TEST(RunCheckout, TheReasonIsCutAt300Characters) {
  for (const std::size_t n : {300u, 301u}) {
    TestCheckout t;
    t.relay->answer("GET", kTestUrl, 200, test::item_page_html(), test::kHtmlType);
    t.relay->answer("POST", std::string(test::kInquiry), 200, test::inquiry_answer());
    const std::string prefix = "Erreur réseau checkout build : ";
    const std::string sentence =
        " Une conversation Vinted a pu être ouverte ; ce test ne lance pas de paiement.";
    // An error of the length that brings the whole reason to n characters.
    const auto chars = [](std::string_view text) {
      std::size_t count = 0;
      for (std::size_t pos = 0; pos < text.size(); ++count) next_code_point(text, pos);
      return count;
    };
    const std::size_t fixed = chars(prefix) + chars(sentence);
    // For n of 300 the reason fits exactly; for 301 it is cut to its first 300 characters.
    t.relay->fail("POST", std::string(test::kBuild), std::string(n - fixed, 'x'));
    const std::string whole = prefix + std::string(n - fixed, 'x') + sentence;
    const std::string kept = first_chars(whole, 300);
    EXPECT_EQ(json_text(t.run().at("reason")), kept) << n;
    EXPECT_EQ(json_text(member(t.relay->storage.at("autoBuyTest"), "reason")), kept) << n;
    EXPECT_EQ(json_text(member(t.stored_trace(), "reason")), kept) << n;
    // Only the 301-character reason differs from its cut form.
    EXPECT_EQ(kept == whole, n == 300) << n;
  }
}

TEST(RunCheckout, StorageFailuresDoNotStopTheTest) {
  TestCheckout t;
  // Every storage write fails, yet the run still reaches test_ok.
  t.relay->fail_set = true;
  t.script_through_build();
  EXPECT_EQ(json_text(t.run().at("state")), "test_ok");
}

class RunCheckoutLock : public test::LoopTest {};

TEST_F(RunCheckoutLock, WaitsForTheRunLockButNotToRefuseALink) {
  TestCheckout t;
  t.script_through_build();
  // Holding the lock makes the test run wait inside run_checkout.
  std::optional<AsyncMutex::Guard> held = t.state.run_lock.try_lock();
  ASSERT_TRUE(held);
  TaskHandle<JsonObject> test_run = spawn(ex_, run_checkout(t.state, kTestUrl));
  // A refused link is answered without taking the lock, so it finishes while the lock is held, and
  // nothing is written.
  TaskHandle<JsonObject> refused = spawn(ex_, run_checkout(t.state, "https://www.vinted.de/items/1"));
  poll();
  EXPECT_FALSE(test_run.is_finished());
  EXPECT_TRUE(refused.is_finished());
  EXPECT_TRUE(t.relay->sets.empty());
  // Releasing the lock lets run() finish the waiting test run with test_ok.
  held.reset();
  run();
  ASSERT_TRUE(test_run.is_finished());
  EXPECT_EQ(json_text(outcome(test_run)->value().at("state")), "test_ok");
}

}  // namespace
}  // namespace kr
