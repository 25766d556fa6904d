#include "autobuy/interrupted_payments.hpp"

#include "autobuy/open_checkouts.hpp"
#include "base/async/task.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace kr {
namespace {

using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kOtherLink = "https://www.vinted.fr/items/77-robe";
const std::string kReason(kInterruptedPaymentReason);

JsonObject marked_record(std::string_view id, const std::string& link) {
  return json_literal(R"({"id":")" + std::string(id) + R"(","domain":"vinted.fr","url":")" + link +
                      R"(","at":1700000000500,"paymentSent":true})")
      .as_object();
}

std::string in_progress(const std::string& link, std::string_view at = "1700000000000") {
  return R"({"state":"in_progress","reason":"Achat en cours…","at":)" + std::string(at) +
         R"(,"fingerprint":"sha256:ab","title":"Jean 501","mode":"real","url":")" + link + R"("})";
}

std::string trace_entry(const std::string& link, std::string_view at = "1700000000000") {
  return R"({"at":)" + std::string(at) + R"(,"url":")" + link +
         R"(","title":"Jean 501","price":35,"state":"in_progress","steps":[{"step":"conversation","status":200}],)"
         R"("context":{"source":"collector","score":8.5,"sellerStars":4.8,"sellerReviews":37,"maxTotal":50}})";
}

struct Start {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(relay, clock);

  // `records` as stored under the key of open checkouts, and handed to the module.
  JsonObject marked;
  void mark(std::string_view id, const std::string& link) {
    marked[id] = marked_record(id, link);
    Json& records = relay->storage[kOpenCheckoutsKey];
    if (!records.is_object()) records = JsonObject{};
    records.as_object()[id] = marked[id];
  }
  void tell() { test::run_task(tell_interrupted_payments(state, marked)); }
  std::vector<std::string> stored_ids() {
    std::vector<std::string> ids;
    for (const auto& item : relay->storage.at(kOpenCheckoutsKey).as_object()) ids.emplace_back(item.key());
    std::sort(ids.begin(), ids.end());
    return ids;
  }
};

// The purchase the extension left while its payment may have gone out ends as "unknown", in the order a
// run writes its results; its trace entry ends in place with every step it had; the extension hears of it
// with buy_uncertain. No request reaches the marketplace, the usage is not touched, and the record goes.
TEST(InterruptedPayments, AnInProgressPurchaseEndsUnknownWithItsTraceAndEvent) {
  Start s;
  s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kOtherLink + R"(":{"state":"paid","at":1},")" +
                                                    kLink + R"(":)" + in_progress(kLink) + "}");
  s.relay->storage["autoBuyTrace"] = json_literal("[" + trace_entry(kLink) + R"(,{"at":5,"url":"x"}])");
  s.relay->storage["autoBuyUsage"] = json_literal(R"({"day":"2023-11-14","count":1,"spent":35})");
  s.mark("555", kLink);
  s.relay->storage[kOpenCheckoutsKey].as_object()["556"] =
      json_literal(R"({"id":"556","domain":"vinted.fr","url":")" + kOtherLink + R"(","at":1})");
  s.tell();

  const std::string decision =
      R"({"state":"unknown","reason":")" + kReason + R"(","score":8.5,"mode":"real","purchaseId":"555")";
  EXPECT_EQ(s.relay->stored("autoBuyResults"),
            R"({")" + kOtherLink + R"(":{"state":"paid","at":1},")" + kLink + R"(":)" + decision +
                R"(,"at":1700000000000,"fingerprint":"sha256:ab","title":"Jean 501","url":")" + kLink +
                R"("}})");
  const std::string attempt =
      R"({"at":1700000000000,"url":")" + kLink +
      R"(","title":"Jean 501","price":35,"state":"unknown","steps":[{"step":"conversation","status":200}],)"
      R"("context":{"source":"collector","score":8.5,"sellerStars":4.8,"sellerReviews":37,"maxTotal":50},)"
      R"("reason":")" +
      kReason + R"("})";
  EXPECT_EQ(s.relay->stored("autoBuyTrace"), R"([{"at":5,"url":"x"},)" + attempt + "]");
  ASSERT_EQ(s.relay->notifications.size(), 1u);
  EXPECT_EQ(s.relay->notifications[0].first, "buy_uncertain");
  EXPECT_EQ(write_json(s.relay->notifications[0].second),
            R"({"entry":{"url":")" + kLink + R"(","title":"Jean 501","price":35},"decision":)" + decision +
                R"(},"attempt":)" + attempt + "}");
  EXPECT_EQ(s.stored_ids(), std::vector<std::string>{"556"});
  EXPECT_EQ(s.relay->stored("autoBuyUsage"), R"({"day":"2023-11-14","count":1,"spent":35})");
  EXPECT_TRUE(s.relay->requests.empty());
  // The results are final before the record goes.
  ASSERT_FALSE(s.relay->sets.empty());
  EXPECT_TRUE(json_literal(s.relay->sets.front()).as_object().contains("autoBuyResults"));
  EXPECT_TRUE(json_literal(s.relay->sets.back()).as_object().contains(kOpenCheckoutsKey));
}

// A purchase whose trace entry was pushed out of the list gets one of its own from what its result tells,
// its title cut as a trace's.
TEST(InterruptedPayments, APurchaseWithoutItsTraceEntryGetsOneFromItsResult) {
  Start s;
  const std::string title(130, 'e');
  JsonObject result = json_literal(in_progress(kLink)).as_object();
  result["title"] = title;
  s.relay->storage["autoBuyResults"] = JsonObject{{kLink, result}};
  // Another purchase of the same link, this one's at written as a text, another link's purchase of the
  // same time: none is its entry.
  s.relay->storage["autoBuyTrace"] =
      json_literal("[" + trace_entry(kLink, "1700000000001") + "," +
                   trace_entry(kLink, R"("1700000000000")") + "," + trace_entry(kOtherLink) + "]");
  s.mark("555", kLink);
  s.tell();
  const std::string attempt =
      R"({"at":1700000000000,"url":")" + kLink + R"(","title":")" + std::string(120, 'e') +
      R"(","price":null,"state":"unknown","steps":[],)"
      R"("context":{"source":null,"score":null,"sellerStars":null,"sellerReviews":null,"maxTotal":null},)"
      R"("reason":")" +
      kReason + R"("})";
  const Json traces = json_literal(s.relay->stored("autoBuyTrace"));
  ASSERT_EQ(traces.as_array().size(), 4u);
  EXPECT_EQ(write_json(traces.as_array().back()), attempt);
  ASSERT_EQ(s.relay->notifications.size(), 1u);
  EXPECT_EQ(write_json(member(s.relay->notifications[0].second, "decision")),
            R"({"state":"unknown","reason":")" + kReason + R"(","mode":"real","purchaseId":"555"})");
  EXPECT_EQ(write_json(member(s.relay->notifications[0].second, "entry")),
            R"({"url":")" + kLink + R"(","title":")" + title + R"(","price":null})");
}

// Only a result still in progress is ended; any other is left as it stands, with no trace and no event,
// and the record is forgotten all the same.
TEST(InterruptedPayments, AResultThatIsNotInProgressIsLeftAlone) {
  const std::string cases[] = {
      "",  // no result for the link
      R"({"state":"paid","at":1700000000000})",
      R"({"state":"unknown","reason":"Résultat du paiement incertain","at":1700000000000})",
      R"({"state":"failed","at":1700000000000})",
      R"({"state":["in_progress"]})",
      R"("in_progress")",
  };
  for (const std::string& result : cases) {
    Start s;
    if (!result.empty())
      s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + result + "}");
    s.relay->storage["autoBuyTrace"] = json_literal("[" + trace_entry(kLink) + "]");
    s.mark("555", kLink);
    const std::string results_before = s.relay->stored("autoBuyResults");
    s.tell();
    EXPECT_EQ(s.relay->stored("autoBuyResults"), results_before) << result;
    EXPECT_EQ(s.relay->stored("autoBuyTrace"), "[" + trace_entry(kLink) + "]") << result;
    EXPECT_TRUE(s.relay->notifications.empty()) << result;
    EXPECT_TRUE(s.stored_ids().empty()) << result;
    EXPECT_EQ(s.relay->sets.size(), 1u) << result;
  }
  // A record without a link names no result, and does not keep the records after it from theirs.
  Start s;
  s.relay->storage["autoBuyResults"] = json_literal(R"({"":)" + in_progress("") + R"(,")" + kOtherLink +
                                                    R"(":)" + in_progress(kOtherLink) + "}");
  s.mark("555", kLink);
  s.marked["555"].as_object().erase("url");
  s.mark("556", kOtherLink);
  s.tell();
  EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], ""), "state")), "in_progress");
  EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kOtherLink), "state")), "unknown");
  ASSERT_EQ(s.relay->notifications.size(), 1u);
  EXPECT_EQ(json_text(member(member(s.relay->notifications[0].second, "entry"), "url")), kOtherLink);
}

// Several purchases are ended with one write of the results, each with its trace and its event; a second
// record of a link already ended tells nothing more.
TEST(InterruptedPayments, SeveralPurchasesEndTogether) {
  Start s;
  s.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + R"(,")" + kOtherLink + R"(":)" +
                   in_progress(kOtherLink, "1700000000007") + "}");
  s.relay->storage["autoBuyTrace"] =
      json_literal("[" + trace_entry(kLink) + "," + trace_entry(kOtherLink, "1700000000007") + "]");
  s.mark("555", kLink);
  s.mark("556", kOtherLink);
  s.mark("557", kLink);
  s.tell();
  const Json& results = s.relay->storage["autoBuyResults"];
  EXPECT_EQ(json_text(member(member(results, kLink), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, kLink), "purchaseId")), "555");
  EXPECT_EQ(json_text(member(member(results, kOtherLink), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, kOtherLink), "purchaseId")), "556");
  const auto results_writes = std::count_if(s.relay->sets.begin(), s.relay->sets.end(), [](const auto& set) {
    return json_literal(set).as_object().contains("autoBuyResults");
  });
  EXPECT_EQ(results_writes, 1);
  ASSERT_EQ(s.relay->notifications.size(), 2u);
  EXPECT_EQ(json_text(member(member(s.relay->notifications[0].second, "entry"), "url")), kLink);
  EXPECT_EQ(json_text(member(member(s.relay->notifications[1].second, "entry"), "url")), kOtherLink);
  for (const Json& entry : s.relay->storage["autoBuyTrace"].as_array())
    EXPECT_EQ(json_text(member(entry, "state")), "unknown");
  EXPECT_TRUE(s.stored_ids().empty());
}

// When the results cannot be read or written, nothing is told and every mark stays: the next start tries
// again. A failed trace write changes nothing else.
TEST(InterruptedPayments, AResultThatCannotBeStoredKeepsTheMarkForTheNextStart) {
  for (const char* failing : {"read", "write"}) {
    Start s;
    s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + "}");
    s.relay->storage["autoBuyTrace"] = json_literal("[" + trace_entry(kLink) + "]");
    s.mark("555", kLink);
    if (std::string_view(failing) == "read")
      s.relay->get_fails = [](const Json& defaults) {
        return defaults.as_object().contains("autoBuyResults");
      };
    else
      s.relay->set_failure = test::refuse_patch_holding("autoBuyResults");
    s.tell();
    EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kLink), "state")), "in_progress")
        << failing;
    EXPECT_EQ(s.relay->stored("autoBuyTrace"), "[" + trace_entry(kLink) + "]") << failing;
    EXPECT_TRUE(s.relay->notifications.empty()) << failing;
    EXPECT_EQ(s.stored_ids(), std::vector<std::string>{"555"}) << failing;

    s.relay->get_fails = nullptr;
    s.relay->set_failure = test::refuse_patch_holding("autoBuyTrace");
    s.tell();
    EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kLink), "state")), "unknown")
        << failing;
    EXPECT_EQ(s.relay->notifications.size(), 1u) << failing;
    EXPECT_TRUE(s.stored_ids().empty()) << failing;
  }
}

// A start that ended a purchase in storage and then lost the extension, before its trace entry or before its
// record said it was being told, or whose record could not say so: the next start finishes the trace entry
// and tells the purchase, once.
TEST(InterruptedPayments, APurchaseEndedByALostStartIsToldByTheNext) {
  const struct {
    const char* name;
    std::function<bool(const Json& patch)> leaves_at;
    bool stays = false;  // only that write is refused
  } cases[] = {
      {"trace entry", [](const Json& patch) { return patch.as_object().contains("autoBuyTrace"); }},
      {"telling", [](const Json& patch) { return patch.as_object().contains(kOpenCheckoutsKey); }},
      {"telling refused",
       [](const Json& patch) {
         return is_true(member(member(member(patch, kOpenCheckoutsKey), "555"), kToldMember));
       },
       true},
  };
  for (const auto& c : cases) {
    Start s;
    s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + "}");
    s.relay->storage["autoBuyTrace"] = json_literal("[" + trace_entry(kLink) + "]");
    s.mark("555", kLink);
    bool gone = false;
    s.relay->set_failure = [&](const Json& patch) -> std::optional<std::string> {
      const bool refused = c.leaves_at(patch);
      gone = gone || refused;
      if (refused || (gone && !c.stays)) return "extension déconnectée";
      return std::nullopt;
    };
    s.relay->get_fails = [&](const Json&) { return gone && !c.stays; };
    test::run_task(withdraw_left_checkouts(s.state));
    ASSERT_TRUE(gone) << c.name;
    EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kLink), "state")), "unknown")
        << c.name;
    EXPECT_TRUE(s.relay->notifications.empty()) << c.name;
    EXPECT_EQ(s.stored_ids(), std::vector<std::string>{"555"}) << c.name;

    s.relay->set_failure = nullptr;
    s.relay->get_fails = nullptr;
    for (int start = 2; start <= 3; ++start) {
      auto next = std::make_shared<AutoBuyState>(s.relay, s.clock);
      test::run_task(withdraw_left_checkouts(next));
      const JsonArray& traces = s.relay->storage["autoBuyTrace"].as_array();
      ASSERT_EQ(traces.size(), 1u) << c.name;
      EXPECT_EQ(json_text(member(traces.back(), "state")), "unknown") << c.name;
      EXPECT_EQ(json_text(member(traces.back(), "reason")), kReason) << c.name;
      ASSERT_EQ(s.relay->notifications.size(), 1u) << c.name << " " << start;
      EXPECT_EQ(s.relay->notifications[0].first, "buy_uncertain") << c.name;
      EXPECT_EQ(member(s.relay->notifications[0].second, "attempt"), traces.back()) << c.name;
      EXPECT_EQ(json_text(member(member(s.relay->notifications[0].second, "decision"), "purchaseId")), "555")
          << c.name;
      EXPECT_TRUE(s.stored_ids().empty()) << c.name;
    }
    EXPECT_TRUE(s.relay->requests.empty()) << c.name;
  }
}

// A marked record whose purchase's final result was stored but not told: its trace entry is finished as the
// result says, when it is not final yet, and its event goes with the result as decision. One that says it is
// being told, or whose final result is another checkout's, tells nothing; each record goes.
TEST(InterruptedPayments, AFinalResultNotToldYetIsToldOnce) {
  const std::string paid =
      R"({"state":"paid","reason":"Paiement confirmé par Vinted.","score":9,"mode":"real",)"
      R"("total":12.5,"purchaseId":"555","at":1700000000000,"fingerprint":"sha256:ab",)"
      R"("title":"Jean 501","url":")" +
      kLink + R"("})";
  const std::string refused =
      R"({"state":"failed","reason":"Paiement refusé.","score":9,"mode":"real","total":12.5,"purchaseId":"555",)"
      R"("notCharged":true,"at":1700000000000,"fingerprint":"sha256:ab","title":"Jean 501","url":")" +
      kLink + R"("})";
  std::string paid_trace = trace_entry(kLink);
  paid_trace.replace(paid_trace.find("in_progress"), 11, "paid");
  const struct {
    const char* name;
    std::string result;
    std::string trace;
    bool told;
    const char* event;  // "" for none
    const char* decision;
    const char* trace_state;
  } cases[] = {
      {"paid, its trace final", paid, paid_trace, false, "buy_success",
       R"({"state":"paid","reason":"Paiement confirmé par Vinted.","score":9,"mode":"real","total":12.5,"purchaseId":"555"})",
       "paid"},
      {"refused without charge, its trace in progress", refused, trace_entry(kLink), false, "buy_failed",
       R"({"state":"failed","reason":"Paiement refusé.","score":9,"mode":"real","total":12.5,"purchaseId":"555","notCharged":true})",
       "failed"},
      {"already being told", paid, trace_entry(kLink), true, "", "", "in_progress"},
      {"another checkout's result",
       paid.substr(0, paid.find("555")) + "556" + paid.substr(paid.find("555") + 3), trace_entry(kLink),
       false, "", "", "in_progress"},
  };
  for (const auto& c : cases) {
    Start s;
    s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + c.result + "}");
    s.relay->storage["autoBuyTrace"] = json_literal("[" + c.trace + "]");
    s.mark("555", kLink);
    if (c.told) {
      s.marked["555"].as_object()[kToldMember] = true;
      s.relay->storage[kOpenCheckoutsKey].as_object()["555"] = s.marked["555"];
    }
    const std::string traces_before = s.relay->stored("autoBuyTrace");
    s.tell();
    EXPECT_EQ(s.relay->stored("autoBuyResults"), R"({")" + kLink + R"(":)" + c.result + "}") << c.name;
    const Json& attempt = s.relay->storage["autoBuyTrace"].as_array().back();
    EXPECT_EQ(json_text(member(attempt, "state")), c.trace_state) << c.name;
    if (std::string_view(c.trace_state) == "failed")
      EXPECT_EQ(json_text(member(attempt, "reason")), "Paiement refusé.") << c.name;
    else
      EXPECT_EQ(s.relay->stored("autoBuyTrace"), traces_before) << c.name;
    const auto trace_writes = std::count_if(s.relay->sets.begin(), s.relay->sets.end(), [](const auto& set) {
      return json_literal(set).as_object().contains("autoBuyTrace");
    });
    EXPECT_EQ(trace_writes, std::string_view(c.trace_state) == "failed" ? 1 : 0) << c.name;
    if (*c.event == '\0') {
      EXPECT_TRUE(s.relay->notifications.empty()) << c.name;
    } else {
      ASSERT_EQ(s.relay->notifications.size(), 1u) << c.name;
      EXPECT_EQ(s.relay->notifications[0].first, c.event) << c.name;
      const Json& payload = s.relay->notifications[0].second;
      EXPECT_EQ(write_json(member(payload, "decision")), c.decision) << c.name;
      EXPECT_EQ(write_json(member(payload, "entry")),
                R"({"url":")" + kLink + R"(","title":"Jean 501","price":35})")
          << c.name;
      EXPECT_EQ(payload.as_object().contains("attempt"), std::string_view(c.event) == "buy_failed") << c.name;
      if (std::string_view(c.event) == "buy_failed") {
        EXPECT_EQ(member(payload, "attempt"), attempt) << c.name;
      }
    }
    EXPECT_TRUE(s.stored_ids().empty()) << c.name;
  }
}

// A checkout an earlier start recorded but never marked (the extension went away before the payment) is
// withdrawn, and its purchase, still in progress, ends without payment: a final result with its reason, its
// trace entry, buy_failed. A marked record of the same listing decides instead; a final result stays.
TEST(InterruptedPayments, AnUnmarkedCheckoutsPurchaseInProgressEndsWithoutPayment) {
  const std::string reason(kInterruptedBeforePaymentReason);
  {
    // Alone among the records.
    Start s;
    s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + "}");
    s.relay->storage[kOpenCheckoutsKey] = json_literal(R"({"554":{"id":"554","domain":"vinted.fr","url":")" +
                                                       kLink + R"(","at":1700000000500}})");
    s.relay->answer("GET", "https://www.vinted.fr/", 200, "<html></html>", test::kHtmlType);
    s.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/554/cancel", 200, "{}");
    test::run_task(withdraw_left_checkouts(s.state));
    EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kLink), "state")), "failed");
    ASSERT_EQ(s.relay->notifications.size(), 1u);
    EXPECT_EQ(s.relay->notifications[0].first, "buy_failed");
  }
  Start s;
  const std::string third = "https://www.vinted.fr/items/78-veste";
  s.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + R"(,")" + kOtherLink + R"(":)" +
                   in_progress(kOtherLink) + R"(,")" + third + R"(":{"state":"failed","at":1}})");
  s.relay->storage["autoBuyTrace"] = json_literal("[" + trace_entry(kLink) + "]");
  JsonObject records;
  for (const auto& [id, link] :
       {std::pair{"554", kLink}, std::pair{"556", kOtherLink}, std::pair{"557", third}}) {
    records[id] = json_literal(R"({"id":")" + std::string(id) + R"(","domain":"vinted.fr","url":")" + link +
                               R"(","at":1700000000500})");
    s.relay->answer("GET", "https://www.vinted.fr/", 200, "<html></html>", test::kHtmlType);
    s.relay->answer("POST", "https://www.vinted.fr/api/v2/purchases/" + std::string(id) + "/cancel", 200,
                    "{}");
  }
  s.relay->storage[kOpenCheckoutsKey] = records;
  s.mark("555", kOtherLink);
  test::run_task(withdraw_left_checkouts(s.state));

  const Json& results = s.relay->storage["autoBuyResults"];
  EXPECT_EQ(
      write_json(member(results, kLink)),
      R"({"state":"failed","reason":")" + reason +
          R"(","score":8.5,"mode":"real","purchaseId":"554","at":1700000000000,"fingerprint":"sha256:ab",)"
          R"("title":"Jean 501","url":")" +
          kLink + R"("})");
  EXPECT_EQ(json_text(member(member(results, kOtherLink), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, kOtherLink), "purchaseId")), "555");
  EXPECT_EQ(write_json(member(results, third)), R"({"state":"failed","at":1})");
  std::vector<std::string> events;
  for (const auto& [event, payload] : s.relay->notifications)
    events.push_back(event + " " + json_text(member(member(payload, "entry"), "url")));
  EXPECT_EQ(events, (std::vector<std::string>{"buy_uncertain " + kOtherLink, "buy_failed " + kLink}));
  const Json* own_trace = nullptr;
  for (const Json& entry : s.relay->storage["autoBuyTrace"].as_array()) {
    if (is_text(member(entry, "url"), kLink) && !member(entry, "cancel").is_bool()) own_trace = &entry;
  }
  ASSERT_NE(own_trace, nullptr);
  EXPECT_EQ(json_text(member(*own_trace, "state")), "failed");
  EXPECT_EQ(json_text(member(*own_trace, "reason")), reason);
  // Withdrawn and forgotten, all but the marked one's, which no start withdraws.
  EXPECT_TRUE(s.stored_ids().empty());
  const auto sent = s.relay->sent();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST https://www.vinted.fr/api/v2/purchases/554/cancel"),
            1);
  EXPECT_EQ(std::count(sent.begin(), sent.end(), "POST https://www.vinted.fr/api/v2/purchases/555/cancel"),
            0);
}

// A run under way holds its own copy of every result and writes it back: the results are read only once
// it has ended. (No purchase of this process can take a marked checkout over meanwhile: the ledger refuses
// a build answered with it.)
TEST(InterruptedPayments, WaitsForTheRunUnderWay) {
  Start s;
  s.relay->storage["autoBuyResults"] = json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + "}");
  s.mark("555", kLink);
  boost::asio::io_context io;
  std::optional<AsyncMutex::Guard> run;
  spawn(io.get_executor(),
        [](AutoBuyState& state, std::optional<AsyncMutex::Guard>& held) -> boost::asio::awaitable<void> {
          held = co_await state.run_lock.lock();
        }(*s.state, run));
  io.run();
  ASSERT_TRUE(run);
  io.restart();
  TaskHandle<void> telling = spawn(io.get_executor(), tell_interrupted_payments(s.state, s.marked));
  io.run_for(std::chrono::milliseconds(50));
  EXPECT_TRUE(s.relay->gets.empty());
  EXPECT_FALSE(telling.is_finished());
  EXPECT_FALSE(test::run_task(s.state->ledger.opened("555", "vinted.fr", kLink, 1)));
  run.reset();
  io.restart();
  io.run();
  EXPECT_TRUE(telling.is_finished());
  EXPECT_EQ(json_text(member(member(s.relay->storage["autoBuyResults"], kLink), "state")), "unknown");
  EXPECT_TRUE(s.stored_ids().empty());
}

// The start's sweep hands its earlier process's marked records over, keeping them until they are told,
// and withdraws none of them.
TEST(InterruptedPayments, TheStartsSweepTellsTheMarkedRecordsAndWithdrawsNone) {
  Start s;
  const std::string own_link = "https://www.vinted.fr/items/78-veste";
  s.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + R"(,")" + kOtherLink + R"(":)" +
                   in_progress(kOtherLink) + R"(,")" + own_link + R"(":)" + in_progress(own_link) + "}");
  s.mark("555", kLink);
  // Even a mark that says no: the safe side.
  s.mark("556", kOtherLink);
  s.relay->storage[kOpenCheckoutsKey].as_object()["556"].as_object()["paymentSent"] = false;
  // A marked record of this process's own stays: its run settles it.
  ASSERT_TRUE(test::run_task(s.state->ledger.opened("557", "vinted.fr", own_link, 1)));
  ASSERT_TRUE(test::run_task(s.state->ledger.paying("557", 1)));
  test::run_task(withdraw_left_checkouts(s.state));
  EXPECT_TRUE(s.relay->requests.empty());
  EXPECT_TRUE(s.state->ledger.taken_in_hand());
  const Json& results = s.relay->storage["autoBuyResults"];
  EXPECT_EQ(json_text(member(member(results, kLink), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, kOtherLink), "state")), "unknown");
  EXPECT_EQ(json_text(member(member(results, own_link), "state")), "in_progress");
  ASSERT_EQ(s.relay->notifications.size(), 2u);
  EXPECT_EQ(json_text(member(member(s.relay->notifications[0].second, "decision"), "purchaseId")), "555");
  EXPECT_EQ(s.stored_ids(), std::vector<std::string>{"557"});

  // When the results cannot be written, the marks stay stored for the next start.
  Start failing;
  failing.relay->storage["autoBuyResults"] =
      json_literal(R"({")" + kLink + R"(":)" + in_progress(kLink) + "}");
  failing.mark("555", kLink);
  failing.relay->set_failure = test::refuse_patch_holding("autoBuyResults");
  test::run_task(withdraw_left_checkouts(failing.state));
  EXPECT_TRUE(failing.state->ledger.taken_in_hand());
  EXPECT_EQ(failing.stored_ids(), std::vector<std::string>{"555"});
  EXPECT_TRUE(failing.relay->notifications.empty());
}

}  // namespace
}  // namespace kr
