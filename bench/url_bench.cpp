/*
 * Times URL parsing on marketplace links: an absolute link with a query and a fragment, a relative
 * link resolved against a fixed base, a host outside ASCII, and the normalisation of a buy link
 * read from a JSON entry.
 */
#include "base/url.hpp"
#include "listing/urls.hpp"

#include <benchmark/benchmark.h>

#include <string>

namespace {

// Parsed once at start-up; the relative case resolves against it.
const kr::Url kBase = *kr::parse_url("https://www.vinted.fr/");

void BM_ParseAbsolute(benchmark::State& state) {
  const std::string link = "https://www.vinted.fr/items/4567890123-veste-en-cuir?referrer=catalog#photos";
  for (auto _ : state) benchmark::DoNotOptimize(kr::parse_url(link));
}
BENCHMARK(BM_ParseAbsolute);

void BM_ParseRelative(benchmark::State& state) {
  const std::string link = "/items/4567890123-veste-en-cuir?referrer=catalog";
  for (auto _ : state) benchmark::DoNotOptimize(kr::parse_url(link, &kBase));
}
BENCHMARK(BM_ParseRelative);

// A host outside ASCII goes through ICU's UTS #46 processing.
void BM_ParseInternationalHost(benchmark::State& state) {
  const std::string link = "https://www.bücher-kaufen.de/artikel/1";
  for (auto _ : state) benchmark::DoNotOptimize(kr::parse_url(link));
}
BENCHMARK(BM_ParseInternationalHost);

void BM_NormalizeBuyUrl(benchmark::State& state) {
  // Read once before the loop, so only the normalisation is timed.
  const kr::Json entry =
      *kr::read_json(R"({"url":"/items/4567890123-veste-en-cuir?ref=x#top","domain":"vinted.de"})");
  for (auto _ : state) benchmark::DoNotOptimize(kr::normalize_buy_url(entry));
}
BENCHMARK(BM_NormalizeBuyUrl);

}  // namespace
