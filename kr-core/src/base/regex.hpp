// Regular expressions over PCRE2 (8-bit, UTF, UCP, DOLLAR_ENDONLY): \d is any Unicode decimal digit, (?i)
// folds by Unicode rules, and \s is rewritten to exactly Unicode White_Space (PCRE2's own \s also takes
// U+180E).
//
// Fixed patterns live in process-wide slots: `static const Regex& r = Regex::fixed(...)` inside a function
// compiles once, on first use, from any thread; a fixed pattern that does not compile ends the process.
// Patterns built from data use Regex::compile at each use.
//
// Every match runs under a match and depth limit so hostile text cannot hang the host; hitting a limit (or
// any other match error) is reported as an error, never as "no match".
//
// Subjects are checked for valid UTF-8 on every call unless they come as ValidUtf8: over a whole page the
// check costs as much as the search, and text that came through the JSON reader was checked already.
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kRegexLimitError = "texte trop complexe à analyser";
inline constexpr std::string_view kInvalidUtf8Error = "texte mal encodé (UTF-8 invalide)";

// Text known to be valid UTF-8: a text of a JSON value the reader built, or text the program made from such
// text by cutting it at character boundaries. Matching it skips PCRE2's check, and PCRE2's behaviour on
// invalid UTF-8 is then undefined: build one deliberately, never from bytes of unknown origin (use check()).
// Debug builds verify the claim on every match.
class ValidUtf8 {
 public:
  explicit constexpr ValidUtf8(std::string_view text) noexcept : text_(text) {}
  // The text as ValidUtf8 once checked; none when it is not valid UTF-8.
  static std::optional<ValidUtf8> check(std::string_view text);

  constexpr std::string_view view() const noexcept { return text_; }
  constexpr std::size_t size() const noexcept { return text_.size(); }

 private:
  std::string_view text_;
};

// Byte offsets of the whole match (group 0) and of each capture group; an unset group has begin == npos.
struct RegexMatch {
  struct Span {
    std::size_t begin = std::string_view::npos;
    std::size_t end = std::string_view::npos;
  };
  std::vector<Span> groups;

  std::size_t begin() const { return groups[0].begin; }
  std::size_t end() const { return groups[0].end; }
  bool has(std::size_t group) const {
    return group < groups.size() && groups[group].begin != std::string_view::npos;
  }
  // The text of a group inside the subject it was matched in ("" when unset).
  std::string_view group(std::string_view subject, std::size_t group) const;
};

class Regex {
 public:
  // Compiles a pattern built from data; the error is PCRE2's message.
  static Result<Regex> compile(std::string_view pattern);
  // Compiles a fixed pattern; on failure the process stops with "regex" and the compiler's error text.
  static Regex fixed(std::string_view pattern);

  // First match at or after byte offset `start` (a character boundary) of `subject`.
  Result<std::optional<RegexMatch>> find(std::string_view subject, std::size_t start = 0) const;
  Result<std::optional<RegexMatch>> find(ValidUtf8 subject, std::size_t start = 0) const;
  Result<bool> test(std::string_view subject) const;
  Result<bool> test(ValidUtf8 subject) const;
  // For patterns whose matching cannot blow up (anchored, no nested repetition): a match error is a broken
  // internal assumption and ends the process.
  bool test_or_abort(std::string_view subject) const;
  // Every non-overlapping match, left to right.
  Result<std::vector<RegexMatch>> find_all(std::string_view subject) const;
  Result<std::vector<RegexMatch>> find_all(ValidUtf8 subject) const;
  // Replaces every non-overlapping match with what `replacement` gives for it.
  template <class F>
  Result<std::string> replace_all(std::string_view subject, F&& replacement) const {
    auto matches = find_all(subject);
    if (!matches) return std::unexpected(matches.error());
    std::string out;
    out.reserve(subject.size());
    std::size_t last = 0;
    for (const auto& m : *matches) {
      out.append(subject.substr(last, m.begin() - last));
      out += replacement(m);
      last = m.end();
    }
    out.append(subject.substr(last));
    return out;
  }

  std::size_t group_count() const;

  // Escapes every character that is special in a pattern.
  static std::string escape(std::string_view text);

 private:
  struct Code;
  Result<std::vector<RegexMatch>> find_all(std::string_view subject, std::uint32_t options) const;
  explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
  std::shared_ptr<const Code> code_;
};

}  // namespace kr
