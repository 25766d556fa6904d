/*
 * Tests the preparation of a marketplace checkout, from a purchase entry and its limits up to a
 * checkout that is ready to pay, and the helpers that read checkouts, seller records and budgets.
 * Each case builds a PurchaseFixture, tells its relay how to answer each request, calls prepare()
 * and checks the CheckoutOutcome. The outcome is either a PreparedCheckout or a FinalOutcome, and
 * the case also checks the names of the trace steps, the requests sent and the record stored under
 * "vintedPayment". prepare() runs its steps in a fixed order: the item page, the conversation, the
 * checkout build and, only when another card is wanted, the checkout update. A failing step ends
 * the run, so the step names show how far it got. read_checkout, object_with_integer_id,
 * read_budget_limits, round2 and within_day_budget are also called directly with tables of inputs
 * and expected readings.
 */
#include "checkout/checkout_reading.hpp"
#include "checkout/preparation.hpp"
#include "support/json_literal.hpp"
#include "support/purchase_fixture.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kr {
namespace {

using test::final_text;
using test::json_literal;
using test::PurchaseFixture;

// Joins the stored "used" key, written as JSON, with the stored note text, separated by "|", so
// one comparison checks both. For example, "card:c1" with an empty note gives "card:c1" in quotes
// followed by "|". When no key was used, the left side is null, as test mode shows.
std::string vinted_payment_used(const PurchaseFixture& f) {
  return write_json(member(member(f.relay->storage, "vintedPayment"), "used")) + "|" +
         json_text(member(member(f.relay->storage, "vintedPayment"), "note"));
}

TEST(PrepareCheckout, CardAlreadySelected) {
  PurchaseFixture f;
  // The default card is c1, which the built checkout already has selected, so no card change
  // should follow. The fallback c2 is only listed as a candidate here.
  f.limits.config = json_literal(
      R"({"maxTotal":50,"paymentDefault":{"key":"card:c1"},"paymentFallback":{"key":"card:c2"}})");
  // Scripts successful answers for the item page, the conversation and the checkout build, the
  // three steps that step_names reports below.
  f.script_through_build();
  const CheckoutOutcome outcome = f.prepare();
  ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(outcome)) << final_text(outcome);
  const PreparedCheckout& ready = std::get<PreparedCheckout>(outcome);
  EXPECT_EQ(ready.base_url, "https://www.vinted.fr");
  EXPECT_EQ(ready.domain, "vinted.fr");
  EXPECT_EQ(ready.purchase_id, "555");
  EXPECT_EQ(ready.transaction_id, "987654");
  EXPECT_EQ(ready.checksum, "chk-1");
  EXPECT_EQ(ready.total, 12.5);
  ASSERT_EQ(ready.candidates.size(), 2u);
  // Only the default key is marked as tried, because it matched the marketplace's own selection
  // and no update request was needed.
  EXPECT_EQ(ready.tried_keys, (std::set<std::string>{"card:c1"}));
  // The anonymous id header comes last in the headers that the prepared checkout hands to later
  // requests.
  EXPECT_EQ(ready.headers.back(),
            (std::pair<std::string, std::string>{"X-Anon-Id", "0123abcd-0123-4567-89ab-0123456789ab"}));
  EXPECT_EQ(f.step_names(), "item,conversation,checkout_build");
  const auto& sent = f.relay->requests;
  // Request 1 is the conversation, which carries the item id from the page and the seller id as
  // receiver. Request 2 is the build, which uses the transaction id returned by the conversation
  // as a number.
  EXPECT_EQ(sent[1].body, R"({"item_ids":["4242"],"receiver_id":"77"})");
  EXPECT_EQ(sent[2].body, R"({"purchase_items":[{"id":987654,"type":"transaction"}]})");
  // The build request and the prepared checkout share one header list, so later requests go out
  // with the same session headers.
  EXPECT_EQ(sent[2].headers, ready.headers);
  EXPECT_EQ(sent[1].headers[5].second, "csrf-token-1234");
  // The note is empty because the chosen card was found and used as is.
  EXPECT_EQ(vinted_payment_used(f), R"("card:c1"|)");
}

TEST(PrepareCheckout, TraceAndStoredMeansOfAPreparedCheckout) {
  PurchaseFixture f;
  f.script_through_build();
  ASSERT_EQ(final_text(f.prepare()), "ready");
  // Each trace step records the method, status, time, content type and the keys of the answer,
  // plus fields of its own. The item page adds its title, availability flags and seller reviews.
  // The conversation adds whether a purchase id came back and the transaction status. The build
  // adds its component names, its payment method keys and the total as the text received.
  EXPECT_EQ(
      test::steps_text(f.trace->steps()),
      R"([{"step":"item","method":"GET","status":200,"ms":0,"contentType":"text/html","pageTitle":"Jean 501 | Vinted",)"
      R"("keys":["item"],"closed":false,"reserved":false,"hidden":false,"stateId":null,"sellerReviews":12},)"
      R"({"step":"conversation","method":"POST","status":200,"ms":0,"contentType":"application/json",)"
      R"("keys":["conversation","transaction_id"],"hasPurchaseId":true,"transactionStatus":"pending"},)"
      R"({"step":"checkout_build","method":"POST","status":200,"ms":0,"contentType":"application/json",)"
      R"("keys":["code","checkout"],"code":0,"hasChecksum":true,"components":["pay_button_v2","payment_method",)"
      R"("shipping_address"],"paymentsAvailable":true,"total":"12.50","paymentMethodKeys":["cards","pay_in_methods",)"
      R"("selected_payment_method"],"shippingParts":["shipping_address"]}])");
  // The stored record keeps both the selected and the used key together with every offered option.
  // Card options carry their cardId and are marked automatable. The other kind of option is listed
  // but not automatable.
  EXPECT_EQ(
      f.relay->stored("vintedPayment"),
      R"({"at":1700000000000,"source":"checkout","selected":"card:c1","used":"card:c1","note":"",)"
      R"("options":[{"key":"card:c1","kind":"card","label":"Visa •••• 4242","automatable":true,"cardId":"c1"},)"
      R"({"key":"card:c2","kind":"card","label":"Mastercard •••• 5555","automatable":true,"cardId":"c2"},)"
      R"({"key":"google_pay","kind":"google_pay","label":"Google Pay","automatable":false}]})");
}

// The default is card c2 while the built checkout has c1 selected, so prepare must send the update
// request and take the checkout it returns.
TEST(PrepareCheckout, CardChangedToTheChosenOne) {
  PurchaseFixture f;
  f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
  f.limits.max_total = 50;
  f.script_through_build();
  // The update answers with a new checksum, chk-2, and a total of 12.4 for card c2. The prepared
  // checkout must take these values instead of those of the build.
  f.relay->answer("PUT", std::string(test::kUpdate), 200,
                  write_json(test::checkout_answer("chk-2", "12.4", "c2")));
  const CheckoutOutcome outcome = f.prepare();
  ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(outcome)) << final_text(outcome);
  const PreparedCheckout& ready = std::get<PreparedCheckout>(outcome);
  EXPECT_EQ(ready.checksum, "chk-2");
  EXPECT_EQ(ready.total, 12.4);
  EXPECT_EQ(ready.tried_keys, (std::set<std::string>{"card:c2"}));
  EXPECT_EQ(f.step_names(), "item,conversation,checkout_build,checkout_update");
  // The update request body names the card by its bare id, without the "card:" prefix of the key.
  EXPECT_NE(f.relay->requests.back().body->find(R"("card_id":"c2")"), std::string::npos);
  EXPECT_EQ(vinted_payment_used(f), R"("card:c2"|)");
}

// When the update request gets no answer, prepare keeps the checkout as built rather than ending
// the purchase.
TEST(PrepareCheckout, CardChangesThatFailOnTheNetworkKeepTheMarketplacesSelection) {
  PurchaseFixture f;
  f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
  f.script_through_build();
  f.relay->fail("PUT", std::string(test::kUpdate), "Délai dépassé");
  const CheckoutOutcome outcome = f.prepare();
  ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(outcome)) << final_text(outcome);
  const PreparedCheckout& ready = std::get<PreparedCheckout>(outcome);
  EXPECT_EQ(ready.checksum, "chk-1");
  // Both keys count as tried: c2 because its change was attempted, and c1 because the run fell
  // back to the marketplace's selection.
  EXPECT_EQ(ready.tried_keys, (std::set<std::string>{"card:c1", "card:c2"}));
  EXPECT_EQ(vinted_payment_used(f), R"("card:c1"|)");
}

TEST(PrepareCheckout, CardChangesRefusedByTheMarketplaceKeepItsSelection) {
  // A conflict and a server error are both treated as a refusal, and each leaves the built
  // checkout in use.
  for (const std::uint16_t status : {409, 500}) {
    PurchaseFixture f;
    f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
    f.script_through_build();
    // The body of a refused change is not read as a checkout.
    f.relay->answer("PUT", std::string(test::kUpdate), status, "{}", test::kJsonType);
    const CheckoutOutcome outcome = f.prepare();
    ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(outcome)) << status << " " << final_text(outcome);
    const PreparedCheckout& ready = std::get<PreparedCheckout>(outcome);
    EXPECT_EQ(ready.checksum, "chk-1");
    EXPECT_EQ(ready.tried_keys, (std::set<std::string>{"card:c1", "card:c2"}));
    EXPECT_EQ(vinted_payment_used(f), R"("card:c1"|)");
  }
}

TEST(PrepareCheckout, ChosenCardNoLongerOffered) {
  PurchaseFixture f;
  // The configured key matches no offered option.
  f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:gone"}})");
  f.script_through_build();
  ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(f.prepare()));
  // The run goes on with the marketplace's selection, and the stored note records that the chosen
  // means was not found.
  EXPECT_EQ(vinted_payment_used(f), R"("card:c1"|moyen choisi introuvable)");
}

TEST(PrepareCheckout, ContextFromTheEntrySkipsTheItemPage) {
  PurchaseFixture f;
  // The url is empty, so the item id comes from buyUrl. pageSession, oppositeUserId and sellerInfo
  // together stand in for what the item page would have supplied.
  f.entry = json_literal(
      R"({"url":"","buyUrl":"https://www.vinted.fr/items/4242?ref=x","domain":"HTTPS://www.Vinted.FR/",)"
      R"("pageSession":{"csrf":"tok","anonId":""},"oppositeUserId":77,"sellerInfo":{"stars":4.8,"reviews":40}})");
  // No item page answer is scripted, so a run that requested that page would fail.
  f.script_inquiry();
  f.script_build();
  // The domain prefixes are removed only in lower case.
  EXPECT_EQ(final_text(f.prepare()),
            R"({"state":"blocked","reason":"Domaine Vinted non autorisé ou incohérent."})");
  f.entry.as_object()["domain"] = "https://www.Vinted.FR/";
  EXPECT_EQ(final_text(f.prepare()), "ready");
  EXPECT_EQ(f.step_names(), "conversation,checkout_build");
  // The csrf value from pageSession is sent as the last header of the conversation request, even
  // though the anonId is empty.
  EXPECT_EQ(f.relay->requests[0].headers.back(),
            (std::pair<std::string, std::string>{"X-CSRF-Token", "tok"}));

  // Without any one of the three, the item page is read.
  for (const char* missing : {"pageSession", "oppositeUserId", "sellerInfo"}) {
    PurchaseFixture g;
    g.entry = json_literal(
        R"({"url":"https://www.vinted.fr/items/4242","pageSession":{"csrf":"tok"},"oppositeUserId":77,)"
        R"("sellerInfo":{"stars":4.8,"reviews":40}})");
    // Removes one of the three context keys, so the entry alone no longer gives prepare enough to
    // skip the item page.
    g.entry.as_object().erase(missing);
    g.script_through_build();
    EXPECT_EQ(final_text(g.prepare()), "ready") << missing;
    EXPECT_EQ(g.step_names(), "item,conversation,checkout_build") << missing;
  }
}

TEST(PrepareCheckout, LinksAndDomains) {
  struct Case {
    const char* entry;
    const char* reason;
  };
  // Each link is refused before any request is sent. Non-text urls, the plain http scheme, ports,
  // user info, other subdomains, lookalike hosts and a domain that disagrees with the url all
  // fail. Item paths that are not exactly digits after /items/ fail too, including a locale prefix
  // and non-ASCII digits.
  const Case cases[] = {
      {R"({"url":12})", "Lien Vinted invalide."},
      {R"({"url":"http://www.vinted.fr/items/4242"})", "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://www.vinted.fr:8443/items/4242"})", "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://jean@www.vinted.fr/items/4242"})", "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://shop.vinted.fr/items/4242"})", "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://www.vinted.fr.example.com/items/4242"})",
       "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://www.vinted.fr/items/4242","domain":"vinted.be"})",
       "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://www.vinted.fr/items/4242","domain":"vinted.fr "})",
       "Domaine Vinted non autorisé ou incohérent."},
      {R"({"url":"https://www.vinted.fr/items/123abc"})", "Identifiant d’article introuvable."},
      {R"({"url":"https://www.vinted.fr/fr/items/123"})", "Identifiant d’article introuvable."},
      {R"({"url":"https://www.vinted.fr/items/١٢٣"})", "Identifiant d’article introuvable."},
  };
  for (const auto& c : cases) {
    PurchaseFixture f;
    f.entry = json_literal(c.entry);
    const CheckoutOutcome outcome = f.prepare();
    ASSERT_TRUE(std::holds_alternative<FinalOutcome>(outcome)) << c.entry;
    EXPECT_EQ(final_text(outcome), std::string(R"({"state":"blocked","reason":")") + c.reason + "\"}")
        << c.entry;
    // A link refused this early carries no domain and no test flag in its outcome.
    EXPECT_FALSE(std::get<FinalOutcome>(outcome).domain);
    EXPECT_FALSE(std::get<FinalOutcome>(outcome).test);
    EXPECT_TRUE(f.relay->requests.empty());
  }
  // The entry's domain may carry a scheme, "www." and a final slash.
  for (const char* domain :
       {"vinted.fr", "http://vinted.fr", "https://vinted.fr/", "www.vinted.fr", "http://www.vinted.fr/"}) {
    PurchaseFixture f;
    // The default entry of the fixture already has a url, so only the domain given beside it
    // varies.
    f.entry.as_object()["domain"] = domain;
    f.script_through_build();
    EXPECT_EQ(final_text(f.prepare()), "ready") << domain;
  }
}

TEST(PrepareCheckout, FailureAnswersOfEachRequest) {
  using Setup = std::function<void(PurchaseFixture&)>;
  const std::string html_login = "<html><title>Connexion</title></html>";
  // Takes the error that parse_json_reply gives for an HTML page, so the cases expecting that text
  // match whatever wording the parser uses.
  const std::string unreadable = parse_json_reply(html_login).error();
  struct Case {
    const char* name;
    Setup setup;
    std::string result;
    const char* steps;
  };
  // Each case gives its setup, the expected final text and the steps reached. Problems with the
  // page or the data end as blocked. Network or HTTP failures of the conversation and the build
  // end as failed. Purchase rules end as rejected, and the day's budget ends as daily_limit.
  const Case cases[] = {
      {"item page: no answer",
       [](PurchaseFixture& f) { f.relay->fail("GET", std::string(test::kItemPage), "Délai dépassé"); },
       R"({"state":"blocked","reason":"Impossible de relire la fiche et le vendeur : Délai dépassé"})",
       "item"},
      {"item page: 403", [](PurchaseFixture& f) { f.script_item(403, ""); },
       R"({"state":"blocked","reason":"Session Vinted non connectée ou refus 403. Ouvre Vinted dans Chrome."})",
       "item"},
      {"item page: 401", [](PurchaseFixture& f) { f.script_item(401, ""); },
       R"({"state":"blocked","reason":"Session Vinted non connectée ou refus 403. Ouvre Vinted dans Chrome."})",
       "item"},
      {"item page: 404", [](PurchaseFixture& f) { f.script_item(404, ""); },
       R"({"state":"blocked","reason":"Fiche article indisponible (HTTP 404) : achat annulé."})", "item"},
      {"item page: 400", [](PurchaseFixture& f) { f.script_item(400, ""); },
       R"({"state":"blocked","reason":"Fiche article indisponible (HTTP 400) : achat annulé."})", "item"},
      {"item page: 402", [](PurchaseFixture& f) { f.script_item(402, ""); },
       R"({"state":"blocked","reason":"Fiche article indisponible (HTTP 402) : achat annulé."})", "item"},
      {"item page: a long error cut to 120 characters",
       [](PurchaseFixture& f) { f.relay->fail("GET", std::string(test::kItemPage), std::string(121, 'e')); },
       R"({"state":"blocked","reason":"Impossible de relire la fiche et le vendeur : )" +
           std::string(120, 'e') + R"("})",
       "item"},
      {"item page: another page", [&](PurchaseFixture& f) { f.script_item(200, html_login); },
       R"({"state":"blocked","reason":"Fiche article illisible (page Vinted inattendue) : achat annulé."})",
       "item"},
      {"item reserved",
       [](PurchaseFixture& f) {
         // The page says the item can be bought but is reserved, and the reserved flag alone is
         // enough to block.
         f.script_item(200, test::item_page_html(R"("can_buy":true,"is_reserved":true)"));
       },
       R"({"state":"blocked","reason":"Disponibilité non confirmée, ou article déjà réservé/vendu."})",
       "item"},
      {"seller below the minimum",
       [](PurchaseFixture& f) {
         // The default item page reports 12 seller reviews, below the minimum of 50, so the reason
         // quotes both numbers.
         f.limits.config = json_literal(R"({"minSellerReviews":50})");
         f.script_item();
       },
       R"({"state":"rejected","reason":"Vendeur avec seulement 12 avis (ton minimum : 50)."})", "item"},
      {"inquiry: refused by the relay",
       [](PurchaseFixture& f) {
         f.script_item();
         // The relay's refusal text is passed on unchanged after the prefix of the reason.
         f.relay->fail("POST", std::string(test::kInquiry), "requête refusée : hors Vinted");
       },
       R"({"state":"failed","reason":"Erreur réseau demande d’achat : requête refusée : hors Vinted"})",
       "item,conversation"},
      {"inquiry: 500",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry(500, "{}");
       },
       R"({"state":"failed","reason":"Échec de la demande d'achat (HTTP 500)."})", "item,conversation"},
      {"inquiry: a login page",
       [&](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry(200, html_login);
       },
       R"({"state":"failed","reason":"Erreur réseau demande d’achat : )" + unreadable + "\"}",
       "item,conversation"},
      {"inquiry: no transaction",
       [](PurchaseFixture& f) {
         f.script_item();
         // A JSON array parses, but it has no transaction_id to read.
         f.script_inquiry(200, R"([1])");
       },
       R"({"state":"blocked","reason":"Transaction introuvable dans la réponse de Vinted."})",
       "item,conversation"},
      {"inquiry: 16-digit transaction",
       [](PurchaseFixture& f) {
         f.script_item();
         // A 16-digit transaction id is refused, whereas the six-digit 987654 of the default
         // answer is accepted.
         f.script_inquiry(200, R"({"transaction_id":"1234567890123456"})");
       },
       R"({"state":"blocked","reason":"Transaction introuvable dans la réponse de Vinted."})",
       "item,conversation"},
      {"inquiry: transaction of other digits",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry(200, R"({"transaction_id":"١٢٣"})");
       },
       R"({"state":"blocked","reason":"Transaction introuvable dans la réponse de Vinted."})",
       "item,conversation"},
      {"build: no answer",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         f.relay->fail("POST", std::string(test::kBuild), "extension déconnectée");
       },
       R"({"state":"failed","reason":"Erreur réseau checkout build : extension déconnectée"})",
       "item,conversation,checkout_build"},
      {"build: anti-robot",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         // An HTML 403 on the build is flagged as anti-bot, while a JSON 500 gives antiBot false.
         // Both keep the failed state.
         f.script_build(403, "<html></html>", test::kHtmlType);
       },
       R"({"state":"failed","reason":"Échec préparation checkout (HTTP 403 : anti-robot DataDome).","antiBot":true})",
       "item,conversation,checkout_build"},
      {"build: 500",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         f.script_build(500, "{}");
       },
       R"({"state":"failed","reason":"Échec préparation checkout (HTTP 500).","antiBot":false})",
       "item,conversation,checkout_build"},
      {"build: unreadable",
       [&](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         f.script_build(200, html_login);
       },
       R"({"state":"failed","reason":"Erreur réseau checkout build : )" + unreadable + "\"}",
       "item,conversation,checkout_build"},
      {"build: no checkout id",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         f.script_build(200, R"({"checkout":{"id":null}})");
       },
       R"({"state":"blocked","reason":"Identifiant du checkout introuvable."})",
       "item,conversation,checkout_build"},
      {"build: currency not confirmed",
       [](PurchaseFixture& f) {
         f.script_item();
         f.script_inquiry();
         Json answer = test::checkout_answer();
         // The currency code must match exactly, so lower case "eur" leaves the total unverified.
         // The purchase id is already known and is reported with the reason.
         answer.at_pointer("/checkout/components/pay_button_v2/total/price/currency_code") = "eur";
         f.script_build(200, write_json(answer));
       },
       R"({"state":"blocked","reason":"Total non vérifié.","purchaseId":"555"})",
       "item,conversation,checkout_build"},
      {"build: above the maximum",
       [](PurchaseFixture& f) {
         // A total of 12.5 against a maximum of 10 is rejected, and the message writes the amounts
         // with a decimal comma.
         f.limits.max_total = 10;
         f.script_through_build();
       },
       R"({"state":"rejected","reason":"Total avec frais (12,5 €) au-dessus de ton maximum par achat (10 €).","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build"},
      {"card change: unreadable",
       [&](PurchaseFixture& f) {
         f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
         f.script_through_build();
         // The update returns 200, but its body is HTML, so no payment may follow. The total
         // reported is still the built one, 12.5.
         f.relay->answer("PUT", std::string(test::kUpdate), 200, html_login);
       },
       R"({"state":"blocked","reason":"Vinted a accepté le changement de carte, mais le nouveau checkout est illisible. Aucun paiement lancé.","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build,checkout_update"},
      {"card change: another checkout id",
       [](PurchaseFixture& f) {
         f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
         f.script_through_build();
         Json answer = test::checkout_answer("chk-2");
         // A different checkout id in the update answer blocks the purchase even though the answer
         // is otherwise valid.
         answer.at_pointer("/checkout/id") = 556;
         f.relay->answer("PUT", std::string(test::kUpdate), 200, write_json(answer));
       },
       R"({"state":"blocked","reason":"Le checkout a changé après le choix de la carte, mais le nouveau total ou son identifiant n’est pas confirmé. Aucun paiement lancé.","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build,checkout_update"},
      {"card change: total above the maximum",
       [](PurchaseFixture& f) {
         f.limits.config = json_literal(R"({"paymentDefault":{"key":"card:c2"}})");
         f.script_through_build();
         // The update's new total of 80 is reported in the outcome, but it is not confirmed, so
         // the purchase is blocked.
         f.relay->answer("PUT", std::string(test::kUpdate), 200,
                         write_json(test::checkout_answer("chk-2", "80")));
       },
       R"({"state":"blocked","reason":"Le checkout a changé après le choix de la carte, mais le nouveau total ou son identifiant n’est pas confirmé. Aucun paiement lancé.","total":80,"purchaseId":"555"})",
       "item,conversation,checkout_build,checkout_update"},
      {"day's budget",
       [](PurchaseFixture& f) {
         // 10 € remain of 30 € and the total is 12.5, so the purchase exceeds the day's budget.
         // The message gives both the remaining and the daily amounts.
         f.limits.spent = 20;
         f.limits.remaining_budget = 10;
         f.limits.daily_budget = 30;
         f.script_through_build();
       },
       R"({"state":"daily_limit","reason":"Budget du jour dépassé : il reste 10 € sur 30 € (cet achat : 12,5 € frais compris).","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build"},
      {"spent beyond the budget",
       [](PurchaseFixture& f) {
         // A negative remaining budget is shown as 0 €. Without a daily budget, the message has no
         // "sur … €" part.
         f.limits.remaining_budget = -5;
         f.script_through_build();
       },
       R"({"state":"daily_limit","reason":"Budget du jour dépassé : il reste 0 € (cet achat : 12,5 € frais compris).","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build"},
      {"remaining budget not a number",
       [](PurchaseFixture& f) {
         // A remaining budget that is not a number is shown as 0 € and refuses the purchase.
         f.limits.remaining_budget = std::nan("");
         f.script_through_build();
       },
       R"({"state":"daily_limit","reason":"Budget du jour dépassé : il reste 0 € (cet achat : 12,5 € frais compris).","total":12.5,"purchaseId":"555"})",
       "item,conversation,checkout_build"},
  };
  for (const auto& c : cases) {
    PurchaseFixture f;
    c.setup(f);
    const CheckoutOutcome outcome = f.prepare();
    EXPECT_EQ(final_text(outcome), c.result) << c.name;
    EXPECT_EQ(f.step_names(), c.steps) << c.name;
    // The payment means are stored only once the card choice is done: of these, by the budget refusals.
    EXPECT_EQ(f.relay->storage.contains("vintedPayment"), c.result.find("daily_limit") != std::string::npos)
        << c.name;
    // Past the link checks, every final outcome carries the domain that was read, unlike the early
    // refusals in LinksAndDomains.
    if (std::holds_alternative<FinalOutcome>(outcome)) {
      EXPECT_EQ(std::get<FinalOutcome>(outcome).domain, "vinted.fr") << c.name;
      EXPECT_FALSE(std::get<FinalOutcome>(outcome).test) << c.name;
    }
  }
}

// The checkout id goes into the path of every later request and into the results, the stored records and
// the buy events: an id that could not be a path segment or be withdrawn is refused before anything is sent.
TEST(PrepareCheckout, CheckoutIdsThatCannotNameThePurchase) {
  // 128 characters in all, the longest id that is accepted.
  const std::string id128 = "c" + std::string(127, '7');
  struct Case {
    const char* name;
    Json id;
    bool test;
    std::string result;
  };
  const std::string refused = R"({"state":"blocked","reason":"Identifiant du checkout introuvable."})";
  // Values that are neither a number nor text, dot paths, ids over 128 characters and a 301-digit
  // number are all refused, in test mode as well as for real. A 128-character id and an id with a
  // dot inside it pass.
  const Case cases[] = {
      // Neither a number nor a text, whatever json_text would make of it.
      {"the JSON value true", true, false, refused},
      {"current folder", ".", false, refused},
      {"parent folder", "..", false, refused},
      {"parent folder in a test", "..", true, refused},
      {"129 characters", Json("c" + std::string(128, '7')), false, refused},
      {"129 characters in a test", Json("c" + std::string(128, '7')), true, refused},
      {"129 characters, 128 of them white space", Json("7" + std::string(128, ' ')), false, refused},
      {"one megabyte", Json(std::string(1 << 20, '7')), true, refused},
      {"a number of 301 digits", json_literal("1" + std::string(300, '0')), true, refused},
      {"128 characters in a test", Json(id128), true,
       R"({"state":"test_ok","reason":"Test réussi : checkout prêt, total 12.50 € frais compris. Une conversation )"
       R"(Vinted a pu être ouverte. Paiement NON lancé. Paiement : Visa •••• 4242.","total":12.5,"purchaseId":")" +
           id128 + "\"}"},
      {"a dot inside the id", "5.5", true,
       R"({"state":"test_ok","reason":"Test réussi : checkout prêt, total 12.50 € frais compris. Une conversation )"
       R"(Vinted a pu être ouverte. Paiement NON lancé. Paiement : Visa •••• 4242.","total":12.5,"purchaseId":"5.5"})"},
  };
  for (const auto& c : cases) {
    PurchaseFixture f;
    f.limits.test = c.test;
    f.script_item();
    f.script_inquiry();
    Json answer = test::checkout_answer();
    // Only the checkout id of the build answer changes. The rest of the default answer still reads
    // as a valid checkout with a total of 12.5.
    answer.at_pointer("/checkout/id") = c.id;
    f.script_build(200, write_json(answer));
    const CheckoutOutcome outcome = f.prepare();
    EXPECT_EQ(final_text(outcome), c.result) << c.name;
    // Every case stops at the build, so a refused id never reaches a later request.
    EXPECT_EQ(f.step_names(), "item,conversation,checkout_build") << c.name;
  }

  // At the limit the id is read and kept whole.
  PurchaseFixture f;
  f.script_item();
  f.script_inquiry();
  Json answer = test::checkout_answer();
  answer.at_pointer("/checkout/id") = id128;
  f.script_build(200, write_json(answer));
  const CheckoutOutcome outcome = f.prepare();
  ASSERT_TRUE(std::holds_alternative<PreparedCheckout>(outcome)) << final_text(outcome);
  // The purchase id equals the full 128 characters, with nothing cut.
  EXPECT_EQ(std::get<PreparedCheckout>(outcome).purchase_id, id128);
}

TEST(PrepareCheckout, TestModeStopsAtTheCheckout) {
  struct Case {
    const char* name;
    std::optional<double> maximum;
    Json answer;
    const char* result;
  };
  Json unpriced = test::checkout_answer();
  // An amount of "0" leaves no verified total, so the test outcome has a null total.
  unpriced.at_pointer("/checkout/components/pay_button_v2/total/price/amount") = "0";
  Json unavailable = test::checkout_answer();
  // The total is read, but payments are not available, which stops the test at the checkout while
  // still reporting 12.5.
  unavailable.at_pointer("/checkout/components/pay_button_v2/payments_available") = false;
  // In test mode, a total above the maximum still gives test_ok, and the reason notes that a real
  // run would have refused it.
  const Case cases[] = {
      {"within the maximum", 50, test::checkout_answer(),
       R"({"state":"test_ok","reason":"Test réussi : checkout prêt, total 12.50 € frais compris. Une conversation Vinted a pu être ouverte. Paiement NON lancé. Paiement : Visa •••• 4242.","total":12.5,"purchaseId":"555"})"},
      {"above the maximum", 10, test::checkout_answer(),
       R"({"state":"test_ok","reason":"Test réussi : checkout prêt, total 12.50 € frais compris (au-dessus de ton budget de 10 € : en réel, il aurait été refusé). Une conversation Vinted a pu être ouverte. Paiement NON lancé. Paiement : Visa •••• 4242.","total":12.5,"purchaseId":"555"})"},
      {"no total", 50, unpriced,
       R"({"state":"test_blocked","reason":"Test arrêté au checkout : Total non vérifié. Une conversation Vinted a pu être ouverte. Paiement NON lancé.","total":null,"purchaseId":"555"})"},
      {"total read but payment unavailable", 50, unavailable,
       R"({"state":"test_blocked","reason":"Test arrêté au checkout : Paiement indisponible. Une conversation Vinted a pu être ouverte. Paiement NON lancé.","total":12.5,"purchaseId":"555"})"},
  };
  for (const auto& c : cases) {
    PurchaseFixture f;
    f.limits.test = true;
    f.limits.max_total = c.maximum;
    // Seller rules do not apply to a test.
    f.limits.config = json_literal(R"({"minSellerReviews":50})");
    f.script_item();
    f.script_inquiry();
    f.script_build(200, write_json(c.answer));
    const CheckoutOutcome outcome = f.prepare();
    EXPECT_EQ(final_text(outcome), c.result) << c.name;
    ASSERT_TRUE(std::holds_alternative<FinalOutcome>(outcome));
    EXPECT_TRUE(std::get<FinalOutcome>(outcome).test);
    // A test stores no payment means that was used, so the record reads null with an empty note.
    EXPECT_EQ(vinted_payment_used(f), "null|");
  }
}

// The registry hears of a real checkout as soon as it is built, and never of a test checkout: that one is
// not withdrawn, so a record of it would only be withdrawn by a later start.
TEST(PrepareCheckout, OnlyARealCheckoutIsToldToItsRegistry) {
  // The same run is made for real and as a test, with a registry that records what it is told.
  for (const bool test_mode : {false, true}) {
    PurchaseFixture f;
    auto registry = std::make_shared<test::RecordingRegistry>();
    f.registry = registry;
    f.limits.test = test_mode;
    f.script_through_build();
    f.prepare();
    // The registry entry joins the purchase id and the domain, and it is made only for the real
    // run.
    EXPECT_EQ(registry->opened_checkouts,
              test_mode ? std::vector<std::string>{} : std::vector<std::string>{"555 vinted.fr"})
        << test_mode;
    // Preparation never reports a payment, whichever mode it runs in.
    EXPECT_TRUE(registry->payments.empty()) << test_mode;
  }
}

TEST(ReadCheckout, VerifiesIdChecksumCurrencyAndTotal) {
  struct Case {
    const char* answer;
    std::optional<double> maximum;
    const char* reading;  // state|reason|total|checksum|id
  };
  // A text id and checksum are accepted with spaces: the id is trimmed to "7", while the checksum
  // is kept with its spaces. A text amount may use a comma. A missing or non-zero code, an id of 0
  // and a blank checksum make the checkout incomplete. A text amount with three decimals is
  // unverified, but the number 12.345 passes. Against a maximum of 50, 50.004 rounds to 5000 cents
  // and passes, while 50.006 rounds to 5001 cents and is rejected. A missing maximum is shown as
  // "?". payments_available must be the boolean true. Rejected and blocked readings carry no
  // checksum and no id.
  const Case cases[] = {
      {R"({"code":0,"checkout":{"id":" 7 ","checksum":" c ","components":{"pay_button_v2":{"payments_available":true,"total":{"price":{"amount":"12,5","currency_code":"EUR"}}}}}})",
       50, "total_verified|Total avec frais vérifié dans le budget.|12.5| c |7"},
      {R"({"checkout":{"id":7,"checksum":"c"}})", 50, "blocked|Checkout incomplet.|||"},
      {R"({"code":1,"checkout":{"id":7,"checksum":"c"}})", 50, "blocked|Checkout incomplet.|||"},
      {R"({"code":0,"checkout":{"id":0,"checksum":"c"}})", 50, "blocked|Checkout incomplet.|||"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"  "}})", 50, "blocked|Checkout incomplet.|||"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"total":{"price":{"amount":"12.345","currency_code":"EUR"}}}}}})",
       50, "blocked|Total non vérifié.|||"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"payments_available":true,"total":{"price":{"amount":12.345,"currency_code":"EUR"}}}}}})",
       50, "total_verified|Total avec frais vérifié dans le budget.|12.345|c|7"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"payments_available":true,"total":{"price":{"amount":50.004,"currency_code":"EUR"}}}}}})",
       50, "total_verified|Total avec frais vérifié dans le budget.|50.004|c|7"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"payments_available":true,"total":{"price":{"amount":50.006,"currency_code":"EUR"}}}}}})",
       50, "rejected|Total avec frais (50,01 €) au-dessus de ton maximum par achat (50 €).|50.006||"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"total":{"price":{"amount":"9","currency_code":"EUR"}}}}}})",
       std::nullopt, "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (? €).|9||"},
      {R"({"code":0,"checkout":{"id":7,"checksum":"c","components":{"pay_button_v2":{"payments_available":"true","total":{"price":{"amount":"9","currency_code":"EUR"}}}}}})",
       50, "blocked|Paiement indisponible.|9||"},
  };
  for (const auto& c : cases) {
    const CheckoutReading r = read_checkout(json_literal(c.answer), c.maximum);
    const std::string got = r.state + "|" + r.reason + "|" + (r.total ? number_text(*r.total) : "") + "|" +
                            r.checksum.value_or("") + "|" + r.id.value_or("");
    EXPECT_EQ(got, c.reading) << c.answer;
  }
  // The id's limit counts characters of the text as received, white space included.
  struct IdCase {
    std::string id;
    std::optional<std::string> read;
  };
  // 128 "é" take 256 bytes in UTF-8 but are still accepted, which shows that the limit counts
  // characters and not bytes.
  std::string accents;
  for (int i = 0; i < 128; ++i) accents += "é";
  // The leading space counts toward the limit and is then trimmed from the id that is read: one
  // space plus 127 digits gives 127 digits, while one space plus 128 digits is refused.
  const IdCase ids[] = {
      {std::string(128, '7'), std::string(128, '7')},
      {std::string(129, '7'), std::nullopt},
      {accents, accents},
      {accents + "é", std::nullopt},
      {" " + std::string(127, '7'), std::string(127, '7')},
      {" " + std::string(128, '7'), std::nullopt},
  };
  for (const auto& c : ids) {
    Json answer = test::checkout_answer();
    answer.at_pointer("/checkout/id") = c.id;
    const CheckoutReading r = read_checkout(answer, 50);
    EXPECT_EQ(r.id, c.read) << c.id;
    EXPECT_EQ(r.state, c.read ? "total_verified" : "blocked") << c.id;
  }
  // Smallest id, amount and maximum that count, and maximums that cannot be used.
  struct Bound {
    const char* id;
    const char* amount;
    std::optional<double> maximum;
    const char* reading;  // state|reason|total|id
  };
  const double inf = std::numeric_limits<double>::infinity();
  // A total equal to its maximum passes, whether 1, 0.5 or 0.01. A zero or negative amount is
  // unverified, and a negative id makes the checkout incomplete. A maximum that is zero, negative,
  // infinite or not a number cannot be used, so it is shown as "?" and every total is rejected.
  const Bound bounds[] = {
      {"1", R"("1")", 1, "total_verified|Total avec frais vérifié dans le budget.|1|1"},
      {"7", R"("0,5")", 0.5, "total_verified|Total avec frais vérifié dans le budget.|0.5|7"},
      {"7", "0.01", 0.01, "total_verified|Total avec frais vérifié dans le budget.|0.01|7"},
      {"7", R"("0")", 50, "blocked|Total non vérifié.||"},
      {"7", "0", 50, "blocked|Total non vérifié.||"},
      {"7", "-3", 50, "blocked|Total non vérifié.||"},
      {"-7", R"("9")", 50, "blocked|Checkout incomplet.||"},
      {"7", R"("9")", 0.5, "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (0,5 €).|9|"},
      {"7", R"("9")", 0, "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (? €).|9|"},
      // A zero maximum is unusable even for a total that rounds to 0 cents.
      {"7", "0.004", 0, "rejected|Total avec frais (0 €) au-dessus de ton maximum par achat (? €).|0.004|"},
      {"7", R"("9")", -20, "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (? €).|9|"},
      {"7", R"("9")", inf, "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (? €).|9|"},
      {"7", R"("9")", std::nan(""),
       "rejected|Total avec frais (9 €) au-dessus de ton maximum par achat (? €).|9|"},
  };
  for (const auto& b : bounds) {
    Json answer = test::checkout_answer("c", b.amount);
    answer.at_pointer("/checkout/id") = json_literal(b.id);
    const CheckoutReading r = read_checkout(answer, b.maximum);
    const std::string got =
        r.state + "|" + r.reason + "|" + (r.total ? number_text(*r.total) : "") + "|" + r.id.value_or("");
    EXPECT_EQ(got, b.reading) << b.id << " " << b.amount << " " << b.maximum.value_or(-1);
  }
  // A checksum of 8193 characters makes the checkout incomplete, just as a missing one does.
  const std::string long_checksum(8193, 'c');
  EXPECT_EQ(read_checkout(
                JsonObject{{"code", 0}, {"checkout", JsonObject{{"id", 7}, {"checksum", long_checksum}}}}, 50)
                .reason,
            "Checkout incomplet.");
}

TEST(PrepareCheckout, SellerRecordsNeedAPositiveIntegerId) {
  struct Case {
    std::optional<Json> seller;
    bool kept;
  };
  // The seller is kept whole only when it is an object whose id is a positive integer number. 77.0
  // counts as an integer, while 0, -3, 1.5, the text "77", a missing id, an array and a bare
  // number do not.
  const Case cases[] = {
      {std::nullopt, false},
      {json_literal(R"({"id":1,"login":"x"})"), true},
      {json_literal(R"({"id":77.0})"), true},
      {json_literal(R"({"id":0})"), false},
      {json_literal(R"({"id":-3})"), false},
      {json_literal(R"({"id":1.5})"), false},
      {json_literal(R"({"id":"77"})"), false},
      {json_literal(R"({"login":"x"})"), false},
      {json_literal("[77]"), false},
      {json_literal("77"), false},
  };
  for (const auto& c : cases) {
    const std::string shown = c.seller ? write_json(*c.seller) : "(none)";
    const std::optional<Json> kept = object_with_integer_id(c.seller);
    ASSERT_EQ(kept.has_value(), c.kept) << shown;
    if (kept) {
      EXPECT_EQ(*kept, *c.seller) << shown;
    }
  }
  // optional_json_number maps no value to no value, and a double to a JSON number that is written
  // without a useless fraction: 12.0 gives "12".
  EXPECT_FALSE(optional_json_number(std::nullopt));
  EXPECT_EQ(write_json(optional_json_number(12.0).value_or(nullptr)), "12");
  EXPECT_EQ(write_json(optional_json_number(-0.5).value_or(nullptr)), "-0.5");
}

TEST(PurchaseLimits, FromThePurchaseRules) {
  // maxTotal is read as a number, but a dailyBudget given as text is not taken, so the daily
  // budget stays absent.
  const PurchaseLimits limits = read_budget_limits(json_literal(R"({"maxTotal":80,"dailyBudget":"30"})"));
  EXPECT_EQ(limits.max_total, 80);
  EXPECT_FALSE(limits.daily_budget);
  EXPECT_FALSE(limits.remaining_budget);
  // Without a value in the rules, the verify delay is 5000 ms and the run is not a test.
  EXPECT_EQ(limits.verify_delay_ms, 5000u);
  EXPECT_FALSE(limits.test);
  // round2 turns euros into whole cents, rounded to the nearest: 10.004 gives 1000 and 10.006
  // gives 1001. NaN gives 0, values out of range are capped at the int64 bounds, and negatives are
  // rounded symmetrically, so -0.004 gives 0.
  EXPECT_EQ(round2(10.004), 1000);
  EXPECT_EQ(round2(10.006), 1001);
  EXPECT_EQ(round2(std::nan("")), 0);
  EXPECT_EQ(round2(1e300), std::numeric_limits<std::int64_t>::max());
  EXPECT_EQ(round2(-1e300), std::numeric_limits<std::int64_t>::min());
  EXPECT_EQ(round2(-10.006), -1001);
  EXPECT_EQ(round2(-0.004), 0);

  // The day's budget: equal cents pass; without a daily budget, what was spent plus what remains.
  struct Day {
    std::optional<double> daily;
    double spent;
    std::optional<double> remaining;
    double total;
    bool within;
  };
  // With 30 € a day and 20 € spent, a total of 10.004 comes to 3000 cents and passes, while 10.006
  // comes to 3001 cents and fails. Without a daily budget, 5 € spent plus 10 € remaining allows 10
  // € but not 10.006 €. With neither a daily nor a remaining budget, even 1e9 € passes.
  const Day days[] = {
      {30, 20, 10, 10, true},
      {30, 20, 10, 10.004, true},
      {30, 20, 10, 10.006, false},
      {std::nullopt, 5, 10, 10, true},
      {std::nullopt, 5, 10, 10.006, false},
      {std::nullopt, 0, std::nullopt, 1e9, true},
      // A budget lowered below what was spent: nothing more, not even what rounds to the spent cents.
      {0.06, 0.065, 0, 0.005, false},
  };
  for (const auto& d : days) {
    PurchaseLimits day;
    day.daily_budget = d.daily;
    day.spent = d.spent;
    day.remaining_budget = d.remaining;
    EXPECT_EQ(within_day_budget(day, d.total), d.within) << d.spent << " " << d.total;
  }
}

}  // namespace
}  // namespace kr
