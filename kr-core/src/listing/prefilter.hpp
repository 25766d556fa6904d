// The listing prefilter: cheap text rules (keywords, excluded words, currency, price bounds, brand, size,
// condition) that judge captured listings against one alert, first failing rule first.
#pragma once

#include "base/js.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::size_t kPrefilterBatchLimit = 200;

// One PrefilterVerdict per listing, for the first min(size, limit) listings. The watchlist is
// request_data's "watchlist" member.
Result<JsonArray> prefilter_check(const JsonArray& listings, std::size_t limit, const Json& request_data,
                                  bool attributes);
// One listing's verdict, the same as the batch gives for it.
Result<Json> prefilter_listing(const Json& listing, const Json& watchlist, bool attributes);

std::vector<std::vector<std::string>> keyword_alternatives(std::string_view keywords);
bool list_has_compact(const std::vector<std::string>& list, std::string_view text);
bool label_matches_filter(std::string_view label, const std::vector<std::string>& filter);
std::vector<int> status_id_filter(const Json& watchlist);
// The listing's condition id read from its "status" and "statusHint" texts.
std::optional<int> status_from_text(const Json& listing);
std::optional<int> status_from_hint(const Json& listing);

}  // namespace kr
