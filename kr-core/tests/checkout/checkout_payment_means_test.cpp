/*
 * Tests reading payment means from a checkout component's JSON and choosing among them.
 * list_payment_means turns the cards and pay_in_methods arrays into PaymentOption records with
 * keys like card:<id>, method:<code> or google_pay, plus labels and the current selection.
 * options_text serialises them so whole outputs can be compared. settings_payment_record and
 * save_checkout_payment_options build the stored record, the latter through a fake relay and a
 * fixed clock. saved_card_option, resolve_payment_choice and payment_notice then weigh the user's
 * stored rules against the listed means.
 */
#include "checkout/card_choice.hpp"
#include "checkout/payment_means.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

using test::json_literal;

// Serialises each option through payment_option_record, in list order, as one JSON array.
std::string options_text(const PaymentMeans& means) {
  JsonArray out;
  for (const auto& o : means.options) out.emplace_back(payment_option_record(o));
  return write_json(out);
}

TEST(PaymentMeans, CardsAreReadInOrderWithTheirLabels) {
  const Json cards = json_literal(R"({"cards":[
    {"id":123,"brand":"VISA","last4":"4242"},
    {"card_id":"m1","masked_number":"•••• •••• •••• 1881"},
    {"id":"d1","display_name":"Carte perso"},
    {"id":"d2","display_name":"Carte 4970101234567890"},
    {"public_id":"x.y","last4":"1111"},
    {"id":"d3","brand":" american express "},
    {"id":"d1","last4":"9999"},
    {"id":null,"card_id":"n1","title":"écrire à moi@mail.example.fr"}
  ]})");
  // Ids may be numbers, so 123 becomes "123", and a null id falls back to card_id. The public_id
  // card and the second d1 give no option. Fallback labels number cards by their place in the raw
  // array: d2 is fourth and d3 sixth. An email in a title is replaced by [email].
  EXPECT_EQ(
      options_text(list_payment_means(cards)),
      R"([{"key":"card:123","kind":"card","label":"Visa •••• 4242","automatable":true,"cardId":"123"},)"
      R"({"key":"card:m1","kind":"card","label":"Carte •••• 1881","automatable":true,"cardId":"m1"},)"
      R"({"key":"card:d1","kind":"card","label":"Carte perso","automatable":true,"cardId":"d1"},)"
      // A display name holding a card number is not used; the skipped card still counts for positions.
      R"({"key":"card:d2","kind":"card","label":"Carte enregistrée 4","automatable":true,"cardId":"d2"},)"
      R"({"key":"card:d3","kind":"card","label":"American express 6","automatable":true,"cardId":"d3"},)"
      R"({"key":"card:n1","kind":"card","label":"écrire à [email]","automatable":true,"cardId":"n1"}])");
}

TEST(PaymentMeans, CardLabelsComeOnlyFromNonBlankTexts) {
  struct Case {
    const char* card;
    std::string label;
  };
  // Text labels are tried in turn, and blank or non-string ones are skipped. A run of six digits
  // rules a text out, while five digits are kept. A one-letter brand and one over 20 letters are
  // not used. last4 must give four digits, taken from a number or from the first member that has
  // them.
  const Case cases[] = {
      {R"({"id":"a","display_name":5})", "Carte enregistrée 1"},
      {R"({"id":"a","display_name":""})", "Carte enregistrée 1"},
      {R"({"id":"a","display_name":" \t","title":"Perso"})", "Perso"},
      {R"({"id":"a","name":{"x":"Perso"},"label":"Pro"})", "Pro"},
      {R"({"id":"a","label":"Carte 123456"})", "Carte enregistrée 1"},
      {R"({"id":"a","label":"Carte 12345"})", "Carte 12345"},
      {R"({"id":"a","brand":"V"})", "Carte enregistrée 1"},
      {R"({"id":"a","brand":"abcdefghijklmnopqrst"})", "Abcdefghijklmnopqrst 1"},
      {R"({"id":"a","brand":"abcdefghijklmnopqrstu"})", "Carte enregistrée 1"},
      {R"({"id":"a","last4":4242})", "Carte •••• 4242"},
      {R"({"id":"a","last4":"424"})", "Carte enregistrée 1"},
      // Brands are written with one capital, whatever their case.
      {R"({"id":"a","brand":"zazou"})", "Zazou 1"},
      {R"({"id":"a","brand":"ZAZA"})", "Zaza 1"},
      // The last four digits come from the first member that has them, trailing non-digits left out.
      {R"({"id":"a","last4":"xx","card_number":"1234"})", "Carte •••• 1234"},
      {R"j({"id":"a","masked_number":"**** 1234 (exp)"})j", "Carte •••• 1234"},
  };
  for (const auto& c : cases) {
    const PaymentMeans means = list_payment_means(JsonObject{{"cards", JsonArray{json_literal(c.card)}}});
    ASSERT_EQ(means.options.size(), 1u) << c.card;
    EXPECT_EQ(means.options[0].label, c.label) << c.card;
  }
  // A label is cut to 40 characters after redaction; a 40-character id is a card id, 41 is not.
  const PaymentMeans long_label = list_payment_means(JsonObject{
      {"cards", JsonArray{JsonObject{{"id", std::string(40, 'i')}, {"title", std::string(41, 'a')}},
                          JsonObject{{"id", std::string(41, 'i')}}}}});
  // The card with the 41-character id gives no option, so only the first card is listed.
  ASSERT_EQ(long_label.options.size(), 1u);
  EXPECT_EQ(long_label.options[0].label, std::string(40, 'a'));
}

TEST(PaymentMeans, AtMostTenCardsAndTenOtherMeans) {
  JsonArray cards, methods;
  for (int i = 1; i <= 11; ++i) {
    cards.emplace_back(JsonObject{{"id", "c" + std::to_string(i)}});
    methods.emplace_back(JsonObject{{"code", "M" + std::to_string(i)}});
  }
  const PaymentMeans means = list_payment_means(JsonObject{{"cards", cards}, {"pay_in_methods", methods}});
  // Eleven of each go in and ten of each come out, cards first. Index 9 is the tenth card and
  // index 19 the tenth method, whose code is lowercased in its key.
  ASSERT_EQ(means.options.size(), 20u);
  EXPECT_EQ(means.options[9].key, "card:c10");
  EXPECT_EQ(means.options[19].key, "method:m10");
  // A component that is an array rather than an object gives no options.
  EXPECT_FALSE(list_payment_means(Json(JsonArray{})).options.size());
}

TEST(PaymentMeans, OtherMeansAndTheSelection) {
  const Json component = json_literal(R"({
    "cards":[{"id":"c1","last4":"4242"}],
    "pay_in_methods":[
      {"code":"PAYPAL_WALLET"},{"code":"x","enabled":false},{"code":"Y_Z","enabled":0},
      {"payment_method":"card","code":"ANY"},{"code":"CREDIT_CARD"},{"payment_method":"GooglePay"},
      {"code":"google_pay"},{"code":"---"},null,{"code":"WALLET_BANCONTACT_PAYCONIQ_EXTRA_LONG_NAME_HERE"}],
    "selected_payment_method":{"card":{"id":"c1"}}})");
  const PaymentMeans means = list_payment_means(component);
  // Methods with enabled false or 0 are left out. Methods that name a card are left out too, since
  // cards come from the cards array. The Google Pay spellings collapse into one google_pay option,
  // while "---" and null give nothing. A long code is cut to 30 characters in its key, and its
  // label swaps "_" for spaces and capitalises the first letter.
  EXPECT_EQ(
      options_text(means),
      R"([{"key":"card:c1","kind":"card","label":"Carte •••• 4242","automatable":true,"cardId":"c1"},)"
      R"({"key":"method:paypal_wallet","kind":"other","label":"Paypal wallet","automatable":false},)"
      R"({"key":"method:y_z","kind":"other","label":"Y z","automatable":false},)"
      R"({"key":"google_pay","kind":"google_pay","label":"Google Pay","automatable":false},)"
      R"({"key":"method:wallet_bancontact_payconiq_ext","kind":"other","label":"Wallet bancontact payconiq ext","automatable":false}])");
  // The selection comes from selected_payment_method.card.id, and c1 is listed.
  EXPECT_EQ(means.selected, "card:c1");

  struct Case {
    const char* component;
    std::optional<std::string> selected;
  };
  // A Google Pay selection, or type "google", wins over a selected card. A selected card id that
  // is not listed gives no selection. Method codes match whatever their case, because both sides
  // go through method_key.
  const Case cases[] = {
      // Google Pay selected wins, listed or not.
      {R"({"selected_payment_method":{"card_id":"c1","pay_in_method":{"code":"GOOGLE_PAY"}},"cards":[{"id":"c1"}]})",
       "google_pay"},
      {R"({"type":"google","cards":[{"id":"c1"}],"selected_card_id":"c1"})", "google_pay"},
      {R"({"cards":[{"id":"c1"}],"selected_payment_method":{"payment_method":{"card_id":"c1"}}})", "card:c1"},
      {R"({"cards":[{"id":"c1"}],"selected_card_id":"c9"})", std::nullopt},
      {R"({"pay_in_methods":[{"code":"PAYPAL"}],"selected_payment_method":{"pay_in_method":{"code":"PayPal"}}})",
       "method:paypal"},
      {R"({"cards":[{"id":"c1"}]})", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(list_payment_means(json_literal(c.component)).selected, c.selected) << c.component;
}

TEST(PaymentMeans, FindCardArray) {
  struct Case {
    const char* answer;
    const char* found;  // nullptr: none
  };
  const Case cases[] = {
      {R"([{"id":1}])", R"([{"id":1}])"},
      {R"({"data":{"items":[{"id":2}]}})", R"([{"id":2}])"},
      {R"({"cards":[],"items":[{"id":3}]})", "[]"},
      {R"({"result":{"x":1},"data":{"payment_cards":[4]}})", "[4]"},
      {R"({"errors":[],"code":1})", nullptr},
      {R"("cards")", nullptr},
  };
  for (const auto& c : cases) {
    // The search takes a top-level array, or the first array under a known key, which may be
    // nested in data. An empty "cards" array is still chosen over "items", while a string or an
    // object without such keys gives nothing.
    const auto found = find_card_array(json_literal(c.answer));
    if (c.found == nullptr) {
      EXPECT_FALSE(found) << c.answer;
    } else {
      ASSERT_TRUE(found) << c.answer;
      EXPECT_EQ(write_json(*found), c.found);
    }
  }
  EXPECT_EQ(method_key("PAYPAL"), "method:paypal");
  // The key lowercases the code and keeps only a-z, 0-9 and "_", so "--" leaves the bare prefix.
  EXPECT_EQ(method_key("--"), "method:");
  // Letters, digits and "_" are kept, at their ASCII bounds; the neighbours of each range are dropped.
  EXPECT_EQ(method_key("@AZ[`az{/09:_"), "method:azaz09_");
}

TEST(PaymentMeans, SettingsRecordKeepsNonCardOptionsAndAStillOfferedSelection) {
  const PaymentMeans means = list_payment_means(json_literal(R"({"cards":[{"id":"c2","last4":"1234"}]})"));
  // The new record takes its card options from the current means. It then keeps the previous
  // record's non-card entries, including the non-object "odd", in order. The selection survives
  // because method:paypal is still offered, and "used" is carried over.
  const Json previous = json_literal(
      R"({"selected":"method:paypal","used":"card:c1","options":[{"key":"card:c1","kind":"card"},)"
      R"({"key":"method:paypal","kind":"other","label":"Paypal"},"odd"]})");
  EXPECT_EQ(
      write_json(settings_payment_record(42, means, previous)),
      R"({"at":42,"source":"settings","selected":"method:paypal","used":"card:c1","note":"",)"
      R"("options":[{"key":"card:c2","kind":"card","label":"Carte •••• 1234","automatable":true,"cardId":"c2"},)"
      R"({"key":"method:paypal","kind":"other","label":"Paypal"},"odd"]})");
  // card:c1 is no longer offered, so the selection becomes null. The previous record has no
  // "used", so that is null too.
  const Json gone = json_literal(R"({"selected":"card:c1","options":[]})");
  EXPECT_EQ(
      write_json(settings_payment_record(1, means, gone)),
      R"({"at":1,"source":"settings","selected":null,"used":null,"note":"",)"
      R"("options":[{"key":"card:c2","kind":"card","label":"Carte •••• 1234","automatable":true,"cardId":"c2"}]})");
}

TEST(PaymentMeans, CheckoutSaveWritesTheWholeRecord) {
  // The fake relay records every stored value. The fixed clock supplies the "at" of 1700000000000
  // seen in the record.
  test::FakeMarketplace relay;
  test::FixedTime clock;
  const PaymentMeans means =
      list_payment_means(test::checkout_answer().at_pointer("/checkout/components/payment_method"));
  // selected comes from the fixture's own selection, card:c1, while "used" and "note" are the
  // arguments passed here.
  test::run_task(save_checkout_payment_options(relay, clock, means, "card:c2", "moyen choisi introuvable"));
  EXPECT_EQ(
      relay.stored("vintedPayment"),
      R"({"at":1700000000000,"source":"checkout","selected":"card:c1","used":"card:c2","note":"moyen choisi introuvable",)"
      R"("options":[{"key":"card:c1","kind":"card","label":"Visa •••• 4242","automatable":true,"cardId":"c1"},)"
      R"({"key":"card:c2","kind":"card","label":"Mastercard •••• 5555","automatable":true,"cardId":"c2"},)"
      R"({"key":"google_pay","kind":"google_pay","label":"Google Pay","automatable":false}]})");
  // With writes failing, the second save still makes its one attempt, so two sets are counted in
  // all, and the failure does not escape run_task.
  relay.fail_set = true;
  test::run_task(save_checkout_payment_options(relay, clock, means, std::nullopt, ""));
  EXPECT_EQ(relay.sets.size(), 2u);
}

// ---- Card choice
// -------------------------------------------------------------------------------------------

TEST(CardChoice, SavedCardOption) {
  struct Case {
    const char* value;
    const char* expected;  // "none", "refused" or the card
  };
  // Null or an empty string means no choice. Non-card keys and bare strings are refused. A card
  // key allows letters, digits, "_" and "-", with up to 40 characters after the prefix. A label of
  // 0 or "" falls back to the default, while 5 and true are written as text. Card numbers in a
  // label become [n°] and runs of spaces are collapsed.
  const Case cases[] = {
      {"null", "none"},
      {R"("")", "none"},
      {R"({"key":"google_pay","label":"G"})", "refused"},
      {R"({"key":"method:paypal"})", "refused"},
      {R"("card:1")", "refused"},
      {R"({"key":"card:abc_-1"})", R"({"key":"card:abc_-1","label":"Carte enregistrée"})"},
      {R"({"key":"card:1","label":0})", R"({"key":"card:1","label":"Carte enregistrée"})"},
      {R"({"key":"card:1","label":""})", R"({"key":"card:1","label":"Carte enregistrée"})"},
      {R"({"key":"card:1","label":5})", R"({"key":"card:1","label":"5"})"},
      {R"({"key":"card:1","label":true})", R"({"key":"card:1","label":"true"})"},
      {R"({"key":"card:)"
       "0123456789012345678901234567890123456789"
       R"("})",
       R"({"key":"card:0123456789012345678901234567890123456789","label":"Carte enregistrée"})"},
      {R"({"key":"card:)"
       "0123456789012345678901234567890123456789X"
       R"("})",
       "refused"},
      {R"({"key":"card:1","label":"  Visa   4970 1012 3456 7890 "})",
       R"({"key":"card:1","label":"Visa [n°]"})"},
  };
  for (const auto& c : cases) {
    const ChosenCardReading reading = saved_card_option(json_literal(c.value));
    const std::string got = reading.refused ? "refused" : reading.card ? write_json(*reading.card) : "none";
    EXPECT_EQ(got, c.expected) << c.value;
  }
  const ChosenCardReading long_label =
      saved_card_option(JsonObject{{"key", "card:1"}, {"label", std::string(60, 'a')}});
  // The label is cut to 40 characters.
  EXPECT_EQ(json_text(long_label.card->at("label")), std::string(40, 'a'));
}

// Joins the option keys with a ";" after each one, so an empty list gives "".
std::string keys(const std::vector<PaymentOption>& options) {
  std::string out;
  for (const auto& o : options) out += o.key + ";";
  return out;
}

TEST(CardChoice, CandidatesAndNotice) {
  const Json component = json_literal(
      R"({"cards":[{"id":"c1","last4":"1111"},{"id":"c2","last4":"2222"}],"pay_in_methods":[{"code":"PAYPAL"}]})");
  struct Case {
    const char* rules;
    const char* selected;  // "" for none
    const char* candidates;
    const char* notice;
  };
  // The default comes first when it is offered and not already selected, then the fallback, with
  // duplicates kept. A default that is no longer offered, or that is not a card, gives no
  // candidates unless a fallback exists. With no rules and Google Pay selected, the first card is
  // proposed. Null rules give neither candidates nor a notice.
  const Case cases[] = {
      {R"({"paymentDefault":{"key":"card:c2"},"paymentFallback":{"key":"card:c1"}})", "card:c1",
       "card:c2;card:c1;", "Paiement : bascule prévue vers Carte •••• 2222."},
      {R"({"paymentDefault":{"key":"card:c9"},"paymentFallback":{"key":"card:c1"}})", "", "card:c1;",
       "Paiement : bascule prévue vers Carte •••• 1111."},
      {R"({"paymentDefault":{"key":"card:c1"}})", "card:c1", "card:c1;",
       "Paiement : Carte •••• 1111 (déjà sélectionnée)."},
      {R"({"paymentDefault":{"key":"card:c1"},"paymentFallback":{"key":"card:c1"}})", "", "card:c1;card:c1;",
       "Paiement : bascule prévue vers Carte •••• 1111."},
      {R"({"paymentDefault":{"key":"method:paypal"}})", "", "",
       "Paiement : le moyen choisi n’est plus proposé, Vinted garde le sien."},
      {R"({"paymentDefault":{"key":"card:c9"}})", "card:c1", "",
       "Paiement : le moyen choisi n’est plus proposé, Vinted garde le sien."},
      {"{}", "google_pay", "card:c1;", "Paiement : bascule prévue vers Carte •••• 1111."},
      // An empty key chooses nothing.
      {R"({"paymentDefault":{"key":""}})", "google_pay", "card:c1;",
       "Paiement : bascule prévue vers Carte •••• 1111."},
      {"{}", "card:c2", "", "Paiement : Carte •••• 2222."},
      {"null", "", "", ""},
  };
  for (const auto& c : cases) {
    PaymentMeans means = list_payment_means(component);
    // An empty selected string keeps list_payment_means' own selection, which is none for this
    // component.
    if (*c.selected) means.selected = c.selected;
    const Json rules = json_literal(c.rules);
    const auto candidates = resolve_payment_choice(means, rules);
    EXPECT_EQ(keys(candidates), c.candidates) << c.rules << " " << c.selected;
    EXPECT_EQ(payment_notice(means, candidates, rules), c.notice) << c.rules << " " << c.selected;
  }
  PaymentMeans google_only;
  google_only.selected = "google_pay";
  // With no options and Google Pay selected, the notice says the user will have to step in.
  EXPECT_EQ(payment_notice(google_only, {}, JsonObject{}),
            "Paiement : Google Pay est sélectionné et demandera ton intervention.");
}

}  // namespace
}  // namespace kr
