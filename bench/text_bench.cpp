/*
 * Times the text helpers on listing-sized input: folding a plain ASCII text and an accented French
 * one, compacting, euro formatting, one regex search and one find-all. It also folds a growing run
 * of combining marks to see how the cost scales. Each loop passes its result to DoNotOptimize so
 * the call is kept.
 */
#include "base/regex.hpp"
#include "base/text.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>

namespace {

// A listing title and description as the prefilter folds them.
const std::string kAsciiListing =
    "Nike Air Max 90 taille 42 tres bon etat, porte quelques fois, envoi rapide sous 48h. Boite d'origine.";
const std::string kFrenchListing =
    "Veste en cuir véritable Été 2024 – très bon état, portée deux fois, taille M. Échange possible, "
    "envoi soigné sous 48 h. Coloris crème, fermeture éclair dorée.";

void BM_FoldAscii(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kr::fold_text(kAsciiListing));
}
BENCHMARK(BM_FoldAscii);

void BM_FoldAccented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kr::fold_text(kFrenchListing));
}
BENCHMARK(BM_FoldAccented);

void BM_CompactAccented(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(kr::compact_text(kFrenchListing));
}
BENCHMARK(BM_CompactAccented);

void BM_FormatEuros(benchmark::State& state) {
  // The amount grows by 0.01 on each iteration, so every call formats a different value.
  double x = 1234.56;
  for (auto _ : state) {
    benchmark::DoNotOptimize(kr::format_euros(x));
    x += 0.01;
  }
}
BENCHMARK(BM_FormatEuros);

void BM_RegexTestWhiteSpace(benchmark::State& state) {
  // The static reference calls Regex::fixed only on the first run, so the timed loop covers the
  // search alone.
  static const kr::Regex& r = kr::Regex::fixed("(?i)\\btaille\\s*(\\d+)");
  for (auto _ : state) benchmark::DoNotOptimize(r.find(kFrenchListing));
}
BENCHMARK(BM_RegexTestWhiteSpace);

void BM_RegexFindAll(benchmark::State& state) {
  static const kr::Regex& r = kr::Regex::fixed("\\w+");
  for (auto _ : state) benchmark::DoNotOptimize(r.find_all(kFrenchListing));
}
BENCHMARK(BM_RegexFindAll);

}  // namespace

// Worst case of folding: one base letter carrying a long run of combining marks whose classes alternate
// (230, 220, ...), so canonical ordering must move every later mark back past the earlier ones.
std::string combining_run(std::size_t marks) {
  std::string text = "a";
  // Both marks take two bytes in UTF-8, so 4096 marks make a text of 8193 bytes.
  text.reserve(1 + marks * 2);
  for (std::size_t i = 0; i < marks; ++i) text += i % 2 == 0 ? "\u0301" : "\u0316";
  return text;
}

void BM_FoldCombiningRun(benchmark::State& state) {
  const std::string text = combining_run(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(kr::fold_text(text));
  // Complexity() fits the time against the mark count: 4096, 8192, 16384 and 32768 marks, doubling
  // from 4 << 10 to 32 << 10.
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FoldCombiningRun)
    ->RangeMultiplier(2)
    ->Range(4 << 10, 32 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();
