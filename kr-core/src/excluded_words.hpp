// The excluded-word matcher: the first excluded term that occurs in a text without a negation word in
// front of it (seven languages), with a spacing- and punctuation-blind fallback for longer terms.
#pragma once

#include "js.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::size_t kMaxExcludedTerms = 50;

std::vector<std::string> keyword_list(const Json& value, std::size_t n);
std::vector<std::string> excluded_keywords(const Json& watchlist);
// The first matching term as written, or "".
Result<std::string> match_excluded_keyword(std::string_view text, const std::vector<std::string>& terms);

}  // namespace kr
