// Reading and writing the two shapes of JSON the host moves: record-like stored state (many small members)
// and request frames carrying one large base64 photo.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/js.hpp"

namespace {

// About 1.5 MB of listing-like records: ids, texts with accents and escapes, prices, nested arrays.
std::string record_document() {
  static const char* const kTitles[] = {"Robe d’été fleurie taille M", "Jean \"slim\" Levi's 501",
                                        "Veste en cuir véritable", "Baskets Nike Air Max 90 — très bon état",
                                        "Pull en laine\nfait main"};
  std::mt19937_64 random(7);
  kr::JsonObject records;
  for (int i = 0; records.size() < 100000; ++i) {
    kr::JsonObject seller;
    seller["id"] = 10000000 + random() % 90000000;
    seller["login"] = "vendeur_" + std::to_string(random() % 100000);
    seller["stars"] = static_cast<double>(random() % 50) / 10.0 + 0.05;
    seller["reviews"] = random() % 2000;
    kr::JsonArray photos;
    for (int p = 0; p < 4; ++p) {
      photos.emplace_back("https://images1.vinted.net/t/" + std::to_string(random()) + "/f800/" +
                          std::to_string(random() % 1000000000) + ".jpeg");
    }
    kr::JsonObject record;
    record["id"] = 3000000000 + random() % 1000000000;
    record["title"] = kTitles[i % 5];
    record["price"] = static_cast<double>(random() % 20000) / 100.0;
    record["currency"] = "EUR";
    record["at"] = 1717000000000 + random() % 100000000;
    record["seller"] = std::move(seller);
    record["photos"] = std::move(photos);
    record["sizes"] = kr::JsonArray{38, 40, 42.5, nullptr, true};
    record["state"] = i % 3 == 0 ? "pending" : "done";
    records["https://www.vinted.fr/items/" + std::to_string(i)] = std::move(record);
    if (i % 64 == 0 && kr::write_json(records).size() >= 1'500'000) break;
  }
  return kr::write_json(records);
}

// About 4 MB: one request frame whose data holds a base64-encoded photo.
std::string frame_document() {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::mt19937 random(11);
  std::string base64(4 * 1024 * 1024, 'A');
  for (char& c : base64) c = kAlphabet[random() % 64];
  kr::JsonObject data;
  data["mime"] = "image/jpeg";
  data["base64"] = base64;
  kr::JsonObject frame;
  frame["id"] = "req-42";
  frame["op"] = "image.fetch";
  frame["data"] = std::move(data);
  return kr::write_json(frame);
}

const std::string& records_text() {
  static const std::string text = record_document();
  return text;
}

const std::string& frame_text() {
  static const std::string text = frame_document();
  return text;
}

void read(benchmark::State& state, const std::string& text) {
  for (auto _ : state) {
    kr::Result<kr::Json> value = kr::read_json(text);
    if (!value) state.SkipWithError(value.error().c_str());
    benchmark::DoNotOptimize(value);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void write(benchmark::State& state, const std::string& text) {
  const kr::Json value = *kr::read_json(text);
  for (auto _ : state) {
    std::string written = kr::write_json(value);
    benchmark::DoNotOptimize(written);
  }
  state.SetLabel(std::to_string(text.size()) + " bytes");
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

void BM_ReadRecords(benchmark::State& state) {
  read(state, records_text());
}
void BM_WriteRecords(benchmark::State& state) {
  write(state, records_text());
}
void BM_ReadFrame(benchmark::State& state) {
  read(state, frame_text());
}
void BM_WriteFrame(benchmark::State& state) {
  write(state, frame_text());
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFrame)->Unit(benchmark::kMillisecond);

}  // namespace
