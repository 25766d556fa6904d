// The excluded-word matcher: the first excluded term that occurs in a text without a negation word in
// front of it (seven languages), with a spacing- and punctuation-blind fallback for longer terms.
//
// Traps: the negation test must stay linear on hostile text, so it never runs the negation pattern over the
// whole text before an occurrence; it runs it on the few words in front of it (NegationScanner), which
// gives the same answer because the pattern can only match such a short suffix.
#pragma once

#include "base/js.hpp"
#include "base/regex.hpp"
#include "base/substring_search.hpp"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::size_t kMaxExcludedTerms = 50;

std::vector<std::string> keyword_list(const Json& value, std::size_t n);
std::vector<std::string> excluded_keywords(const Json& watchlist);
// The first matching term as written, or "".
Result<std::string> match_excluded_keyword(std::string_view text, const std::vector<std::string>& terms);

// A term with its folded and compact forms, prepared once for many texts.
struct ExcludedTerm {
  std::string written;
  SubstringSearch folded;  // fold_text, trimmed; empty (also for punctuation and spaces only) matches nothing
  SubstringSearch compact;  // compact_text
};
std::vector<ExcludedTerm> prepare_excluded_terms(const std::vector<std::string>& terms);
// match_excluded_keyword over prepared terms (at most the first kMaxExcludedTerms are tried).
Result<std::string> match_excluded_terms(std::string_view text, const std::vector<ExcludedTerm>& terms);

// The negation pattern, formatted from the negation and filler word lists, compiled once.
const Regex& negation_pattern();

// Whether the negation pattern matches folded[0, pos), for the occurrences of terms in one folded text.
// It looks only at the words in front of pos and remembers the last run of separators (white space and
// apostrophes) it walked with its answer, so the occurrences of a text cost time linear in the text,
// whatever it holds.
class NegationScanner {
 public:
  explicit NegationScanner(std::string_view folded) : text_(folded) {}
  // pos must be a character boundary of the text.
  Result<bool> negated_before(std::size_t pos);

 private:
  std::size_t separator_run_start(std::size_t end);

  std::string_view text_;
  // text_[known_begin_, known_end_) is one whole run of separators, known_begin_ its start.
  std::size_t known_begin_ = 0;
  std::size_t known_end_ = 0;
  bool known_negated_ = false;
  bool known_ = false;
};

}  // namespace kr
