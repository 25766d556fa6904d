/*
 * Drives start_ai_queue_worker inside AnalysisWorld, where storage, provider answers, transport,
 * clock and sleeper are fakes, and checks what each pass writes. A pass reads aiQueue, marks the
 * first entry it will analyse as processing and counts the start in aiUsage and aiUsageTotal. It
 * then sends one provider request, records the outcome in aiResults, stores aiAfter and asks the
 * sleeper for a wake-up. The tests also cover the first-pass clean-up, passes started while one
 * runs, pauses and retry delays, the daily limit, the purchase budget, and the hook that settles
 * armed purchases.
 */
#include "analysis/worker.hpp"

#include "analysis/analysis_world.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace kr::test {
namespace {

// Builds the URL that keys aiResults; its fixed prefix is 28 characters long, which is what
// queue_states strips to leave the number.
std::string link(int n) {
  return "https://www.vinted.fr/items/" + std::to_string(n);
}

// A queue entry as the submission stores it.
Json queued(int n, std::string_view state = "pending", std::string_view members = "") {
  std::string text = R"({"url":")" + link(n) + R"(","title":"Annonce )" + std::to_string(n) +
                     R"(","price":40,"photoUrls":[")" + photo_url(1) + R"("],"fingerprint":"fp","state":")" +
                     std::string(state) + "\"";
  if (!members.empty()) text += "," + std::string(members);
  return json_literal(text + "}");
}

class WorkerTest : public AnalysisWorld {
 protected:
  // Registers photo 1, the one every queued entry points to.
  WorkerTest() { add_photo(1); }

  void set_queue(std::initializer_list<Json> entries) {
    JsonArray queue;
    for (const Json& entry : entries) queue.push_back(entry);
    relay_->storage["aiQueue"] = std::move(queue);
  }

  // Starts a pass, then polls, so a pass waiting on a held request or a sleeper timer stays
  // suspended for the test to inspect.
  void start_pass() {
    start_ai_queue_worker(io_.get_executor(), state_);
    poll();
  }

  std::string result_state(int n) {
    return json_text(member(member(relay_->storage["aiResults"], link(n)), "state"));
  }
  std::string result(int n) { return write_json(member(relay_->storage["aiResults"], link(n))); }
  // Gives "none" when there is no queue array. Otherwise it lists each entry as number and state
  // with a trailing space, e.g. "2:pending ", so an empty queue gives "".
  std::string queue_states() {
    std::string out;
    const Json* queue = relay_->storage.if_contains("aiQueue");
    if (queue == nullptr || !queue->is_array()) return "none";
    for (const Json& entry : queue->as_array()) {
      out += json_text(member(entry, "url")).substr(28) + ":" + json_text(member(entry, "state")) + " ";
    }
    return out;
  }
};

TEST_F(WorkerTest, APassAnalysesOnePendingEntryAndSchedulesTheNext) {
  enable_ai("gemini");
  set_queue({queued(1), queued(2)});
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();

  EXPECT_EQ(result_state(1), "done");
  EXPECT_EQ(queue_states(), "2:pending ");
  EXPECT_EQ(stored("aiUsage"), R"({"day":"2026-03-10","count":1,"inputTokens":1000,"outputTokens":500,)"
                               R"("costUnknown":true})");
  EXPECT_EQ(stored("aiUsageTotal"),
            R"({"since":"2026-03-10","count":1,"inputTokens":1000,"outputTokens":500,)"
            R"("costUnknown":true})");
  // After one analysis, aiAfter is set 1500 ms ahead and the sleeper gets that same delay;
  // wake_up_pending marks the timer, and worker_running is already false once the pass ends.
  EXPECT_EQ(stored("aiAfter"), std::to_string(kNoon + 1500));
  EXPECT_EQ(provider_.requests.size(), 1u);
  // The next pass waits for the spacing between analyses.
  ASSERT_EQ(sleeper_->delays, std::vector<std::uint64_t>{1500});
  EXPECT_TRUE(state_->wake_up_pending);
  EXPECT_FALSE(state_->worker_running);

  // Advancing the clock by the spacing before firing lets the timer's pass analyse entry 2 instead
  // of waiting again.
  clock_->now += 1500;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  sleeper_->fire(0);
  poll();
  EXPECT_EQ(result_state(2), "done");
  EXPECT_EQ(queue_states(), "");
  EXPECT_EQ(json_text(member(relay_->storage["aiUsage"], "count")), "2");
  // Nothing left: no further wake-up.
  EXPECT_EQ(sleeper_->delays.size(), 1u);
  EXPECT_FALSE(state_->wake_up_pending);
}

// Long stored results must not block the pass's writes: the start, the first pass's clean-up and the result.
TEST_F(WorkerTest, LongStoredResultsDoNotStopTheQueue) {
  enable_ai("gemini");
  limit_frames();
  store_long_results();
  set_queue({queued(1), queued(2)});
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();

  EXPECT_EQ(result_state(1), "done");
  EXPECT_EQ(queue_states(), "2:pending ");
  // The new result is written first in aiResults and older long results are trimmed, so fewer than
  // 200 remain.
  const JsonObject& results = relay_->storage["aiResults"].as_object();
  EXPECT_EQ(results.begin()->key(), link(1));
  EXPECT_LT(results.size(), 200u);
}

TEST_F(WorkerTest, ThePassStoresTheStartBeforeTheRound) {
  enable_ai("gemini");
  set_queue({queued(1), queued(2)});
  // Holding the transport keeps the request waiting, which exposes what the pass stored before
  // sending: the entry marked processing, a processing result, and a count of one without tokens
  // in both usage records.
  transport_->hold = true;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();
  ASSERT_EQ(transport_->waiting(), 1u);
  EXPECT_EQ(queue_states(), "1:processing 2:pending ");
  EXPECT_EQ(result(1),
            R"({"state":"processing","at":1773144000000,"message":"Analyse des photos en cours…"})");
  EXPECT_EQ(stored("aiUsage"), R"({"day":"2026-03-10","count":1})");
  EXPECT_EQ(stored("aiUsageTotal"), R"({"since":"2026-03-10","count":1})");

  // A pass started meanwhile, by a submission, a drain or a timer, reads and writes nothing.
  const std::size_t gets = relay_->gets.size();
  const std::size_t sets = relay_->sets.size();
  start_pass();
  start_pass();
  EXPECT_EQ(relay_->gets.size(), gets);
  EXPECT_EQ(relay_->sets.size(), sets);
  // Only the original request waits and no timer was asked for, so the overlapping passes returned
  // at once.
  EXPECT_EQ(transport_->waiting(), 1u);
  EXPECT_TRUE(sleeper_->delays.empty());

  // Releasing the held request lets the first pass finish and schedule its single wake-up.
  transport_->release_all();
  poll();
  EXPECT_EQ(result_state(1), "done");
  EXPECT_EQ(sleeper_->delays.size(), 1u);
}

TEST_F(WorkerTest, TheRunningTotalCountsEachStartedAnalysis) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {R"({"since":"2025-01-01","count":4})", R"({"since":"2025-01-01","count":5})"},
      {R"({"since":"2025-01-01","count":"abc"})", R"({"since":"2025-01-01","count":1})"},
      {R"({"since":"2025-01-01","count":{}})", R"({"since":"2025-01-01","count":1})"},
      {R"({"since":"2025-01-01"})", R"({"since":"2025-01-01","count":1})"},
  };
  // The total continues from a stored numeric count (4 becomes 5), and a count that is missing or
  // not a number restarts at 1; since is kept. It is checked while the request is held, so the
  // start is counted before any answer.
  for (const auto& [total, expected] : cases) {
    relay_->storage.clear();
    // Clearing storage also clears the AI settings, so they are enabled again for each case.
    enable_ai("gemini");
    relay_->storage["aiUsageTotal"] = json_literal(total);
    set_queue({queued(1)});
    provider_.answer(200, provider_body("gemini", verdict_text()));
    transport_->hold = true;
    start_pass();
    ASSERT_EQ(transport_->waiting(), 1u) << total;
    EXPECT_EQ(stored("aiUsageTotal"), expected) << total;
    transport_->release_all();
    poll();
    EXPECT_EQ(result_state(1), "done") << total;
  }
}

TEST_F(WorkerTest, TheFirstPassMarksAnalysesLeftByAnEarlierProcess) {
  enable_ai("gemini");
  set_queue({queued(1, "processing"), queued(2)});
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();
  // The first pass turns an entry left processing into an error without calling the provider
  // again, then goes on to analyse the pending one.
  EXPECT_EQ(result(1), R"({"state":"error","at":1773144000000,)"
                       R"("message":"Analyse interrompue. Pas de nouvel appel automatique."})");
  EXPECT_EQ(result_state(2), "done");
  EXPECT_EQ(queue_states(), "");

  // Later passes of the same process leave a "processing" entry alone.
  set_queue({queued(3, "processing")});
  // Moving the clock past the stored aiAfter lets this pass run, so the untouched entry shows that
  // only the first pass marks such entries.
  clock_->now += 2000;
  start_pass();
  EXPECT_EQ(queue_states(), "3:processing ");
}

TEST_F(WorkerTest, TheFirstPassCleansUpEvenWhenTheAiIsOff) {
  relay_->storage["aiResults"] = json_literal(R"({"a":{"at":1},"b":{"at":2}})");
  start_pass();
  ASSERT_EQ(relay_->sets.size(), 1u);
  // With the AI off, the first pass still writes once: an empty queue, and aiResults reordered by
  // at, newest first.
  EXPECT_EQ(relay_->sets[0], R"({"aiQueue":[],"aiResults":{"b":{"at":2},"a":{"at":1}}})");
  EXPECT_TRUE(sleeper_->delays.empty());
  // A failed first read leaves the clean-up to a later pass.
  auto fresh = std::make_shared<AiModuleState>(relay_, clock_, transport_, secrets_);
  relay_->fail_get = true;
  start_ai_queue_worker(io_.get_executor(), fresh);
  poll();
  EXPECT_FALSE(fresh->first_pass_done);
}

TEST_F(WorkerTest, ThePauseHoldsThePassBackAndTheTimerWaitsForIt) {
  enable_ai("gemini");
  set_queue({queued(1)});
  relay_->storage["aiAfter"] = kNoon + 2000;
  start_pass();
  EXPECT_EQ(queue_states(), "1:pending ");
  EXPECT_TRUE(provider_.requests.empty());
  // aiAfter 2000 ms ahead holds the pass: no request is sent and a single 2000 ms timer is asked
  // for.
  ASSERT_EQ(sleeper_->delays, std::vector<std::uint64_t>{2000});

  // A submission meanwhile finds the same pause and schedules no second timer.
  start_pass();
  EXPECT_EQ(sleeper_->delays.size(), 1u);

  // Once the clock reaches aiAfter, firing the timer runs the analysis.
  clock_->now += 2000;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  sleeper_->fire(0);
  poll();
  EXPECT_EQ(result_state(1), "done");
}

TEST_F(WorkerTest, ARetryAfterPauseIsHonoured) {
  enable_ai("gemini");
  set_queue({queued(1), queued(2)});
  // The provider answers 429 with a 120-second retry: the entry ends in error, aiAfter moves
  // 120000 ms ahead, and the timer waits that long.
  provider_.answer_later(429, 120);
  start_pass();
  EXPECT_EQ(result_state(1), "error");
  EXPECT_EQ(stored("aiAfter"), std::to_string(kNoon + 120'000));
  ASSERT_EQ(sleeper_->delays, std::vector<std::uint64_t>{120'000});

  // The timer fires early (the clock was adjusted): nothing starts, and the next timer waits for the rest.
  clock_->now += 100'000;
  sleeper_->fire(0);
  poll();
  EXPECT_EQ(queue_states(), "2:pending ");
  ASSERT_EQ(sleeper_->delays.size(), 2u);
  // The remaining 20000 ms is the stored aiAfter minus the advanced clock.
  EXPECT_EQ(sleeper_->delays[1], 20'000u);

  clock_->now += 20'000;
  provider_.answer(200, provider_body("gemini", verdict_text()));
  sleeper_->fire(1);
  poll();
  EXPECT_EQ(result_state(2), "done");
}

TEST_F(WorkerTest, WakeUpDelays) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"1000300", 1000}, {"1002000", 2000}, {"1002000.9", 2000},     {"999000", 1000},         {"0", 1000},
      {"\"x\"", 1000},   {"-1e300", 1000},  {"1e18", 2'147'483'647}, {"1e300", 2'147'483'647},
  };
  // The delay is aiAfter minus now in whole milliseconds, at least 1000 and at most the largest
  // 32-bit signed integer; a value that is not a number or lies in the past gives 1000. With now
  // at 1000000, 1000300 gives 300, raised to 1000, and 1002000.9 gives 2000.
  for (const auto& [after, delay] : cases)
    EXPECT_EQ(wakeup_delay_ms(json_literal(after), 1'000'000), delay) << after;
  // A clock far beyond any stored time still gives the shortest wait.
  EXPECT_EQ(wakeup_delay_ms(json_literal("5"), std::numeric_limits<std::uint64_t>::max()), 1000u);
}

TEST_F(WorkerTest, TheDailyLimitStopsAnalysesUntilTheNextUtcDay) {
  enable_ai("gemini");
  set_queue({queued(1)});
  relay_->storage["aiUsage"] = json_literal(R"({"day":"2026-03-10","count":10})");
  start_pass();
  // A count of 10 for the current UTC day stops the pass with a status message and no timer, and
  // leaves the entry pending.
  EXPECT_EQ(stored("aiStatus"),
            R"("Limite IA du jour atteinte (réglée par toi). Les alertes normales continuent.")");
  EXPECT_EQ(queue_states(), "1:pending ");
  EXPECT_TRUE(sleeper_->delays.empty());

  // A count of yesterday does not hold the pass back.
  relay_->storage["aiUsage"] = json_literal(R"({"day":"2026-03-09","count":10})");
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();
  EXPECT_EQ(result_state(1), "done");
  // The stale count is replaced by a fresh record for the current day, starting at one.
  EXPECT_EQ(json_text(member(relay_->storage["aiUsage"], "day")), "2026-03-10");
  EXPECT_EQ(json_text(member(relay_->storage["aiUsage"], "count")), "1");
}

TEST_F(WorkerTest, ListingsOverThePurchaseBudgetLeaveTheQueueUnlessManual) {
  enable_ai("gemini");
  relay_->storage["autoBuyConfig"] = json_literal(R"({"enabled":true,"mode":"real","maxTotal":30})");
  set_queue({queued(1, "pending", R"("manual":true)"), queued(2), queued(3, "pending", R"("price":20)")});
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();
  // With autobuy on in real mode and maxTotal 30, entry 2 at 40 is skipped, entry 1 stays because
  // it is manual, and entry 3 at 20 fits the budget.
  EXPECT_EQ(result(2), R"({"state":"skipped","at":1773144000000,)"
                       R"("message":"Au-dessus du budget autobuy (30 €) : pas d’analyse IA."})");
  // The manual entry is next in line and is analysed in this same pass.
  EXPECT_EQ(result_state(1), "done");
  EXPECT_EQ(queue_states(), "3:pending ");
}

// Records the queue as stored each time the armed purchases are settled.
class SettleRecorder final : public AutoBuyHook {
 public:
  explicit SettleRecorder(std::function<std::string()> queue) : queue_(std::move(queue)) {}
  std::vector<std::string> queues;
  boost::asio::awaitable<Result<void>> after_analysis(const Json&, const Json&) override {
    co_return Result<void>();
  }
  boost::asio::awaitable<void> settle_armed() override {
    queues.push_back(queue_());
    co_return;
  }
  int stopped = 0;
  boost::asio::awaitable<void> worker_stopped() override {
    ++stopped;
    co_return;
  }

 private:
  std::function<std::string()> queue_;
};

// Each pass settles the armed purchases after what it wrote: an entry dropped over the purchase budget, or
// nothing at all while a pause holds the queue.
TEST_F(WorkerTest, EachPassSettlesTheArmedPurchasesAfterItsWrites) {
  auto hook = std::make_shared<SettleRecorder>([this] { return queue_states(); });
  state_->set_hook(hook);
  enable_ai("gemini");
  relay_->storage["autoBuyConfig"] = json_literal(R"({"enabled":true,"mode":"real","maxTotal":30})");
  set_queue({queued(2), queued(3, "pending", R"("price":20)")});
  relay_->storage["aiAfter"] = kNoon + 60'000;
  // The 60-second pause holds the first pass, which settles once with both entries untouched;
  // setting aiAfter to 0 lets the second pass drop entry 2 and analyse entry 3.
  start_pass();
  EXPECT_EQ(hook->queues, std::vector<std::string>{"2:pending 3:pending "});
  relay_->storage["aiAfter"] = 0;
  hook->queues.clear();
  provider_.answer(200, provider_body("gemini", verdict_text()));
  start_pass();
  // Once after the pass dropped one entry and marked the other, once after its round took that one out.
  EXPECT_EQ(hook->queues, (std::vector<std::string>{"3:processing ", ""}));
}

// A pass whose follow-up leaves listings waiting without a wake-up tells the purchase side, unless another
// wake-up is pending already: nothing else would judge them before the next submission or drain.
TEST_F(WorkerTest, APassThatLeavesListingsWithoutAWakeUpSaysSo) {
  struct Case {
    const char* name;
    std::function<void()> setup;
    int stopped;
  };
  // The current day's key from the fixture clock, so the used-up case counts against the current
  // day.
  const std::string today = utc_day_key(static_cast<std::int64_t>(kNoon));
  // The follow-up's read (the second of a pass) fails, after `during` ran. The count lives in the function:
  // the world outlives this test's locals.
  auto fail_follow_up_read = [this](std::function<void()> during) {
    // The counter sits in a shared_ptr, so every copy of the callback counts the same reads.
    relay_->get_fails = [reads = std::make_shared<int>(0), during](const Json&) {
      if (++*reads != 2) return false;
      during();
      return true;
    };
  };
  // Each case leaves entry 1 behind a 60-second pause. worker_stopped is expected once only when
  // no wake-up will come: a failed follow-up read, used-up analyses or an AI that is not ready. A
  // pending wake-up or a pass started meanwhile cancels it.
  const Case cases[] = {
      {"a pause: a wake-up comes", [] {}, 0},
      {"nothing left", [this] { set_queue({}); }, 0},
      {"the follow-up's read fails", [=] { fail_follow_up_read([] {}); }, 1},
      {"the day's analyses used up",
       [this, today] {
         relay_->storage["aiUsage"] = JsonObject{{"day", today}, {"count", 10}};
       },
       1},
      {"the AI not ready", [this] { relay_->storage["aiConfig"].as_object()["enabled"] = 1; }, 1},
      {"the follow-up's read fails, a wake-up pending",
       [=, this] {
         fail_follow_up_read([] {});
         state_->wake_up_pending = true;
       },
       0},
      {"the follow-up's read fails, another pass started during it",
       [=, this] { fail_follow_up_read([this] { state_->worker_running = true; }); }, 0},
  };
  for (const Case& c : cases) {
    auto hook = std::make_shared<SettleRecorder>([] { return std::string(); });
    state_->set_hook(hook);
    // Flags, hook and failure callback are reset because one fixture runs every case.
    state_->wake_up_pending = false;
    state_->worker_running = false;
    relay_->get_fails = nullptr;
    relay_->storage.clear();
    enable_ai("gemini");
    set_queue({queued(1)});
    relay_->storage["aiAfter"] = kNoon + 60'000;
    c.setup();
    start_pass();
    EXPECT_EQ(hook->stopped, c.stopped) << c.name;
  }
  // The last case sets worker_running from inside the failing read; it is cleared so the state is
  // not left marked running.
  state_->worker_running = false;
}

TEST_F(WorkerTest, ARoundOfSeveralListingsAccountsOnlyFinishedAnalyses) {
  enable_ai("anthropic");
  set_queue({queued(1), queued(2), queued(3), queued(4)});
  // Answers are served in order: a verdict with 1000 input and 200 output tokens, a refusal, a
  // verdict with 3000 and 400, and an answer cut off at max_tokens.
  provider_.answer(200, provider_body("anthropic", verdict_text(), 1000, 200));
  provider_.answer(200, R"({"content":[],"stop_reason":"refusal"})");
  provider_.answer(200, provider_body("anthropic", verdict_text(), 3000, 400));
  provider_.answer(200,
                   R"({"content":[{"type":"text","text":"{\"riskScore\":"}],"stop_reason":"max_tokens"})");
  start_pass();
  // Each pass leaves one wake-up; advancing the clock by its delay and firing it runs the next of
  // the three remaining passes.
  for (std::size_t i = 0; i < 3; ++i) {
    ASSERT_EQ(sleeper_->delays.size(), i + 1);
    clock_->now += sleeper_->delays[i];
    sleeper_->fire(i);
    poll();
  }
  EXPECT_EQ(result_state(1), "done");
  // The refusal is recorded at its own pass time, 1500 ms after the first, with durationMs 0.
  EXPECT_EQ(result(2),
            R"({"state":"error","at":1773144001500,)"
            R"("message":"Analyse refusée par le filtre de sécurité de Claude ; aucun score affiché.",)"
            R"("durationMs":0})");
  EXPECT_EQ(result_state(3), "done");
  EXPECT_EQ(json_text(member(member(relay_->storage["aiResults"], link(4)), "message")),
            "Analyse IA interrompue (réponse incomplète) ; aucun score affiché.");
  // Four starts; tokens and cost of the two verdicts only (claude-opus-5-5: 4 in, 20 out per million).
  EXPECT_EQ(stored("aiUsage"), R"({"day":"2026-03-10","count":4,"inputTokens":4000,"outputTokens":600,)"
                               R"("cost":0.028})");
  // Worked through: 4000 × 4 / 1e6 = 0.016 plus 600 × 20 / 1e6 = 0.012 gives 0.028, the same in
  // both records.
  EXPECT_EQ(stored("aiUsageTotal"),
            R"({"since":"2026-03-10","count":4,"inputTokens":4000,"outputTokens":600,)"
            R"("cost":0.028})");
  // aiStatus keeps the message of the last analysis, the cut-off one.
  EXPECT_EQ(stored("aiStatus"), R"("Analyse IA interrompue (réponse incomplète) ; aucun score affiché.")");
  EXPECT_EQ(queue_states(), "");
}

}  // namespace
}  // namespace kr::test
