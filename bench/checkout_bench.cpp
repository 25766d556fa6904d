// A purchase trace step on a large checkout answer: the answer read and summarised, one traced request with
// its stored trace rewritten (a 30-entry autoBuyTrace), and the trace append on its own. The extension is in
// memory: storage.get hands back a copy, storage.set writes the patch as the host's frame would.
#include "checkout/purchase_trace.hpp"
#include "checkout/response_summary.hpp"
#include "checkout/stored_traces.hpp"
#include "memory_storage.hpp"

#include <benchmark/benchmark.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <cstdlib>
#include <memory>
#include <string>

namespace {

namespace asio = boost::asio;
using namespace kr;

// A checkout answer of about `size` bytes: the components a real one carries, with the bulk in the list of
// pickup points, and personal data (address, e-mail, phone, card digits) in the shipping and error texts.
std::string checkout_answer(std::size_t size) {
  // Ten saved cards, so the payment method carries a list rather than a single card.
  std::string cards;
  for (int i = 0; i < 10; ++i) {
    if (i) cards += ',';
    cards += R"({"id":"card)" + std::to_string(i) + R"(","brand":"VISA","last4":"42)" +
             std::to_string(10 + i) + R"(","expiration":"12/29","holder":"Jeanne Martin"})";
  }
  // The answer's head up to an open pickup point array: code, message, errors, a 512-character
  // checksum and the payment, shipping and service components.
  std::string body =
      R"({"code":0,"message":"Adresse jeanne.martin@mail.example.fr à confirmer","errors":[{"field":"phone","message":"Téléphone 06 12 34 56 78"}],)"
      R"("checkout":{"id":555123,"checksum":")" +
      std::string(512, 'c') +
      R"(","components":{"pay_button_v2":{"payments_available":true,"total":{"price":{"amount":"112.45","currency_code":"EUR"}}},)"
      R"("payment_method":{"type":"card","code":"visa","cards":[)" +
      cards +
      R"(],"available":[{"type":"card"},{"type":"google_pay"},{"type":"paypal"}],"selected":{"type":"card","card_id":"card0"}},)"
      R"("shipping_address":{"full_name":"Jeanne Martin","line1":"12 rue de la Paix","postal_code":"75002","city":"Paris","phone":"+33 6 12 34 56 78"},)"
      R"("additional_service":{"is_valid":false},"shipping_pickup_details":{"error":"Point relais 4970 1012 3456 7890 fermé"},)"
      R"("shipping_pickup_options":{"points":[)";
  // Appends pickup points of about 200 bytes each while the body is shorter than size, so the
  // result exceeds size by less than one point.
  for (int i = 0; body.size() < size; ++i) {
    if (i) body += ',';
    body +=
        R"({"id":)" + std::to_string(100000 + i) + R"(,"name":"Relais Colis )" + std::to_string(i) +
        R"(","address":")" + std::to_string(i % 200) +
        R"( avenue de la République, 75011 Paris","lat":48.86)" + std::to_string(i % 10) +
        R"(,"lng":2.37,"opening_hours":["09:00-12:00","14:00-19:00"],"price":{"amount":"3.49","currency_code":"EUR"}})";
  }
  // Closes points, the pickup options, components, checkout and the root object, in that order.
  body += "]}}}}";
  return body;
}

// Thirty paid entries of eight checkout steps each: the stored trace that both the append and the
// traced step rewrite.
JsonArray thirty_entries() {
  JsonArray entries;
  for (int i = 0; i < 30; ++i) {
    JsonArray steps;
    for (int s = 0; s < 8; ++s) {
      steps.emplace_back(
          JsonObject{{"step", "checkout_build"},
                     {"method", "POST"},
                     {"status", 200},
                     {"ms", 312},
                     {"contentType", "application/json"},
                     {"keys", JsonArray{"code", "checkout"}},
                     {"hasChecksum", true},
                     {"components", JsonArray{"pay_button_v2", "payment_method", "shipping_address"}},
                     {"paymentsAvailable", true},
                     {"total", "112.45"},
                     {"shippingParts", JsonArray{"shipping_address"}}});
    }
    entries.emplace_back(JsonObject{{"at", 1700000000000 + i},
                                    {"url", "https://www.vinted.fr/items/" + std::to_string(4000000 + i)},
                                    {"title", "Jean 501 bleu taille M"},
                                    {"price", 25},
                                    {"state", "paid"},
                                    {"steps", std::move(steps)},
                                    {"context", JsonObject{{"source", "collector"}, {"maxTotal", 150}}},
                                    {"reason", "Paiement confirmé par Vinted."}});
  }
  return entries;
}

// Extension kept in memory that answers every marketplace request with the same preset answer.
class MemoryExtension final : public bench::MemoryStorage {
 public:
  MarketplaceResponse answer;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest) override { co_return answer; }
};

// Spawns one coroutine, runs it to the end and restarts the context; without restart, a later run
// on the stopped context would return at once.
void run(asio::io_context& io, asio::awaitable<void> task) {
  asio::co_spawn(io, std::move(task), asio::detached);
  io.run();
  io.restart();
}

void BM_ReadCheckoutAnswer(benchmark::State& state) {
  // range(0) is the answer's size in bytes, 300,000 as registered below.
  const std::string body = checkout_answer(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto value = read_json(body);
    benchmark::DoNotOptimize(value);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
// The 300,000-byte size matches the answer used in the traced step below.
BENCHMARK(BM_ReadCheckoutAnswer)->Arg(300'000)->Unit(benchmark::kMicrosecond);

void BM_SummarizeCheckoutAnswer(benchmark::State& state) {
  // Parsed once outside the loop, so only summarize_response is timed.
  const Json answer = *read_json(checkout_answer(static_cast<std::size_t>(state.range(0))));
  for (auto _ : state) {
    JsonObject summary = summarize_response("checkout_build", answer);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_SummarizeCheckoutAnswer)->Arg(300'000)->Unit(benchmark::kMicrosecond);

// An error answer whose errors array holds many distinct texts: only the first five lines count.
void BM_SummarizeErrorList(benchmark::State& state) {
  // 100,000 distinct texts, so a cost that grows with the whole list rather than its first lines
  // shows up.
  JsonArray texts;
  for (std::int64_t i = 0; i < state.range(0); ++i)
    texts.emplace_back("erreur " + std::to_string(100'000 + i));
  // The answer holds only the errors array, passed as a payment step's answer.
  const Json answer = JsonObject{{"errors", std::move(texts)}};
  for (auto _ : state) {
    JsonObject summary = summarize_response("payment", answer);
    benchmark::DoNotOptimize(summary);
  }
}
BENCHMARK(BM_SummarizeErrorList)->Arg(100'000)->Unit(benchmark::kMicrosecond);

void BM_AppendToThirtyEntryTrace(benchmark::State& state) {
  asio::io_context io;
  MemoryExtension extension;
  extension.storage["autoBuyTrace"] = thirty_entries();
  // A copy of an existing entry, not a reference into storage that each append rewrites.
  const Json entry = extension.storage["autoBuyTrace"].as_array()[10];
  for (auto _ : state) {
    // Each append runs to completion inside run, so iterations never overlap on the stored trace.
    run(io, [&]() -> asio::awaitable<void> {
      auto stored = co_await append_autobuy_trace(extension, entry);
      benchmark::DoNotOptimize(stored);
    }());
  }
  // written accumulates over all iterations, so dividing by iterations gives the kB stored per
  // append.
  state.counters["stored_kB"] =
      static_cast<double>(extension.written) / 1000.0 / static_cast<double>(state.iterations());
}
BENCHMARK(BM_AppendToThirtyEntryTrace)->Unit(benchmark::kMicrosecond);

// One traced checkout build: the answer read and summarised into a step, the step appended, and the
// purchase's entry rewritten into a stored trace of 30 entries.
void BM_TracedCheckoutStep(benchmark::State& state) {
  asio::io_context io;
  auto extension = std::make_shared<MemoryExtension>();
  extension->storage["autoBuyTrace"] = thirty_entries();
  // Every request in the loop gets the same answer of range(0) bytes with a JSON content type.
  extension->answer = MarketplaceResponse{200,
                                          {{"content-type", "application/json; charset=utf-8"}},
                                          checkout_answer(static_cast<std::size_t>(state.range(0)))};
  // Entry 29 has the latest time of the thirty and seeds the cell.
  const Json first = extension->storage["autoBuyTrace"].as_array()[29];
  // Cell and recorder are created once and shared by every iteration's trace.
  auto cell = std::make_shared<TraceEntryCell>(first.as_object());
  auto recorder = std::make_shared<StoredTraceRecorder>(extension, cell);
  // A checkout build request; traced_request sends it to the extension, whose preset answer
  // ignores it.
  const MarketplaceRequest request{
      "https://www.vinted.fr/api/v2/purchases/checkout/build", "POST", {}, R"({"purchase_items":[]})"};
  for (auto _ : state) {
    // A new trace each iteration, recording through the shared recorder.
    PurchaseTrace trace(recorder);
    run(io, [&]() -> asio::awaitable<void> {
      auto answer = co_await traced_request(*extension, trace, request);
      benchmark::DoNotOptimize(answer);
    }());
  }
}
BENCHMARK(BM_TracedCheckoutStep)->Arg(300'000)->Unit(benchmark::kMicrosecond);

}  // namespace
