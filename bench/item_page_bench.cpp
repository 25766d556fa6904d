// Reading a realistic item page of about 1 MB: scripts, recommended items carrying every anchor the
// reader looks for, escaped JSON, JSON-LD, and the item's own blocks last.
#include "item_page_fixture.hpp"
#include "listing/item_page.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>

namespace {

using kr::bench::kItemId;
using kr::bench::make_page;

void BM_ParseItemPage(benchmark::State& state) {
  const std::string page = make_page(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    auto item = kr::parse_item_page(kr::ValidUtf8(page), kItemId);
    if (!item || !*item) {
      state.SkipWithError("the page gave no item");
      break;
    }
    benchmark::DoNotOptimize(item);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * page.size()));
}
BENCHMARK(BM_ParseItemPage)->Arg(1 << 20)->Unit(benchmark::kMillisecond);

}  // namespace
