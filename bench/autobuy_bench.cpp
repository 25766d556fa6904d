// The automatic purchase from a finished analysis to the payment request leaving the program, with the
// armed checkout already prepared: the run's settings read, guards, rules and limits, its first stores and
// trace entry, the take-over of the armed checkout, the spending record and the payment request. The
// extension and the marketplace are in memory (every storage write serialised as the host's frame would
// be), with realistic stored records: 150 purchase results and 29 purchase traces. Also the whole run, up to
// its final record and event.
#include "autobuy/armed.hpp"
#include "autobuy/run.hpp"
#include "autobuy/usage.hpp"
#include "listing/urls.hpp"
#include "memory_storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace kr;
using Clocked = std::chrono::steady_clock;

// Fixture text is fixed, so a parse failure aborts rather than letting the run go on with a
// partial fixture.
Json parse(std::string_view text) {
  auto value = read_json(text);
  if (!value) std::abort();
  return std::move(*value);
}

// The one URL the marketplace treats as the payment request; its arrival time ends the payment
// benchmark's timing.
const std::string kPaymentUrl = "https://www.vinted.fr/api/v2/purchases/555/checkout/payment";

// Marketplace and extension kept in memory: each reply depends only on the URL, and every reply is
// status 200 with a JSON content type.
class MemoryMarketplace final : public bench::MemoryStorage {
 public:
  // Set when the payment URL is fetched; purchase() reads it with value(), which throws if it
  // never was.
  std::optional<Clocked::time_point> payment_sent;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    if (request.url == kPaymentUrl) {
      payment_sent = Clocked::now();
      co_return MarketplaceResponse{200, json_type(), R"({"code":0,"payment":{"status":"success"}})"};
    }
    // Item URLs ending in /inquiries get a fixed transaction id.
    if (request.url.ends_with("/inquiries"))
      co_return MarketplaceResponse{200, json_type(), R"({"transaction_id":987654})"};
    // Any other URL gets one checkout totalling 36.20 EUR, with one card that is also the selected
    // method and payments available.
    co_return MarketplaceResponse{
        200, json_type(),
        R"({"code":0,"checkout":{"id":555,"checksum":"chk","components":{"pay_button_v2":{"total":)"
        R"({"price":{"amount":"36.20","currency_code":"EUR"}},"payments_available":true},)"
        R"("payment_method":{"cards":[{"id":"c1","brand":"VISA","last4":"4242"}],)"
        R"("selected_payment_method":{"card_id":"c1"}}}}})"};
  }
  // Counts each event's name and serialised payload into written, which the loop keeps from being
  // optimised away.
  asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    written += event.size() + write_json(payload).size();
    co_return;
  }

 private:
  static HeaderPairs json_type() { return {{"content-type", "application/json"}}; }
};

// Real wall-clock milliseconds, so analysis() is stamped on the same time base the run's state
// reads.
class WallClock final : public Clock {
 public:
  std::uint64_t now_ms() const override {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
  }
};

// The run reads and rewrites stored data of working size: a real-mode config with limits, one
// enabled watchlist allowing automatic buying, 150 rejected results under distinct item URLs and
// 29 paid traces.
JsonObject stored_settings() {
  JsonObject storage;
  storage["autoBuyConfig"] =
      parse(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":5,"dailyBudget":200,)"
            R"("minGeminiScore":7.5,"minSellerStars":4,"minSellerReviews":5,"allowZeroReviews":false,)"
            R"("paymentPreference":"wallet_then_saved_card"})");
  storage["collectorBridge"] = parse(R"({"enabled":true})");
  storage["watchlists"] =
      parse(R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"noDefects":true,"text":"Taille M"}}])");
  JsonObject results;
  for (int i = 0; i < 150; ++i) {
    results["https://www.vinted.fr/items/" + std::to_string(1000 + i)] = parse(
        R"({"state":"rejected","reason":"L’IA a noté 6,5/10, sous ton minimum de 7,5.","score":6.5,)"
        R"("at":1700000000000,"fingerprint":"0123456789abcdef0123456789abcdef","title":"Veste en jean",)"
        R"("mode":"real","url":"https://www.vinted.fr/items/1000"})");
  }
  storage["autoBuyResults"] = std::move(results);
  JsonArray traces;
  for (int i = 0; i < 29; ++i) {
    traces.push_back(parse(
        R"({"at":)" + std::to_string(1'600'000'000'000 + i) +
        R"(,"url":"https://www.vinted.fr/items/1","title":"Veste","price":30,"state":"paid","steps":[)"
        R"({"step":"conversation","method":"POST","status":200,"ms":210},)"
        R"({"step":"checkout_build","method":"POST","status":200,"ms":340,"total":30.5},)"
        R"({"step":"payment","method":"POST","status":200,"ms":800}],)"
        R"("context":{"source":"collector","score":8,"sellerStars":4.8,"sellerReviews":30,"maxTotal":50},)"
        R"("reason":"Paiement confirmé par Vinted."})"));
  }
  storage["autoBuyTrace"] = std::move(traces);
  return storage;
}

// The listing sits inside every stored limit: price 35 under maxTotal 50, 4.8 stars over 4, 37
// reviews over 5, and its preferences allow automatic buying.
Json listing() {
  return parse(R"({"url":"https://www.vinted.fr/items/4242-veste-en-jean","source":"collector",)"
               R"("title":"Veste en jean","price":35,"currency":"EUR","stars":4.8,"sellerReviews":37,)"
               R"("aiPreferences":{"autoBuy":true,"noDefects":true,"text":"Taille M"},)"
               R"("pageSession":{"csrf":"jeton","anonId":"0123abcd-0123-4567-89ab-0123456789ab"},)"
               R"("oppositeUserId":"77","sellerInfo":{"stars":4.8,"reviews":37,"login":"marie"}})");
}

// A finished analysis with risk score 12 and criteria met, stamped with the given time.
Json analysis(std::uint64_t at) {
  JsonObject result = parse(R"({"state":"done","price":35,"fingerprint":"fedcba9876543210fedcba9876543210",)"
                            R"("riskScore":12,"criteriaMatch":"respecte","model":"gemini-3.1-flash-lite"})")
                          .get_object();
  result["at"] = at;
  return result;
}

// One purchase: the armed checkout prepared first (untimed), then the run; the time to the payment
// request, or to the run's end.
void purchase(benchmark::State& bench, bool to_payment) {
  // Built once; each iteration copies settings into a new marketplace so one purchase's writes
  // never reach the next.
  const JsonObject settings = stored_settings();
  const Json entry = listing();
  for (auto _ : bench) {
    auto market = std::make_shared<MemoryMarketplace>();
    market->storage = settings;
    auto clock = std::make_shared<WallClock>();
    // A fresh state per iteration, so no armed entry or holder survives from an earlier purchase.
    auto state = std::make_shared<AutoBuyState>(market, clock);
    asio::io_context io;
    auto trace = std::make_shared<PurchaseTrace>();
    // Armed as the submission arms it: its checkout recorded for its holder.
    const std::string link = normalize_buy_url(entry);
    // The same holder goes to the task's recording and to the armed entry registered under link.
    const CheckoutHolder holder = state->ledger.new_holder();
    auto task = armed_purchase_task(io.get_executor(), entry, budget_limits(settings.at("autoBuyConfig"), 0),
                                    CheckoutServices{market, clock, BrowserInfo{}, trace},
                                    ArmedRecording{state, link, 1, entry, holder});
    state->armed.emplace(link,
                         ArmedPurchase{std::move(task), trace, 1, ArmedOwner::kRound, 0, nullptr, holder});
    // Runs the armed task before the clock starts, so checkout preparation is untimed; restart
    // lets the context run again for the timed run.
    io.run();
    io.restart();
    const Json result = analysis(clock->now_ms());
    AutoBuyRunHook hook(state);

    const auto start = Clocked::now();
    asio::co_spawn(io, hook.after_analysis(entry, result), asio::detached);
    io.run();
    // For the payment benchmark timing stops when the payment request reached the marketplace, so
    // the run's later records and event are excluded.
    const auto end = to_payment ? market->payment_sent.value() : Clocked::now();
    bench.SetIterationTime(std::chrono::duration<double>(end - start).count());
    benchmark::DoNotOptimize(market->written);
    // Any stored result other than paid means the run took another path and its time is not this
    // flow's, so the process aborts.
    if (json_text(member(member(market->storage["autoBuyResults"], normalize_buy_url(entry)), "state")) !=
        "paid")
      std::abort();
  }
}

void BM_AnalysisToPaymentRequest(benchmark::State& bench) {
  purchase(bench, true);
}
// UseManualTime reports the SetIterationTime values instead of the loop's own wall time.
BENCHMARK(BM_AnalysisToPaymentRequest)->UseManualTime()->Unit(benchmark::kMicrosecond);

void BM_WholeRunWithArmedCheckout(benchmark::State& bench) {
  purchase(bench, false);
}
BENCHMARK(BM_WholeRunWithArmedCheckout)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace
