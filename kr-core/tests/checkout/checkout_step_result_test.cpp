/*
 * Checks the checkout result builders and readers, the budget message, the blocked-response and
 * numeric-id tests, and the shapes of the marketplace requests, each against its exact expected
 * text. Results are written with write_json and compared as whole strings, so member order and
 * number formatting are part of what is checked. Header lists are flattened by headers_text, which
 * keeps their order. A checkout build request made from a transaction id that is not all digits
 * must end the process instead of returning.
 */
#include "checkout/marketplace_request.hpp"
#include "checkout/payment_means.hpp"
#include "checkout/step_result.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace kr {
namespace {

TEST(StepResult, BuildersWriteTotalsAsJsonNumbers) {
  // A whole-number total is written without a fraction, so 20.0 becomes 20.
  EXPECT_EQ(write_json(state_reason_total("paid", "ok", 20.0)),
            R"({"state":"paid","reason":"ok","total":20})");
  EXPECT_EQ(write_json(state_reason_total("paid", "ok", 19.99)),
            R"({"state":"paid","reason":"ok","total":19.99})");
  // A NaN total is written as null rather than dropped.
  EXPECT_EQ(write_json(state_reason_total("paid", "ok", std::nan(""))),
            R"({"state":"paid","reason":"ok","total":null})");
  // At 9e15 the expected text keeps a trailing .0, unlike the 20 above.
  EXPECT_EQ(write_json(state_reason_total("paid", "ok", 9e15)),
            R"({"state":"paid","reason":"ok","total":9000000000000000.0})");
  // With no total at all, the member is left out instead of being written as null.
  EXPECT_EQ(write_json(state_reason_total("blocked", "", std::nullopt)),
            R"({"state":"blocked","reason":""})");
  // The network-error builder puts a French prefix before the message and writes the purchase id
  // as a string after the total.
  EXPECT_EQ(
      write_json(payment_network_error("Délai dépassé", "55", 12.5)),
      R"({"state":"failed","reason":"Erreur réseau lors du paiement : Délai dépassé","total":12.5,"purchaseId":"55"})");
  EXPECT_EQ(write_json(checkout_build_network_error("extension déconnectée")),
            R"({"state":"failed","reason":"Erreur réseau checkout build : extension déconnectée"})");
  EXPECT_EQ(write_json(blocked_result("x")), R"({"state":"blocked","reason":"x"})");
}

TEST(StepResult, ReadersTolerateOddMembers) {
  // A state that is not a string, or a value that is not an object, reads as an empty state, while
  // a numeric reason is turned into its text.
  EXPECT_EQ(result_state(JsonObject{{"state", 3}}), "");
  EXPECT_EQ(result_state(Json("paid")), "");
  EXPECT_EQ(result_reason(JsonObject{{"reason", 12}}), "12");
  EXPECT_EQ(result_reason(JsonObject{}), "");
}

TEST(StepResult, AmountsText) {
  // Amounts use a decimal comma, and the budget and purchase parts appear only when given, so with
  // both missing only the remaining amount is shown.
  EXPECT_EQ(amounts_text(12.5, 50, 20),
            "Budget du jour dépassé : il reste 12,5 € sur 50 € (cet achat : 20 € frais compris).");
  EXPECT_EQ(amounts_text(0, std::nullopt, std::nullopt), "Budget du jour dépassé : il reste 0 €.");
  // Thousands are grouped with a narrow no-break space, so 1234.56 becomes 1 234,56.
  EXPECT_EQ(amounts_text(1234.56, std::nullopt, 7.05),
            "Budget du jour dépassé : il reste 1\u202F234,56 € (cet achat : 7,05 € frais compris).");
}

TEST(StepResult, BlockedResponses) {
  struct Case {
    std::uint16_t status;
    HeaderPairs headers;
    bool blocked;
  };
  // The header name matches in any case, but the value must be exactly challenge. With two such
  // headers, a later challenge does not count when the first says managed. A 500 status alone is
  // not a block.
  const Case cases[] = {
      {403, {}, true},
      {200, {{"CF-Mitigated", "challenge"}}, true},
      {200, {{"cf-mitigated", "Challenge"}}, false},
      {200, {{"cf-mitigated", " challenge"}}, false},
      {200, {{"cf-mitigated", "managed"}, {"cf-mitigated", "challenge"}}, false},
      {500, {}, false},
  };
  for (const auto& c : cases) {
    // The body is empty in every case, so only the status and the headers decide.
    EXPECT_EQ(is_blocked_response(MarketplaceResponse{c.status, c.headers, ""}), c.blocked) << c.status;
  }
}

TEST(StepResult, NumericIdsAreOneToFifteenAsciiDigits) {
  // Fifteen digits pass and sixteen fail. Signs, letters, padding and non-ASCII digits are all
  // refused.
  for (const char* id : {"7", "123456789012345"}) EXPECT_TRUE(is_numeric_id(id)) << id;
  // Arabic-Indic and full-width digits are digits to Unicode, not to an address.
  for (const char* id : {"", "1234567890123456", "12a", " 12", "12 ", "\u0661\u0662", "\uFF11"})
    EXPECT_FALSE(is_numeric_id(id)) << id;
}

// Flattens headers into name=value; pairs in their order, so a comparison checks both which
// headers are present and their sequence.
std::string headers_text(const HeaderPairs& headers) {
  std::string out;
  for (const auto& [name, value] : headers) out += name + "=" + value + ";";
  return out;
}

TEST(MarketplaceRequest, PurchaseHeadersCarryTheSessionWhenKnown) {
  const std::string base =
      "Content-Type=application/json;accept=application/json, text/plain, */*;platform=web;"
      "x-next-app=marketplace-web;locale=fr-FR;";
  // Without session data, only the fixed base headers are sent.
  EXPECT_EQ(headers_text(purchase_headers()), base);
  EXPECT_EQ(headers_text(purchase_headers_for(JsonObject{{"csrf", "tok"}, {"anonId", "anon"}})),
            base + "X-CSRF-Token=tok;X-Anon-Id=anon;");
  // An empty token is left out, and a token that is not a string (12 below) adds nothing.
  EXPECT_EQ(headers_text(purchase_headers_for(JsonObject{{"csrf", ""}, {"anonId", "anon"}})),
            base + "X-Anon-Id=anon;");
  EXPECT_EQ(headers_text(purchase_headers_for(JsonObject{{"csrf", 12}})), base);
}

TEST(MarketplaceRequest, RequestShapes) {
  // The given headers keep their order, b before a, and a GET carries no body.
  const MarketplaceRequest get = relay_get_request("https://www.vinted.fr/", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(get.method, "GET");
  EXPECT_FALSE(get.body);
  EXPECT_EQ(headers_text(get.headers), "b=2;a=1;");

  // The bare domain given is turned into its api host for the inquiry URL, and both ids are sent
  // as strings.
  const MarketplaceRequest inquiry = inquiry_request("vinted.be", {}, "4242", "77");
  EXPECT_EQ(inquiry.url, "https://api.vinted.be/messaging/main/inquiries");
  EXPECT_EQ(inquiry.method, "POST");
  EXPECT_EQ(inquiry.body, R"({"item_ids":["4242"],"receiver_id":"77"})");

  const MarketplaceRequest build = checkout_build_request("https://www.vinted.fr", {}, "987654");
  EXPECT_EQ(build.url, "https://www.vinted.fr/api/v2/purchases/checkout/build");
  // The transaction id is written as a JSON number in the build body.
  EXPECT_EQ(build.body, R"({"purchase_items":[{"id":987654,"type":"transaction"}]})");
  // A transaction id that is not all digits is a caller's fault, never sent as some other number.
  for (const char* id : {"", "12a", "99999999999999999999"})
    EXPECT_DEATH((void)checkout_build_request("https://www.vinted.fr", {}, id), "") << id;

  const PaymentOption card{"card:123", "card", "Visa •••• 4242", true, "123"};
  const MarketplaceRequest update =
      card_change_request("https://www.vinted.fr", "a b+c/é", {{"h", "v"}}, card);
  // The path segment is percent-encoded byte by byte: space becomes %20, plus %2B, slash %2F, and
  // é its two UTF-8 bytes %C3%A9.
  EXPECT_EQ(update.url, "https://www.vinted.fr/api/v2/purchases/a%20b%2Bc%2F%C3%A9/checkout");
  EXPECT_EQ(update.method, "PUT");
  // The option's last field becomes card_id, and every other checkout component is sent as an
  // empty object.
  EXPECT_EQ(
      update.body,
      R"({"components":{"additional_service":{},"payment_method":{"card_id":"123","payment_method":"card"},)"
      R"("shipping_address":{},"shipping_pickup_options":{},"shipping_pickup_details":{}}})");
  const PaymentOption no_id{"card:x", "card", "Carte", true, std::nullopt};
  // Without that field, card_id is still sent, as an empty string.
  EXPECT_NE(card_change_request("b", "1", {}, no_id).body->find(R"("card_id":"")"), std::string::npos);

  // Letters, digits and *-._ are kept as they are. Space, tilde and the percent sign are encoded,
  // so an existing %-escape is escaped again.
  EXPECT_EQ(encode_path_segment("Az09*-._ ~%"), "Az09*-._%20%7E%25");
  EXPECT_EQ(transaction_status_request("https://www.vinted.fr", "12").url,
            "https://www.vinted.fr/api/v2/transactions/12");
  // Status requests carry only an accept header and the XMLHttpRequest marker, in that order.
  EXPECT_EQ(headers_text(transaction_status_request("b", "12").headers),
            "accept=application/json, text/plain, */*;x-requested-with=XMLHttpRequest;");
  EXPECT_EQ(headers_text(item_page_request("https://www.vinted.fr", "4").headers),
            "accept=text/html,application/xhtml+xml;");
}

}  // namespace
}  // namespace kr
