/*
 * Tests the text helpers with tables of inputs and expected outputs: white-space detection and
 * trimming, UTF-8 decoding and encoding with U+FFFD replacement, UTF-16 lengths and lossy
 * conversion, cutting to a number of characters, folding and compacting text for comparison,
 * French-style number formatting, and UTC day keys and millisecond conversions. One test also
 * times fold_text on growing runs of combining marks against a linear bound from the growth
 * helper. Each table row carries its input into the failure message.
 */
#include "base/text.hpp"
#include "support/growth.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

namespace {

TEST(WhiteSpace, ExactlyTheUnicodeProperty) {
  // The true list includes the edges of each range, such as 0x2000 and 0x200A. The false list
  // holds their neighbours, such as 0x1FFF and 0x200B, along with 0x180E and 0xFEFF.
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
  // Trimming works on whole decoded code points. A stray, truncated or lone byte at an end is not
  // white space, so it stops the trim, as the last three cases show.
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
  // Each byte of an overlong, surrogate, too-high or truncated sequence yields its own U+FFFD. So
  // "\xE0\x80\x80" gives three replacements, while a valid byte that follows, like x, decodes
  // normally.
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
    // next_code_point advances pos itself. The loop ends only because each call moves pos past
    // what it read.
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
  // A surrogate and a value above U+10FFFF are each written as U+FFFD.
  std::string s;
  kr::append_utf8(s, 0xD800);
  kr::append_utf8(s, 0x110000);
  EXPECT_EQ(s, "\uFFFD\uFFFD");
}

TEST(Utf8, Utf16Length) {
  EXPECT_EQ(kr::utf16_length(""), 0u);
  EXPECT_EQ(kr::utf16_length("abc"), 3u);
  // é and € count one unit each, the emoji counts two as a surrogate pair, and each of the three
  // ill-formed bytes counts one, matching the three replacements next_code_point gives.
  EXPECT_EQ(kr::utf16_length("é€"), 2u);
  EXPECT_EQ(kr::utf16_length("a😀b"), 4u);
  EXPECT_EQ(kr::utf16_length("\xFF\xE2\x82"), 3u);
}

TEST(Utf8, FromUtf16ReplacesUnpairedSurrogates) {
  const struct {
    std::u16string units;
    std::string text;
  } cases[] = {
      {u"", ""},
      {u"C:\\Zoë €", "C:\\Zoë €"},
      {u"a😀b", "a😀b"},
      {{u'a', char16_t(0xD83D)}, "a\uFFFD"},                          // high surrogate at the end
      {{char16_t(0xDE00), u'a'}, "\uFFFDa"},                          // low surrogate alone
      {{char16_t(0xD83D), u'a', char16_t(0xDE00)}, "\uFFFDa\uFFFD"},  // split by a letter
      {{char16_t(0xD83D), char16_t(0xD83D), char16_t(0xDE00)}, "\uFFFD😀"},
  };
  // In the last case the first high surrogate has no low surrogate after it and is replaced. The
  // second high surrogate then pairs with the low one.
  for (const auto& [units, text] : cases) EXPECT_EQ(kr::utf8_from_utf16_lossy(units), text);
}

TEST(FirstChars, CountsScalarValues) {
  struct Case {
    std::string_view in;
    std::size_t n;
    std::string_view out;
  };
  // first_chars counts code points, not bytes or grapheme clusters, and an ill-formed byte counts
  // as one. Asking for at least as many characters as exist returns the whole input.
  const Case cases[] = {
      {"😀é😀é", 3, "😀é😀"},           {"😀é😀é", 4, "😀é😀é"},  // exactly n characters: all of it
      {"😀é😀é", 10, "😀é😀é"},         {"abc", 1, "a"},     {"", 5, ""},
      {"e\u0301x", 1, "e"},  // a combining mark is a character of its own
      {"\xFF\xFFz", 2, "\xFF\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::first_chars(c.in, c.n), c.out) << c.in << " " << c.n;
}

}  // namespace

namespace {

// An input and its expected output, shared by the fold and compact tables.
struct TextCase {
  std::string_view in, out;
};

TEST(Fold, DecomposesDropsDiacriticsLowerCases) {
  // Only canonical decompositions apply, so ligatures, Æ-like letters and compatibility forms stay
  // as they are. Only marks from one combining block are dropped, so Cyrillic and Arabic marks
  // remain, and ill-formed bytes become U+FFFD before lowercasing.
  const TextCase cases[] = {
      {"Élégant ÇA", "elegant ca"},
      {"Straße", "straße"},
      {"ΟΔΟΣ", "οδος"},  // final capital sigma becomes ς
      {"ΟΔΟΣ ΣΑ", "οδος σα"},
      {"ÆØŒ æøœ", "æøœ æøœ"},  // no decomposition: kept
      {"e\u0301", "e"},
      {"a\u0483b", "a\u0483b"},      // Cyrillic combining mark, outside the stripped block
      {"A\u0653", "a\u0653"},        // Arabic maddah kept
      {"İSTANBUL", "istanbul"},      // dotted capital I decomposes to I + U+0307
      {"한", "\u1112\u1161\u11AB"},  // Hangul syllable into its jamo
      {"ǅ ﬁ", "ǆ ﬁ"},                // compatibility forms are not decomposed
      {"T-Shirt 😀 Été", "t-shirt 😀 ete"},
      {"MIXED Case", "mixed case"},
      {"", ""},
      {"\xFF"
       "A",
       "\uFFFD"
       "a"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::fold_text(c.in), c.out) << c.in;
}

TEST(Fold, CompactKeepsAsciiLettersAndDigits) {
  // Only ASCII a-z and 0-9 survive after folding. œ and ß are dropped rather than spelled out, so
  // "Cœur" gives "cur".
  const TextCase cases[] = {
      {"T-Shirt Été 2024!", "tshirtete2024"}, {"Cœur", "cur"}, {"Straße", "strae"}, {"!?-_. …", ""},
      {"Nike AIR max 90", "nikeairmax90"},    {"٣ ΑΒΓ", ""},  // Arabic-Indic digits and Greek letters are not
                                                              // a-z 0-9
  };
  for (const auto& c : cases) EXPECT_EQ(kr::compact_text(c.in), c.out) << c.in;
}

std::string repeated(std::string_view unit, std::size_t count) {
  std::string out;
  for (std::size_t i = 0; i < count; ++i) out += unit;
  return out;
}

// Canonical ordering sorts a run of more than 30 non-starters in pieces of at most 30, counted over the
// decomposition, removed marks included. U+0591 (class 220) goes before U+0483 (class 230) within a piece.
TEST(Fold, LongRunsOfMarksAreOrderedInPiecesOfThirty) {
  const std::string titlo = "\u0483";
  const std::string etnahta = "\u0591";
  const std::string acute = "\u0301";
  struct Case {
    const char* name;
    std::string in, out;
  };
  // The worked example for "removed marks count": 29 acutes plus titlo make 30 marks, which fill
  // the first piece. Etnahta falls alone into a second piece and cannot move before titlo. In the
  // decomposed-letter case, U+01D8 brings two marks, so 2 + 27 + titlo again fill 30.
  const Case cases[] = {
      {"thirty: one piece, as always", "a" + repeated(titlo + etnahta, 15),
       "a" + repeated(etnahta, 15) + repeated(titlo, 15)},
      {"forty: thirty, then ten", "a" + repeated(titlo + etnahta, 20),
       "a" + repeated(etnahta, 15) + repeated(titlo, 15) + repeated(etnahta, 5) + repeated(titlo, 5)},
      {"removed marks count", "a" + repeated(acute, 29) + titlo + etnahta, "a" + titlo + etnahta},
      {"marks of a decomposed letter count", "\u01D8" + repeated(acute, 27) + titlo + etnahta,
       "u" + titlo + etnahta},
      {"a letter starts a new run", "a" + repeated(acute, 28) + "b" + titlo + etnahta,
       "ab" + etnahta + titlo},
      {"letters of other scripts are starters", "ΚΑΛΗΜΈΡΑ ΚΌΣΜΕ, ΟΔΟΣ ΑΘΗΝΏΝ", "καλημερα κοσμε, οδος αθηνων"},
      {"a long run of removed marks leaves nothing", "É" + repeated(acute + "\u0316", 100), "e"},
  };
  for (const Case& c : cases) EXPECT_EQ(kr::fold_text(c.in), c.out) << c.name;
}

// Each pair holds two marks that fold_text removes, so every input folds to "a". The check is that
// the measured growth stays under kLinearGrowthBound.
TEST(Fold, GrowsLinearlyWithARunOfMarks) {
  // Classes alternate (230, 220): without a bound on the run, each mark moves back past the ones before it.
  const double growth = kr::test::growth_of_eightfold(
      [](std::size_t n) {
        const std::string text = "a" + repeated("\u0301\u0316", n / 2);
        EXPECT_EQ(kr::fold_text(text), "a");
      },
      8192);
  EXPECT_LT(growth, kr::test::kLinearGrowthBound);
}

TEST(Numbers, FormatEuros) {
  struct Case {
    double in;
    std::string_view out;
  };
  // Amounts use a comma for decimals, U+202F between thousands and at most two decimals with
  // trailing zeros dropped. Half a cent rounds away from zero, and anything that rounds to zero
  // prints "0" without a sign. NaN gives "0". Huge and infinite values clamp to the int64 range
  // counted in cents: 9223372036854775807 cents prints as 92 233 720 368 547 758,07.
  const Case cases[] = {
      {0, "0"},
      {-0.0, "0"},
      {12, "12"},
      {12.5, "12,5"},
      {12.05, "12,05"},
      {0.05, "0,05"},
      {999.99, "999,99"},
      {1234.5, "1\u202F234,5"},
      {1000000, "1\u202F000\u202F000"},
      {123456, "123\u202F456"},
      {-3.2, "-3,2"},
      {-1234.56, "-1\u202F234,56"},
      {-0.004, "0"},
      {0.004, "0"},
      {0.005, "0,01"},
      {-0.005, "-0,01"},
      {2.675, "2,68"},  // x times 100 is 267.49999999999997, rounded to 267.5 by the product
      {std::nan(""), "0"},
      {1e300, "92\u202F233\u202F720\u202F368\u202F547\u202F758,07"},
      {-std::numeric_limits<double>::infinity(), "-92\u202F233\u202F720\u202F368\u202F547\u202F758,07"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::format_euros(c.in), c.out) << c.in;
}

TEST(Numbers, IntegerText) {
  EXPECT_EQ(kr::integer_text(0), "0");
  EXPECT_EQ(kr::integer_text(1234567), "1234567");
  EXPECT_EQ(kr::integer_text(-42), "-42");
  // The minimum int64 has no positive counterpart, so this checks that its digits come out whole.
  EXPECT_EQ(kr::integer_text(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808");
}

TEST(Numbers, OneDecimalText) {
  struct Case {
    double in;
    std::string_view out;
  };
  // The stored binary value is rounded to one decimal, with exact ties going to even: 4.25 gives
  // 4,2 and 4.75 gives 4,8. A zero decimal is dropped, large values are written out without an
  // exponent, and both NaN and infinity give "NaN".
  const Case cases[] = {
      {5, "5"},
      {4.0, "4"},
      {4.5, "4,5"},
      {3.96, "4"},
      {4.05, "4"},    // just below 4.05 in binary
      {4.15, "4,2"},  // just above 4.15 in binary
      {4.25, "4,2"},  // exact tie: to even
      {4.75, "4,8"},
      {0.05, "0,1"},  // just above 0.05 in binary
      {-2.5, "-2,5"},
      {-0.0, "0"},
      {10.0, "10"},
      {1e21, "1000000000000000000000"},
      {std::numeric_limits<double>::infinity(), "NaN"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::one_decimal_text(c.in), c.out) << c.in;
  // The largest double has 309 integer digits, so its text is written in full.
  EXPECT_EQ(kr::one_decimal_text(std::numeric_limits<double>::max()).size(), 309u);
}

TEST(Time, UtcDayKey) {
  struct Case {
    std::int64_t ms;
    std::string_view out;
  };
  // Negative times floor to the earlier day, so -1 ms falls on the day before the epoch. Years
  // with more than four digits print in full, and the year before year one prints as 0000.
  constexpr std::int64_t kDay = 86'400'000;
  const Case cases[] = {
      {0, "1970-01-01"},
      {kDay - 1, "1970-01-01"},
      {kDay, "1970-01-02"},
      {-1, "1969-12-31"},
      {-kDay, "1969-12-31"},
      {-kDay - 1, "1969-12-30"},
      {951'782'400'000, "2000-02-29"},             // its first millisecond
      {951'782'400'000 + kDay - 1, "2000-02-29"},  // its last
      {951'782'400'000 + kDay, "2000-03-01"},
      {4'107'542'400'000, "2100-03-01"},  // 2100 is not a leap year
      {1'709'164'800'000, "2024-02-29"},
      {253'402'300'799'999, "9999-12-31"},
      {253'402'300'800'000, "10000-01-01"},
      {-62'135'596'800'000, "0001-01-01"},
      {-62'135'596'800'001, "0000-12-31"},
  };
  for (const auto& c : cases) EXPECT_EQ(kr::utc_day_key(c.ms), c.out) << c.ms;
  // The extremes must not overflow.
  EXPECT_FALSE(kr::utc_day_key(std::numeric_limits<std::int64_t>::min()).empty());
  EXPECT_FALSE(kr::utc_day_key(std::numeric_limits<std::int64_t>::max()).empty());
}

TEST(Time, EpochMsCutsNeverRounds) {
  struct Case {
    std::int64_t ns;
    std::uint64_t ms;
  };
  const Case cases[] = {
      {0, 0},
      {900'000, 0},
      {1'900'000, 1},
      {1'999'999, 1},
      {-1, 0},
      {-1'500'000, 0},
      {std::numeric_limits<std::int64_t>::min(), 0},
      {1'700'000'000'123'999'999, 1'700'000'000'123},
  };
  // The result is truncated, not rounded. A negative input gives 0 because the result is unsigned,
  // so -1'500'000 ns gives 0, not -1 or -2.
  for (const auto& c : cases) EXPECT_EQ(kr::epoch_ms_from_ns(c.ns), c.ms) << c.ns;
}

TEST(Time, SystemClockReadsTheWallClock) {
  const kr::SystemClock clock;
  // After 2020-01-01 and before 2200-01-01: catches a unit or epoch error.
  const std::uint64_t now = clock.now_ms();
  EXPECT_GT(now, 1'577'836'800'000u);
  EXPECT_LT(now, 7'258'118'400'000u);
}

}  // namespace
