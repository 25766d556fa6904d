#include "listing/excluded_words.hpp"

#include "base/text.hpp"

#include <unicode/uchar.h>

#include <algorithm>
#include <array>
#include <unordered_set>

namespace kr {
namespace {

constexpr std::string_view kNegationWords =
    "sans|aucune?s?|ni|zero|0|jamais|non|pas|no|without|ohne|keine?[nms]?|senza|nessun[ao]?|sin|ningun[ao]?|"
    "zonder|geen|bez|brak|nie";
constexpr std::string_view kFillerWords =
    "aucune?s?|le|la|les|l|moindres?|une?|de|d|du|des|petite?s?|traces?|signes?|any|a|single|einen?|"
    "irgendein|"
    "il|el|het|een";
// How many filler words may stand between the negation and the term.
constexpr int kMaxFillerWords = 3;
// Longer than any negation or filler word ("irgendein" has 9 letters): a longer run of letters and digits
// can take no part in a match.
constexpr std::size_t kMaxNegationWordLength = 16;
// Terms of at least this many compact characters may also match with spacing and punctuation ignored.
constexpr std::size_t kMinCompactTermLength = 5;

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_separator(char32_t c) {
  return c == U'\'' || c == U'\u2019' || is_white_space(c);
}

// Start of the character that ends at `pos` (pos > 0, a character boundary).
std::size_t previous_char_start(std::string_view text, std::size_t pos) {
  std::size_t start = pos - 1;
  for (int i = 0; i < 3 && start > 0 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80; ++i)
    --start;
  return start;
}

// The character that ends at `pos`, and where it starts.
char32_t char_before(std::string_view text, std::size_t pos, std::size_t& start) {
  start = previous_char_start(text, pos);
  std::size_t cursor = start;
  return next_code_point(text, cursor);
}

std::size_t char_length_at(std::string_view text, std::size_t pos) {
  std::size_t cursor = pos;
  next_code_point(text, cursor);
  return cursor - pos;
}

// Start of the run of separators that ends at `end`.
std::size_t separators_start(std::string_view text, std::size_t end) {
  std::size_t start = end;
  while (start > 0) {
    std::size_t before = 0;
    if (!is_separator(char_before(text, start, before))) break;
    start = before;
  }
  return start;
}

std::string term_key(std::string_view term) {
  const std::string folded = fold_text(term);
  std::string key;
  key.reserve(folded.size());
  bool in_space = false;
  std::size_t pos = 0;
  while (pos < folded.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(folded, pos);
    if (is_white_space(c)) {
      in_space = true;
      continue;
    }
    if (in_space && !key.empty()) key += ' ';
    in_space = false;
    key.append(folded, start, pos - start);
  }
  return key;
}

// A stray "-" or "..." in a user's list is no term: it would reject every listing with a hyphen or an
// ellipsis.
bool only_punctuation_or_spaces(std::string_view folded) {
  std::size_t pos = 0;
  while (pos < folded.size()) {
    const char32_t c = next_code_point(folded, pos);
    if (!u_ispunct(static_cast<UChar32>(c)) && !is_white_space(c)) return false;
  }
  return true;
}

std::string keep_word_bytes(std::string_view folded) {
  std::string out;
  for (char c : folded)
    if (is_word_byte(c)) out += c;
  return out;
}

}  // namespace

std::vector<std::string> keyword_list(const Json& value, std::size_t n) {
  std::vector<std::string> out;
  auto take = [&](std::string_view piece) {
    const std::string_view trimmed = trim_white_space(piece);
    if (!trimmed.empty() && out.size() < n) out.emplace_back(trimmed);
  };
  if (const auto* array = value.if_array()) {
    for (const auto& element : *array) {
      if (out.size() >= n) break;
      take(json_text(element));
    }
    return out;
  }
  const std::string text = json_text(value);
  std::size_t begin = 0;
  while (out.size() < n) {
    const std::size_t end = text.find_first_of(",;\n", begin);
    take(std::string_view(text).substr(begin, end == std::string::npos ? std::string::npos : end - begin));
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  return out;
}

std::vector<std::string> excluded_keywords(const Json& watchlist) {
  std::vector<std::string> out;
  std::unordered_set<std::string> keys;
  for (const char* name : {"excludedKeywords", "strictExcluded"}) {
    for (auto& term : keyword_list(member(watchlist, name), kMaxExcludedTerms)) {
      if (out.size() >= kMaxExcludedTerms) return out;
      if (keys.insert(term_key(term)).second) out.push_back(std::move(term));
    }
  }
  return out;
}

const Regex& negation_pattern() {
  static const Regex pattern = Regex::fixed(std::string("(?:^|[^a-z0-9])(?:") + std::string(kNegationWords) +
                                            ")(?:[\\s'\u2019]+(?:" + std::string(kFillerWords) + ")){0," +
                                            std::to_string(kMaxFillerWords) + "}[\\s'\u2019]+$");
  return pattern;
}

// A match of the negation pattern before `pos` is: the start of the text or one character that is not a
// letter or digit, a negation word, at most three filler words, each word a whole run of a-z0-9 after a run
// of separators, and a last run of separators up to `pos`. Only the chain of at most four short words
// separated by runs of separators in front of `pos` can take part, and only whether each gap is a run of
// separators matters, not its length. So the pattern runs on that chain with each run of separators cut
// to its first character, after the one character before the farthest word (which, not being a letter or
// digit, lets "^" match only at the true start of the text). The answer belongs to the whole last run.
Result<bool> NegationScanner::negated_before(std::size_t pos) {
  if (pos == 0) return false;
  std::size_t before = 0;
  if (!is_separator(char_before(text_, pos, before))) return false;

  const std::size_t run_start = separator_run_start(pos);
  if (known_ && run_start == known_begin_) {
    known_end_ = std::max(known_end_, pos);
    return known_negated_;
  }

  struct Word {
    std::size_t begin;
    std::size_t end;
  };
  std::array<Word, kMaxFillerWords + 1> words{};
  std::size_t word_count = 0;
  std::size_t cursor = run_start;
  while (word_count < words.size()) {
    std::size_t word_start = cursor;
    while (word_start > 0 && is_word_byte(text_[word_start - 1]) &&
           cursor - word_start <= kMaxNegationWordLength)
      --word_start;
    const std::size_t length = cursor - word_start;
    if (length == 0 || length > kMaxNegationWordLength) break;
    words[word_count++] = {word_start, cursor};
    if (word_count == words.size() || word_start == 0) break;
    if (!is_separator(char_before(text_, word_start, before))) break;
    cursor = separators_start(text_, word_start);
  }

  bool negated = false;
  if (word_count > 0) {
    std::string window;
    const std::size_t farthest = words[word_count - 1].begin;
    if (farthest > 0) {
      const std::size_t boundary = previous_char_start(text_, farthest);
      window.append(text_.substr(boundary, farthest - boundary));
    }
    for (std::size_t i = word_count; i-- > 0;) {
      window.append(text_.substr(words[i].begin, words[i].end - words[i].begin));
      window.append(text_.substr(words[i].end, char_length_at(text_, words[i].end)));
    }
    auto matched = negation_pattern().test(window);
    if (!matched) return std::unexpected(matched.error());
    negated = *matched;
  }
  known_ = true;
  known_begin_ = run_start;
  known_end_ = pos;
  known_negated_ = negated;
  return negated;
}

// Occurrences inside one long run of separators come in increasing order, so the walk back stops where the
// previous one ended instead of covering the run again.
std::size_t NegationScanner::separator_run_start(std::size_t end) {
  std::size_t start = end;
  while (start > 0) {
    if (known_ && start > known_begin_ && start <= known_end_) return known_begin_;
    std::size_t before = 0;
    if (!is_separator(char_before(text_, start, before))) break;
    start = before;
  }
  return start;
}

std::vector<ExcludedTerm> prepare_excluded_terms(const std::vector<std::string>& terms) {
  std::vector<ExcludedTerm> out;
  const std::size_t count = std::min(terms.size(), kMaxExcludedTerms);
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const std::string folded = fold_text(terms[i]);
    const std::string_view trimmed =
        only_punctuation_or_spaces(folded) ? std::string_view() : trim_white_space(folded);
    out.push_back({terms[i], SubstringSearch(trimmed), SubstringSearch(keep_word_bytes(folded))});
  }
  return out;
}

Result<std::string> match_excluded_terms(std::string_view text, const std::vector<ExcludedTerm>& terms) {
  const std::string folded = fold_text(text);
  const std::string_view haystack = folded;
  std::string compact;
  bool compacted = false;
  NegationScanner scanner(haystack);
  const std::size_t count = std::min(terms.size(), kMaxExcludedTerms);
  for (std::size_t i = 0; i < count; ++i) {
    const ExcludedTerm& term = terms[i];
    if (term.folded.empty()) continue;
    // Every occurrence in turn. Both texts are folded, so valid UTF-8: occurrences start on characters.
    SubstringSearch::Scan occurrences = term.folded.scan(haystack);
    std::size_t pos = occurrences.next();
    if (pos == SubstringSearch::npos) {
      if (term.compact.needle().size() < kMinCompactTermLength) continue;
      if (!compacted) {
        compact = keep_word_bytes(haystack);
        compacted = true;
      }
      if (term.compact.occurs_in(compact)) return term.written;
      continue;
    }
    for (; pos != SubstringSearch::npos; pos = occurrences.next()) {
      auto negated = scanner.negated_before(pos);
      if (!negated) return std::unexpected(negated.error());
      if (!*negated) return term.written;
    }
  }
  return std::string();
}

Result<std::string> match_excluded_keyword(std::string_view text, const std::vector<std::string>& terms) {
  return match_excluded_terms(text, prepare_excluded_terms(terms));
}

}  // namespace kr
