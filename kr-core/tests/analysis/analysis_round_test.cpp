/*
 * Tests the accounting helpers and one analysis round end to end. The helpers round usage sums,
 * keep or create a running total, price tokens and clamp durations. The round takes the provider's
 * reply for a queued listing and stores the result, usage, pause and status. It also drives the
 * automatic-purchase hook and the extension's notification. `RoundTest` puts the queue and storage
 * where the worker would leave them, so each test only scripts the provider, the clock or storage
 * failures and then reads back what the round wrote.
 */
#include "analysis/round.hpp"

#include "analysis/accounting.hpp"
#include "analysis/analysis_world.hpp"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

// The listing link used by every round in this file; `entry()` and `result()` both key on it.
constexpr std::string_view kLink = "https://www.vinted.fr/items/1-veste";

// Stands in for the automatic-purchase hook. `steps` logs each call tagged with the entry's url,
// so tests can check the exact order of hold, run, end and settle. `after_analysis` returns
// `outcome` as is, so a test sets it to an error to make the run fail.
class RecordingHook final : public AutoBuyHook {
 public:
  std::vector<std::pair<std::string, std::string>> calls;  // entry, result
  std::vector<std::string> steps;                          // every call, in order
  Result<void> outcome;
  boost::asio::awaitable<Result<void>> after_analysis(const Json& entry, const Json& result) override {
    calls.emplace_back(write_json(entry), write_json(result));
    steps.push_back("run");
    co_return outcome;
  }
  boost::asio::awaitable<void> settle_armed() override {
    steps.push_back("settle");
    co_return;
  }
  void hold_armed(const Json& entry) override { steps.push_back("hold " + json_text(member(entry, "url"))); }
  boost::asio::awaitable<void> round_ended(const Json& entry) override {
    steps.push_back("ended " + json_text(member(entry, "url")));
    co_return;
  }
};

// Non-number members count as 0 and sums round to six decimals. For example, "abc" plus 2 gives 2,
// 0.1 plus 0.2 gives 0.3 rather than 0.30000000000000004, null plus 0.0000004 rounds to 0, and a
// missing member plus 1.0000005 gives 1.000001.
TEST(Accounting, AddToNumberRoundsToSixDecimals) {
  JsonObject usage = json_literal(R"({"a":"abc","b":0.1,"c":2.5,"d":null})").as_object();
  add_to_number(usage, "a", 2);
  add_to_number(usage, "b", 0.2);
  add_to_number(usage, "c", 0.5);
  add_to_number(usage, "d", 0.0000004);
  add_to_number(usage, "e", 1.0000005);
  EXPECT_EQ(write_json(usage), R"({"a":2,"b":0.3,"c":3,"d":0,"e":1.000001})");
}

TEST(Accounting, TotalsKeepTheirOwnStartAndMembers) {
  // An existing total keeps its own `since`, which is moved first, and its other members. A value
  // that is not an object is replaced by a new total starting at the given day.
  EXPECT_EQ(write_json(usage_total_or_new(json_literal(R"({"count":1,"since":"2025-01-01"})"), "2026-03-10")),
            R"({"since":"2025-01-01","count":1})");
  EXPECT_EQ(write_json(usage_total_or_new(json_literal("[1]"), "2026-03-10")), R"({"since":"2026-03-10"})");

  JsonObject known = json_literal(R"({"since":"2025-01-01","count":1})").as_object();
  // A known cost adds the token counts and the cost. An unknown cost instead sets `costUnknown` to
  // true and adds only the tokens.
  record_usage_cost(known, 1000, 500, 0.0015);
  EXPECT_EQ(write_json(known),
            R"({"since":"2025-01-01","count":1,"inputTokens":1000,"outputTokens":500,"cost":0.0015})");
  JsonObject unknown = json_literal(R"({"since":"2025-01-01","count":1,"costUnknown":false})").as_object();
  record_usage_cost(unknown, 10, 5, std::nullopt);
  EXPECT_EQ(write_json(unknown),
            R"({"since":"2025-01-01","count":1,"costUnknown":true,"inputTokens":10,"outputTokens":5})");
}

TEST(Accounting, CostUsesTheUsersPricesForThePrimaryModelOnly) {
  FakeSecretStore secrets;
  const Json openai = json_literal(R"({"provider":"openai","model":"gpt-5","prices":{"in":0.5,"out":2}})");
  const Json anthropic =
      json_literal(R"({"provider":"anthropic","model":"claude-opus-5-5","prices":{"in":1,"out":1}})");
  const AiSetup openai_setup = resolve_ai_setup(secrets, openai);
  const AiSetup anthropic_setup = resolve_ai_setup(secrets, anthropic);
  // Prices are per million tokens: 1000 × 0.5 / 1e6 + 500 × 2 / 1e6 = 0.0005 + 0.001 = 0.0015.
  EXPECT_EQ(analysis_cost(openai, openai_setup, "gpt-5", 1000, 500), 0.0015);
  // A price written as a string is not read, so the cost stays unknown.
  EXPECT_EQ(
      analysis_cost(json_literal(R"({"prices":{"in":"0.5","out":2}})"), openai_setup, "gpt-5", 1000, 500),
      std::nullopt);
  // The user's prices apply only to the configured model; another model of the same provider gets
  // no price from them.
  EXPECT_EQ(analysis_cost(openai, openai_setup, "gpt-5-mini", 1000, 500), std::nullopt);
  EXPECT_EQ(analysis_cost(anthropic, anthropic_setup, "claude-opus-5-5", 1000, 500), 0.0015);
  // A fallback model is priced from the built-in table.
  EXPECT_EQ(analysis_cost(anthropic, anthropic_setup, "claude-haiku-5-5", 1'000'000, 1'000'000), 0.6);
  EXPECT_EQ(analysis_cost(anthropic, anthropic_setup, "claude-other", 1000, 500), std::nullopt);
  // With no user prices at all, the primary model is still priced from the built-in table.
  EXPECT_EQ(analysis_cost(json_literal("{}"), anthropic_setup, "claude-opus-5-5", 1, 1), 0.000024);
}

TEST(Accounting, DurationsNeverGoBelowZero) {
  // The end time is subtracted from the start only when it is later, so a clock that goes
  // backwards yields 0 instead of wrapping the unsigned result.
  EXPECT_EQ(elapsed_ms(1000, 2500), 1500u);
  EXPECT_EQ(elapsed_ms(2500, 1000), 0u);
  EXPECT_EQ(elapsed_ms(5, 5), 0u);
  EXPECT_EQ(elapsed_ms(5, 6), 1u);
}

TEST(RemoveQueueEntry, RemovesEveryEntryOfTheLink) {
  // Only objects whose url matches are removed, so non-objects and url-less objects stay. A
  // non-array queue yields an empty array.
  const Json queue = json_literal(R"([{"url":"a","n":1},{"url":"b"},5,{"url":"a","n":2},{"n":3}])");
  EXPECT_EQ(write_json(remove_queue_entry(queue, "a")), R"([{"url":"b"},5,{"n":3}])");
  EXPECT_EQ(write_json(remove_queue_entry(json_literal("{}"), "a")), "[]");
}

class RoundTest : public AnalysisWorld {
 protected:
  RoundTest() {
    // Every round in this fixture reports to the recording hook unless a test removes it.
    state_->set_hook(hook_);
    add_photo(1);
  }

  Json entry() {
    return json_literal(R"({"url":")" + std::string(kLink) +
                        R"(","title":"Veste","price":30,"photoUrls":[")" + photo_url(1) +
                        R"("],"seller":{"stars":4,"reviews":2},"aiPreferences":{"requireNew":true},)"
                        R"("fingerprint":"fp","state":"processing"})");
  }

  // Runs one round for the entry, queued twice and with its started record, as the worker leaves them.
  void run_round() {
    // The config is read before the queue is rewritten, and the job is built from that same copy.
    // The processing record and the pause are written only if absent, so a test can preset them.
    // `sets` is cleared so that only this round's writes are counted.
    const Json config = relay_->storage["aiConfig"];
    relay_->storage["aiQueue"] =
        JsonArray{entry(), JsonObject{{"url", "https://www.vinted.fr/items/2-b"}}, entry()};
    if (!relay_->storage.contains("aiResults")) {
      relay_->storage["aiResults"] =
          JsonObject{{kLink, JsonObject{{"state", "processing"}, {"at", kNoon}, {"message", "…"}}}};
    }
    if (!relay_->storage.contains("aiAfter")) relay_->storage["aiAfter"] = kNoon + 1500;
    relay_->sets.clear();
    AnalysisJob job{resolve_ai_setup(*secrets_, config), entry(), config, state_};
    run_task(run_analysis_round(std::move(job)));
  }

  std::string result() { return write_json(member(relay_->storage["aiResults"], kLink)); }

  std::shared_ptr<RecordingHook> hook_ = std::make_shared<RecordingHook>();
};

// The result's `at` is the fixed clock's reading and `durationMs` is 0 because that clock never
// moves.
TEST_F(RoundTest, AVerdictIsStoredAccountedHandedOverAndAnnounced) {
  enable_ai("openai", R"("model":"gpt-5","prices":{"in":0.5,"out":2})");
  relay_->storage["aiUsage"] = json_literal(R"({"day":"2026-03-10","count":1})");
  relay_->storage["aiUsageTotal"] = json_literal(R"({"since":"2025-01-01","count":1})");
  provider_.answer(200, provider_body("openai", verdict_text()));
  run_round();

  const std::string expected_result =
      R"({"state":"done","at":1773144000000,"price":30,"fingerprint":"fp","aiPreferences":{"requireNew":true},)"
      R"("promptVersion":"criteria-v8","criteriaMatch":"respecte","criteriaExplanation":"Conforme.",)"
      R"("riskScore":20,"confidence":"moyenne","summary":"Bon état.","signals":[],)"
      R"("checks":["Demander une photo de l’étiquette."],)"
      R"("missing":["Description non disponible","Profil vendeur complet non consulté"],)"
      R"("photos":1,"model":"gpt-5","provider":"openai","durationMs":0})";
  EXPECT_EQ(result(), expected_result);
  EXPECT_EQ(stored("aiUsage"),
            R"({"day":"2026-03-10","count":1,"inputTokens":1000,"outputTokens":500,"cost":0.0015})");
  EXPECT_EQ(stored("aiUsageTotal"),
            R"({"since":"2025-01-01","count":1,"inputTokens":1000,"outputTokens":500,"cost":0.0015})");
  // Both entries of the link leave the queue; the other stays.
  EXPECT_EQ(stored("aiQueue"), R"([{"url":"https://www.vinted.fr/items/2-b"}])");
  // The pause stays at the preset 1500 ms after the clock, and two writes are made in all.
  EXPECT_EQ(stored("aiAfter"), "1773144001500");
  EXPECT_EQ(stored("aiStatus"), R"("Dernière analyse terminée.")");
  EXPECT_EQ(relay_->sets.size(), 2u);

  ASSERT_EQ(hook_->calls.size(), 1u);
  EXPECT_EQ(hook_->calls[0].first, write_json(entry()));
  EXPECT_EQ(hook_->calls[0].second, expected_result);
  // The armed purchase is held across the store, then the run takes it or the round's end releases it,
  // and the queue as written is settled.
  const std::string link = json_text(member(entry(), "url"));
  // The hold comes before the result is stored. The run comes only after the store, and the
  // round's end releases the hold before the written queue is settled.
  EXPECT_EQ(hook_->steps, (std::vector<std::string>{"hold " + link, "run", "ended " + link, "settle"}));
  ASSERT_EQ(relay_->notifications.size(), 1u);
  EXPECT_EQ(relay_->notifications[0].first, "ai_result");
  EXPECT_EQ(write_json(relay_->notifications[0].second),
            R"({"entry":)" + write_json(entry()) + R"(,"result":)" + expected_result + "}");
  // A successful hook run writes no purchase status.
  EXPECT_EQ(stored("autoBuyStatus"), "absent");
}

// Free prices are a known cost of 0; counts below zero take nothing off the day's usage.
TEST_F(RoundTest, FreePricesCostZeroAndNegativeCountsTakeNothingOff) {
  const struct {
    std::string_view prices;
    int input_tokens;
    int output_tokens;
    std::string_view usage;
  } cases[] = {
      {R"({"in":0,"out":0})", 1000, 500,
       R"({"day":"2026-03-10","count":1,"inputTokens":1000,"outputTokens":500,"cost":0})"},
      {R"({"in":0.5,"out":2})", -1'000'000, -500,
       R"({"day":"2026-03-10","count":1,"inputTokens":0,"outputTokens":0,"cost":0})"},
      {R"({"in":0.5,"out":2})", -1'000'000, 500,
       R"({"day":"2026-03-10","count":1,"inputTokens":0,"outputTokens":500,"cost":0.001})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.usage);
    enable_ai("openai", R"("model":"gpt-5","prices":)" + std::string(c.prices));
    relay_->storage["aiUsage"] = json_literal(R"({"day":"2026-03-10","count":1})");
    // Erasing the total makes the round create a new one, whose cost must match the day's cost and
    // carry no `costUnknown` flag.
    relay_->storage.erase("aiUsageTotal");
    provider_.answer(200, provider_body("openai", verdict_text(), c.input_tokens, c.output_tokens));
    run_round();
    EXPECT_EQ(stored("aiUsage"), c.usage);
    EXPECT_EQ(json_text(member(relay_->storage["aiUsageTotal"], "cost")),
              json_text(member(json_literal(c.usage), "cost")));
    EXPECT_FALSE(relay_->storage["aiUsageTotal"].as_object().contains("costUnknown"));
  }
}

// The final store keeps the new result even when the stored ones would pass the browser's frame.
TEST_F(RoundTest, LongStoredResultsLeaveRoomForTheNewOne) {
  enable_ai("gemini");
  limit_frames();
  store_long_results();
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  // The new result is written first in `aiResults`, ahead of the long stored ones kept in the same
  // write, and both entries for the link leave the queue.
  EXPECT_EQ(json_text(member(member(relay_->storage["aiResults"], kLink), "state")), "done");
  EXPECT_EQ(relay_->storage["aiResults"].as_object().begin()->key(), kLink);
  EXPECT_EQ(stored("aiQueue"), R"([{"url":"https://www.vinted.fr/items/2-b"}])");
}

// A rate limit pauses the queue for the delay the provider gives (600 s), an unreachable provider
// for 60 s, and other failures for the preset 1500 ms. A failure text that names the key is shown
// only as a generic error, and an empty one as unavailable.
TEST_F(RoundTest, FailuresAreStoredWithoutTokensAndPauseTheQueue) {
  const struct {
    std::function<void(FakeTransport&)> script;
    std::string message;
    std::uint64_t after;
  } cases[] = {
      {[](FakeTransport& p) { p.answer_later(429, 600); },
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       kNoon + 600'000},
      {[](FakeTransport& p) { p.answer(200, "pas du JSON"); }, "Réponse IA illisible ; aucun score affiché.",
       kNoon + 1500},
      {[](FakeTransport& p) { p.fail("clé " + kGeminiKey + " refusée"); }, "Erreur IA.", kNoon + 1500},
      {[](FakeTransport& p) { p.fail(""); }, "Analyse indisponible.", kNoon + 1500},
      {[](FakeTransport& p) { p.fail("Fournisseur IA injoignable."); }, "Fournisseur IA injoignable.",
       kNoon + 60'000},
  };
  for (const auto& c : cases) {
    // Storage, hook calls and notifications are cleared for each case, so counts and absent keys
    // refer to that case alone.
    relay_->storage.clear();
    hook_->calls.clear();
    relay_->notifications.clear();
    enable_ai("gemini");
    c.script(provider_);
    run_round();
    EXPECT_EQ(result(), R"({"state":"error","at":1773144000000,"message":)" + write_json(Json(c.message)) +
                            R"(,"durationMs":0})");
    EXPECT_EQ(stored("aiStatus"), write_json(Json(c.message)));
    EXPECT_EQ(stored("aiAfter"), std::to_string(c.after)) << c.message;
    EXPECT_EQ(stored("aiUsage"), "absent");
    EXPECT_EQ(relay_->sets.size(), 1u);
    // The automatic purchase sees errors too; the extension is told only of finished analyses.
    EXPECT_EQ(hook_->calls.size(), 1u);
    EXPECT_TRUE(relay_->notifications.empty());
  }
}

TEST_F(RoundTest, AnEmptyFailureTextIsShownAsUnavailable) {
  enable_ai("gemini");
  const AiSetup setup = resolve_ai_setup(*secrets_, relay_->storage["aiConfig"]);
  // Both failure kinds map an empty message to the same text. `durationMs` is absent here because
  // only the round adds it.
  for (const auto kind : {AnalysisOutcome::Kind::kFailure, AnalysisOutcome::Kind::kPausedFailure}) {
    AnalysisOutcome outcome;
    outcome.kind = kind;
    EXPECT_EQ(write_json(analysis_result(outcome, entry(), setup, 7)),
              R"({"state":"error","at":7,"message":"Analyse indisponible."})");
  }
}

TEST_F(RoundTest, AFallbackAnswerNamesBothModelsInTheStatus) {
  enable_ai("openai", R"("model":"gpt-5","fallbacks":{"openai":["gpt-5-mini"]})");
  // The primary model answers 503, so the next reply comes from the fallback model listed for the
  // provider.
  provider_.answer(503, "");
  provider_.answer(200, provider_body("openai", verdict_text()));
  run_round();
  EXPECT_EQ(stored("aiStatus"),
            R"("gpt-5 était saturé : dernière analyse faite par le modèle de secours gpt-5-mini.")");
}

TEST_F(RoundTest, AStoredLaterPauseIsKeptAndAnUnreadableOneGivesWay) {
  enable_ai("gemini");
  // A pause later than the round's own (90 s against 1500 ms) is kept; an unreadable one is
  // replaced by the clock's reading.
  relay_->storage["aiAfter"] = kNoon + 90'000;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  EXPECT_EQ(stored("aiAfter"), std::to_string(kNoon + 90'000));
  relay_->storage["aiAfter"] = "bientôt";
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  EXPECT_EQ(stored("aiAfter"), std::to_string(kNoon));
}

TEST_F(RoundTest, TheEventNeedsTheSameProviderAndKeyAndNotificationsOn) {
  // Only a model change leaves the notification in place. Turning notifications or the AI off, or
  // changing the key or provider, suppresses it, yet the result is stored as done in every case.
  const std::pair<std::function<void()>, bool> cases[] = {
      {[] {}, true},
      {[this] { relay_->storage["aiConfig"].as_object()["model"] = "gemini-3.8-flash"; }, true},
      {[this] { relay_->storage["aiConfig"].as_object()["notify"] = false; }, false},
      {[this] { relay_->storage["aiConfig"].as_object()["enabled"] = false; }, false},
      {[this] { ASSERT_TRUE(secrets_->inner.set("gemini", "AIzaSyAnotherKey_0123456789abc")); }, false},
      {[this] {
         ASSERT_TRUE(secrets_->inner.set("openai", kOpenAiKey));
         relay_->storage["aiConfig"].as_object()["provider"] = "openai";
       },
       false},
  };
  // Holding the transport keeps the provider's reply waiting until `release_all`, which lets each
  // change land in the middle of the call.
  transport_->hold = true;
  for (const auto& [change, announced] : cases) {
    relay_->storage.clear();
    relay_->notifications.clear();
    enable_ai("gemini");
    provider_.answer(200, provider_body("gemini", verdict_text()));
    const Json config = relay_->storage["aiConfig"];
    relay_->storage["aiQueue"] = JsonArray{entry()};
    AnalysisJob job{resolve_ai_setup(*secrets_, config), entry(), config, state_};
    auto round = spawn(io_.get_executor(), run_analysis_round(std::move(job)));
    poll();
    // The change lands while the provider answers, after the call's own re-check.
    ASSERT_EQ(transport_->waiting(), 1u);
    change();
    transport_->release_all();
    poll();
    EXPECT_TRUE(round.is_finished());
    EXPECT_EQ(relay_->notifications.size(), announced ? 1u : 0u);
    EXPECT_EQ(json_text(member(member(relay_->storage["aiResults"], kLink), "state")), "done");
  }
}

TEST_F(RoundTest, TheHandOverNeedsAStoredResult) {
  enable_ai("gemini");
  // Refusing the write that carries `aiQueue` leaves the result unstored, so the hook must not run
  // even though the tokens were counted.
  relay_->set_failure = test::refuse_patch_holding("aiQueue");
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  // Tokens were counted, the result was not stored: no purchase may start on it.
  EXPECT_NE(stored("aiUsage"), "absent");
  EXPECT_EQ(json_text(member(member(relay_->storage["aiResults"], kLink), "state")), "processing");
  EXPECT_TRUE(hook_->calls.empty());
  // Its armed purchase is held before the store and released when the round ends without a run.
  const std::string link(kLink);
  EXPECT_EQ(hook_->steps, (std::vector<std::string>{"hold " + link, "ended " + link, "settle"}));

  relay_->notifications.clear();
  relay_->set_failure = nullptr;
  // With storage reads failing as well, the round neither runs the hook nor notifies.
  relay_->fail_get = true;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  EXPECT_TRUE(hook_->calls.empty());
  EXPECT_TRUE(relay_->notifications.empty());
}

TEST_F(RoundTest, AFailedPurchaseRunIsReportedInItsStatus) {
  enable_ai("gemini");
  // A failed purchase run still leaves the analysis notification in place.
  hook_->outcome = std::unexpected(std::string("réglages illisibles"));
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  EXPECT_EQ(stored("autoBuyStatus"), R"("Décision autobuy indisponible. Aucun achat lancé.")");
  EXPECT_EQ(relay_->notifications.size(), 1u);

  // Without a hook nothing is handed over and no purchase text is written.
  relay_->storage.erase("autoBuyStatus");
  // With no hook installed, the round writes no purchase status.
  state_->set_hook(nullptr);
  enable_ai("gemini");
  provider_.answer(200, provider_body("gemini", verdict_text()));
  run_round();
  EXPECT_EQ(stored("autoBuyStatus"), "absent");
}

TEST_F(RoundTest, TokensGoToTheDayTheAnalysisEnds) {
  enable_ai("gemini");
  relay_->storage["aiUsage"] = json_literal(R"({"day":"2026-03-10","count":4})");
  // The stepping clock starts 10 ms before midnight and every reading adds 10 ms, so the round's
  // final reading falls on the next day.
  clock_->now = kNoon + 12 * 3'600'000 - 10;  // 23:59:59.990
  provider_.answer(200, provider_body("gemini", verdict_text(), 7, 3));
  // The analysis ends after midnight: the clock moves on at every reading.
  class SteppingClock final : public Clock {
   public:
    // `mutable` because `now_ms` is const yet must advance on each reading.
    mutable std::uint64_t now;
    std::uint64_t now_ms() const override { return now += 10; }
  };
  auto stepping = std::make_shared<SteppingClock>();
  stepping->now = clock_->now;
  state_->clock = stepping;
  run_round();
  // The tokens go to a fresh record for the next day with `count` 0. Without prices the cost is
  // marked unknown.
  EXPECT_EQ(stored("aiUsage"),
            R"({"day":"2026-03-11","count":0,"inputTokens":7,"outputTokens":3,"costUnknown":true})");
}

}  // namespace
}  // namespace kr::test
