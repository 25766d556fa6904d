// The excluded-word matcher: an input "<excluded terms as the extension stores them>\0<listing text>".
// It never crashes, and what it reports is one of the terms tried, as written.
#include "fuzz_check.hpp"

#include "listing/excluded_words.hpp"

#include <algorithm>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  if (split == std::string_view::npos) return 0;
  JsonObject watchlist;
  watchlist["excludedKeywords"] = input.substr(0, split);
  const std::vector<std::string> terms = excluded_keywords(watchlist);
  const std::string_view text = input.substr(split + 1);

  const Result<std::string> match = match_excluded_keyword(text, terms);
  if (!match || match->empty()) return 0;
  const auto tried = terms.begin() + static_cast<std::ptrdiff_t>(std::min(terms.size(), kMaxExcludedTerms));
  KR_FUZZ_CHECK(std::find(terms.begin(), tried, *match) != tried);
  return 0;
}
