#include "text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

TEST(WhiteSpace, ExactlyTheUnicodeProperty) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x2005, 0x200A, 0x2028,
                     0x2029, 0x202F, 0x205F, 0x3000}) {
    EXPECT_TRUE(kr::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x00, 0x08, 0x0E, 0x1F, 0x21, 0x84, 0x86, 0x9F, 0xA1, 0x180E, 0x1FFF, 0x200B, 0x2027,
                     0x202A, 0x205E, 0x2060, 0x2FFF, 0x3001, 0xFEFF}) {
    EXPECT_FALSE(kr::is_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
}

TEST(WhiteSpace, TrimsBothEnds) {
  struct Case {
    std::string_view in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"abc", "abc"},
      {" \t\n\r\v\f abc \n", "abc"},
      {"\u00A0\u202F\u3000a b\u2028\u2029\u0085", "a b"},
      {"\u1680\u2000\u200A x \u205F", "x"},
      {"\uFEFFabc\uFEFF", "\uFEFFabc\uFEFF"},  // a byte-order mark is not white space
      {"\u180Eabc", "\u180Eabc"},
      {"   ", ""},
      {"\u00A0\u00A0", ""},
      {"é ", "é"},
      {" \x80", "\x80"},     // a stray continuation byte is kept
      {"a\xC3 ", "a\xC3"},   // a truncated sequence is kept
      {"\xA0 x", "\xA0 x"},  // U+00A0 only as a whole sequence
  };
  for (const auto& c : cases) EXPECT_EQ(kr::trim_white_space(c.in), c.out) << c.in;
}

TEST(Utf8, DecodesOrGivesReplacement) {
  struct Case {
    std::string in;
    std::u32string chars;
  };
  const Case cases[] = {
      {"aé€😀", U"aé€😀"},
      {"\xC0\x80", U"\uFFFD\uFFFD"},                      // overlong
      {"\xE0\x80\x80", U"\uFFFD\uFFFD\uFFFD"},            // overlong
      {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},            // surrogate
      {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"},  // above U+10FFFF
      {"\xE2\x82", U"\uFFFD\uFFFD"},                      // truncated
      {"\xE2\x82x", U"\uFFFD\uFFFDx"},
      {"\xFF", U"\uFFFD"},
      {"\xF4\x8F\xBF\xBF", U"\U0010FFFF"},
      {std::string("a\0b", 3), std::u32string(U"a\0b", 3)},
  };
  for (const auto& c : cases) {
    std::u32string got;
    for (std::size_t pos = 0; pos < c.in.size();) got += kr::next_code_point(c.in, pos);
    EXPECT_EQ(got, c.chars) << c.in;
  }
}

TEST(Utf8, AppendRoundTrips) {
  for (char32_t c : {U'\0', U'a', U'\u007F', U'\u0080', U'é', U'\u07FF', U'\u0800', U'€', U'\uFFFF',
                     U'\U00010000', U'😀', U'\U0010FFFF'}) {
    std::string s;
    kr::append_utf8(s, c);
    std::size_t pos = 0;
    EXPECT_EQ(kr::next_code_point(s, pos), c);
    EXPECT_EQ(pos, s.size());
  }
  std::string s;
  kr::append_utf8(s, 0xD800);
  kr::append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

TEST(Utf8, Utf16Length) {
  EXPECT_EQ(kr::utf16_length(""), 0u);
  EXPECT_EQ(kr::utf16_length("abc"), 3u);
  EXPECT_EQ(kr::utf16_length("é€"), 2u);
  EXPECT_EQ(kr::utf16_length("a😀b"), 4u);
  EXPECT_EQ(kr::utf16_length("\xFF\xE2\x82"), 3u);
}

TEST(FirstChars, CountsScalarValues) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view out;
  };
  const Case cases[] = {
      {"😀é😀é", 3, "😀é😀"},           {"😀é😀é", 4, "😀é😀é"},  // exactly n characters: all of it
      {"😀é😀é", 10, "😀é😀é"},         {"abc", 1, "a"},     {"", 5, ""},
      {"e\u0301x", 1, "e"},  // a combining mark is a character of its own
      {"\xFF\xFFz", 2, "\xFF\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

}  // namespace
