/*
 * Tests the payment and completion steps of a checkout against a scripted relay whose answers are
 * queued per method and address and consumed in order. pay_checkout is checked for its request
 * shape and its mapping of HTTP statuses. read_payment_result is checked for its ordered rules
 * that turn a payment reply into a state. complete_purchase is checked for its money rules. Every
 * test starts from the prepared() checkout, runs the coroutine through test::run_task, and then
 * compares the written JSON result, the requests sent, and what the fake spend recorder and
 * registry saw. The completion tests also fix an order: spending is recorded before any request,
 * the registry is told before the payment leaves, and a fallback card's new total is recorded
 * before that card pays.
 */
#include "checkout/completion.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/payment.hpp"
#include "support/json_literal.hpp"
#include "support/purchase_fixture.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

using test::json_literal;
using test::PurchaseFixture;

// Held as std::string so they can be joined with "POST ", "PUT " and "GET " into the sent-request
// lines. They are used as the payment address (POST), the card-change address (PUT) and the
// status-read address (GET).
const std::string kPayment(test::kPayment);
const std::string kUpdate(test::kUpdate);
const std::string kTransaction(test::kTransaction);

// The checkout the preparation hands over: 12.50 on card c1 (already selected), fallback c2.
PreparedCheckout prepared() {
  // Each call returns a fresh copy, so tests may change the purchase id, the tried keys or a
  // candidate without affecting other cases. c1 is listed in tried_keys, so c2 is the only
  // candidate left for a fallback.
  PreparedCheckout checkout;
  checkout.base_url = "https://www.vinted.fr";
  checkout.domain = "vinted.fr";
  checkout.purchase_id = "555";
  checkout.transaction_id = "987654";
  checkout.checksum = "chk-1";
  // RequestShape expects the payment to carry exactly these headers.
  checkout.headers = purchase_headers_for(JsonObject{{"csrf", "tok"}});
  checkout.means =
      list_payment_means(test::checkout_answer().at_pointer("/checkout/components/payment_method"));
  checkout.candidates = {checkout.means.options[0], checkout.means.options[1]};
  checkout.tried_keys = {"card:c1"};
  checkout.total = 12.5;
  return checkout;
}

// ---- Payment
// ------------------------------------------------------------------------------------------------

TEST(PayCheckout, RequestShape) {
  // The purchase id "5 5" shows that the id is percent-encoded into the path, giving 5%205.
  PurchaseFixture f;
  PreparedCheckout checkout = prepared();
  checkout.purchase_id = "5 5";
  f.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/5%205/checkout/payment", 200,
                  R"({"code":0})");
  const auto outcome =
      test::run_task(pay_checkout(f.services(), checkout, "chk-9", BrowserInfo{"de-DE", 120}));
  // The body uses the checksum argument ("chk-9"), not checkout.checksum ("chk-1"). Only language
  // and timezone_offset come from BrowserInfo; depth, java flag and screen size are fixed. A
  // default BrowserInfo gives fr-FR and -60.
  ASSERT_TRUE(outcome);
  const MarketplaceRequest& sent = f.relay->requests.at(0);
  EXPECT_EQ(sent.method, "POST");
  EXPECT_EQ(sent.headers, checkout.headers);
  EXPECT_EQ(sent.body,
            R"({"checksum":"chk-9","payment_options":{"browser_info":{"language":"de-DE","color_depth":24,)"
            R"("java_enabled":false,"screen_height":1080,"screen_width":1920,"timezone_offset":120}}})");
  EXPECT_EQ(payment_body("c", BrowserInfo{}),
            R"({"checksum":"c","payment_options":{"browser_info":{"language":"fr-FR","color_depth":24,)"
            R"("java_enabled":false,"screen_height":1080,"screen_width":1920,"timezone_offset":-60}}})");
  // A single payment call leaves exactly one trace step, named "payment".
  EXPECT_EQ(f.step_names(), "payment");
}

// Whatever the reply body says, a non-2xx status decides the reason. Only 402, 400 and 422 set
// not_charged. antiBot is true for 403, and for any status (here 422) whose answer carries
// cf-mitigated: challenge. A 422 challenge is therefore both antiBot and not charged, while a 403
// is antiBot but not marked as not charged.
TEST(PayCheckout, OnlyTheNamedRefusalsAreWithoutCharge) {
  struct Case {
    std::uint16_t status;
    HeaderPairs headers;
    const char* result;
    bool not_charged;
  };
  const Case cases[] = {
      {403,
       {},
       R"({"state":"failed","reason":"Paiement rejeté (HTTP 403 : anti-robot DataDome).","antiBot":true})",
       false},
      {402, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 402).","antiBot":false})", true},
      {400, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 400).","antiBot":false})", true},
      {422,
       {{"cf-mitigated", "challenge"}},
       R"({"state":"failed","reason":"Paiement rejeté (HTTP 422 : anti-robot DataDome).","antiBot":true})",
       true},
      {401, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 401).","antiBot":false})", false},
      {404, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 404).","antiBot":false})", false},
      {409, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 409).","antiBot":false})", false},
      {429, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 429).","antiBot":false})", false},
      {500, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 500).","antiBot":false})", false},
      {503, {}, R"({"state":"failed","reason":"Paiement rejeté (HTTP 503).","antiBot":false})", false},
  };
  // A new fixture per case keeps queued answers from one status leaking into the next.
  for (const auto& c : cases) {
    PurchaseFixture f;
    f.relay->answer("POST", kPayment, c.status, R"({"payment":{"status":"failure"}})", c.headers);
    const auto outcome = test::run_task(pay_checkout(f.services(), prepared(), "chk-1", BrowserInfo{}));
    ASSERT_TRUE(outcome) << c.status;
    EXPECT_EQ(write_json(outcome->result), c.result);
    EXPECT_EQ(outcome->not_charged, c.not_charged) << c.status;
  }
}

// The first call consumes the queued transport failure and the second consumes the HTML answer.
// Both come back as errors of the expected rather than as results. The transport text is passed on
// unchanged, and the unreadable answer gets a "réponse illisible (" prefix.
TEST(PayCheckout, NoAnswerOrAnUnreadableOneIsAFailureText) {
  PurchaseFixture f;
  f.relay->fail("POST", kPayment, "Délai dépassé");
  f.relay->answer("POST", kPayment, 200, "<html>merci</html>", test::kHtmlType);
  auto outcome = test::run_task(pay_checkout(f.services(), prepared(), "chk-1", BrowserInfo{}));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Délai dépassé");
  outcome = test::run_task(pay_checkout(f.services(), prepared(), "chk-1", BrowserInfo{}));
  ASSERT_FALSE(outcome);
  EXPECT_TRUE(outcome.error().starts_with("réponse illisible (")) << outcome.error();
}

// Rules are tried in order and the first that holds decides. A payment status of "failure" wins
// even when an action is present. Next, any non-empty string action type gives needs_action, even
// alongside code 0 and success. Only then does code 0 with status "success" give paid.
TEST(ReadPaymentResult, FirstRuleThatHoldsDecides) {
  const std::string action =
      "Action requise (three_ds) : validation bancaire ou 3-D Secure à faire sur Vinted.";
  struct Case {
    const char* reply;
    std::string result;
  };
  // "paid" needs a numeric code equal to zero (-0.0 counts) and status exactly "success". A code
  // of -1, a string "0", a missing code or "Success" all give unknown. Status "preparing" gives
  // preparing whatever the code is. Non-object replies such as [1] and null give unknown.
  const Case cases[] = {
      {R"({"payment":{"status":"failure"},"action":{"type":"three_ds"}})",
       R"({"state":"failed","reason":"Paiement refusé ou annulé."})"},
      {R"({"code":0,"payment":{"status":"success"},"action":{"type":"three_ds"}})",
       R"({"state":"needs_action","reason":")" + action + R"(","actionType":"three_ds"})"},
      {R"({"action":{"type":"GooGle_Pay_redirect"}})", R"({"state":"needs_action","reason":")" +
                                                           std::string(kGooglePayText) +
                                                           R"(","actionType":"GooGle_Pay_redirect"})"},
      // The action type is the marketplace's text: the rule reads it, the result keeps it redacted.
      {R"({"action":{"type":"redirect https://bank.example/acs?pan=4970101234567890 now"}})",
       R"({"state":"needs_action","reason":"Action requise (redirect [adresse] now) : validation bancaire ou 3-D Secure à faire sur Vinted.","actionType":"redirect [adresse] now"})"},
      {R"({"action":{"type":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"}})",
       R"({"state":"needs_action","reason":"Action requise (aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa) : validation bancaire ou 3-D Secure à faire sur Vinted.","actionType":"aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"})"},
      {R"({"action":{"type":0},"code":0,"payment":{"status":"success"}})",
       R"({"state":"paid","reason":"Paiement confirmé par Vinted."})"},
      {R"({"action":{"type":""},"code":-0.0,"payment":{"status":"success"}})",
       R"({"state":"paid","reason":"Paiement confirmé par Vinted."})"},
      {R"({"code":-1,"payment":{"status":"success"}})",
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
      {R"({"code":"0","payment":{"status":"success"}})",
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
      {R"({"payment":{"status":"success"}})",
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
      {R"({"code":0,"payment":{"status":"Success"}})",
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
      {R"({"code":7,"payment":{"status":"preparing"}})",
       R"({"state":"preparing","reason":"Paiement en cours de traitement par Vinted."})"},
      {"[1]", R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
      {"null", R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique."})"},
  };
  // The reply text is the failure message, so a failing case names its input.
  for (const auto& c : cases)
    EXPECT_EQ(write_json(read_payment_result(json_literal(c.reply))), c.result) << c.reply;

  // Google Pay is looked for in the 40 characters shown, not beyond.
  const std::string within = std::string(34, 'a') + "Google";
  const std::string beyond = std::string(35, 'a') + "Google";
  const StepResult google = read_payment_result(JsonObject{{"action", JsonObject{{"type", within}}}});
  EXPECT_EQ(result_reason(google), kGooglePayText);
  // actionType keeps the cut-down type as shown, not the full reply text.
  EXPECT_EQ(json_text(google.at("actionType")), within);
  const StepResult other = read_payment_result(JsonObject{{"action", JsonObject{{"type", beyond}}}});
  EXPECT_EQ(result_reason(other), "Action requise (" + first_chars(beyond, 40) +
                                      ") : validation bancaire ou 3-D Secure à faire sur Vinted.");
  EXPECT_EQ(json_text(other.at("actionType")), first_chars(beyond, 40));
}

// ---- Completion: the money rules
// ----------------------------------------------------------------------------

const std::string kPaid = R"({"code":0,"payment":{"status":"success"}})";
// Joined after fallback_prefix to build the reason of a fallback that ended paid.
const std::string kPaidReason = "Paiement confirmé par Vinted.";

struct Completion {
  StepResult result;
  std::vector<std::string> sent;
  test::FakeSpendRecorder spend;
};

// Each case gives a setup that queues relay answers or changes the spend recorder, limits or
// checkout. It also gives the full expected result (with total and purchaseId appended by
// completion), the requests sent in order, and the replacement totals. A 402 refusal opens the
// fallback path; a missing answer or any non-refusal status does not.
TEST(CompletePurchase, MoneyRules) {
  using Setup = std::function<void(PurchaseFixture&, test::FakeSpendRecorder&, PreparedCheckout&)>;
  // A successful card change: new checksum chk-2, the same total 12.50, card c2.
  const std::string changed = write_json(test::checkout_answer("chk-2", "12.50", "c2"));
  // fallback_prefix comes before the fallback payment's own reason. unused comes before the reason
  // a 402 refusal's fallback was never paid with.
  const std::string fallback_prefix =
      "Le moyen par défaut a été refusé. Essai avec ton moyen de secours (Mastercard •••• 5555) : ";
  const std::string unused =
      "Paiement rejeté (HTTP 402). Moyen de secours (Mastercard •••• 5555) non utilisé : ";
  const std::string pay = "POST " + kPayment;
  const std::string put = "PUT " + kUpdate;
  const std::string status = "GET " + kTransaction;
  struct Case {
    const char* name;
    Setup setup;
    std::string result;
    std::vector<std::string> sent;
    std::vector<double> replaced = {};  // the new totals recorded in place of the first
  };
  // A checkout of 7 € on the first card, with 7 € of the day's budget left.
  const auto seven_left = [](PurchaseFixture& f, PreparedCheckout& checkout, double budget) {
    checkout.total = 7;
    f.limits.daily_budget = budget;
    f.limits.remaining_budget = 7;
    f.limits.spent = budget - 7;
    f.relay->answer("POST", kPayment, 402, "{}");
    f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "7.005", "c2")));
  };
  // "payment without answer" keeps notCharged absent and never reads the status or tries the
  // fallback. The same holds for an anti-robot 403 and for a 500.
  const Case cases[] = {
      {"paid",
       [&](auto& f, auto&, auto&) { f.relay->answer("POST", kPayment, 200, kPaid); },
       R"({"state":"paid","reason":"Paiement confirmé par Vinted.","total":12.5,"purchaseId":"555"})",
       {pay}},
      {"paid, answered 201",
       [&](auto& f, auto&, auto&) { f.relay->answer("POST", kPayment, 201, kPaid); },
       R"({"state":"paid","reason":"Paiement confirmé par Vinted.","total":12.5,"purchaseId":"555"})",
       {pay}},
      {"spending not recorded",
       [](auto&, auto& spend, auto&) { spend.refusal = "Délai dépassé"; },
       R"({"state":"failed","reason":"Budget du jour non enregistré : paiement annulé (Délai dépassé).","total":12.5,"purchaseId":"555"})",
       {}},
      {"spending refusal is redacted",
       [](auto&, auto& spend, auto&) { spend.refusal = "écriture refusée pour jean@mail.example.fr"; },
       R"({"state":"failed","reason":"Budget du jour non enregistré : paiement annulé (écriture refusée pour [email]).","total":12.5,"purchaseId":"555"})",
       {}},
      {"spending refusal cut to 80 characters",
       [](auto&, auto& spend, auto&) { spend.refusal = std::string(81, 'e'); },
       R"({"state":"failed","reason":"Budget du jour non enregistré : paiement annulé ()" +
           std::string(80, 'e') + R"().","total":12.5,"purchaseId":"555"})",
       {}},
      // No answer: the money may have gone. No fallback, no status read, never notCharged.
      {"payment without answer",
       [](auto& f, auto&, auto&) { f.relay->fail("POST", kPayment, "Délai dépassé"); },
       R"({"state":"failed","reason":"Erreur réseau lors du paiement : Délai dépassé","total":12.5,"purchaseId":"555"})",
       {pay}},
      {"extension gone during the payment",
       [](auto& f, auto&, auto&) { f.relay->fail("POST", kPayment, "extension déconnectée"); },
       R"({"state":"failed","reason":"Erreur réseau lors du paiement : extension déconnectée","total":12.5,"purchaseId":"555"})",
       {pay}},
      {"payment answered unreadably",
       [](auto& f, auto&, auto&) { f.relay->answer("POST", kPayment, 200, "", test::kJsonType); },
       R"({"state":"failed","reason":"Erreur réseau lors du paiement : )" + parse_json_reply("").error() +
           R"(","total":12.5,"purchaseId":"555"})",
       {pay}},
      {"anti-robot refusal",
       [](auto& f, auto&, auto&) { f.relay->answer("POST", kPayment, 403, "{}"); },
       R"({"state":"failed","reason":"Paiement rejeté (HTTP 403 : anti-robot DataDome).","antiBot":true,"total":12.5,"purchaseId":"555"})",
       {pay}},
      {"server error",
       [](auto& f, auto&, auto&) { f.relay->answer("POST", kPayment, 500, "{}"); },
       R"({"state":"failed","reason":"Paiement rejeté (HTTP 500).","antiBot":false,"total":12.5,"purchaseId":"555"})",
       {pay}},
      {"refused, paid with the fallback card",
       [&](auto& f, auto&, auto&) {
         // Answers for the same address are consumed in order: the second POST answer is for the
         // fallback payment sent after the card change.
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 200, changed);
         f.relay->answer("POST", kPayment, 200, kPaid);
       },
       R"({"state":"paid","reason":")" + fallback_prefix + kPaidReason +
           R"(","total":12.5,"purchaseId":"555"})",
       {pay, put, pay}},
      {"refused, card change answered 201",
       [&](auto& f, auto&, auto&) {
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 201, changed);
         f.relay->answer("POST", kPayment, 200, kPaid);
       },
       R"({"state":"paid","reason":")" + fallback_prefix + kPaidReason +
           R"(","total":12.5,"purchaseId":"555"})",
       {pay, put, pay}},
      {"refused, card change gives a checkout with another id",
       [&](auto& f, auto&, auto&) {
         // The card change keeps the total but answers for checkout 556 instead of 555. That is
         // reported like a changed total, and nothing more is sent.
         Json other = test::checkout_answer("chk-2", "12.50", "c2");
         other.at_pointer("/checkout/id") = 556;
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 200, write_json(other));
       },
       R"({"state":"failed","reason":")" + unused +
           R"(Le total a changé après le changement de carte : rien de plus n'est tenté.","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay, put}},
      {"refused by the fallback card too",
       [&](auto& f, auto&, auto&) {
         // The fallback's own 422 refusal still counts as not charged, and its reason follows
         // fallback_prefix.
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 200, changed);
         f.relay->answer("POST", kPayment, 422, "{}");
       },
       R"({"state":"failed","reason":")" + fallback_prefix +
           R"(Paiement rejeté (HTTP 422).","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay, put, pay}},
      {"fallback payment without answer",
       [&](auto& f, auto&, auto&) {
         // The fallback total 12.3 is recorded as a replacement and becomes the result's total.
         // Its payment got no answer, so notCharged stays absent.
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "12.3", "c2")));
         f.relay->fail("POST", kPayment, "Délai dépassé");
       },
       R"({"state":"failed","reason":"Erreur réseau lors du paiement : Délai dépassé","total":12.3,"purchaseId":"555"})",
       {pay, put, pay},
       {12.3}},
      {"fallback payment unsure",
       [&](auto& f, auto&, auto&) {
         // A failure read from a 200 reply opens the fallback just as a 402 does. The fallback's
         // "preparing" reply then triggers a status read, and a pending transaction leaves the
         // state at preparing.
         f.relay->answer("POST", kPayment, 200, R"({"payment":{"status":"failure"}})");
         f.relay->answer("PUT", kUpdate, 200, changed);
         f.relay->answer("POST", kPayment, 200, R"({"payment":{"status":"preparing"}})");
         f.relay->answer("GET", kTransaction, 200, R"({"transaction":{"status":"pending"}})");
       },
       R"({"state":"preparing","reason":")" + fallback_prefix +
           R"(Paiement en cours de traitement par Vinted.","total":12.5,"purchaseId":"555"})",
       {pay, put, pay, status}},
      {"refused, every candidate already tried",
       [](auto& f, auto&, auto& checkout) {
         // With every candidate in tried_keys there is no card change, and the refusal's own
         // reason stands with notCharged.
         checkout.tried_keys = {"card:c1", "card:c2"};
         f.relay->answer("POST", kPayment, 200, R"({"payment":{"status":"failure"}})");
       },
       R"({"state":"failed","reason":"Paiement refusé ou annulé.","total":12.5,"purchaseId":"555","notCharged":true})",
       {pay}},
      {"refused, fallback not automatable",
       [](auto& f, auto&, auto& checkout) {
         // A fallback that is not automatable is never switched to, so only the refused payment is
         // sent.
         checkout.candidates[1].automatable = false;
         f.relay->answer("POST", kPayment, 402, "{}");
       },
       R"({"state":"failed","reason":"Paiement rejeté (HTTP 402).","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay}},
      {"card change refused",
       [](auto& f, auto&, auto&) {
         // A refused card change (409) stops before any second payment, so nothing was charged.
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 409, "{}");
       },
       R"({"state":"failed","reason":")" + unused +
           R"(Vinted a refusé le changement de carte (HTTP 409).","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay, put}},
      {"card change without answer",
       [](auto& f, auto&, auto&) {
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->fail("PUT", kUpdate, "Délai dépassé");
       },
       R"({"state":"failed","reason":")" + unused +
           R"(Changement de carte impossible (erreur réseau).","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay, put}},
      {"card change raises the total",
       [](auto& f, auto&, auto&) {
         // 12.506 - 12.5 = 0.006, more than half a cent, so the changed total is refused. 12.504
         // differs by 0.004, which is allowed, and becomes the paid total.
         f.relay->answer("POST", kPayment, 402, "{}");
         f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "12.506", "c2")));
       },
       R"({"state":"failed","reason":")" + unused +
           R"(Le total a changé après le changement de carte : rien de plus n'est tenté.","antiBot":false,"total":12.5,"purchaseId":"555","notCharged":true})",
       {pay, put}},
      {"card change within half a cent",
       [](auto& f, auto&, auto&) {
         f.relay->answer("POST", kPayment, 402, "{}");
         // The accepted 12.504 is recorded as the replacement before the second payment.
         f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "12.504", "c2")));
         f.relay->answer("POST", kPayment, 200, kPaid);
       },
       R"({"state":"paid","reason":")" + fallback_prefix + kPaidReason +
           R"(","total":12.504,"purchaseId":"555"})",
       {pay, put, pay},
       {12.504}},
      // The half cent more would be stored as 7.01 of a budget of 7.
      {"card change within half a cent, over the day's budget",
       [&](auto& f, auto&, auto& checkout) { seven_left(f, checkout, 7); },
       R"({"state":"failed","reason":")" + unused +
           R"(Budget du jour dépassé : il reste 7 € sur 7 € (cet achat : 7,01 € frais compris).","antiBot":false,"total":7,"purchaseId":"555","notCharged":true})",
       {pay, put}},
      {"card change within half a cent, within the day's budget",
       [&](auto& f, auto&, auto& checkout) {
         // 7.01 now fits the remaining budget, so 7.005 is recorded as the replacement and paid.
         seven_left(f, checkout, 20);
         f.limits.remaining_budget = 7.01;
         f.limits.spent = 12.99;
         f.relay->answer("POST", kPayment, 200, kPaid);
       },
       R"({"state":"paid","reason":")" + fallback_prefix + kPaidReason +
           R"(","total":7.005,"purchaseId":"555"})",
       {pay, put, pay},
       {7.005}},
      {"new total not recorded",
       [&](auto& f, auto& spend, auto& checkout) {
         // With spent at 0 against a budget of 20 the budget check passes. The failure therefore
         // comes from the recorder refusing the replacement, which is still listed in
         // replacements. No second payment is sent.
         seven_left(f, checkout, 20);
         f.limits.spent = 0;
         spend.replacement_refusal = "Délai dépassé";
       },
       R"({"state":"failed","reason":"Budget du jour non enregistré : paiement annulé (Délai dépassé).","total":7.005,"purchaseId":"555","notCharged":true})",
       {pay, put},
       {7.005}},
      {"needs action: status read",
       [](auto& f, auto&, auto&) {
         // needs_action triggers a status read, and that read failing leaves the result unchanged.
         f.relay->answer("POST", kPayment, 200, R"({"action":{"type":"three_ds"}})");
         f.relay->fail("GET", kTransaction, "Délai dépassé");
       },
       R"({"state":"needs_action","reason":"Action requise (three_ds) : validation bancaire ou 3-D Secure à faire sur Vinted.","actionType":"three_ds","total":12.5,"purchaseId":"555"})",
       {pay, status}},
      {"unknown: status read",
       [](auto& f, auto&, auto&) {
         // An empty reply is unknown, and a status read saying "paid" does not raise it to paid.
         f.relay->answer("POST", kPayment, 200, "{}");
         f.relay->answer("GET", kTransaction, 200, R"({"transaction":{"status":"paid"}})");
       },
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique.","total":12.5,"purchaseId":"555"})",
       {pay, status}},
      {"unknown with an unusable transaction id",
       [](auto& f, auto&, auto& checkout) {
         // With a transaction id that is not all digits like "12a", no status read is sent.
         checkout.transaction_id = "12a";
         f.relay->answer("POST", kPayment, 200, "{}");
       },
       R"({"state":"unknown","reason":"Résultat non confirmé. Aucun nouvel essai automatique.","total":12.5,"purchaseId":"555"})",
       {pay}},
  };
  // Every case gets a fresh fixture, a fresh recorder and a fresh prepared checkout, then runs its
  // setup before completion.
  for (const auto& c : cases) {
    PurchaseFixture f;
    // Keeps the verification delay at 1 ms in every case.
    f.limits.verify_delay_ms = 1;
    test::FakeSpendRecorder spend;
    // Linking the recorder to the relay lets it note how many requests had been sent each time it
    // records.
    spend.marketplace = f.relay.get();
    PreparedCheckout checkout = prepared();
    c.setup(f, spend, checkout);
    const StepResult result = test::run_task(complete_purchase(checkout, f.limits, f.services(), &spend));
    EXPECT_EQ(write_json(result), c.result) << c.name;
    EXPECT_EQ(f.relay->sent(), c.sent) << c.name;
    // The spending is recorded with the prepared total before any request, and a fallback card's other
    // total in its place before that card pays.
    EXPECT_EQ(spend.amounts, std::vector<double>{checkout.total}) << c.name;
    EXPECT_EQ(spend.replacements, c.replaced) << c.name;
    // The first record comes with 0 requests sent. A replacement comes after 2 requests: the
    // refused payment and the card change.
    const std::vector<std::size_t> before =
        c.replaced.empty() ? std::vector<std::size_t>{0} : std::vector<std::size_t>{0, 2};
    EXPECT_EQ(spend.requests_before, before) << c.name;
    // Each sent request leaves one trace step, so the counts must match.
    EXPECT_EQ(f.trace->steps().size(), c.sent.size()) << c.name;
  }
}

// The retry must use the checksum from the card change's answer (chk-2), not the prepared one. The
// card change body names c2.
TEST(CompletePurchase, FallbackPaysAgainstTheNewChecksumAndNotesTheCard) {
  PurchaseFixture f;
  test::FakeSpendRecorder spend;
  f.relay->answer("POST", kPayment, 402, "{}");
  f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "12.50", "c2")));
  f.relay->answer("POST", kPayment, 200, kPaid);
  test::run_task(complete_purchase(prepared(), f.limits, f.services(), &spend));
  ASSERT_EQ(f.relay->requests.size(), 3u);
  EXPECT_NE(f.relay->requests[0].body->find(R"("checksum":"chk-1")"), std::string::npos);
  EXPECT_NE(f.relay->requests[1].body->find(R"("card_id":"c2")"), std::string::npos);
  EXPECT_NE(f.relay->requests[2].body->find(R"("checksum":"chk-2")"), std::string::npos);
  // The relay's storage records which card key paid and a note saying it was the fallback after a
  // refusal.
  const Json& payment = f.relay->storage.at("vintedPayment");
  EXPECT_EQ(json_text(member(payment, "used")), "card:c2");
  EXPECT_EQ(json_text(member(payment, "note")), "moyen de secours après un refus");
  EXPECT_EQ(f.step_names(), "payment,checkout_update,payment");
}

// "." and ".." would make the payment's and the card change's address resolve to another path.
TEST(CompletePurchase, NeverSendsACheckoutIdThatIsNotAPathSegment) {
  // Completion blocks before recording any spending. pay_checkout also blocks, with no total and
  // not_charged false, and neither sends a request.
  for (const char* id : {".", ".."}) {
    PurchaseFixture f;
    test::FakeSpendRecorder spend;
    PreparedCheckout checkout = prepared();
    checkout.purchase_id = id;
    const StepResult result = test::run_task(complete_purchase(checkout, f.limits, f.services(), &spend));
    EXPECT_EQ(write_json(result),
              R"({"state":"blocked","reason":"Identifiant du checkout introuvable.","total":12.5})")
        << id;
    EXPECT_TRUE(spend.amounts.empty()) << id;

    const auto paid = test::run_task(pay_checkout(f.services(), checkout, "chk-1", BrowserInfo{}));
    ASSERT_TRUE(paid) << id;
    EXPECT_EQ(write_json(paid->result),
              R"({"state":"blocked","reason":"Identifiant du checkout introuvable."})")
        << id;
    EXPECT_FALSE(paid->not_charged) << id;
    EXPECT_TRUE(f.relay->requests.empty()) << id;
  }
}

// The checkout's registry hears of the payment after the spending and before the payment leaves, once
// for both cards; when it cannot note it, nothing leaves and the result says that nothing was charged.
TEST(CompletePurchase, ThePaymentLeavesOnlyOnceItsRegistryNotedIt) {
  // long_error is 81 "é" characters, each two bytes in UTF-8, so the expected substr(0, 160) keeps
  // 80 characters.
  const std::string pay = "POST " + kPayment;
  std::string long_error;
  for (int i = 0; i < 81; ++i) long_error += "é";
  const struct {
    const char* name;
    std::optional<std::string> refusal;
    bool fallback;
    std::string result;  // "" for the payment's own
    std::vector<std::string> sent;
  } cases[] = {
      {"noted", std::nullopt, false, "", {pay}},
      {"noted, paid again with the fallback card", std::nullopt, true, "", {pay, "PUT " + kUpdate, pay}},
      {"not noted",
       "extension déconnectée",
       false,
       R"({"state":"failed","reason":"Envoi du paiement non enregistré : paiement annulé (extension déconnectée).","total":12.5,"purchaseId":"555","notCharged":true})",
       {}},
      {"not noted, with a long error",
       long_error,
       false,
       R"({"state":"failed","reason":"Envoi du paiement non enregistré : paiement annulé ()" +
           long_error.substr(0, 160) + R"().","total":12.5,"purchaseId":"555","notCharged":true})",
       {}},
  };
  for (const auto& c : cases) {
    PurchaseFixture f;
    // The registry records each payment it is told of and how many requests had been sent at that
    // moment. It opens no checkout.
    auto registry = std::make_shared<test::RecordingRegistry>();
    registry->marketplace = f.relay.get();
    registry->refusal = c.refusal;
    f.registry = registry;
    test::FakeSpendRecorder spend;
    if (c.fallback) {
      f.relay->answer("POST", kPayment, 402, "{}");
      f.relay->answer("PUT", kUpdate, 200, write_json(test::checkout_answer("chk-2", "12.50", "c2")));
    }
    f.relay->answer("POST", kPayment, 200, kPaid);
    const StepResult result = test::run_task(complete_purchase(prepared(), f.limits, f.services(), &spend));
    if (!c.result.empty()) {
      EXPECT_EQ(write_json(result), c.result) << c.name;
    } else {
      EXPECT_EQ(result_state(result), "paid") << c.name;
    }
    EXPECT_EQ(f.relay->sent(), c.sent) << c.name;
    // Spending is recorded at 12.5 even when the registry then refuses, so the recorder comes
    // before the registry.
    EXPECT_EQ(spend.amounts, std::vector<double>{12.5}) << c.name;
    EXPECT_EQ(registry->payments, std::vector<std::string>{"555"}) << c.name;
    // Only one notice, given before any request, even when a fallback payment follows.
    EXPECT_EQ(registry->requests_before, std::vector<std::size_t>{0}) << c.name;
    EXPECT_TRUE(registry->opened_checkouts.empty()) << c.name;
  }
}

// A null recorder fails the same way as a refused record, and sends nothing.
TEST(CompletePurchase, RefusesToPayWithoutASpendRecorder) {
  PurchaseFixture f;
  const StepResult result = test::run_task(complete_purchase(prepared(), f.limits, f.services(), nullptr));
  EXPECT_EQ(
      write_json(result),
      R"({"state":"failed","reason":"Budget du jour non enregistré : paiement annulé (dépenses du jour non suivies).","total":12.5,"purchaseId":"555"})");
  EXPECT_TRUE(f.relay->requests.empty());
}

}  // namespace
}  // namespace kr
