// autobuy.configure through the built program: a fake extension serves the storage.
#include "host_process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::FakeExtension;
using test::HostProcess;
using test::kAllowedOrigin;

// The program under test, named by the KR_CORE_BINARY macro.
const std::string kBinary = KR_CORE_BINARY;

using test::json;

// A missing reply becomes "<no reply>", so it shows up in the failed comparison instead of
// stopping the test.
std::string reply_text(const std::optional<Json>& reply) {
  return reply ? write_json(*reply) : "<no reply>";
}

// Each test gets its own host started with the allowed origin and a fake extension bound to it.
// host_ is declared first, so it is built before the extension that refers to it. Reply ids ("re")
// count from 1 within each test.
class AutobuyOps : public ::testing::Test {
 protected:
  // Every test also checks a clean end: closing input must end the output, the exit code must be 0
  // and nothing may have reached stderr.
  void TearDown() override {
    host_.close_stdin();
    EXPECT_TRUE(host_.output_ends());
    EXPECT_EQ(host_.wait_exit(), 0);
    EXPECT_EQ(host_.stderr_text(), "");
  }

  HostProcess host_{kBinary, {kAllowedOrigin}};
  FakeExtension extension_{host_};
};

TEST_F(AutobuyOps, ConfigureStoresTheRulesAndAnswersWithThem) {
  // The stored value before the request; the stored config afterwards has no requireReviews, so
  // the earlier value is replaced, not merged.
  extension_.storage["autoBuyConfig"] = json(R"({"requireReviews":false})");
  // The string "80" is stored as the number 80.0 and dailyLimit 2 as 2.0; the empty dailyBudget
  // and the unknown member are dropped; the minimum score, stars, reviews, allowZeroReviews and
  // paymentPreference are filled in with the values shown below.
  const auto reply = extension_.request(
      "autobuy.configure",
      json(R"({"config":{"enabled":true,"mode":"real","maxTotal":"80","dailyLimit":2,"dailyBudget":"",)"
           R"("paymentDefault":{"key":"card:abc","label":"Visa 4242"},"unknown":1}})"));
  const std::string stored =
      R"({"enabled":true,"mode":"real","maxTotal":80.0,"dailyLimit":2.0,"minGeminiScore":7.5,"minSellerStars":4.0,)"
      R"("minSellerReviews":5.0,"allowZeroReviews":false,"paymentDefault":{"key":"card:abc","label":"Visa 4242"},)"
      R"("paymentPreference":"wallet_then_saved_card"})";
  EXPECT_EQ(reply_text(reply), R"({"re":1,"ok":true,"data":{"ok":true,"config":)" + stored + "}}");
  // Only the write reaches the extension: configure does not read the storage first.
  EXPECT_EQ(extension_.host_calls, std::vector<std::string>{"storage.set"});
  EXPECT_EQ(write_json(extension_.storage["autoBuyConfig"]), stored);
}

TEST_F(AutobuyOps, ConfigureRefusalsAndStorageFailuresAreErrorReplies) {
  // A fallback payment with no default payment is refused before any call to the extension.
  auto reply = extension_.request("autobuy.configure", json(R"({"config":{"maxTotal":20,"dailyLimit":3,)"
                                                            R"("paymentFallback":{"key":"card:x"}}})"));
  EXPECT_EQ(
      reply_text(reply),
      R"({"re":1,"ok":true,"data":{"ok":false,"error":"Choisis d’abord le moyen de paiement par défaut."}})");
  EXPECT_TRUE(extension_.host_calls.empty());

  // With no config at all, the missing total budget is the refusal given.
  reply = extension_.request("autobuy.configure", json(R"({})"));
  EXPECT_EQ(
      reply_text(reply),
      R"({"re":2,"ok":true,"data":{"ok":false,"error":"Budget total maximum entre 0,01 € et 500 €."}})");

  // The fake extension makes storage.set fail with this text; the host puts it after its own
  // prefix and nothing is stored.
  extension_.refusals["storage.set"] = "Délai dépassé";
  reply = extension_.request("autobuy.configure", json(R"({"config":{"maxTotal":20,"dailyLimit":3}})"));
  EXPECT_EQ(reply_text(reply),
            R"({"re":3,"ok":true,"data":{"ok":false,"error":"Réglages non enregistrés : Délai dépassé"}})");
  EXPECT_EQ(extension_.storage.if_contains("autoBuyConfig"), nullptr);
}

// The answer the fake extension returns for a marketplace call: the status, no headers and the
// body as given.
Result<Json> marketplace_answer(int status, std::string body) {
  JsonObject answer;
  answer["status"] = status;
  answer["headers"] = JsonObject{};
  answer["body"] = std::move(body);
  return Json(std::move(answer));
}

TEST_F(AutobuyOps, CancelWithdrawsThePurchaseRequestAndTracesIt) {
  std::vector<std::string> fetched;
  // Records each marketplace call as "METHOD url", so the order of calls can be compared.
  extension_.marketplace = [&](const Json& call) -> Result<Json> {
    fetched.push_back(json_text(member(call, "method")) + " " + json_text(member(call, "url")));
    if (json_text(member(call, "method")) == "GET") return marketplace_answer(200, "<html></html>");
    return marketplace_answer(200, "{}");
  };
  // The spaces around the purchase id are trimmed to 8812. The cancel goes to the domain of
  // info.url: a GET of that domain's root first, then the POST to the purchase's cancel path.
  const auto reply = extension_.request(
      "autobuy.cancel",
      json(R"({"purchaseId":" 8812 ","info":{"url":"https://www.vinted.de/items/77-mantel",)"
           R"("title":"Mantel","source":"manual"}})"));
  EXPECT_EQ(reply_text(reply), R"({"re":1,"ok":true,"data":{"ok":true,"tries":1}})");
  EXPECT_EQ(fetched, (std::vector<std::string>{"GET https://www.vinted.de/",
                                               "POST https://www.vinted.de/api/v2/purchases/8812/cancel"}));
  // The trace keeps the item url without the part after the id, the state "cancelled", and the
  // source "manual" written as "manuel". A successful cancel sends no notification.
  const Json& trace = extension_.storage["autoBuyTrace"].as_array().at(0);
  EXPECT_EQ(json_text(member(trace, "url")), "https://www.vinted.de/items/77");
  EXPECT_EQ(json_text(member(trace, "state")), "cancelled");
  EXPECT_EQ(write_json(member(trace, "context")), R"({"source":"manuel"})");
  EXPECT_TRUE(extension_.notifications.empty());
}

TEST_F(AutobuyOps, CancelRefusesBadRequestsWithoutSendingAnything) {
  // Ids that are ".", "..", contain a "..", or are missing are refused alike; so are an
  // info.domain that differs from info.url's host and a domain outside the allowed ones. None of
  // them may reach the extension.
  const char* const cases[][2] = {
      {R"({"purchaseId":".."})", "Identifiant d'achat manquant."},
      {R"({"purchaseId":"."})", "Identifiant d'achat manquant."},
      {R"({"purchaseId":"12/../34"})", "Identifiant d'achat manquant."},
      {R"({})", "Identifiant d'achat manquant."},
      {R"({"purchaseId":"12","info":{"domain":"vinted.fr","url":"https://www.vinted.it/items/1"}})",
       "Domaine Vinted non autorisé ou incohérent : annulation non envoyée."},
      {R"({"purchaseId":"12","info":{"domain":"evil.example"}})",
       "Domaine Vinted non autorisé ou incohérent : annulation non envoyée."},
  };
  // Each request in the loop shares the fixture's host, so its reply id is one more than the last.
  int id = 0;
  for (const auto& [data, error] : cases) {
    const auto reply = extension_.request("autobuy.cancel", json(data));
    EXPECT_EQ(reply_text(reply), R"({"re":)" + std::to_string(++id) +
                                     R"(,"ok":true,"data":{"ok":false,"error":")" + error + "\"}}")
        << data;
    EXPECT_TRUE(extension_.host_calls.empty()) << data;
  }
}

TEST_F(AutobuyOps, FailedAutomaticCancelIsTold) {
  // The GET succeeds and the POST gets 404, so the cancel fails after one try.
  extension_.marketplace = [](const Json& call) -> Result<Json> {
    if (json_text(member(call, "method")) == "GET") return marketplace_answer(200, "<html></html>");
    return marketplace_answer(404, "{}");
  };
  const auto reply =
      extension_.request("autobuy.cancel", json(R"({"purchaseId":"5","info":{"why":"test"}})"));
  const std::string open =
      "Rien n’a été payé, mais la demande d’achat est restée ouverte sur vinted.fr. Annule la demande sur "
      "Vinted pour libérer l’article.";
  // With no url or domain in info, the message names the default domain; the reply also reports
  // the one try.
  EXPECT_EQ(reply_text(reply), R"({"re":1,"ok":true,"data":{"ok":false,"tries":1,"error":")" + open + "\"}}");
  ASSERT_EQ(extension_.notifications.size(), 1u);
  // A failed cancel is told once, with the attempt's error counting the tries and the HTTP status.
  EXPECT_EQ(json_text(member(extension_.notifications[0], "event")), "cancel_failed");
  EXPECT_EQ(json_text(member(member(member(extension_.notifications[0], "payload"), "attempt"), "error")),
            "1 essai : HTTP 404");
}

// An earlier start left thousands of records: the first worker pass withdraws the newest hundred, one at a
// time, forgets the rest at once without a request, and the program answers meanwhile.
TEST_F(AutobuyOps, ThousandsOfLeftCheckoutsAreWithdrawnAHundredAtMostWithoutHoldingTheProgram) {
  // 5000 well-formed records with ids 700000 to 704999, each later one newer.
  JsonObject records;
  for (int i = 0; i < 5000; ++i) {
    const std::string id = std::to_string(700000 + i);
    records[id] = JsonObject{{"id", id},
                             {"domain", "vinted.fr"},
                             {"url", "https://www.vinted.fr/items/" + std::to_string(4000 + i) + "-veste"},
                             {"at", 1'700'000'000'000 + i}};
  }
  // The newest record of all, but with a padded id, and below it a record that is not an object:
  // neither appears among the withdrawals expected below.
  records[" 12 "] = JsonObject{{"id", " 12 "},
                               {"domain", "vinted.fr"},
                               {"url", "https://www.vinted.fr/items/12"},
                               {"at", 2'000'000'000'000}};
  records["13"] = "13";
  extension_.storage["autoBuyOpenCheckouts"] = std::move(records);
  std::vector<std::string> cancels;
  std::size_t requests = 0;
  extension_.marketplace = [&](const Json& call) -> Result<Json> {
    ++requests;
    if (json_text(member(call, "method")) == "GET") return marketplace_answer(200, "<html></html>");
    cancels.push_back(json_text(member(call, "url")));
    return marketplace_answer(200, "{}");
  };
  // The drain request is answered at once with empty data; the withdrawals then happen while the
  // fake extension serves the host's calls.
  EXPECT_EQ(reply_text(extension_.request("analysis.drain", JsonObject{})),
            R"({"re":1,"ok":true,"data":{}})");
  // By the first cancel, the storage already holds only the 100 records being withdrawn: every
  // other record, the two odd ones included, was dropped in one write without any request.
  ASSERT_TRUE(extension_.serve_until([&] { return !cancels.empty(); }));
  EXPECT_EQ(extension_.storage["autoBuyOpenCheckouts"].as_object().size(), 100u);

  // A ping during the withdrawals is answered before the marketplace sees more than the two calls
  // of the cancel under way.
  const std::size_t before_ping = requests;
  EXPECT_EQ(reply_text(extension_.request("ping", JsonObject{})), R"({"re":2,"ok":true,"data":{}})");
  // Answered before the marketplace saw more than the withdrawal under way.
  EXPECT_LE(requests - before_ping, 2u);

  // Up to 60 seconds for the 100 withdrawals to finish and empty the storage.
  ASSERT_TRUE(
      extension_.serve_until([&] { return extension_.storage["autoBuyOpenCheckouts"].as_object().empty(); },
                             std::chrono::seconds(60)));
  // Cancels go newest first: 704999 down to 704900, one request each.
  std::vector<std::string> newest;
  for (int i = 4999; i >= 4900; --i)
    newest.push_back("https://www.vinted.fr/api/v2/purchases/" + std::to_string(700000 + i) + "/cancel");
  EXPECT_EQ(cancels, newest);
  // The last withdrawal's trace.
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
}

// What an earlier start left of two purchases: one whose checkout's record was marked before its payment
// (a payment may have left) and one whose checkout was recorded but never marked (the extension went away
// before the payment). The storage frame holds the marked record twice, its last copy without the mark.
// The first worker pass withdraws only the unmarked checkout, ends the marked one's purchase "unknown" and
// the other's "failed" (nothing was paid), tells each once, and forgets both records.
TEST_F(AutobuyOps, AnEarlierStartsPurchasesEndWithoutWithdrawingWhatMayHaveBeenPaid) {
  // Purchase 555's record is marked as payment sent; 554's is not.
  const std::string marked_link = "https://www.vinted.fr/items/4242-veste";
  const std::string unmarked_link = "https://www.vinted.fr/items/4343-robe";
  const auto record = [](std::string_view id, const std::string& link, bool marked) {
    return R"({"id":")" + std::string(id) + R"(","domain":"vinted.fr","url":")" + link +
           R"(","at":1700000000500)" + (marked ? R"(,"paymentSent":true})" : "}");
  };
  // Both purchases start out "in_progress" in the results, keyed by their link.
  const auto in_progress = [](const std::string& link) {
    return R"({"state":"in_progress","reason":"Achat en cours…","at":1700000000000,"fingerprint":"sha256:ab",)"
           R"("title":"Veste","mode":"real","url":")" +
           link + R"("})";
  };
  extension_.storage["autoBuyOpenCheckouts"] = json("{\"555\":" + record("555", marked_link, true) +
                                                    ",\"554\":" + record("554", unmarked_link, false) + "}");
  extension_.storage["autoBuyResults"] = json("{\"" + marked_link + "\":" + in_progress(marked_link) + ",\"" +
                                              unmarked_link + "\":" + in_progress(unmarked_link) + "}");
  // The records object as it is written, used to find it in the host's storage.get answer.
  const std::string both = write_json(extension_.storage["autoBuyOpenCheckouts"]);
  // Only storage.get answers holding that text are changed. The insert point is the object's
  // closing brace, so a second "555" member without the mark is added just before it.
  extension_.answer_text = [&](const std::string& op, std::string text) {
    const std::size_t at = text.find(both);
    if (op != "storage.get" || at == std::string::npos) return text;
    text.insert(at + both.size() - 1, ",\"555\":" + record("555", marked_link, false));
    return text;
  };
  std::vector<std::string> cancels;
  extension_.marketplace = [&](const Json& call) -> Result<Json> {
    if (json_text(member(call, "method")) == "GET") return marketplace_answer(200, "<html></html>");
    cancels.push_back(json_text(member(call, "url")));
    return marketplace_answer(200, "{}");
  };
  EXPECT_EQ(reply_text(extension_.request("analysis.drain", JsonObject{})),
            R"({"re":1,"ok":true,"data":{}})");
  // Waits until both records are gone and both purchases have been told.
  ASSERT_TRUE(extension_.serve_until([&] {
    return extension_.storage["autoBuyOpenCheckouts"].as_object().empty() &&
           extension_.notifications.size() == 2;
  }));
  // A further 300 ms of serving lets any late cancel or notification arrive before the checks.
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
  // Only the unmarked checkout is withdrawn; the later unmarked copy of 555 does not lift its
  // mark.
  EXPECT_EQ(cancels, std::vector<std::string>{"https://www.vinted.fr/api/v2/purchases/554/cancel"});
  const Json& results = extension_.storage["autoBuyResults"];
  // Marked, so a payment may have left: the purchase ends "unknown". The unmarked one ends
  // "failed" with a reason saying nothing was paid.
  EXPECT_EQ(json_text(member(member(results, marked_link), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, unmarked_link), "state")), "failed");
  EXPECT_EQ(json_text(member(member(results, unmarked_link), "reason")),
            "Achat interrompu avant le paiement : rien n’a été payé.");
  std::vector<std::string> events;
  for (const Json& notification : extension_.notifications) {
    events.push_back(json_text(member(notification, "event")) + " " +
                     json_text(member(member(member(notification, "payload"), "entry"), "url")));
  }
  // One notification for each purchase, the uncertain one first.
  EXPECT_EQ(events,
            (std::vector<std::string>{"buy_uncertain " + marked_link, "buy_failed " + unmarked_link}));
}

}  // namespace
}  // namespace kr
