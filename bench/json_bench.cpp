// Reading and writing the shapes of JSON the host moves: record-like stored state (many small members),
// request frames carrying one large base64 photo, and an item page whose literal is dense with escapes.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "base/js.hpp"
#include "item_page_fixture.hpp"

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

// About 4.9 MB: an item.parse request for a 4 MB page. The page's scripts escape their own quotes, so the
// request's literal is dense with escapes (\\\" for each of them).
std::string item_page_frame_document() {
  kr::JsonObject data;
  data["html"] = kr::bench::make_page(4 << 20);
  data["itemId"] = kr::bench::kItemId;
  kr::JsonObject frame;
  frame["op"] = "item.parse";
  frame["id"] = 1;
  frame["data"] = std::move(data);
  return kr::write_json(frame);
}

const std::string& item_page_frame_text() {
  static const std::string text = item_page_frame_document();
  return text;
}

const std::string& records_text() {
  static const std::string text = record_document();
  return text;
}

const std::string& frame_text() {
  static const std::string text = frame_document();
  return text;
}

// Boost's reader alone, without decoding long literals ahead: the reference for what that saves or costs.
kr::Result<kr::Json> read_by_boost_alone(std::string_view text) {
  return kr::json_detail::read_json_in_chunks(text, std::max<std::size_t>(text.size(), 1));
}

void read(benchmark::State& state, const std::string& text,
          kr::Result<kr::Json> (*reader)(std::string_view) = kr::read_json) {
  for (auto _ : state) {
    kr::Result<kr::Json> value = reader(text);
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
void BM_ReadItemPageFrame(benchmark::State& state) {
  read(state, item_page_frame_text());
}
void BM_ReadItemPageFrameBoostAlone(benchmark::State& state) {
  read(state, item_page_frame_text(), read_by_boost_alone);
}
void BM_ReadRecordsBoostAlone(benchmark::State& state) {
  read(state, records_text(), read_by_boost_alone);
}

BENCHMARK(BM_ReadRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteRecords)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadItemPageFrame)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadItemPageFrameBoostAlone)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadRecordsBoostAlone)->Unit(benchmark::kMillisecond);

}  // namespace
