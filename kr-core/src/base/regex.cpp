/*
 * Patterns are compiled by PCRE2 after \s and \S are rewritten to White_Space properties, and the
 * compiled code sits in a shared Code holder that copies of a Regex share. find, test and find_all
 * all run through Code::match, which borrows a per-match state (match data and match context) for
 * the length of one pcre2_match call. The ValidUtf8 overloads pass PCRE2_NO_UTF_CHECK, which debug
 * builds verify and abort on. Match failures become French texts: limit and memory errors share
 * one text, UTF-8 errors get another, and anything else carries PCRE2's own message.
 */
#include "base/regex.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "base/regex_match_state.hpp"

#include <cstdio>
#include <cstdlib>

// \p{White_Space} and the other binary properties came with 10.40.
static_assert(PCRE2_MAJOR > 10 || (PCRE2_MAJOR == 10 && PCRE2_MINOR >= 40), "PCRE2 10.40 or later is needed");

namespace kr {

namespace {

constexpr std::uint32_t kCompileOptions = PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;

// The rules PCRE2 checks: shortest form, no surrogates, nothing above U+10FFFF.
bool is_valid_utf8(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  while (p < end) {
    if (*p < 0x80) {
      ++p;
      continue;
    }
    std::size_t length = 0;
    // The second byte's range is narrowed to refuse overlong forms and surrogates. For example, ED
    // A0 80 would be U+D800, and A0 is above the 0x9F limit set for ED, so it fails. F4 90 .. is
    // refused the same way because it lies above U+10FFFF.
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (*p >= 0xC2 && *p <= 0xDF) {
      length = 2;
    } else if (*p >= 0xE0 && *p <= 0xEF) {
      length = 3;
      if (*p == 0xE0) low = 0xA0;
      if (*p == 0xED) high = 0x9F;
    } else if (*p >= 0xF0 && *p <= 0xF4) {
      length = 4;
      if (*p == 0xF0) low = 0x90;
      if (*p == 0xF4) high = 0x8F;
    } else {
      return false;
    }
    // The remaining length is checked before p[1] is read. Bytes after the second only need the
    // 10xxxxxx form.
    if (static_cast<std::size_t>(end - p) < length || p[1] < low || p[1] > high) return false;
    for (std::size_t i = 2; i < length; ++i) {
      if ((p[i] & 0xC0) != 0x80) return false;
    }
    p += length;
  }
  return true;
}

std::string pcre2_message(int code) {
  PCRE2_UCHAR buf[256];
  const int n = pcre2_get_error_message(code, buf, sizeof buf);
  // A negative count means PCRE2 does not know the code or the buffer is too small, so only the
  // number is given.
  if (n < 0) return "erreur PCRE2 " + std::to_string(code);
  return std::string(reinterpret_cast<const char*>(buf), static_cast<std::size_t>(n));
}

// PCRE2's \s under UCP also takes U+180E, which left White_Space in Unicode 6.3; its White_Space property is
// exact, and as a property it stays correct inside a class and negated.
std::string rewrite_white_space(std::string_view pattern) {
  std::string out;
  out.reserve(pattern.size() + 32);
  std::size_t i = 0;
  while (i < pattern.size()) {
    const char ch = pattern[i];
    // A lone trailing backslash is copied unchanged, so pcre2_compile reports it.
    if (ch != '\\' || i + 1 == pattern.size()) {
      out += ch;
      ++i;
      continue;
    }
    const char next = pattern[i + 1];
    // For example, "[^\s]" becomes "[^\p{White_Space}]".
    if (next == 's') {
      out += "\\p{White_Space}";
      i += 2;
    } else if (next == 'S') {
      out += "\\P{White_Space}";
      i += 2;
    } else if (next == 'Q') {
      // Quoted text is literal up to \E.
      const std::size_t end = pattern.find("\\E", i + 2);
      // An unterminated \Q quotes the rest of the pattern, so the rest is copied as it stands.
      const std::size_t stop = end == std::string_view::npos ? pattern.size() : end + 2;
      out.append(pattern.substr(i, stop - i));
      i = stop;
    } else if (next == 'c' && i + 2 < pattern.size()) {
      // \c takes the next character as it stands, a backslash included.
      out.append(pattern.substr(i, 3));
      // Copying three bytes keeps "\c\s" from being read as a \s to rewrite.
      i += 3;
    } else {
      out += ch;
      out += next;
      i += 2;
    }
  }
  return out;
}

// One match's state, taken for the match and given back after it.
class MatchStateLease {
 public:
  // Releasing in the destructor hands the state back on every return path, error returns included.
  // Copying is deleted so the state is released only once.
  MatchStateLease() : state_(acquire_regex_match_state()) {}
  ~MatchStateLease() { release_regex_match_state(state_); }
  MatchStateLease(const MatchStateLease&) = delete;
  MatchStateLease& operator=(const MatchStateLease&) = delete;

  RegexMatchState& operator*() const { return state_; }

 private:
  RegexMatchState& state_;
};

std::string match_error_text(int rc) {
  switch (rc) {
    case PCRE2_ERROR_MATCHLIMIT:
    case PCRE2_ERROR_DEPTHLIMIT:
    case PCRE2_ERROR_HEAPLIMIT:
    case PCRE2_ERROR_JIT_STACKLIMIT:
    case PCRE2_ERROR_NOMEMORY:
      return std::string(kRegexLimitError);
    default:
      // The UTF-8 codes are negative, ERR1 being the highest and ERR21 the lowest, so this range
      // takes all of them.
      if (rc <= PCRE2_ERROR_UTF8_ERR1 && rc >= PCRE2_ERROR_UTF8_ERR21) return std::string(kInvalidUtf8Error);
      return "analyse du texte impossible (" + pcre2_message(rc) + ")";
  }
}

}  // namespace

struct Regex::Code {
  pcre2_code* code = nullptr;
  std::uint32_t captures = 0;

  Code() = default;
  Code(const Code&) = delete;
  Code& operator=(const Code&) = delete;
  ~Code() { pcre2_code_free(code); }

  // One match attempt from `start`; none on no match.
  Result<std::optional<RegexMatch>> match(std::string_view subject, std::size_t start,
                                          std::uint32_t options) const {
#ifndef NDEBUG
    if ((options & PCRE2_NO_UTF_CHECK) != 0 && !is_valid_utf8(subject)) {
      std::fprintf(stderr, "regex: text passed as valid UTF-8 is not\n");
      std::abort();
    }
#endif
    const MatchStateLease lease;
    RegexMatchState& state = *lease;
    // The match data needs room for group 0 plus each capture group.
    pcre2_match_data* data = state.data(captures + 1);
    const int rc = pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), start,
                               options, data, state.context());
    // Only NOMATCH is "no match"; every other negative code is an error, limits included.
    if (rc == PCRE2_ERROR_NOMATCH) return std::optional<RegexMatch>{};
    if (rc < 0) return std::unexpected(match_error_text(rc));
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data);
    RegexMatch m;
    m.groups.resize(captures + 1);
    for (std::uint32_t g = 0; g <= captures; ++g) {
      // Groups past the last one set are PCRE2_UNSET (all ones), which is npos.
      m.groups[g].begin = ovector[2 * g];
      m.groups[g].end = ovector[2 * g + 1];
    }
    return std::optional<RegexMatch>(std::move(m));
  }
};

std::string_view RegexMatch::group(std::string_view subject, std::size_t g) const {
  if (!has(g)) return {};
  return subject.substr(groups[g].begin, groups[g].end - groups[g].begin);
}

std::optional<ValidUtf8> ValidUtf8::check(std::string_view text) {
  if (!is_valid_utf8(text)) return std::nullopt;
  return ValidUtf8(text);
}

Result<Regex> Regex::compile(std::string_view pattern) {
  const std::string rewritten = rewrite_white_space(pattern);
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(rewritten.data()), rewritten.size(),
                                   kCompileOptions, &error, &offset, nullptr);
  if (code == nullptr) return std::unexpected(pcre2_message(error));
  // From here the Code owns the pcre2_code and frees it when the last Regex sharing it goes away.
  auto holder = std::make_shared<Code>();
  holder->code = code;
  // Where JIT is missing or refuses the pattern, the interpreter runs it.
  pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);
  // A failing capture-count query on code that just compiled ends the process.
  if (pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &holder->captures) != 0) std::abort();
  return Regex(std::move(holder));
}

Regex Regex::fixed(std::string_view pattern) {
  auto compiled = compile(pattern);
  if (!compiled) {
    std::fprintf(stderr, "regex: %s\n", compiled.error().c_str());
    std::abort();
  }
  return std::move(*compiled);
}

Result<std::optional<RegexMatch>> Regex::find(std::string_view subject, std::size_t start) const {
  // A start past the end gives no match rather than an error. A start equal to the size is still
  // tried, so an empty match at the very end can be found.
  if (start > subject.size()) return std::optional<RegexMatch>{};
  return code_->match(subject, start, 0);
}

Result<std::optional<RegexMatch>> Regex::find(ValidUtf8 subject, std::size_t start) const {
  if (start > subject.size()) return std::optional<RegexMatch>{};
  return code_->match(subject.view(), start, PCRE2_NO_UTF_CHECK);
}

Result<bool> Regex::test(std::string_view subject) const {
  auto m = find(subject);
  if (!m) return std::unexpected(m.error());
  return m->has_value();
}

Result<bool> Regex::test(ValidUtf8 subject) const {
  auto m = find(subject);
  if (!m) return std::unexpected(m.error());
  return m->has_value();
}

bool Regex::test_or_abort(std::string_view subject) const {
  auto m = test(subject);
  if (!m) {
    std::fprintf(stderr, "regex: %s\n", m.error().c_str());
    std::abort();
  }
  return *m;
}

Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject) const {
  return find_all(subject, 0);
}

Result<std::vector<RegexMatch>> Regex::find_all(ValidUtf8 subject) const {
  return find_all(subject.view(), PCRE2_NO_UTF_CHECK);
}

// `options` holds either 0 or PCRE2_NO_UTF_CHECK, as passed by the public overloads.
Result<std::vector<RegexMatch>> Regex::find_all(std::string_view subject, std::uint32_t options) const {
  std::vector<RegexMatch> matches;
  std::size_t start = 0;
  while (start <= subject.size()) {
    auto m = code_->match(subject, start, options);
    if (!m) return std::unexpected(m.error());
    if (!m->has_value()) break;
    // The first call checked the UTF-8 of the rest of the subject.
    options = PCRE2_NO_UTF_CHECK;
    RegexMatch& found = **m;
    start = found.end();
    // On an empty match, start steps one character on, skipping continuation bytes, because PCRE2
    // in UTF mode needs a character boundary. Example: "x*" on "ab" matches empty at 0, 1 and 2;
    // the last is pushed before the break.
    if (found.end() <= found.begin()) {
      // An empty match: go on one character further, or stop at the end.
      if (start >= subject.size()) {
        matches.push_back(std::move(found));
        break;
      }
      ++start;
      while (start < subject.size() && (static_cast<unsigned char>(subject[start]) & 0xC0) == 0x80) ++start;
    }
    matches.push_back(std::move(found));
  }
  return matches;
}

std::size_t Regex::group_count() const {
  return code_->captures;
}

std::string Regex::escape(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  for (const char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    const bool alnum = (b >= '0' && b <= '9') || (b >= 'a' && b <= 'z') || (b >= 'A' && b <= 'Z');
    // Every ASCII byte that is not a letter or digit gets a backslash, space included: "a.b"
    // becomes "a\.b". Bytes above 0x7F are copied unchanged, so multibyte characters stay whole.
    if (b < 0x80 && !alnum) out += '\\';
    out += ch;
  }
  return out;
}

}  // namespace kr
