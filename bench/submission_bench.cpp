// analysis.submit without the host: the listing built once, the door, the queueing's answer asked for the
// arming, the arming's settings read and tests, the queueing under the settings lock and the settling of
// armed purchases, against an in-memory extension. The queue already holds 19 entries of a usual listing,
// or seven large ones near the half frame it may take; the queueing measures the queue's text for that
// bound. Then the same behind 200 stored results of usual listings, with 19 entries queued or a full
// queue, and a listing that passes the arming's own tests submitted to that full queue (where the gate
// keeps the arming from opening a purchase request in vain). Also the queue's measure alone.
#include <benchmark/benchmark.h>

#include "ai/state.hpp"
#include "analysis/input.hpp"
#include "analysis/submission.hpp"
#include "autobuy/arming.hpp"
#include "memory_storage.hpp"
#include "ports/memory_secret_store.hpp"

#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <string>

namespace {

namespace asio = boost::asio;

class Storage final : public kr::bench::MemoryStorage {
 public:
  // The marketplace is out of reach: a preparation armed in vain ends at its first request.
  asio::awaitable<kr::Result<kr::MarketplaceResponse>> vinted_fetch(kr::MarketplaceRequest) override {
    co_return std::unexpected(std::string("hors ligne"));
  }
};

class Noon final : public kr::Clock {
 public:
  std::uint64_t now_ms() const override { return 1'773'144'000'000; }
};

// `description_chars` of text; a large listing fills its texts with control characters, which take the most
// room once escaped twice.
kr::Json listing(int item, std::size_t description_chars, bool large = false) {
  kr::JsonArray photos;
  for (int n = 1; n <= 5; ++n)
    photos.emplace_back("https://images1.vinted.net/t/" + std::to_string(item) + "/" + std::to_string(n) +
                        ".jpeg");
  std::string description;
  for (std::size_t i = 0; i < description_chars; ++i) description += large ? "\x01" : i % 7 ? "e" : "é";
  kr::JsonObject entry{{"url", "https://www.vinted.fr/items/" + std::to_string(item) + "-veste-en-jean"},
                       {"source", "collector"},
                       {"title", "Veste en jean Levi’s taille M"},
                       {"price", 35},
                       {"currency", "EUR"},
                       {"description", description},
                       {"photoUrls", std::move(photos)},
                       {"stars", 4.8},
                       {"sellerReviews", 37},
                       {"aiPreferences", kr::JsonObject{{"autoBuy", true}, {"text", "Taille M"}}},
                       {"search", kr::JsonObject{{"name", "Vestes"}, {"keywords", "veste jean"}}}};
  if (large) entry["aiPreferences"].as_object()["text"] = std::string(1000, '\x01');
  return entry;
}

// The queue as the submissions of `count` listings leave it.
kr::JsonArray queue_of(int count, std::size_t description_chars, bool large = false) {
  kr::JsonArray queue;
  for (int i = 0; i < count; ++i) {
    kr::JsonObject input =
        *kr::build_analysis_input(listing(9000 + i, description_chars, large), kr::JsonObject{});
    std::string fingerprint = kr::write_json(kr::JsonArray{"criteria-v8", input});
    queue.emplace_back(kr::queue_entry(std::move(input), std::move(fingerprint), false));
  }
  return queue;
}

asio::awaitable<void> submit(std::shared_ptr<kr::AutoBuyState> autobuy, std::shared_ptr<kr::AiModuleState> ai,
                             kr::Json entry) {
  kr::Result<kr::JsonObject> built = kr::build_listing_input(entry);
  if (!kr::admit_listing(entry, built)) std::abort();
  const kr::JsonObject& input = *built;
  kr::QueueOutlook outlook([&ai, &input] { return kr::queue_outlook(ai, input, false); });
  auto arming = kr::arm_purchase(autobuy, entry, input, false, std::move(outlook));
  const auto armed = co_await std::move(arming);
  const kr::JsonObject reply = co_await kr::request_ai_analysis(ai, std::move(built), false);
  // Nothing is armed for a listing the queue refuses.
  if (armed && !reply.at("ok").as_bool()) std::abort();
  co_await kr::settle_submission(autobuy, armed, entry, reply);
}

// `count` results as the analyses of usual listings leave them, the newest first.
kr::JsonObject results_of(int count) {
  kr::JsonObject results;
  for (int i = 0; i < count; ++i) {
    const kr::Json entry = listing(5000 + i, 400);
    kr::JsonObject input = *kr::build_analysis_input(entry, kr::JsonObject{});
    kr::JsonObject result{{"state", "done"},
                          {"at", 1'773'144'000'000 - 60'000 * static_cast<std::int64_t>(i)},
                          {"price", 35},
                          {"fingerprint", kr::write_json(kr::JsonArray{"criteria-v8", input})},
                          {"aiPreferences", input.at("aiPreferences")},
                          {"promptVersion", "criteria-v8"},
                          {"criteriaMatch", "respecte"},
                          {"criteriaExplanation", "La veste correspond à la taille demandée."},
                          {"riskScore", 20},
                          {"confidence", "moyenne"},
                          {"summary", "Bon état général, photos nettes, étiquette visible."},
                          {"signals", kr::JsonArray{"Prix cohérent"}},
                          {"checks", kr::JsonArray{"Demander une photo de l’étiquette."}},
                          {"missing", kr::JsonArray{"Profil vendeur complet non consulté"}},
                          {"photos", 5},
                          {"model", "gemini-3.1-flash-lite"},
                          {"provider", "gemini"},
                          {"durationMs", 4200}};
    results[kr::json_text(input.at("url"))] = std::move(result);
  }
  return results;
}

void run_submissions(benchmark::State& state, int queued, std::size_t description_chars, bool large,
                     int stored_results = 0, bool armable = false) {
  auto relay = std::make_shared<Storage>();
  auto secrets = std::make_shared<kr::MemorySecretStore>();
  (void)secrets->set("gemini", "AIzaSyBenchKey_0123456789abcdef");
  auto clock = std::make_shared<Noon>();
  auto ai = std::make_shared<kr::AiModuleState>(relay, clock, nullptr, secrets);
  // The worker the queueing starts finds one running and returns at once.
  ai->worker_running = true;
  auto autobuy = std::make_shared<kr::AutoBuyState>(relay, clock);
  relay->storage["aiConfig"] = kr::JsonObject{
      {"provider", "gemini"}, {"enabled", true}, {"costAcknowledged", true}, {"dailyLimit", 1000}};
  // Automatic purchase is on, but unless the listing is armable no alert asks for it: the arming reads and
  // tests, and arms nothing.
  relay->storage["autoBuyConfig"] = kr::JsonObject{{"enabled", true}, {"mode", "real"}, {"maxTotal", 50}};
  relay->storage["collectorBridge"] = kr::JsonObject{{"enabled", true}};
  // An alert that asks for it: the listing passes the arming's own tests.
  if (armable) {
    relay->storage["watchlists"] = kr::JsonArray{kr::JsonObject{
        {"enabled", true}, {"aiPreferences", kr::JsonObject{{"autoBuy", true}, {"text", "Taille M"}}}}};
  }
  const kr::JsonArray queue = queue_of(queued, description_chars, large);
  const kr::JsonObject results = results_of(stored_results);
  const kr::Json entry = listing(1, 400);

  for (auto _ : state) {
    state.PauseTiming();
    relay->storage["aiQueue"] = queue;
    relay->storage["aiResults"] = results;
    asio::io_context io;
    state.ResumeTiming();
    kr::spawn(io.get_executor(), submit(autobuy, ai, entry));
    io.run();
  }
  state.counters["queue_kB"] = static_cast<double>(kr::write_json(queue).size()) / 1e3;
}

void BM_SubmitBehind19UsualEntries(benchmark::State& state) {
  run_submissions(state, 19, 400, false);
}
BENCHMARK(BM_SubmitBehind19UsualEntries)->Unit(benchmark::kMicrosecond);

void BM_SubmitBehind7LargeEntries(benchmark::State& state) {
  run_submissions(state, 7, 4000, true);
}
BENCHMARK(BM_SubmitBehind7LargeEntries)->Unit(benchmark::kMicrosecond);

void BM_SubmitBehind19UsualEntriesAnd200Results(benchmark::State& state) {
  run_submissions(state, 19, 400, false, 200);
}
BENCHMARK(BM_SubmitBehind19UsualEntriesAnd200Results)->Unit(benchmark::kMicrosecond);

void BM_SubmitToAFullQueueWith200Results(benchmark::State& state) {
  run_submissions(state, 20, 400, false, 200);
}
BENCHMARK(BM_SubmitToAFullQueueWith200Results)->Unit(benchmark::kMicrosecond);

void BM_SubmitArmableToAFullQueueWith200Results(benchmark::State& state) {
  run_submissions(state, 20, 400, false, 200, true);
}
BENCHMARK(BM_SubmitArmableToAFullQueueWith200Results)->Unit(benchmark::kMicrosecond);

// What the queue's byte bound adds to a submission: the queue's text, measured once.
void BM_QueueMeasure(benchmark::State& state) {
  const kr::JsonArray queue = queue_of(static_cast<int>(state.range(0)),
                                       static_cast<std::size_t>(state.range(1)), state.range(2) != 0);
  for (auto _ : state) benchmark::DoNotOptimize(kr::write_json(queue).size());
  state.counters["queue_kB"] = static_cast<double>(kr::write_json(queue).size()) / 1e3;
}
BENCHMARK(BM_QueueMeasure)->Args({19, 400, 0})->Args({7, 4000, 1})->Unit(benchmark::kMicrosecond);

}  // namespace
