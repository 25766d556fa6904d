#include "base/text.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <limits>

namespace kr {

namespace {

constexpr char32_t kReplacement = 0xFFFD;

bool is_continuation(unsigned char b) {
  return (b & 0xC0) == 0x80;
}

}  // namespace

bool is_white_space(char32_t c) {
  if (c <= 0x20) return c == 0x20 || (c >= 0x09 && c <= 0x0D);
  if (c < 0x85) return false;
  if (c == 0x85 || c == 0xA0 || c == 0x1680) return true;
  if (c >= 0x2000 && c <= 0x200A) return true;
  return c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

char32_t next_code_point(std::string_view text, std::size_t& pos) {
  const auto b0 = static_cast<unsigned char>(text[pos]);
  if (b0 < 0x80) {
    ++pos;
    return b0;
  }
  std::size_t len = 0;
  char32_t c = 0;
  char32_t min = 0;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2, c = b0 & 0x1F, min = 0x80;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3, c = b0 & 0x0F, min = 0x800;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4, c = b0 & 0x07, min = 0x10000;
  } else {
    ++pos;
    return kReplacement;
  }
  if (text.size() - pos < len) {
    ++pos;
    return kReplacement;
  }
  for (std::size_t i = 1; i < len; ++i) {
    const auto b = static_cast<unsigned char>(text[pos + i]);
    if (!is_continuation(b)) {
      ++pos;
      return kReplacement;
    }
    c = (c << 6) | (b & 0x3F);
  }
  if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
    ++pos;
    return kReplacement;
  }
  pos += len;
  return c;
}

void append_utf8(std::string& out, char32_t c) {
  // Surrogates and out-of-range values cannot be written as UTF-8.
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
  if (c < 0x80) {
    out += static_cast<char>(c);
  } else if (c < 0x800) {
    out += static_cast<char>(0xC0 | (c >> 6));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    out += static_cast<char>(0xE0 | (c >> 12));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (c >> 18));
    out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (c & 0x3F));
  }
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    if (!is_white_space(next_code_point(text, next))) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // Step back to the start of the last character; a stray continuation byte stands alone.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && is_continuation(static_cast<unsigned char>(text[start])))
      --start;
    std::size_t next = start;
    // A decode that does not end at `end` means the last byte is invalid, which is not white space.
    if (!is_white_space(next_code_point(text, next)) || next != end) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

std::string utf8_from_utf16_lossy(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    if (unit >= 0xD800 && unit <= 0xDBFF && i + 1 < units.size() && units[i + 1] >= 0xDC00 &&
        units[i + 1] <= 0xDFFF) {
      append_utf8(text, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00));
      ++i;
    } else if (unit >= 0xD800 && unit <= 0xDFFF) {
      append_utf8(text, 0xFFFD);
    } else {
      append_utf8(text, unit);
    }
  }
  return text;
}

std::size_t utf16_length(std::string_view text) {
  std::size_t units = 0;
  std::size_t pos = 0;
  while (pos < text.size()) {
    if (static_cast<unsigned char>(text[pos]) < 0x80) {
      ++pos, ++units;
      continue;
    }
    units += next_code_point(text, pos) > 0xFFFF ? 2 : 1;
  }
  return units;
}

std::string first_chars(std::string_view text, std::size_t n) {
  std::size_t pos = 0;
  for (std::size_t count = 0; count < n && pos < text.size(); ++count) next_code_point(text, pos);
  return std::string(text.substr(0, pos));
}

namespace {

bool is_ascii(std::string_view text) {
  unsigned char any = 0;
  for (const char ch : text) any |= static_cast<unsigned char>(ch);
  return any < 0x80;
}

char ascii_lower(char ch) {
  return ch >= 'A' && ch <= 'Z' ? static_cast<char>(ch + ('a' - 'A')) : ch;
}

bool is_compact_char(char ch) {
  return (ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9');
}

[[noreturn]] void icu_failed() {
  std::abort();
}

// Runs an ICU transform into `out`, growing it once when ICU asks for more room.
template <class F>
void icu_into(std::u16string& out, F&& transform) {
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = transform(out.data(), static_cast<int32_t>(out.size()), &status);
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.resize(static_cast<std::size_t>(length));
    status = U_ZERO_ERROR;
    length = transform(out.data(), static_cast<int32_t>(out.size()), &status);
  }
  if (U_FAILURE(status)) icu_failed();
  out.resize(static_cast<std::size_t>(length));
}

const UNormalizer2* nfd() {
  static const UNormalizer2* const instance = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UNormalizer2* n = unorm2_getNFDInstance(&status);
    if (U_FAILURE(status)) icu_failed();
    return n;
  }();
  return instance;
}

void append_utf16(std::u16string& out, char32_t c) {
  if (c < 0x10000) {
    out += static_cast<char16_t>(c);
  } else {
    out += static_cast<char16_t>(0xD7C0 + (c >> 10));
    out += static_cast<char16_t>(0xDC00 | (c & 0x3FF));
  }
}

// The non-starters (characters of a non-zero combining class) at each end of a character's canonical
// decomposition.
struct NonStarters {
  std::uint32_t leading = 0;
  std::uint32_t trailing = 0;
  bool all = false;  // the whole decomposition is non-starters
};

NonStarters non_starters(char32_t c) {
  // Nothing below U+00C0 decomposes, and the first non-starter is U+0300.
  if (c < 0xC0) return {};
  std::array<UChar, 32> decomposition;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length = unorm2_getDecomposition(nfd(), static_cast<UChar32>(c), decomposition.data(),
                                                 static_cast<int32_t>(decomposition.size()), &status);
  if (U_FAILURE(status)) icu_failed();
  if (length < 0) {
    if (unorm2_getCombiningClass(nfd(), static_cast<UChar32>(c)) == 0) return {};
    return {1, 1, true};
  }
  std::array<std::uint8_t, 32> classes;
  std::int32_t count = 0;
  for (int32_t i = 0; i < length;) {
    UChar32 part = 0;
    U16_NEXT(decomposition.data(), i, length, part);
    classes[static_cast<std::size_t>(count++)] = unorm2_getCombiningClass(nfd(), part);
  }
  NonStarters out;
  while (out.leading < static_cast<std::uint32_t>(count) && classes[out.leading] != 0) ++out.leading;
  while (out.trailing < static_cast<std::uint32_t>(count) && classes[count - 1 - out.trailing] != 0)
    ++out.trailing;
  out.all = out.leading == static_cast<std::uint32_t>(count);
  return out;
}

// Canonical ordering sorts a run of non-starters by insertion, quadratic in its length. As in Unicode's
// stream-safe text format, a combining grapheme joiner (a starter) breaks every run of more than 30
// non-starters, counted over the decomposition, so no run to sort is longer. Texts without such runs
// are unchanged, and the joiner (U+034F) is one of the marks folding removes, so it never shows.
constexpr std::uint32_t kMaxNonStarters = 30;
constexpr char16_t kGraphemeJoiner = u'\u034F';

// The text as UTF-16 with a joiner before any non-starter that would make a run longer than the limit.
std::u16string stream_safe_units(std::string_view text) {
  std::u16string units;
  units.reserve(text.size() + text.size() / kMaxNonStarters);
  std::uint32_t run = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    const NonStarters marks = non_starters(c);
    if (run + marks.leading > kMaxNonStarters) {
      units += kGraphemeJoiner;
      run = 0;
    }
    run = marks.all ? run + marks.leading : marks.trailing;
    append_utf16(units, c);
  }
  return units;
}

std::string fold_non_ascii(std::string_view text) {
  // Our own decoding, so that invalid bytes become U+FFFD exactly as everywhere else. On the way, a bound
  // that needs no look-up tells whether a run of non-starters may grow past the limit: a character below
  // U+0300 is a starter whose decomposition ends with at most 2 non-starters, and no character decomposes
  // to more than 3. Latin texts settle here.
  std::u16string units;
  units.reserve(text.size());
  std::uint32_t bound = 0;
  bool long_runs = false;
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = next_code_point(text, pos);
    append_utf16(units, c);
    if (c < 0xC0) {
      bound = 0;
    } else if (c < 0x300) {
      bound = 2;
    } else {
      bound = std::min(bound + 3, kMaxNonStarters + 1);
      long_runs = long_runs || bound > kMaxNonStarters;
    }
  }
  if (long_runs) units = stream_safe_units(text);
  const auto src_length = static_cast<int32_t>(units.size());

  std::u16string decomposed(units.size() + units.size() / 2 + 8, u'\0');
  icu_into(decomposed, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
    return unorm2_normalize(nfd(), units.data(), src_length, dest, capacity, status);
  });
  std::erase_if(decomposed, [](char16_t u) { return u >= 0x0300 && u <= 0x036F; });

  // Lower-casing needs the whole text: a capital sigma's form depends on its neighbours.
  std::u16string& lowered = units;
  lowered.resize(decomposed.size() + 8);
  icu_into(lowered, [&](char16_t* dest, int32_t capacity, UErrorCode* status) {
    return u_strToLower(dest, capacity, decomposed.data(), static_cast<int32_t>(decomposed.size()), "",
                        status);
  });

  std::string out;
  out.reserve(lowered.size() * 3);
  for (std::size_t i = 0; i < lowered.size(); ++i) {
    char32_t c = lowered[i];
    if (c >= 0xD800 && c <= 0xDBFF && i + 1 < lowered.size() && lowered[i + 1] >= 0xDC00 &&
        lowered[i + 1] <= 0xDFFF) {
      c = 0x10000 + ((c - 0xD800) << 10) + (lowered[i + 1] - 0xDC00);
      ++i;
    }
    append_utf8(out, c);
  }
  return out;
}

}  // namespace

std::string lower_case(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

std::string fold_text(std::string_view text) {
  // Plain ASCII has nothing to decompose and lower-cases letter by letter.
  if (is_ascii(text)) {
    std::string out(text);
    for (char& ch : out) ch = ascii_lower(ch);
    return out;
  }
  return fold_non_ascii(text);
}

std::string compact_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  if (is_ascii(text)) {
    for (const char ch : text) {
      const char lower = ascii_lower(ch);
      if (is_compact_char(lower)) out += lower;
    }
    return out;
  }
  for (const char ch : fold_non_ascii(text)) {
    if (is_compact_char(ch)) out += ch;
  }
  return out;
}

std::string integer_text(std::int64_t value) {
  std::array<char, 24> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value);
  return std::string(buf.data(), res.ptr);
}

std::string format_euros(double amount) {
  const double r = std::round(amount * 100);
  const double scaled = std::round(std::fabs(r / 100) * 100);
  std::int64_t cents = 0;
  if (std::isnan(scaled)) {
    cents = 0;
  } else if (scaled >= 9223372036854775808.0) {
    cents = std::numeric_limits<std::int64_t>::max();
  } else {
    cents = static_cast<std::int64_t>(scaled);
  }
  const std::string digits = integer_text(cents / 100);
  const std::int64_t rest = cents % 100;

  std::string out;
  if (r / 100 < 0 && cents != 0) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    if (i != 0 && (digits.size() - i) % 3 == 0) out += "\u202F";
    out += digits[i];
  }
  if (rest != 0) {
    out += ',';
    out += static_cast<char>('0' + rest / 10);
    if (rest % 10 != 0) out += static_cast<char>('0' + rest % 10);
  }
  return out;
}

std::string one_decimal_text(double value) {
  if (!std::isfinite(value)) return "NaN";
  if (value == 0) value = 0;  // -0 is not negative
  // Wide enough for the largest double written without exponent.
  std::array<char, 400> buf;
  const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), value, std::chars_format::fixed, 1);
  if (res.ec != std::errc{}) std::abort();
  std::string out(buf.data(), res.ptr);
  if (out.ends_with(".0")) out.resize(out.size() - 2);
  for (char& ch : out) {
    if (ch == '.') ch = ',';
  }
  return out;
}

std::string utc_day_key(std::int64_t ms_since_epoch) {
  constexpr std::int64_t kMsPerDay = 86'400'000;
  std::int64_t days = ms_since_epoch / kMsPerDay;
  if (ms_since_epoch % kMsPerDay < 0) --days;

  // Civil date from a day count, by 400-year eras counted from 0000-03-01.
  const std::int64_t z = days + 719'468;
  const std::int64_t era = (z >= 0 ? z : z - 146'096) / 146'097;
  const std::int64_t doe = z - era * 146'097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36'524 - doe / 146'096) / 365;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const std::int64_t mp = (5 * doy + 2) / 153;
  const std::int64_t day = doy - (153 * mp + 2) / 5 + 1;
  const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = yoe + era * 400 + (month <= 2 ? 1 : 0);

  std::string out;
  std::string year_digits = integer_text(year < 0 ? -year : year);
  if (year < 0) out += '-';
  if (year_digits.size() < 4) out.append(4 - year_digits.size(), '0');
  out += year_digits;
  out += '-';
  out += static_cast<char>('0' + month / 10);
  out += static_cast<char>('0' + month % 10);
  out += '-';
  out += static_cast<char>('0' + day / 10);
  out += static_cast<char>('0' + day % 10);
  return out;
}

std::uint64_t epoch_ms_from_ns(std::int64_t ns_since_epoch) {
  if (ns_since_epoch < 0) return 0;
  return static_cast<std::uint64_t>(ns_since_epoch / 1'000'000);
}

std::uint64_t SystemClock::now_ms() const {
  // The system clock is CLOCK_REALTIME at nanosecond precision here (the precise system time on Windows).
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  return epoch_ms_from_ns(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

}  // namespace kr
