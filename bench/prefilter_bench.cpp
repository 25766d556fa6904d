// Prefilter throughput on realistic listings: accented titles, descriptions of about 300 characters, some
// with negated mentions of the alert's excluded words, against an alert with keyword alternatives, about ten
// excluded words and every filter.
#include "listing/excluded_words.hpp"
#include "listing/prefilter.hpp"

#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

namespace {

kr::Json make_watchlist() {
  kr::JsonObject watchlist;
  watchlist["keywords"] = "robe longue / robe été / jupe plissée / chemise lin";
  watchlist["excludedKeywords"] = "tache, trou, abîmé, déchiré, bouloché, défaut, réparé, décoloré";
  watchlist["strictExcluded"] = kr::JsonArray{"Contrefaçon", "fausse marque", "T-shirt"};
  watchlist["domain"] = "vinted.fr";
  watchlist["priceMin"] = "5,5";
  watchlist["priceMax"] = 80;
  watchlist["brandNames"] = "Zara, Sézane, H&M, Mango, Levi's";
  watchlist["sizeLabels"] = "S, M, 36, 38";
  watchlist["statusIds"] = kr::JsonArray{6, 1, 2, 3};
  return watchlist;
}

kr::JsonArray make_listings(std::size_t count) {
  const std::vector<std::string> titles = {"Robe longue fleurie Sézane",   "Robe d'été légère en coton",
                                           "Jupe plissée midi écossaise",  "Chemise en lin blanche oversize",
                                           "Robe été bohème brodée",       "Pull côtelé laine mérinos",
                                           "Robe longue satinée émeraude", "Jupe plissée noire taille haute"};
  const std::vector<std::string> openings = {
      "Très belle pièce portée deux ou trois fois, ",
      "Jamais portée, encore avec l'étiquette, ",
      "Vendue car trop petite pour moi, ",
      "Superbe qualité, tissu agréable et fluide, ",
  };
  const std::vector<std::string> conditions = {
      "aucune tache ni trou, ",     "sans défaut apparent, ",
      "pas de trace de bouloché, ", "petit trou au niveau de l'ourlet, ",
      "zero défaut, comme neuve, ", "légèrement décolorée au soleil, ",
  };
  const std::vector<std::string> closings = {
      "coupe élégante qui tombe parfaitement. Envoi rapide et soigné sous 48 heures, "
      "possibilité de lot avec d'autres articles de mon dressing. N'hésitez pas à me poser vos questions !",
      "idéale pour les beaux jours, à porter avec des sandales ou des baskets. Je réponds rapidement "
      "aux messages et j'accepte les offres raisonnables. Animaux et tabac : non.",
  };
  const std::vector<std::string> brands = {"Zara", "Sézane", "H&M", "Kiabi", "Mango", "LEVIS"};
  const std::vector<std::string> sizes = {"M", "S / 36", "38", "L / 40", "XS", "M / 38 / 10"};
  const std::vector<std::string> statuses = {"Très bon état", "Neuf avec étiquette", "Bon état",
                                             "Satisfaisant"};

  std::mt19937 random(7);
  auto pick = [&](const std::vector<std::string>& from) {
    return from[std::uniform_int_distribution<std::size_t>(0, from.size() - 1)(random)];
  };
  kr::JsonArray listings;
  for (std::size_t i = 0; i < count; ++i) {
    kr::JsonObject listing;
    listing["title"] = pick(titles);
    listing["description"] = pick(openings) + pick(conditions) + pick(closings);
    listing["currency"] = i % 20 == 0 ? "GBP" : "EUR";
    listing["price"] = std::uniform_int_distribution<int>(3, 100)(random);
    listing["brand"] = pick(brands);
    listing["size"] = pick(sizes);
    if (i % 3 == 0)
      listing["statusId"] = std::uniform_int_distribution<int>(1, 6)(random);
    else
      listing["status"] = pick(statuses);
    listings.push_back(std::move(listing));
  }
  return listings;
}

void BM_PrefilterBatch(benchmark::State& state) {
  const kr::JsonArray listings = make_listings(1000);
  kr::JsonObject data;
  data["watchlist"] = make_watchlist();
  for (auto _ : state) {
    auto verdicts = kr::prefilter_check(listings, listings.size(), data, true);
    if (!verdicts) state.SkipWithError(verdicts.error().c_str());
    benchmark::DoNotOptimize(verdicts);
  }
  state.counters["listings/s"] = benchmark::Counter(static_cast<double>(state.iterations() * listings.size()),
                                                    benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrefilterBatch)->Unit(benchmark::kMillisecond);

void BM_PrefilterListing(benchmark::State& state) {
  const kr::JsonArray listings = make_listings(1000);
  const kr::Json watchlist = make_watchlist();
  std::size_t i = 0;
  for (auto _ : state) {
    auto verdict = kr::prefilter_listing(listings[i++ % listings.size()], watchlist, true);
    benchmark::DoNotOptimize(verdict);
  }
  state.counters["listings/s"] =
      benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_PrefilterListing);

}  // namespace

namespace {

// Worst cases of the substring searches, text of n bytes, term of n / 40 bytes (a 4 MB text and a 100 kB
// term at full scale). "aaa...ab" in "aaa...a" makes a naive search compare almost the whole term at every
// position; the negated case gives an occurrence every 7 bytes, each behind "sans ", so every occurrence
// is found and tested.
std::string repeated(std::string_view unit, std::size_t bytes) {
  std::string out;
  out.reserve(bytes + unit.size());
  while (out.size() < bytes) out += unit;
  return out;
}

void BM_ExcludedNearMisses(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text(n, 'a');
  const std::vector<std::string> terms = {std::string(n / 40, 'a') + "b"};
  for (auto _ : state) {
    auto term = kr::match_excluded_keyword(text, terms);
    if (!term || !term->empty()) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(term);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExcludedNearMisses)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_ExcludedNegatedOccurrences(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  const std::string text = repeated("sans x ", n);
  const std::vector<std::string> terms = {repeated("x sans ", n / 40) + "x"};
  for (auto _ : state) {
    auto term = kr::match_excluded_keyword(text, terms);
    if (!term || !term->empty()) state.SkipWithError("unexpected match");
    benchmark::DoNotOptimize(term);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ExcludedNegatedOccurrences)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

void BM_KeywordNearMisses(benchmark::State& state) {
  const auto n = static_cast<std::size_t>(state.range(0));
  kr::JsonObject listing;
  listing["title"] = std::string(n, 'a');
  kr::JsonObject watchlist;
  watchlist["keywords"] = std::string(n / 40, 'a') + "b";
  const kr::Json listing_value(std::move(listing));
  const kr::Json watchlist_value(std::move(watchlist));
  for (auto _ : state) benchmark::DoNotOptimize(kr::prefilter_listing(listing_value, watchlist_value, true));
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_KeywordNearMisses)
    ->RangeMultiplier(2)
    ->Range(128 << 10, 1 << 20)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
