// Reading a realistic item page of 1 and 4 MB: scripts, recommended items carrying every anchor the
// reader looks for, escaped JSON, JSON-LD, and the item's own blocks last.
#include "checkout/page_session.hpp"
#include "item_page_fixture.hpp"
#include "listing/item_page.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using kr::bench::kItemId;
using kr::bench::make_page;

// Reads the page once per iteration; `read` says whether it found what it reads.
template <class Read>
void read_each_iteration(benchmark::State& state, const std::string& page, Read read) {
  for (auto _ : state) {
    if (!read(page)) {
      state.SkipWithError("the page gave no item");
      break;
    }
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}

bool item_found(const kr::Result<std::optional<kr::Json>>& item) {
  benchmark::DoNotOptimize(item);
  return item && *item;
}

void BM_ParseItemPage(benchmark::State& state) {
  read_each_iteration(
      state, make_page(static_cast<std::size_t>(state.range(0))),
      [](const std::string& page) { return item_found(kr::parse_item_page(kr::ValidUtf8(page), kItemId)); });
}
BENCHMARK(BM_ParseItemPage)->Arg(1 << 20)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// A product without a description: the JSON-LD scripts are looked for down to the end of the page.
void BM_ParseItemPageWithoutDescription(benchmark::State& state) {
  std::string page = make_page(static_cast<std::size_t>(state.range(0)));
  page.replace(page.find(R"("description":)"), 14, R"("summary":)");
  read_each_iteration(state, page, [](const std::string& page) {
    return item_found(kr::parse_item_page(kr::ValidUtf8(page), kItemId));
  });
}
BENCHMARK(BM_ParseItemPageWithoutDescription)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_ReadPageSession(benchmark::State& state) {
  read_each_iteration(state, make_page(static_cast<std::size_t>(state.range(0))),
                      [](const std::string& page) {
                        auto session = kr::read_page_session(kr::ValidUtf8(page));
                        benchmark::DoNotOptimize(session);
                        return true;
                      });
}
BENCHMARK(BM_ReadPageSession)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

// What item.parse does with a page: one unescaped copy read by both the item and the session readers.
void BM_ItemAndSessionFromOneCopy(benchmark::State& state) {
  read_each_iteration(state, make_page(static_cast<std::size_t>(state.range(0))),
                      [](const std::string& page) {
                        auto unescaped = kr::UnescapedPage::of(kr::ValidUtf8(page));
                        if (!unescaped || !item_found(kr::parse_item_page(*unescaped, kItemId))) return false;
                        auto session = kr::read_page_session(*unescaped);
                        benchmark::DoNotOptimize(session);
                        return true;
                      });
}
BENCHMARK(BM_ItemAndSessionFromOneCopy)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

void BM_UnescapeQuotes(benchmark::State& state) {
  read_each_iteration(state, make_page(static_cast<std::size_t>(state.range(0))),
                      [](const std::string& page) {
                        auto text = kr::unescape_quotes(page);
                        benchmark::DoNotOptimize(text);
                        return text.has_value();
                      });
}
BENCHMARK(BM_UnescapeQuotes)->Arg(4 << 20)->Unit(benchmark::kMillisecond);

}  // namespace

namespace {

// Worst case of the JSON-LD search: an item page whose product has no description, followed by n bytes of
// JSON-LD script tags that never close.
void BM_ParseItemPageUnclosedJsonLd(benchmark::State& state) {
  constexpr std::string_view kOpening = R"(<script type="application/ld+json" )";
  std::string page = make_page(32 << 10);
  const std::size_t description = page.find(R"("description":)");
  page.replace(description, 14, R"("summary":)");
  const std::size_t size = page.size() + static_cast<std::size_t>(state.range(0));
  while (page.size() < size) page += kOpening;
  for (auto _ : state) {
    auto item = kr::parse_item_page(page, kItemId);
    if (!item || !*item) {
      state.SkipWithError("the page gave no item");
      break;
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_ParseItemPageUnclosedJsonLd)
    ->RangeMultiplier(2)
    ->Range(64 << 10, 512 << 10)
    ->Unit(benchmark::kMillisecond)
    ->Complexity();

}  // namespace
