/*
 * Converts between UTF-8 and UTF-16 one code point at a time and refuses malformed input instead
 * of replacing it. Only the lossy direction passes through utf8_from_utf16_lossy. wide_from_utf8
 * copies the char16_t units into wchar_t, which the assertion makes the same size.
 */
#include "platform/windows/wide_text.hpp"

#include "base/text.hpp"

namespace kr {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr std::size_t kReplacementUtf8Length = 3;

}  // namespace

std::optional<std::u16string> utf16_from_utf8(std::string_view text) {
  std::u16string units;
  // UTF-16 never needs more units than UTF-8 has bytes: one byte gives one unit, and four bytes
  // give two.
  units.reserve(text.size());
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t start = pos;
    const char32_t c = next_code_point(text, pos);
    // The decoder stands U+FFFD for a bad byte and moves by one; a real U+FFFD takes three bytes.
    if (c == kReplacement && pos - start != kReplacementUtf8Length) return std::nullopt;
    if (c >= 0x10000) {
      // Example: U+1F600 leaves 0xF600, which splits into 0xD83D and then 0xDE00.
      units.push_back(static_cast<char16_t>(0xD800 + ((c - 0x10000) >> 10)));
      units.push_back(static_cast<char16_t>(0xDC00 + ((c - 0x10000) & 0x3FF)));
    } else {
      units.push_back(static_cast<char16_t>(c));
    }
  }
  return units;
}

std::optional<std::string> utf8_from_utf16(std::u16string_view units) {
  std::string text;
  text.reserve(units.size());
  for (std::size_t i = 0; i < units.size(); ++i) {
    const char16_t unit = units[i];
    char32_t c = unit;
    if (unit >= 0xD800 && unit <= 0xDBFF) {
      // A high surrogate must be followed at once by a low one.
      if (i + 1 == units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return std::nullopt;
      c = 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (char32_t{units[i + 1]} - 0xDC00);
      ++i;
    } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
      return std::nullopt;
    }
    append_utf8(text, c);
  }
  return text;
}

std::string utf8_from_wide_lossy(std::wstring_view units) {
  return utf8_from_utf16_lossy(
      std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
}

std::optional<std::wstring> wide_from_utf8(std::string_view text) {
  static_assert(sizeof(wchar_t) == sizeof(char16_t));
  const std::optional<std::u16string> units = utf16_from_utf8(text);
  if (!units) return std::nullopt;
  return std::wstring(units->begin(), units->end());
}

}  // namespace kr
