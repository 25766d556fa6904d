// payments.read through the built program, with a fake extension whose vinted.fetch plays the marketplace.
#include "host_process.hpp"

#include <gtest/gtest.h>

#include <deque>
#include <map>

namespace kr {
namespace {

using test::FakeExtension;
using test::HostProcess;
using test::kAllowedOrigin;

const std::string kBinary = KR_CORE_BINARY;

const std::string kHome = "GET https://www.vinted.fr/";
const std::string kCards = "GET https://api.vinted.fr/payments/public/api/cards";
const std::string kItem = "GET https://www.vinted.fr/items/4242";
const std::string kInquiry = "POST https://api.vinted.fr/messaging/main/inquiries";
const std::string kBuild = "POST https://www.vinted.fr/api/v2/purchases/checkout/build";

std::string item_page() {
  const std::string item =
      R"({"data":{"item":{"id":4242,"item_id":"4242","can_buy":true,"is_hidden":false,"is_reserved":false,"seller_id":77}},"exposures":[{"name":"x"}]})";
  const std::string user =
      R"({"data":{"item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_count":12}},"exposures":[{"name":"x"}]})";
  return "<html><head><title>Jean</title></head><body><script>self.__next_f.push([1,\"" +
         test::escaped_quotes(item) + "\"])</script><script>window.__data = " + user +
         ";</script></body></html>";
}

const std::string kCheckout =
    R"({"code":0,"checkout":{"id":555,"checksum":"chk","components":{"pay_button_v2":{"payments_available":true,)"
    R"("total":{"price":{"amount":"12.50","currency_code":"EUR"}}},"payment_method":{"cards":[{"id":"c1","brand":"VISA",)"
    R"("last4":"4242"}],"selected_payment_method":{"card_id":"c1"}},"shipping_address":{"name":"Jeanne Martin",)"
    R"("line1":"12 rue de la Paix"}}}})";

// The marketplace: scripted answers by "METHOD url", served in order; every call is kept.
struct Marketplace {
  std::map<std::string, std::deque<Json>> answers;
  std::vector<Json> calls;

  void answer(const std::string& key, int status, std::string body, std::string type = "application/json") {
    answers[key].push_back(JsonObject{{"status", status},
                                      {"headers", JsonArray{JsonArray{"Content-Type", type}}},
                                      {"body", std::move(body)}});
  }
  void attach(FakeExtension& extension) {
    extension.marketplace = [this](const Json& call) -> Result<Json> {
      calls.push_back(call);
      const std::string key = json_text(member(call, "method")) + " " + json_text(member(call, "url"));
      auto found = answers.find(key);
      if (found == answers.end() || found->second.empty())
        return std::unexpected("pas de réponse prévue : " + key);
      Json next = std::move(found->second.front());
      found->second.pop_front();
      return next;
    };
  }
  std::vector<std::string> keys() const {
    std::vector<std::string> out;
    for (const Json& c : calls)
      out.push_back(json_text(member(c, "method")) + " " + json_text(member(c, "url")));
    return out;
  }
};

class PaymentsRead : public ::testing::Test {
 protected:
  HostProcess host{kBinary, {kAllowedOrigin}};
  FakeExtension extension{host};
  Marketplace marketplace;

  void SetUp() override { marketplace.attach(extension); }
  void TearDown() override {
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0);
    EXPECT_EQ(host.stderr_text(), "");
  }

  Json read(Json data) {
    auto reply = extension.request("payments.read", std::move(data));
    if (!reply) {
      ADD_FAILURE() << "no reply";
      return nullptr;
    }
    EXPECT_EQ(write_json(member(*reply, "ok")), "true");
    return member(*reply, "data");
  }
};

TEST_F(PaymentsRead, SavedCardsAreReadAndStored) {
  marketplace.answer(
      kHome, 200,
      R"(<script>window.x={"CSRF_TOKEN":"csrf-token-1234","anon_id":"0123abcd-0123-4567-89ab-0123456789ab"}</script>)",
      "text/html");
  marketplace.answer(
      kCards, 200,
      R"({"data":{"cards":[{"id":"c1","brand":"VISA","last4":"4242"},{"id":"m2","masked_number":"**** 1881"}]}})");
  extension.storage["vintedPayment"] =
      JsonObject{{"selected", "method:paypal"},
                 {"used", "card:c1"},
                 {"options", JsonArray{JsonObject{{"key", "method:paypal"}, {"kind", "other"}}}}};
  const Json data = read(JsonObject{});
  EXPECT_EQ(
      write_json(data),
      R"({"ok":true,"source":"settings","count":2,"reason":"Cartes lues sur ta page « Mes paiements » : )"
      R"(Visa •••• 4242, Carte •••• 1881. Aucune annonce touchée."})");
  EXPECT_EQ(marketplace.keys(), (std::vector<std::string>{kHome, kCards}));
  EXPECT_EQ(
      write_json(member(marketplace.calls[1], "headers")),
      R"({"accept":"application/json, text/plain, */*","platform":"web","x-next-app":"marketplace-web",)"
      R"("locale":"fr-FR","X-CSRF-Token":"csrf-token-1234","X-Anon-Id":"0123abcd-0123-4567-89ab-0123456789ab"})");
  JsonObject stored = extension.storage.at("vintedPayment").as_object();
  EXPECT_TRUE(stored.at("at").is_number());
  stored["at"] = 0;
  EXPECT_EQ(
      write_json(stored),
      R"({"at":0,"source":"settings","selected":"method:paypal","used":"card:c1","note":"",)"
      R"("options":[{"key":"card:c1","kind":"card","label":"Visa •••• 4242","automatable":true,"cardId":"c1"},)"
      R"({"key":"card:m2","kind":"card","label":"Carte •••• 1881","automatable":true,"cardId":"m2"},)"
      R"({"key":"method:paypal","kind":"other"}]})");
}

TEST_F(PaymentsRead, UnreadableCardsWithAListingLinkRunTheTestCheckout) {
  marketplace.answer(kHome, 500, "", "text/html");
  marketplace.answer(kCards, 403, "<html></html>", "text/html");
  marketplace.answer(kItem, 200, item_page(), "text/html");
  marketplace.answer(kInquiry, 200, R"({"transaction_id":987654})");
  marketplace.answer(kBuild, 200, kCheckout);
  const Json data = read(JsonObject{{"url", "  https://www.vinted.fr/items/4242-jean?ref=x "}});
  const std::string reason =
      "Vinted n'a pas donné la liste de tes cartes (HTTP 403). Lecture de secours par un achat test : Test "
      "réussi : "
      "checkout prêt, total 12.50 € frais compris. Une conversation Vinted a pu être ouverte. Paiement NON "
      "lancé. "
      "Paiement : Visa •••• 4242.";
  ASSERT_TRUE(data.is_object());
  JsonObject shown = data.as_object();
  EXPECT_TRUE(shown.at("at").is_number());
  const Json at = shown.at("at");
  shown["at"] = 0;
  EXPECT_EQ(write_json(shown),
            R"({"ok":true,"at":0,"url":"https://www.vinted.fr/items/4242","state":"test_ok","reason":")" +
                reason + R"(","total":12.5,"source":"checkout"})");
  EXPECT_EQ(marketplace.keys(), (std::vector<std::string>{kHome, kCards, kItem, kInquiry, kBuild}));

  // The status record keeps the test's own reason; the trace entry is the test's, with its three steps.
  const Json& test_record = extension.storage.at("autoBuyTest");
  EXPECT_EQ(member(test_record, "at"), at);
  EXPECT_EQ(json_text(member(test_record, "state")), "test_ok");
  const Json& traces = extension.storage.at("autoBuyTrace");
  ASSERT_TRUE(traces.is_array());
  ASSERT_EQ(traces.as_array().size(), 1u);
  const Json& entry = traces.as_array()[0];
  EXPECT_EQ(json_text(member(entry, "title")), "Test checkout (conversation possible, sans paiement)");
  EXPECT_EQ(write_json(member(entry, "test")), "true");
  EXPECT_EQ(write_json(member(entry, "context")), R"({"source":"test","maxTotal":500})");
  ASSERT_EQ(member(entry, "steps").as_array().size(), 3u);
  const std::string steps = write_json(member(entry, "steps"));
  EXPECT_EQ(steps.find("Jeanne"), std::string::npos);
  EXPECT_EQ(steps.find("chk"), std::string::npos);
  EXPECT_EQ(json_text(member(extension.storage.at("vintedPayment"), "source")), "checkout");
}

TEST_F(PaymentsRead, EmptyLinkGivesTheReadingError) {
  marketplace.answer(kHome, 200, "", "text/html");
  marketplace.answer(kCards, 403, "", "text/html");
  EXPECT_EQ(
      write_json(read(JsonObject{{"url", " \t "}})),
      R"({"ok":false,"error":"Vinted n'a pas donné la liste de tes cartes (HTTP 403). Colle l'adresse d'une )"
      R"(annonce vinted.fr : la lecture de secours passe par un achat test."})");
  EXPECT_FALSE(extension.storage.contains("vintedPayment"));
}

TEST_F(PaymentsRead, LinkOutsideTheMarketplaceIsRefused) {
  marketplace.answer(kHome, 200, "", "text/html");
  marketplace.answer(kCards, 200, R"({"errors":[],"code":1})");
  EXPECT_EQ(write_json(read(JsonObject{{"url", "https://www.example.com/items/4242"}})),
            R"({"ok":false,"error":"Colle l’adresse d’une annonce vinted.fr (…/items/123456…)."})");
  EXPECT_EQ(marketplace.keys(), (std::vector<std::string>{kHome, kCards}));
  EXPECT_FALSE(extension.storage.contains("autoBuyTest"));
  EXPECT_FALSE(extension.storage.contains("autoBuyTrace"));
}

TEST_F(PaymentsRead, NoCardArrayNamesTheAnswersMembers) {
  marketplace.answer(kHome, 200, "", "text/html");
  marketplace.answer(kCards, 200, R"({"errors":[],"code":1})");
  EXPECT_EQ(
      write_json(read(JsonObject{})),
      R"({"ok":false,"error":"Réponse de « Mes paiements » inattendue (champs : errors, code). Colle l'adresse )"
      R"(d'une annonce vinted.fr : la lecture de secours passe par un achat test."})");
}

}  // namespace
}  // namespace kr
