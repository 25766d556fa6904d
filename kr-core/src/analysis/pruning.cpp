#include "analysis/pruning.hpp"

#include <algorithm>
#include <cmath>
#include <vector>

namespace kr {

JsonObject prune_newest_by_at(JsonObject records, std::size_t n) {
  struct Ranked {
    double at;
    boost::json::key_value_pair* record;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(records.size());
  for (auto& item : records) ranked.push_back({json_to_number(member(item.value(), "at")), &item});
  // NaN compares false both ways, which would leave the sort without a strict weak order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (std::isnan(a.at)) return false;
    if (std::isnan(b.at)) return true;
    return a.at > b.at;
  });
  const std::size_t kept = std::min(n, ranked.size());
  JsonObject out(records.storage());
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    out.emplace(ranked[i].record->key(), std::move(ranked[i].record->value()));
  }
  return out;
}

}  // namespace kr
