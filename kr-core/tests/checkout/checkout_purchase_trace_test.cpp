/*
 * Tests two pieces of the checkout code. The first is `traced_request`, which passes one
 * marketplace request through a relay and returns the answer or error unchanged. It also appends
 * one redacted step to a `PurchaseTrace`, with the step named from the URL by
 * `step_name_from_url`, and hands the whole step list to an optional recorder after each request.
 * The second is the stored trace list under the storage key "autoBuyTrace", written by
 * `append_autobuy_trace` and kept current during a purchase by `StoredTraceRecorder` over a shared
 * `TraceEntryCell`. `FakeMarketplace` plays the relay: it serves canned answers and failures,
 * holds the storage map and records each write attempt in `sets`.
 */
#include "checkout/purchase_trace.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>
#include <boost/asio/steady_timer.hpp>

namespace kr {
namespace {

using test::FakeMarketplace;
using test::json_literal;

// Only the path picks the name. A query string is ignored ("payment?x=1" gives "payment"), a
// trailing slash after a transaction id falls to "other", and an API path placed after '#' on an
// item URL still gives "item".
TEST(StepName, FromTheUrlsPath) {
  struct Case {
    const char* url;
    const char* name;
  };
  const Case cases[] = {
      {"https://www.vinted.fr/api/v2/purchases/55/cancel", "cancel"},
      {"https://www.vinted.fr/api/v2/purchases/55/checkout/payment/continue", "payment_continue"},
      {"https://www.vinted.fr/api/v2/purchases/55/checkout/payment?x=1", "payment"},
      {"https://www.vinted.fr/api/v2/purchases/checkout/build", "checkout_build"},
      {"https://www.vinted.fr/api/v2/purchases/55/checkout", "checkout_update"},
      {"https://www.vinted.fr/api/v2/transactions/123", "transaction"},
      {"https://www.vinted.fr/api/v2/transactions/123/", "other"},
      {"https://api.vinted.fr/messaging/main/inquiries", "conversation"},
      {"https://www.vinted.fr/inbox/conversations/4", "conversation"},
      {"https://www.vinted.fr/items/4242-jean#/api/v2/transactions/1", "item"},
      {"/items/77-robe", "item"},
      {"https://www.vinted.fr/", "other"},
  };
  // Streaming the URL into a failed expectation shows which case broke.
  for (const auto& c : cases) EXPECT_EQ(step_name_from_url(c.url), c.name) << c.url;
}

// Holds what one traced request gives back, with the steps already turned into JSON text by
// `steps_text` so cases compare plain strings.
struct Traced {
  Result<MarketplaceResponse> outcome;
  std::string steps;
};

// A new `PurchaseTrace` for each call keeps the steps to this one exchange; the recorder stays
// null unless a test wants to see what is handed to it.
Traced traced(FakeMarketplace& relay, MarketplaceRequest request,
              std::shared_ptr<TraceRecorder> recorder = nullptr) {
  PurchaseTrace trace(std::move(recorder));
  auto outcome = test::run_task(traced_request(relay, trace, std::move(request)));
  return {std::move(outcome), test::steps_text(trace.steps())};
}

MarketplaceRequest get(std::string_view url) {
  // A plain GET with no headers and no body (nullopt), as every case here needs.
  return MarketplaceRequest{std::string(url), "GET", {}, std::nullopt};
}

// Each expected step carries "ms":0, which relies on the fake answering within the same
// millisecond.
TEST(TracedRequest, EachExchangeLeavesOneRedactedStep) {
  struct Case {
    const char* name;
    const char* url;
    std::uint16_t status;
    HeaderPairs headers;
    std::string body;
    const char* step;
  };
  // In the challenge case the content type is lowercased and stripped of its parameters. The first
  // Retry-After, matched without regard to case, wins even though it is blank: it is trimmed to
  // "", and the later "30" is ignored. A title found 19,984 spaces in ends exactly at character
  // 20,000 and is kept; one space more puts it outside and it is dropped. The same item page
  // fetched under another id gives "unreadable" instead of item members.
  const Case cases[] = {
      {"refused JSON answer: summary merged", "https://www.vinted.fr/api/v2/purchases/checkout/build", 403,
       test::kJsonType, R"({"code":106,"message":"Accès refusé à jean@mail.example.fr"})",
       R"({"step":"checkout_build","method":"GET","status":403,"ms":0,"contentType":"application/json",)"
       R"("keys":["code","message"],"code":106,"messages":["Accès refusé à [email]"],"hasChecksum":false,)"
       R"("components":[],"paymentsAvailable":null,"paymentMethod":"absent","shippingParts":[]})"},
      {"challenge page",
       "https://www.vinted.fr/x",
       200,
       {{"Content-Type", " Text/HTML ; charset=utf-8"},
        {"CF-Mitigated", "challenge"},
        {"Retry-After", "   "},
        {"retry-after", "30"}},
       "<html><head><TITLE>Contact jean@mail.example.fr</TITLE></head></html>",
       R"({"step":"other","method":"GET","status":200,"ms":0,"contentType":"text/html","challenge":true,)"
       R"("retryAfter":"","pageTitle":"Contact [email]"})"},
      {"title too long", "https://www.vinted.fr/x", 200, test::kHtmlType,
       "<title>" + std::string(250, 'a') + "</title>",
       R"({"step":"other","method":"GET","status":200,"ms":0,"contentType":"text/html"})"},
      {"title past the window", "https://www.vinted.fr/x", 200, test::kHtmlType,
       std::string(20'000, ' ') + "<title>T</title>",
       R"({"step":"other","method":"GET","status":200,"ms":0,"contentType":"text/html"})"},
      // "<title>T</title>" is 16 characters: it ends on the window's last character, then one past it.
      {"title ending the window", "https://www.vinted.fr/x", 200, test::kHtmlType,
       std::string(19'984, ' ') + "<title>T</title>",
       R"({"step":"other","method":"GET","status":200,"ms":0,"contentType":"text/html","pageTitle":"T"})"},
      {"title one past the window", "https://www.vinted.fr/x", 200, test::kHtmlType,
       std::string(19'985, ' ') + "<title>T</title>",
       R"({"step":"other","method":"GET","status":200,"ms":0,"contentType":"text/html"})"},
      {"item page read as an item", "https://www.vinted.fr/items/4242", 200, test::kHtmlType,
       test::item_page_html(),
       R"({"step":"item","method":"GET","status":200,"ms":0,"contentType":"text/html","pageTitle":"Jean 501 | Vinted",)"
       R"("keys":["item"],"closed":false,"reserved":false,"hidden":false,"stateId":null,"sellerReviews":12})"},
      {"item page of another item", "https://www.vinted.fr/items/4243", 200, test::kHtmlType,
       test::item_page_html(),
       R"({"step":"item","method":"GET","status":200,"ms":0,"contentType":"text/html","pageTitle":"Jean 501 | Vinted",)"
       R"("unreadable":true})"},
      {"no content type, not JSON",
       "https://www.vinted.fr/x",
       502,
       {},
       "Bad gateway",
       R"({"step":"other","method":"GET","status":502,"ms":0})"},
      {"JSON without content type",
       "https://www.vinted.fr/api/v2/transactions/9",
       200,
       {},
       R"({"transaction":{"status":"paid"}})",
       R"({"step":"transaction","method":"GET","status":200,"ms":0,"keys":["transaction"],"transactionStatus":"paid",)"
       R"("transactionKeys":["status"]})"},
  };
  // A fresh relay for each case keeps the answers of one case out of the next.
  for (const auto& c : cases) {
    FakeMarketplace relay;
    relay.answer("GET", c.url, c.status, c.body, c.headers);
    const Traced t = traced(relay, get(c.url));
    ASSERT_TRUE(t.outcome) << c.name;
    // The answer goes back as received.
    EXPECT_EQ(t.outcome->status, c.status);
    EXPECT_EQ(t.outcome->body, c.body);
    EXPECT_EQ(t.outcome->headers, c.headers);
    // The expected step is wrapped in brackets because the trace holds exactly one step and
    // `steps_text` writes the array.
    EXPECT_EQ(t.steps, std::string("[") + c.step + "]") << c.name;
  }
}

// The cuts of a step, each at its bound: a page title of 1 to 200 characters (kept to 80), a Retry-After
// value kept to 20 and a network error kept to 120 characters.
TEST(TracedRequest, TextLimitsAtTheirBounds) {
  const std::string url = "https://www.vinted.fr/x";
  // Returns the traced `pageTitle`, or "(none)" when the step has no such member, so a dropped
  // title can be told apart from an empty one.
  const auto title_of = [&](std::size_t n) {
    FakeMarketplace relay;
    relay.answer("GET", url, 200, "<title>" + std::string(n, 't') + "</title>", test::kHtmlType);
    const Json step = json_literal(traced(relay, get(url)).steps).at(0);
    const Json* title = step.as_object().if_contains("pageTitle");
    return title ? json_text(*title) : std::string("(none)");
  };
  EXPECT_EQ(title_of(1), "t");
  EXPECT_EQ(title_of(80), std::string(80, 't'));
  EXPECT_EQ(title_of(81), std::string(80, 't'));
  EXPECT_EQ(title_of(200), std::string(80, 't'));
  // At 201 characters the title is left out altogether instead of being cut to 80.
  EXPECT_EQ(title_of(201), "(none)");

  const auto retry_text = [&](std::size_t n) {
    FakeMarketplace relay;
    // A 429 with an empty body; `at` throws if `retryAfter` is missing, so the member must be
    // present.
    relay.answer("GET", url, 429, "", HeaderPairs{{"Retry-After", std::string(n, 'r')}});
    return json_text(json_literal(traced(relay, get(url)).steps).at(0).at("retryAfter"));
  };
  EXPECT_EQ(retry_text(20), std::string(20, 'r'));
  EXPECT_EQ(retry_text(21), std::string(20, 'r'));

  const auto network_of = [&](std::size_t n) {
    FakeMarketplace relay;
    // A relay failure is traced under "network" in place of a status.
    relay.fail("GET", url, std::string(n, 'e'));
    return json_text(json_literal(traced(relay, get(url)).steps).at(0).at("network"));
  };
  EXPECT_EQ(network_of(120), std::string(120, 'e'));
  EXPECT_EQ(network_of(121), std::string(120, 'e'));
}

TEST(TracedRequest, RelayFailureIsTracedRedactedAndReturnedAsIs) {
  FakeMarketplace relay;
  const std::string error =
      "Erreur de l'extension pour https://www.vinted.fr/items/1 : " + std::string(200, 'x');
  relay.fail("POST", "https://api.vinted.fr/messaging/main/inquiries", error);
  auto recorder = std::make_shared<test::RecordingTraceRecorder>();
  const Traced t =
      traced(relay, MarketplaceRequest{"https://api.vinted.fr/messaging/main/inquiries", "POST", {}, "{}"},
             recorder);
  // The caller gets the relay's error text whole, and only the traced copy is redacted and cut.
  ASSERT_FALSE(t.outcome);
  EXPECT_EQ(t.outcome.error(), error);
  // Building the expected text with `redact_text` itself ties the test to the 120-character cut,
  // not to the redaction rules.
  const std::string shown = redact_text(error, 120);
  EXPECT_EQ(t.steps, R"([{"step":"conversation","method":"POST","network":")" + shown + R"(","ms":0}])");
  ASSERT_EQ(recorder->calls.size(), 1u);
  // The recorder is called once and sees exactly the steps the trace holds.
  EXPECT_EQ(test::steps_text(recorder->calls[0]), t.steps);
}

// Answers after a real wait, so the measured time shows.
class SlowRelay final : public BrowserRelay {
 public:
  // Waits 30 ms, then fails, so the step's time is measured on the failure path.
  boost::asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest) override {
    co_await test::sleep_for(std::chrono::milliseconds(30));
    co_return std::unexpected(std::string("Délai dépassé"));
  }
  // The other relay calls abort, which turns any unexpected use during the test into a crash.
  boost::asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override {
    std::abort();
  }
  boost::asio::awaitable<Result<JsonObject>> storage_get(Json) override { std::abort(); }
  boost::asio::awaitable<Result<void>> storage_set(Json) override { std::abort(); }
  boost::asio::awaitable<void> notify_extension(std::string, Json) override { co_return; }
};

TEST(TracedRequest, MeasuresTheWait) {
  SlowRelay relay;
  PurchaseTrace trace;
  test::run_task(traced_request(relay, trace, get("https://www.vinted.fr/")));
  const JsonArray steps = trace.steps();
  ASSERT_EQ(steps.size(), 1u);
  // The step's "ms" must cover at least the 30 ms the relay slept.
  EXPECT_GE(json_to_number(member(steps[0], "ms")), 30);
}

TEST(TracedRequest, RecorderGetsAllStepsAfterEachRequest) {
  FakeMarketplace relay;
  relay.answer("GET", "https://www.vinted.fr/a", 200, "{}");
  relay.answer("GET", "https://www.vinted.fr/b", 404, "");
  auto recorder = std::make_shared<test::RecordingTraceRecorder>();
  // The trace starts with one stored step, "armed", which counts in what the recorder receives.
  PurchaseTrace trace(recorder, JsonArray{json_literal(R"({"step":"armed"})")});
  test::run_task(traced_request(relay, trace, get("https://www.vinted.fr/a")));
  test::run_task(traced_request(relay, trace, get("https://www.vinted.fr/b")));
  ASSERT_EQ(recorder->calls.size(), 2u);
  // Each call passes the whole list, not only the new step: armed plus /a makes 2, and adding /b
  // makes 3.
  EXPECT_EQ(recorder->calls[0].size(), 2u);
  EXPECT_EQ(recorder->calls[1].size(), 3u);
  EXPECT_TRUE(trace.has_step("armed"));
  // Both URLs are named "other", so no "item" step exists.
  EXPECT_FALSE(trace.has_step("item"));
}

// ---- Stored traces
// -----------------------------------------------------------------------------------------

JsonObject entry(std::int64_t at, std::string_view url, std::string_view state = "in_progress") {
  // A minimal stored entry; `at` and `url` together identify the purchase.
  return JsonObject{{"at", at}, {"url", url}, {"state", state}};
}

std::string ats(const FakeMarketplace& relay) {
  std::string out;
  // Joins each stored `at` with a trailing comma, so prefix and suffix checks see whole numbers
  // (for example "2,3,").
  for (const Json& e : relay.storage.at("autoBuyTrace").as_array()) out += json_text(member(e, "at")) + ",";
  return out;
}

TEST(StoredTraces, AppendReplacesOlderVersionsAndKeepsThirty) {
  FakeMarketplace relay;
  EXPECT_TRUE(test::run_task(append_autobuy_trace(relay, entry(1, "u"))));
  EXPECT_EQ(relay.stored("autoBuyTrace"), R"([{"at":1,"url":"u","state":"in_progress"}])");

  JsonArray thirty;
  for (int i = 1; i <= 30; ++i) thirty.emplace_back(entry(i, "u"));
  relay.storage["autoBuyTrace"] = thirty;
  // A full list of 30 gains entry 31 and loses its oldest, entry 1.
  test::run_task(append_autobuy_trace(relay, entry(31, "u")));
  EXPECT_EQ(relay.storage.at("autoBuyTrace").as_array().size(), 30u);
  EXPECT_TRUE(ats(relay).starts_with("2,3,"));
  EXPECT_TRUE(ats(relay).ends_with("30,31,"));
  // Twenty-nine stored and the new one fill the list: nothing goes.
  relay.storage["autoBuyTrace"] = JsonArray(thirty.begin(), thirty.begin() + 29);
  test::run_task(append_autobuy_trace(relay, entry(31, "u")));
  EXPECT_EQ(relay.storage.at("autoBuyTrace").as_array().size(), 30u);
  EXPECT_TRUE(ats(relay).starts_with("1,2,"));
  EXPECT_TRUE(ats(relay).ends_with("29,31,"));

  // A newer version of entry 10 (its at written as a double) replaces it and nothing else goes.
  relay.storage["autoBuyTrace"] = thirty;
  // The stored copy writes 10.0 and has no state, yet it counts as the same purchase as the new
  // entry with at 10.
  relay.storage["autoBuyTrace"].as_array()[9] = json_literal(R"({"at":10.0,"url":"u"})");
  test::run_task(append_autobuy_trace(relay, entry(10, "u", "paid")));
  EXPECT_EQ(relay.storage.at("autoBuyTrace").as_array().size(), 30u);
  // The old entry 10 is removed and the new version goes to the end, not into its former place, so
  // the list reads 9 then 11.
  EXPECT_TRUE(ats(relay).starts_with("1,2,3,4,5,6,7,8,9,11,"));
  EXPECT_EQ(write_json(relay.storage.at("autoBuyTrace").as_array().back()),
            R"({"at":10,"url":"u","state":"paid"})");
}

TEST(StoredTraces, WhatCountsAsTheSamePurchase) {
  const JsonArray stored =
      json_literal(
          R"([{"at":5,"url":"u"},{"at":5.0,"url":"u"},{"at":"5","url":"u"},{"at":5,"url":"v"},"text",null,{"url":"u"}])")
          .as_array();
  // Same purchase means same url and a numerically equal `at`: 5 and 5.0 are removed. The string
  // "5", another url, non-objects and an entry without `at` are kept.
  EXPECT_EQ(write_json(trace_entries_except(stored, entry(5, "u"))),
            R"([{"at":"5","url":"u"},{"at":5,"url":"v"},"text",null,{"url":"u"}])");
}

TEST(StoredTraces, OddOrUnreadableStoredLists) {
  // A stored value that is not an array is replaced by a new list holding only the new entry.
  for (const char* stored : {R"({"a":1})", R"("text")"}) {
    FakeMarketplace relay;
    relay.storage["autoBuyTrace"] = json_literal(stored);
    test::run_task(append_autobuy_trace(relay, entry(1, "u")));
    EXPECT_EQ(relay.stored("autoBuyTrace"), R"([{"at":1,"url":"u","state":"in_progress"}])");
  }
  FakeMarketplace relay;
  // When reading fails, the read error is returned and no write is attempted.
  relay.fail_get = true;
  const auto outcome = test::run_task(append_autobuy_trace(relay, entry(1, "u")));
  ASSERT_FALSE(outcome);
  EXPECT_EQ(outcome.error(), "Délai dépassé");
  EXPECT_TRUE(relay.sets.empty());
  relay.fail_get = false;
  relay.fail_set = true;
  // A write failure is returned to the caller as the relay's error text.
  EXPECT_EQ(test::run_task(append_autobuy_trace(relay, entry(1, "u"))).error(), "extension déconnectée");
}

// A setting copied into the trace's context lands deeper in storage than where it was read.
TEST(StoredTraces, AnEntryNestedTooDeepToComeBackIsNotStored) {
  // Wraps the number 50 in the given count of arrays. 63 levels are refused before any write; 62
  // are stored.
  const auto with_max_total = [](std::size_t levels) {
    Json value = 50;
    for (std::size_t i = 0; i < levels; ++i) value = JsonArray{std::move(value)};
    JsonObject trace = entry(1, "u");
    trace["context"] = JsonObject{{"maxTotal", std::move(value)}};
    return trace;
  };
  FakeMarketplace relay;
  const auto refused = test::run_task(append_autobuy_trace(relay, with_max_total(63)));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Trace d’achat non enregistrée : valeur trop imbriquée (64 niveaux au plus)");
  EXPECT_TRUE(relay.sets.empty());

  EXPECT_TRUE(test::run_task(append_autobuy_trace(relay, with_max_total(62))));
  JsonObject values{{"autoBuyTrace", relay.storage.at("autoBuyTrace")}};
  // Wraps the stored list in a reply envelope, the deeper place the test's comment speaks of, and
  // checks it still parses.
  const JsonObject answer{{"re", "h1"}, {"ok", true}, {"data", JsonObject{{"values", std::move(values)}}}};
  EXPECT_TRUE(read_json(write_json(answer)));
}

TEST(StoredTraces, RecorderKeepsTheEntryUpToDate) {
  auto relay = std::make_shared<FakeMarketplace>();
  auto cell = std::make_shared<TraceEntryCell>(JsonObject{
      {"at", 7}, {"url", "u"}, {"state", "in_progress"}, {"steps", JsonArray{}}, {"context", JsonObject{}}});
  // The recorder shares the cell; each `record_trace` writes the cell's entry with the given
  // steps.
  StoredTraceRecorder recorder(relay, cell);
  test::run_task(recorder.record_trace(JsonArray{json_literal(R"({"step":"item"})")}));
  test::run_task(
      recorder.record_trace(JsonArray{json_literal(R"({"step":"item"})"), json_literal(R"({"step":"x"})")}));
  // Two records leave one stored entry because the second replaces the first (same at and url),
  // and it holds the steps of the latest call.
  EXPECT_EQ(
      relay->stored("autoBuyTrace"),
      R"([{"at":7,"url":"u","state":"in_progress","steps":[{"step":"item"},{"step":"x"}],"context":{}}])");
  // `final_entry` takes its steps, state and reason from its arguments and adds "reason" after the
  // cell's members.
  EXPECT_EQ(write_json(cell->final_entry(JsonArray{}, "paid", "ok")),
            R"({"at":7,"url":"u","state":"paid","steps":[],"context":{},"reason":"ok"})");
  // A failed write is dropped.
  relay->fail_set = true;
  test::run_task(recorder.record_trace(JsonArray{}));
  // `sets` counts write attempts: two successful ones and the failed third. The failure is not
  // raised to the caller.
  EXPECT_EQ(relay->sets.size(), 3u);
}

}  // namespace
}  // namespace kr
