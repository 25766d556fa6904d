// A round of the AI queue: 20 queued listings, each with three photos of 300 kB, judged one after the other
// against an in-memory extension and a provider that answers at once. What is measured is the program's own
// work per listing: storage reads and writes, request building with the photos' base64, the answer's
// reading and validation, accounting and pruning. Peak memory is counted by the allocator hooks below.
#include <benchmark/benchmark.h>

#include "ai/state.hpp"
#include "analysis/worker.hpp"
#include "ports/memory_secret_store.hpp"

#include <boost/asio/io_context.hpp>

#include <malloc.h>

#include <atomic>
#include <cstdlib>
#include <map>
#include <new>
#include <string>

namespace {

// Bytes held by allocations made through the replaced operator new, counted with
// malloc_usable_size so that a free subtracts exactly what its allocation added.
std::atomic<std::size_t> g_live{0};
std::atomic<std::size_t> g_peak{0};

// Adds a new block's usable size to the live total, then raises the peak by compare-exchange; a
// failed exchange reloads peak, so the loop ends once the stored peak is at least this live value.
void note_allocation(void* p) {
  if (p == nullptr) return;
  const std::size_t live = g_live += malloc_usable_size(p);
  std::size_t peak = g_peak.load();
  while (live > peak && !g_peak.compare_exchange_weak(peak, live)) {
  }
}

}  // namespace

// Replaces the global operator new so every default allocation in the process is counted; a
// zero-byte request becomes one byte so malloc returns a distinct block.
void* operator new(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  note_allocation(p);
  return p;
}
// Takes back the size that note_allocation added for the same block, so a matched new and delete
// leave g_live unchanged; the sized form below forwards here and ignores its size.
void operator delete(void* p) noexcept {
  if (p != nullptr) g_live -= malloc_usable_size(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  operator delete(p);
}

namespace {

namespace asio = boost::asio;

constexpr int kListings = 20;
constexpr int kPhotos = 3;
constexpr std::size_t kPhotoBytes = 300'000;  // decoded
const std::string kKey = "AIzaSyBenchKey_0123456789abcdef";

// The same URL seeds the relay's images and each queued listing's photoUrls; a listing naming an
// unseeded URL makes images.at throw.
std::string photo_url(int listing, int photo) {
  return "https://images1.vinted.net/t/" + std::to_string(listing) + "/" + std::to_string(photo) + ".jpeg";
}

class MemoryRelay final : public kr::BrowserRelay {
 public:
  kr::JsonObject storage;
  std::map<std::string, kr::FetchedImage> images;

  // Any marketplace request ends the whole benchmark process.
  asio::awaitable<kr::Result<kr::MarketplaceResponse>> vinted_fetch(kr::MarketplaceRequest) override {
    std::abort();
  }
  asio::awaitable<kr::Result<kr::FetchedImage>> image_fetch(std::string url, std::uint64_t) override {
    co_return images.at(url);
  }
  // Each key of defaults yields its stored value if one exists, else the default; stored keys
  // absent from defaults are left out.
  asio::awaitable<kr::Result<kr::JsonObject>> storage_get(kr::Json defaults) override {
    kr::JsonObject values;
    for (const auto& item : defaults.as_object()) {
      const kr::Json* stored = storage.if_contains(item.key());
      values[item.key()] = stored != nullptr ? *stored : item.value();
    }
    co_return values;
  }
  asio::awaitable<kr::Result<void>> storage_set(kr::Json patch) override {
    for (auto& item : patch.as_object()) storage[item.key()] = std::move(item.value());
    co_return kr::Result<void>{};
  }
  asio::awaitable<void> notify_extension(std::string, kr::Json) override { co_return; }
};

class InstantProvider final : public kr::ProviderTransport {
 public:
  std::string body;
  asio::awaitable<kr::Result<kr::TransportResponse>> send(kr::TransportRequest request) override {
    request_bytes = request.body.size();
    co_return kr::TransportResponse{200, std::nullopt, body};
  }
  // Overwritten by each send, so request_MB reports the last listing's request body only.
  std::size_t request_bytes = 0;
};

// Every reading is two seconds later, so the pacing between analyses never holds the queue back.
class RacingClock final : public kr::Clock {
 public:
  // Mutable because the const now_ms advances it on each read: the first call returns start +
  // 2000, the second start + 4000.
  mutable std::uint64_t now = 1'773'144'000'000;
  std::uint64_t now_ms() const override { return now += 2000; }
};

class NoWait final : public kr::Sleeper {
 public:
  asio::awaitable<void> sleep_ms(std::uint64_t) override { co_return; }
};

// One candidate whose single text part holds the verdict as a JSON string, with usage of 2400
// prompt and 120 output tokens.
std::string answer_body() {
  const std::string verdict =
      R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme à la demande.","riskScore":18,)"
      R"("confidence":"élevée","summary":"Veste en bon état.","signals":["Photos nettes"],"checks":[]})";
  return kr::write_json(kr::JsonObject{
      {"candidates",
       kr::JsonArray{kr::JsonObject{
           {"content", kr::JsonObject{{"parts", kr::JsonArray{kr::JsonObject{{"text", verdict}}}}}},
           {"finishReason", "STOP"}}}},
      {"usageMetadata", kr::JsonObject{{"promptTokenCount", 2400}, {"candidatesTokenCount", 120}}}});
}

kr::JsonArray queue() {
  kr::JsonArray entries;
  for (int i = 0; i < kListings; ++i) {
    kr::JsonArray photos;
    for (int p = 0; p < kPhotos; ++p) photos.emplace_back(photo_url(i, p));
    entries.push_back(kr::JsonObject{
        {"url", "https://www.vinted.fr/items/" + std::to_string(1000 + i)},
        {"domain", "vinted.fr"},
        {"title", "Veste en jean " + std::to_string(i)},
        {"price", 30 + i},
        {"currency", "EUR"},
        {"description", std::string(800, 'd')},
        {"photoUrls", std::move(photos)},
        {"seller", kr::JsonObject{{"stars", 4.7}, {"reviews", 120}}},
        {"aiPreferences",
         kr::JsonObject{
             {"requireNew", false}, {"noDefects", true}, {"text", "Taille M"}, {"autoBuy", false}}},
        {"sellerProfileAvailable", false},
        {"fingerprint", "fp"},
        {"state", "pending"}});
  }
  return entries;
}

void BM_AnalysisRound(benchmark::State& state) {
  auto relay = std::make_shared<MemoryRelay>();
  // Base64 takes four characters per three bytes: 4 × 300,000 / 3 = 400,000 characters, one string
  // shared by all 60 URLs.
  const std::string photo(4 * kPhotoBytes / 3, 'Q');
  for (int i = 0; i < kListings; ++i) {
    for (int p = 0; p < kPhotos; ++p) relay->images[photo_url(i, p)] = kr::FetchedImage{"image/jpeg", photo};
  }
  auto secrets = std::make_shared<kr::MemorySecretStore>();
  (void)secrets->set("gemini", kKey);
  auto provider = std::make_shared<InstantProvider>();
  provider->body = answer_body();
  std::size_t peak_over_base = 0;

  for (auto _ : state) {
    // Untimed setup: a fresh clock and AI state, and storage reset to the config and a full queue,
    // so every round starts from the same data.
    state.PauseTiming();
    auto clock = std::make_shared<RacingClock>();
    auto ai = std::make_shared<kr::AiModuleState>(relay, clock, provider, secrets);
    ai->sleeper = std::make_shared<NoWait>();
    relay->storage = kr::JsonObject{};
    relay->storage["aiConfig"] = kr::JsonObject{{"provider", "gemini"},
                                                {"enabled", true},
                                                {"costAcknowledged", true},
                                                {"dailyLimit", 1000},
                                                {"notify", true}};
    relay->storage["aiQueue"] = queue();
    asio::io_context io;
    // The baseline is read after setup, so the peak counts only what the worker allocates on top;
    // resetting g_peak to it drops the previous round's peak.
    const std::size_t base = g_live.load();
    g_peak = base;
    state.ResumeTiming();

    kr::start_ai_queue_worker(io.get_executor(), ai);
    io.run();

    state.PauseTiming();
    peak_over_base = std::max(peak_over_base, g_peak.load() - base);
    if (!relay->storage["aiQueue"].as_array().empty()) state.SkipWithError("queue not drained");
    state.ResumeTiming();
  }
  // kIsRate with kInvert turns the listing count into time per listing: total time divided by
  // iterations × 20.
  state.counters["per_listing"] =
      benchmark::Counter(static_cast<double>(state.iterations() * kListings),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["peak_MB"] = static_cast<double>(peak_over_base) / 1e6;
  // Peak as a multiple of one listing's decoded photos, 3 × 300,000 = 900,000 bytes; a peak of 4.5
  // MB reads as 5.
  state.counters["peak_per_photos"] = static_cast<double>(peak_over_base) / (kPhotos * kPhotoBytes);
  state.counters["request_MB"] = static_cast<double>(provider->request_bytes) / 1e6;
}
BENCHMARK(BM_AnalysisRound)->Unit(benchmark::kMillisecond);

}  // namespace
