// Prefilter throughput on realistic listings: accented titles, descriptions of about 300 characters, some
// with negated mentions of the alert's excluded words, against an alert with keyword alternatives, about ten
// excluded words and every filter.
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
