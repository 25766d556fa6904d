/*
 * Tests for the JSON reader and writer and the loose value helpers declared in base/js.hpp. The
 * reader cases pin its error texts, its nesting limit, how integers keep int64 or uint64 form, and
 * doubles that are read exactly. Reading in chunks and decoding long literals ahead of the reader
 * must both give the same value or error as one whole read. The writer cases pin number forms and
 * escaping. The other cases pin member access, truthiness, number conversions and display text.
 */
#include "base/js.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

namespace kr {
namespace {

// NaN is used as the expected result wherever a conversion must fail; expect_same_double checks it
// with isnan, not with its bits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// A text that fails to read is recorded as a test failure but gives null, so the calling test
// keeps going.
Json parsed(std::string_view text) {
  Result<Json> value = read_json(text);
  if (!value) ADD_FAILURE() << "read_json(" << text << "): " << value.error();
  return value.value_or(Json());
}

// Puts depth copies of open before inner and depth copies of close after it; nested(2, "[", "",
// "]") gives "[[]]" and nested(1, "{\"a\":", "null", "}") gives {"a":null}.
std::string nested(std::size_t depth, std::string_view open, std::string_view inner, std::string_view close) {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open;
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

// Compares doubles bit for bit, so that -0.0 and one-ulp differences show.
void expect_same_double(double expected, double actual, std::string_view context) {
  // NaN never equals itself and its bits can vary, so any NaN counts as a match.
  if (std::isnan(expected)) {
    EXPECT_TRUE(std::isnan(actual)) << context << " gave " << actual;
  } else {
    // Comparing bit patterns tells 0.0 from -0.0 and neighbouring doubles apart, which operator==
    // would not.
    EXPECT_EQ(std::bit_cast<std::uint64_t>(expected), std::bit_cast<std::uint64_t>(actual))
        << context << ": expected " << expected << ", got " << actual;
  }
}

// ---------------------------------------------------------------------------------------------------------
// Reader

TEST(ReadJson, AcceptsJsonWhiteSpaceAroundOneValue) {
  // Space, tab, line feed and carriage return on both sides are the only white space JSON allows.
  Result<Json> value = read_json(" \t\n\r[1]\r\n\t ");
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(*value, Json(JsonArray{1}));
}

TEST(ReadJson, RefusesWhatIsNotExactlyOneValue) {
  struct Case {
    std::string text;
    std::string error;
  };
  // "01" reads as extra data because a leading zero ends the number and "1" is left over; 1e400
  // and 1.8e308 are above the largest double and are refused, unlike small magnitudes that round
  // to zero.
  const Case cases[] = {
      {"", "incomplete JSON"},
      {"   ", "incomplete JSON"},
      {"[1", "incomplete JSON"},
      {"{} x", "extra data"},
      {"[1] [2]", "extra data"},
      {"1 2", "extra data"},
      {"[1,]", "syntax error"},
      {"\v1", "syntax error"},  // vertical tab is not JSON white space
      {"\xC2\xA0"
       "1",
       "syntax error"},                    // nor is a no-break space
      {"\xEF\xBB\xBF{}", "syntax error"},  // byte order mark
      {"// note\n1", "syntax error"},      // comments
      {"NaN", "syntax error"},
      {"Infinity", "syntax error"},
      {"01", "extra data"},
      {"1e400", "number out of range"},
      {"-1e400", "number out of range"},
      {"[1.8e308]", "number out of range"},
      {"1e99999999999", "exponent overflow"},
      {"\"\xFF\"", "syntax error"},          // invalid byte
      {"\"\xC3\"", "syntax error"},          // truncated sequence
      {"\"\xC0\xAF\"", "syntax error"},      // overlong form
      {"\"\xED\xA0\x80\"", "syntax error"},  // encoded surrogate
      {"{\"\xFF\":1}", "syntax error"},      // in a key too
      {"\"a\x01\"", "syntax error"},         // raw control character
  };
  // ASSERT stops at the first accepted text, because calling error() on an accepted value would
  // not be valid.
  for (const Case& c : cases) {
    Result<Json> value = read_json(c.text);
    ASSERT_FALSE(value) << "accepted: " << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

TEST(ReadJson, AcceptsNestingUpTo127AndRefuses128) {
  // Ties the cases below to the limit: 127 nested containers are accepted and 128 are refused,
  // with arrays and objects counted alike.
  static_assert(kMaxJsonDepth == 127);
  const std::string object = "{\"a\":";
  // 126 objects around "[]" make 127 levels and pass, 127 objects around "[]" make 128 and fail,
  // and a valid 127-deep value followed by " [" must still fail.
  const std::pair<std::string, bool> cases[] = {
      {nested(127, "[", "", "]"), true},        {nested(128, "[", "", "]"), false},
      {nested(127, object, "null", "}"), true}, {nested(126, object, "[]", "}"), true},
      {nested(127, object, "[]", "}"), false},  {nested(127, "[", "", "]") + "  [", false},
  };
  for (const auto& [text, accepted] : cases) {
    Result<Json> value = read_json(text);
    EXPECT_EQ(value.has_value(), accepted) << text;
    // Shows the reader's message when a text that should pass was refused.
    if (!value && accepted) ADD_FAILURE() << value.error();
  }
  // Refusals for depth carry their own message, whether the deepest container is an array or an
  // object.
  EXPECT_EQ(read_json(nested(128, "[", "", "]")).error(), "too deep");
  EXPECT_EQ(read_json(nested(127, object, "[]", "}")).error(), "too deep");
}

TEST(NestedDeeperThan, CountsArraysAndObjectsOnTheDeepestPath) {
  const std::string object = "{\"a\":";
  // A string that only looks like brackets counts for 0 levels. In the fourth case from the end,
  // the deepest path is outer array, object, "b", "c" and the array under "d": 5 levels, which is
  // deeper than 4. In the third case from the end, the deepest paths reach exactly 4.
  const struct {
    std::string text;
    std::size_t levels;
    bool deeper;
  } cases[] = {
      {"1", 0, false},
      {"\"[[[\"", 0, false},
      {"[]", 0, true},
      {"[]", 1, false},
      {"{}", 1, false},
      {nested(64, "[", "", "]"), 64, false},
      {nested(65, "[", "", "]"), 64, true},
      {nested(64, object, "1", "}"), 64, false},
      {nested(64, object, "[]", "}"), 64, true},
      // The deep branch is not the first one.
      {"[1,{\"a\":[]},[[[]]],{\"b\":{\"c\":{\"d\":[2]}}}]", 4, true},
      {"[1,{\"a\":[]},[[[]]],{\"b\":{\"c\":[2]}}]", 4, false},
      {nested(127, "[", "", "]"), 126, true},
  };
  for (const auto& c : cases) {
    Result<Json> value = read_json(c.text);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(nested_deeper_than(*value, c.levels), c.deeper) << c.text << " / " << c.levels;
  }
}

// Integers stay int64 while they fit, go to uint64 from 2^63 up to 2^64-1, and become doubles
// beyond either end; "-0" is int64 0 while "-0.0" is the double -0.0.
TEST(ReadJson, KeepsIntegerFormsAndTakesDoublesExactly) {
  struct Case {
    std::string text;
    boost::json::kind kind;
    std::int64_t int64 = 0;
    std::uint64_t uint64 = 0;
    // Only the field that matches `kind` is checked; the others keep their zero defaults.
    double real = 0;
  };
  using boost::json::kind;
  // Magnitudes below the smallest subnormal, such as 1e-400 or the long decimal at the end, round
  // to a zero that keeps the sign.
  const Case cases[] = {
      {"0", kind::int64, 0},
      {"-0", kind::int64, 0},
      {"42", kind::int64, 42},
      {"-9223372036854775808", kind::int64, std::numeric_limits<std::int64_t>::min()},
      {"9223372036854775807", kind::int64, std::numeric_limits<std::int64_t>::max()},
      {"9223372036854775808", kind::uint64, 0, 9223372036854775808u},
      {"18446744073709551615", kind::uint64, 0, std::numeric_limits<std::uint64_t>::max()},
      {"18446744073709551616", kind::double_, 0, 0, 18446744073709551616.0},
      {"-9223372036854775809", kind::double_, 0, 0, -9223372036854775808.0},
      {"1.0", kind::double_, 0, 0, 1.0},
      {"-0.0", kind::double_, 0, 0, -0.0},
      {"1e2", kind::double_, 0, 0, 100.0},
      {"0.1", kind::double_, 0, 0, 0.1},
      // Boost's own conversion lands one unit off on these.
      {"2.2250738585072011e-308", kind::double_, 0, 0, std::bit_cast<double>(0x000FFFFFFFFFFFFFull)},
      {"1.9934908051011654e+189", kind::double_, 0, 0, 1.9934908051011654e+189},
      {"5.2078322424369202e-229", kind::double_, 0, 0, 5.2078322424369202e-229},
      {"1.7976931348623157e308", kind::double_, 0, 0, std::numeric_limits<double>::max()},
      {"4.9e-324", kind::double_, 0, 0, std::numeric_limits<double>::denorm_min()},
      {"1e-400", kind::double_, 0, 0, 0.0},
      {"-1e-400", kind::double_, 0, 0, -0.0},
      {"0.00000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "0000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000000"
       "00000000000000000000000000001",
       kind::double_, 0, 0, 0.0},
  };
  for (const Case& c : cases) {
    Result<Json> value = read_json(c.text);
    ASSERT_TRUE(value) << c.text << ": " << value.error();
    // Checking the kind first means the get_ accessor below is only called on a value of that
    // kind.
    ASSERT_EQ(value->kind(), c.kind) << c.text;
    if (c.kind == kind::int64) {
      EXPECT_EQ(value->get_int64(), c.int64) << c.text;
    } else if (c.kind == kind::uint64) {
      EXPECT_EQ(value->get_uint64(), c.uint64) << c.text;
    } else {
      expect_same_double(c.real, value->get_double(), c.text);
    }
  }
}

TEST(ReadJson, ReadsTheSameWhenTheTextArrivesInPieces) {
  // The text mixes hard doubles, a number beyond uint64, escapes and a raw two-byte character, so
  // that chunk sizes 1 to 9 split each of them somewhere.
  const std::string text =
      R"( {"price":2.2250738585072011e-308,"big":18446744073709551616,"n":-12345678901,"x":[0.1,1.9934908051011654e+189,-1e-400],)"
      R"("t":"caf\u00e9 \"ok\" \u2028 é"} )";
  const Json whole = parsed(text);
  for (std::size_t chunk = 1; chunk <= 9; ++chunk) {
    Result<Json> value = json_detail::read_json_in_chunks(text, chunk);
    ASSERT_TRUE(value) << "chunk " << chunk << ": " << value.error();
    // The written text is compared because it shows the sign of -0.0 and the shortest digits of
    // each double, which Json equality might not tell apart.
    EXPECT_EQ(write_json(*value), write_json(whole)) << "chunk " << chunk;
    // Checked against a fixed bit pattern, so an error shared by the whole read and the chunked
    // read still shows.
    expect_same_double(std::bit_cast<double>(0x000FFFFFFFFFFFFFull),
                       value->as_object().at("price").as_double(), "split price");
  }
  struct Case {
    std::string text;
    std::string error;
  };
  const Case failures[] = {
      {"[1e400]", "number out of range"}, {"[1] x", "extra data"}, {"[1", "incomplete JSON"}};
  for (const Case& c : failures) {
    // Errors found across a chunk boundary must keep the texts of a one-piece read.
    Result<Json> value = json_detail::read_json_in_chunks(c.text, 2);
    ASSERT_FALSE(value) << c.text;
    EXPECT_EQ(value.error(), c.error) << c.text;
  }
}

// Long escaped literals are decoded ahead of Boost's reader; the result must be the reader's own, value or
// error, whatever the text. A minimum length of 0 sends every escaped literal that way.
TEST(ReadJson, LiteralsDecodedAheadReadAsTheReaderReadsThem) {
  struct Case {
    std::string text;
    bool accepted;
  };
  const Case cases[] = {
      {R"("a\"b")", true},
      {R"(["\"\\\/\b\f\n\r\t", "x\n"])", true},
      {R"("\u00e9\u20AC\ud83d\ude00\u0000")", true},
      {"\"\\n\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xF4\x8F\xBF\xBF\"", true},  // é € 😀 U+10FFFF raw
      {R"({"k\"ey":"v\"al","x":["\n",1,{"\t":"\/"}]})", true},
      {R"("")", true},
      {R"("\ud83d")", false},        // lone leading surrogate
      {R"("\ude00")", false},        // lone trailing surrogate
      {R"("\ud83d\u0041")", false},  // leading surrogate, then no trailing one
      {R"("\ud83dx")", false},
      {R"("\u12G4")", false},
      {R"("\u12")", false},
      {R"("\x")", false},
      {R"("\)", false},
      {R"("abc\")", false},
      {R"(["\n")", false},
      {R"("\n)", false},  // the text ends right after an escape
      {R"(["\t\n\u00e9)", false},
      {"\"\\n\x01\"", false},              // raw control
      {"\"\\n\xFF\"", false},              // invalid byte
      {"\"\\n\xC0\xAF\"", false},          // overlong
      {"\"\\n\xED\xA0\x80\"", false},      // encoded surrogate
      {"\"\\n\xF4\x90\x80\x80\"", false},  // above U+10FFFF
      {"\"\\n\xE2\x82\"", false},          // truncated sequence
      {R"([1 "\n"])", false},
      {R"({"a\n" 1})", false},
      {R"(["\n",])", false},
      {R"("\n" "\n")", false},
      {R"(x "\n")", false},
      {R"(["\n" "\t"])", false},
      {nested(128, "[", R"("\n")", "]"), false},
      {nested(127, "[", R"("\n")", "]"), true},
  };
  for (const Case& c : cases) {
    const Result<Json> reference =
        json_detail::read_json_in_chunks(c.text, std::max<std::size_t>(c.text.size(), 1));
    EXPECT_EQ(reference.has_value(), c.accepted) << c.text;
    // Read from a buffer of the text's exact size, so that a read past its end shows under the sanitizer.
    const std::vector<char> exact(c.text.begin(), c.text.end());
    // The three minimum lengths route different sets of literals ahead of the reader, so that both
    // paths are compared against the same reference.
    for (std::size_t min_length : {0, 1, 3}) {
      const Result<Json> value =
          json_detail::read_json_with_long_literals({exact.data(), exact.size()}, min_length);
      // ASSERT on success first, so value and error are only read from the side that holds one.
      ASSERT_EQ(value.has_value(), reference.has_value()) << c.text;
      if (value) {
        EXPECT_EQ(*value, *reference) << c.text;
      } else {
        EXPECT_EQ(value.error(), reference.error()) << c.text;
      }
    }
  }
}

// A key given twice loses nothing a later copy does not replace, however the text arrives: a record stored
// twice, once with a member the other lacks, keeps it. The last copy of anything but two objects wins, in
// the first one's place.
TEST(ReadJson, AKeyGivenTwiceLosesNothingALaterCopyDoesNotReplace) {
  const struct {
    const char* text;
    const char* read;
  } cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"555":{"id":"555","paymentSent":true},"556":{},"555":{"id":"555","at":2}})",
       R"({"555":{"id":"555","paymentSent":true,"at":2},"556":{}})"},
      {R"({"555":{"id":"555","at":2},"555":{"id":"555","paymentSent":false}})",
       R"({"555":{"id":"555","at":2,"paymentSent":false}})"},
      {R"({"k":{"555":{"m":true,"n":[1]}},"x":0,"k":{"555":{"n":[2],"o":1},"556":1}})",
       R"({"k":{"555":{"m":true,"n":[2],"o":1},"556":1},"x":0})"},
      {R"({"a":{"x":1},"a":null})", R"({"a":null})"},
      {R"({"a":"t","a":{"x":1}})", R"({"a":{"x":1}})"},
      {R"({"a":{"x":1},"a":{"y":2},"a":{"x":3,"z":4}})", R"({"a":{"x":3,"y":2,"z":4}})"},
      {R"([{"a":1,"a":{"b":1,"b":2}},{"a":1}])", R"([{"a":{"b":2}},{"a":1}])"},
      {R"({"k\"ey":{"p":1},"k\"ey":{"q":2}})", R"({"k\"ey":{"p":1,"q":2}})"},
      {R"({"a":1,"b":{"a":2}})", R"({"a":1,"b":{"a":2}})"},
  };
  for (const auto& c : cases) {
    // Pieces of 1 to 4 bytes split keys, escaped keys and merged objects at every point.
    for (std::size_t chunk = 1; chunk <= 4; ++chunk) {
      const Result<Json> value = json_detail::read_json_in_chunks(c.text, chunk);
      ASSERT_TRUE(value) << c.text;
      EXPECT_EQ(write_json(*value), c.read) << c.text << " in pieces of " << chunk;
    }
    // A minimum length of 0 sends the escaped key in the last cases through the ahead path as
    // well.
    const Result<Json> value = json_detail::read_json_with_long_literals(c.text, 0);
    ASSERT_TRUE(value) << c.text;
    EXPECT_EQ(write_json(*value), c.read) << c.text << " decoded ahead";
  }
}

TEST(ReadJson, LongLiteralsDecodeEveryEscapeAtEveryOffset) {
  // The literal scan works a block of bytes at a time: escapes and non-ASCII text land on every offset of
  // the blocks and across their ends.
  const std::string pieces[] = {R"(\")", R"(\\)", R"(\/)", R"(\n)", R"(\u00e9)", R"(\ud83d\ude00)", "é", "x"};
  const std::string meanings[] = {"\"", "\\", "/", "\n", "é", "😀", "é", "x"};
  std::string literal;
  std::string expected;
  // A fixed seed makes the generated text the same on every run.
  std::mt19937 random(3);
  for (int i = 0; i < 20000; ++i) {
    const std::size_t k = random() % std::size(pieces);
    literal += pieces[k];
    expected += meanings[k];
    // Between 0 and 19 plain bytes after each piece move the next escape to a different offset
    // within a block.
    for (std::size_t plain = random() % 20; plain > 0; --plain) {
      literal += 'a';
      expected += 'a';
    }
  }
  const std::string text = R"({"html":")" + literal + R"(","n":1})";
  // Guards that the generated text stays at least 64 KiB, so the test keeps exercising the path
  // the message names.
  ASSERT_GE(text.size(), 64u * 1024) << "long enough for read_json's own path";
  const Result<Json> value = read_json(text);
  ASSERT_TRUE(value) << value.error();
  EXPECT_EQ(std::string_view(value->as_object().at("html").as_string()), expected);
  EXPECT_EQ(value->as_object().at("n"), Json(1));
}

// ---------------------------------------------------------------------------------------------------------
// Writer

TEST(WriteJson, PinsTheNumberForms) {
  struct Case {
    Json value;
    std::string text;
  };
  // Integral doubles keep ".0" so that they read back as doubles. Plain decimals run from 0.00001
  // up to 1e15, with exponents outside that range, so 0.000001 gives 1e-6 and 1e16 gives 1e16.
  // Digits are the shortest that read back, as in 0.30000000000000004. NaN and infinities are
  // written as null.
  const Case cases[] = {
      {Json(0), "0"},
      {Json(-5), "-5"},
      {Json(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {Json(std::numeric_limits<std::uint64_t>::max()), "18446744073709551615"},
      {Json(42.0), "42.0"},
      {Json(-0.0), "-0.0"},
      {Json(0.0), "0.0"},
      {Json(2.5), "2.5"},
      {Json(0.1), "0.1"},
      {Json(0.1 + 0.2), "0.30000000000000004"},
      {Json(123456.0), "123456.0"},
      {Json(1e5), "100000.0"},
      {Json(0.0001), "0.0001"},
      {Json(0.00001), "0.00001"},
      {Json(0.000001), "1e-6"},
      {Json(0.001), "0.001"},
      {Json(1e-7), "1e-7"},
      {Json(1e15), "1000000000000000.0"},
      {Json(1e16), "1e16"},
      {Json(1.5e16), "1.5e16"},
      {Json(123.456), "123.456"},
      {Json(1e21), "1e21"},
      {Json(12345678901234567890.0), "1.2345678901234567e19"},
      {Json(1.5e300), "1.5e300"},
      {Json(-2.5e-300), "-2.5e-300"},
      {Json(std::numeric_limits<double>::max()), "1.7976931348623157e308"},
      {Json(std::numeric_limits<double>::denorm_min()), "5e-324"},
      // Never NaN or infinity, even from a value built by hand.
      {Json(kNaN), "null"},
      {Json(-kInf), "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(write_json(c.value), c.text);
}

TEST(WriteJson, WrittenDoublesReadBackExactly) {
  // Random 64-bit patterns taken as doubles cover subnormals, huge exponents and every sign.
  std::mt19937_64 random(20240601);
  for (int i = 0; i < 20000; ++i) {
    const double value = std::bit_cast<double>(random());
    // NaN and infinities are written as null and could not read back as doubles, so they are
    // skipped.
    if (!std::isfinite(value)) continue;
    const std::string text = write_json(Json(value));
    Result<Json> back = read_json(text);
    ASSERT_TRUE(back) << text << ": " << back.error();
    // Requiring a double catches integral values such as 42.0 coming back as integers.
    ASSERT_TRUE(back->is_double()) << text;
    expect_same_double(value, back->get_double(), text);
  }
}

TEST(WriteJson, EscapesOnlyQuoteBackslashAndControls) {
  struct Case {
    std::string text;
    std::string json;
  };
  // Only the quote, the backslash and bytes below 0x20 are escaped: DEL, slash, HTML characters,
  // non-ASCII text and U+2028 and U+2029 pass through raw.
  const Case cases[] = {
      {"", R"("")"},
      {"a\"b", R"("a\"b")"},
      {"a\\b", R"("a\\b")"},
      {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
      {std::string("\0", 1), R"("\u0000")"},
      {"\x01\x0b\x1a\x1f", R"("\u0001\u000b\u001a\u001f")"},
      {"/ \x7f <>&'", "\"/ \x7f <>&'\""},
      {"é € 😀 \u2028 \u2029 \xEF\xBB\xBF", "\"é € 😀 \u2028 \u2029 \xEF\xBB\xBF\""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(write_json(Json(c.text)), c.json);
    // Object keys go through the same escaping as string values.
    EXPECT_EQ(write_json(Json(JsonObject{{c.text, 1}})), "{" + c.json + ":1}");
  }
}

TEST(WriteJson, EscapesAtEveryPositionOfLongRuns) {
  // The plain-run scan works on eight bytes at a time; an escape must be seen wherever it falls.
  for (const char special : {'"', '\\', '\n', '\x1f', '\0'}) {
    // Lengths up to 40 put the special byte at every offset of several eight-byte blocks and of
    // the short tail after them.
    for (std::size_t length = 1; length <= 40; ++length) {
      for (std::size_t at = 0; at < length; ++at) {
        std::string text(length, 'x');
        text[at] = special;
        Result<Json> back = read_json(write_json(Json(text)));
        ASSERT_TRUE(back) << back.error();
        ASSERT_EQ(back->get_string(), text) << "length " << length << " at " << at;
      }
    }
  }
  std::string all_bytes;
  for (int c = 1; c < 128; ++c) all_bytes.push_back(static_cast<char>(c));
  EXPECT_EQ(
      write_json(Json(all_bytes)),
      R"("\u0001\u0002\u0003\u0004\u0005\u0006\u0007\b\t\n\u000b\f\r\u000e\u000f\u0010\u0011\u0012)"
      R"(\u0013\u0014\u0015\u0016\u0017\u0018\u0019\u001a\u001b\u001c\u001d\u001e\u001f !\"#$%&'()*+,-./01234)"
      R"(56789:;<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ[\\]^_`abcdefghijklmnopqrstuvwxyz{|}~)"
      "\x7f\"");
}

TEST(WriteJson, RoundTripKeepsMemberOrderAndForms) {
  // The text holds keys out of order, 0 next to 0.0 and -0.0, uint64 and int64 extremes, and
  // exponent forms, so a byte-identical write shows that order and number forms survive.
  const std::string text =
      R"({"zeta":1,"alpha":{"b":[true,false,null,{"y":"\"q\"\\","x":[]}],"a":{}},"n":[0,0.0,-0.0,1.5,)"
      R"(18446744073709551615,-9223372036854775808,1e21,1e-7,42.0],"é":"ligne\nsuivante\t\u0001"})";
  const Json value = parsed(text);
  EXPECT_EQ(write_json(value), text);
  std::string appended = "prefix:";
  // Appends after the existing prefix and leaves it untouched.
  append_json(appended, value);
  EXPECT_EQ(appended, "prefix:" + text);
}

// ---------------------------------------------------------------------------------------------------------
// Member access and coercions

TEST(Member, AbsentOrNonObjectReadsAsNull) {
  // An absent key and a key holding null give the same result, and so does any value that is not
  // an object.
  const Json object = parsed(R"({"a":1,"n":null})");
  EXPECT_EQ(member(object, "a"), Json(1));
  EXPECT_TRUE(member(object, "n").is_null());
  EXPECT_TRUE(member(object, "b").is_null());
  for (const char* text : {"null", "[1]", "\"a\"", "3", "true"})
    EXPECT_TRUE(member(parsed(text), "a").is_null());
}

TEST(JsonTruthy, FollowsTheLooseFlagRule) {
  // Zero in any form, null, false and the empty string are false; any non-empty string, including
  // "0" and "false", and every array or object are true.
  const std::pair<const char*, bool> cases[] = {
      {"null", false}, {"false", false},    {"true", true},  {"0", false},
      {"-0", false},   {"0.0", false},      {"-0.0", false}, {"\"\"", false},
      {"\"0\"", true}, {"\"false\"", true}, {"\" \"", true}, {"[]", true},
      {"{}", true},    {"-1", true},        {"0.5", true},   {"18446744073709551615", true},
  };
  for (const auto& [text, truthy] : cases) EXPECT_EQ(json_truthy(parsed(text)), truthy) << text;
}

// Only the value true is true, and only a text is a text: no truthy stand-in passes.
TEST(StrictTests, TrueAndTextAreOnlyThemselves) {
  // Only the literal true passes; the string "true", 1 and [true] do not.
  for (const char* text : {"true", "false", "1", "\"true\"", "null", "[true]", "{}"})
    EXPECT_EQ(is_true(parsed(text)), std::string_view(text) == "true") << text;
  // Strings are compared byte for byte, with no trimming or case folding, and a non-string never
  // matches, even when its text would.
  const std::tuple<const char*, std::string_view, bool> cases[] = {
      {"\"real\"", "real", true},  {"\"\"", "", true},
      {"\"Real\"", "real", false}, {"\"real \"", "real", false},
      {"\"rea\"", "real", false},  {"null", "", false},
      {"1", "1", false},           {"[\"real\"]", "real", false},
  };
  for (const auto& [text, wanted, same] : cases) EXPECT_EQ(is_text(parsed(text), wanted), same) << text;
}

TEST(TextToNumber, ReadsWholeDecimalLiteralsOnly) {
  // Surrounding white space is trimmed, including the Unicode spaces shown, and text of only
  // spaces gives 0. A sign, a missing integer or fraction part and an exponent are accepted.
  // Grouping, hex, infinity and NaN words and trailing text give NaN. Overflow gives NaN, while
  // underflow gives a signed zero.
  const std::pair<const char*, double> cases[] = {
      {"", 0},
      {"   ", 0},
      {" 12.5 ", 12.5},
      {"\xC2\xA0"
       "12\xC2\xA0",
       12},  // no-break space
      {"\xE2\x80\xAF"
       "7\xE3\x80\x80",
       7},  // narrow no-break space, ideographic space
      {"\t\n\v\f\r8\xC2\x85", 8},
      {"\xEF\xBB\xBF"
       "1",
       kNaN},  // U+FEFF is not white space
      {".5", 0.5},
      {"5.", 5},
      {"-.5", -0.5},
      {"+3", 3},
      {"+.5e-1", 0.05},
      {"1e3", 1000},
      {"1E+3", 1000},
      {"007", 7},
      {"-0", -0.0},
      {"0.30000000000000004", 0.30000000000000004},
      {"2.2250738585072011e-308", std::bit_cast<double>(0x000FFFFFFFFFFFFFull)},
      {"1e-400", 0},
      {"-1e-400", -0.0},
      {"1e400", kNaN},
      {"-1e400", kNaN},
      {"12,5", kNaN},
      {"1 000", kNaN},
      {"1_000", kNaN},
      {"1,000.5", kNaN},
      {"0x10", kNaN},
      {"Infinity", kNaN},
      {"-inf", kNaN},
      {"+INFINITY", kNaN},
      {"nan", kNaN},
      {"NaN", kNaN},
      {"infinit", kNaN},
      {"+", kNaN},
      {"-", kNaN},
      {".", kNaN},
      {"+.", kNaN},
      {"1e", kNaN},
      {"1e+", kNaN},
      {"e5", kNaN},
      {".e5", kNaN},
      {"--1", kNaN},
      {"+-1", kNaN},
      {"1.2.3", kNaN},
      {"1 2", kNaN},
      {"12abc", kNaN},
      {"\xD9\xA1\xD9\xA2", kNaN},  // Arabic-Indic digits
  };
  for (const auto& [text, number] : cases) expect_same_double(number, text_to_number(text), text);
}

TEST(JsonToNumber, ConvertsEveryKind) {
  // Null and false give 0 and true gives 1, and strings go through the text rules. An array with
  // no element gives 0 and one with a single element gives that element's number, so [[5]] is 5
  // and [[]] is 0. Two or more elements, or any object, give NaN.
  const std::pair<const char*, double> cases[] = {
      {"null", 0},
      {"false", 0},
      {"true", 1},
      {"-7", -7},
      {"2.5", 2.5},
      {"\" 12.5 \"", 12.5},
      {"\"12,5\"", kNaN},
      {"\"\"", 0},
      {"\"1e-400\"", 0},
      {"[]", 0},
      {"[5]", 5},
      {"[[5]]", 5},
      {"[\" 7 \"]", 7},
      {"[[]]", 0},
      {"[1,2]", kNaN},
      {"[[1,2]]", kNaN},
      {"{}", kNaN},
      {"[{}]", kNaN},
      {"18446744073709551615", 18446744073709551615.0},
  };
  for (const auto& [text, number] : cases) expect_same_double(number, json_to_number(parsed(text)), text);
}

TEST(NumberText, IntegersPlainOtherwiseShortestWithoutExponent) {
  // Integral values print without ".0" and -0.0 prints as 0. No exponent is ever used: 1e21 prints
  // 22 digits and 5e-324 prints 323 zeros after the point, then 5. NaN and both infinities all
  // print "NaN".
  const std::pair<double, std::string> cases[] = {
      {3, "3"},
      {3.5, "3.5"},
      {-0.0, "0"},
      {-42, "-42"},
      {999999999999999, "999999999999999"},
      {-999999999999999, "-999999999999999"},
      {1e15, "1000000000000000"},
      {-1e15, "-1000000000000000"},
      {1e21, "1000000000000000000000"},
      {123456789012345680000.0, "123456789012345680000"},
      {1e-7, "0.0000001"},
      {-1.5e-7, "-0.00000015"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1234.5678, "1234.5678"},
      {1e15 + 0.5, "1000000000000000.5"},
      {1e300, "1" + std::string(300, '0')},
      {1.5e300, "15" + std::string(299, '0')},
      {5e-324, "0." + std::string(323, '0') + "5"},
      {kNaN, "NaN"},
      {kInf, "NaN"},
      {-kInf, "NaN"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(number_text(number), text) << number;
}

TEST(JsonText, DisplaysEveryKind) {
  // Null shows as empty, strings lose their quotes, and top-level numbers use number_text, so 1.0
  // shows as "1"; containers are written as compact JSON, where 1.0 keeps its ".0".
  const std::pair<const char*, const char*> cases[] = {
      {"null", ""},
      {"\"texte\"", "texte"},
      {"\"\"", ""},
      {"true", "true"},
      {"false", "false"},
      {"1.0", "1"},
      {"-0.0", "0"},
      {"12.50", "12.5"},
      {"1e21", "1000000000000000000000"},
      {R"({"b":1,"a":[true,null]})", R"({"b":1,"a":[true,null]})"},
      {R"( [ 1.0 , "x" ] )", R"([1.0,"x"])"},
  };
  for (const auto& [text, shown] : cases) EXPECT_EQ(json_text(parsed(text)), shown) << text;
}

TEST(JsonLooseEqual, NumbersByValueOnTopStructureBelow) {
  struct Case {
    const char* a;
    const char* b;
    bool equal;
  };
  // Numbers match by value only at the top level: 2 equals 2.0, and uint64 max equals its rounded
  // double. Inside arrays and objects the number forms must match as well, so [2] differs from
  // [2.0]. Member order does not count, array order does, and strings are compared without
  // normalisation.
  const Case cases[] = {
      {"2", "2.0", true},
      {"-0", "0.0", true},
      {"18446744073709551615", "1.8446744073709552e19", true},
      {"\"2\"", "2", false},
      {"0", "false", false},
      {"0", "null", false},
      {"[2]", "[2.0]", false},
      {"[2]", "[2]", true},
      {"{\"a\":1}", "{\"a\":1.0}", false},
      {R"({"a":1,"b":2})", R"({"b":2,"a":1})", true},
      {R"({"a":1,"b":2})", R"({"a":1})", false},
      {R"({"a":1})", R"({"b":1})", false},
      {"[1,2]", "[2,1]", false},
      {"[]", "{}", false},
      {"null", "null", true},
      {"\"é\"", "\"e\\u0301\"", false},
      {"\"abc\"", "\"abc\"", true},
      {"true", "true", true},
      {R"([{"x":[null,"t"]}])", R"([{"x":[null,"t"]}])", true},
  };
  for (const Case& c : cases) {
    // Both argument orders are checked, so any case that passes in only one direction shows.
    EXPECT_EQ(json_loose_equal(parsed(c.a), parsed(c.b)), c.equal) << c.a << " vs " << c.b;
    EXPECT_EQ(json_loose_equal(parsed(c.b), parsed(c.a)), c.equal) << c.b << " vs " << c.a;
  }
}

TEST(JsonInteger, OnlyIntegralNumbersBelowTwoToThe53) {
  // The bound is 2^53: 9007199254740991, which is 2^53-1, passes in either sign, and
  // 9007199254740992 is refused; 4.0 and -0.0 count as integers, and strings, booleans and arrays
  // do not.
  const std::pair<const char*, std::optional<std::int64_t>> cases[] = {
      {"4", 4},
      {"4.0", 4},
      {"-0.0", 0},
      {"4.5", std::nullopt},
      {"\"4\"", std::nullopt},
      {"true", std::nullopt},
      {"null", std::nullopt},
      {"[4]", std::nullopt},
      {"9007199254740992", std::nullopt},
      {"9007199254740991", 9007199254740991},
      {"-9007199254740991", -9007199254740991},
      {"-9007199254740992", std::nullopt},
      {"1e300", std::nullopt},
  };
  for (const auto& [text, integer] : cases) EXPECT_EQ(json_integer(parsed(text)), integer) << text;
}

TEST(NumberValue, StoresIntegralDoublesAsIntegers) {
  // Integral doubles up to 8999999999999998 become int64, -0.0 becoming 0, while 9e15 and above,
  // in either sign, stay doubles and keep ".0" or an exponent when written; NaN and infinities are
  // written as null.
  const std::pair<double, const char*> cases[] = {
      {3.0, "3"},
      {-2.0, "-2"},
      {-0.0, "0"},
      {3.5, "3.5"},
      {8.999999999999998e15, "8999999999999998"},
      {9e15, "9000000000000000.0"},
      {1e16, "1e16"},
      {-9e15, "-9000000000000000.0"},
      {kNaN, "null"},
      {kInf, "null"},
      {-kInf, "null"},
  };
  for (const auto& [number, text] : cases) EXPECT_EQ(write_json(number_value(number)), text) << number;
  EXPECT_TRUE(number_value(-2.0).is_int64());
  EXPECT_TRUE(number_value(1e16).is_double());
}

TEST(FiniteNumber, NumbersOnly) {
  // Only JSON numbers pass, and uint64 values are converted to double; a numeric string, null, a
  // boolean, a container or NaN give nullopt.
  EXPECT_EQ(finite_number(parsed("2.5")), 2.5);
  EXPECT_EQ(finite_number(parsed("-3")), -3.0);
  EXPECT_EQ(finite_number(parsed("18446744073709551615")), 18446744073709551615.0);
  EXPECT_EQ(finite_number(Json(kNaN)), std::nullopt);
  for (const char* text : {"\"2.5\"", "null", "true", "[1]", "{}"}) {
    EXPECT_EQ(finite_number(parsed(text)), std::nullopt) << text;
  }
}

TEST(PositiveNumber, ReadsAmountsWithADecimalComma) {
  // Strings are trimmed and may use a decimal comma or point; numbers are taken as they are. Zero,
  // negatives, grouped amounts like "1.234,5", blank or non-numeric text, overflow and non-number
  // kinds give nullopt.
  const std::pair<const char*, std::optional<double>> cases[] = {
      {"\"12,50\"", 12.5},
      {"\" 12,50 \"", 12.5},
      {"\"12.5\"", 12.5},
      {"0.01", 0.01},
      {"7", 7},
      {"\"0\"", std::nullopt},
      {"0", std::nullopt},
      {"\"-3\"", std::nullopt},
      {"-3", std::nullopt},
      {"\"1.234,5\"", std::nullopt},
      {"\"1,234,5\"", std::nullopt},
      {"\"\"", std::nullopt},
      {"\"  \"", std::nullopt},
      {"null", std::nullopt},
      {"[5]", std::nullopt},
      {"true", std::nullopt},
      {"\"1e400\"", std::nullopt},
      {"\"abc\"", std::nullopt},
  };
  for (const auto& [text, amount] : cases) EXPECT_EQ(positive_number(parsed(text)), amount) << text;
}

TEST(SmallHelpers, CommaPointQuestionMarkObjectsArrays) {
  // Only the first comma becomes a point, so "1,234,5" gives "1.234,5".
  EXPECT_EQ(decimal_comma_to_point("1,234,5"), "1.234,5");
  EXPECT_EQ(decimal_comma_to_point("12"), "12");
  EXPECT_EQ(decimal_comma_to_point(""), "");
  // Only a missing text becomes "?"; an empty one stays empty.
  EXPECT_EQ(text_or_question_mark(std::nullopt), "?");
  EXPECT_EQ(text_or_question_mark(std::string()), "");
  EXPECT_EQ(text_or_question_mark("abc"), "abc");

  // An object comes back with its member order kept; anything else, even the string "{}", gives an
  // empty object.
  EXPECT_EQ(write_json(object_or_empty(parsed(R"({"b":1,"a":2})"))), R"({"b":1,"a":2})");
  for (const char* text : {"null", "[1]", "\"{}\"", "3"})
    EXPECT_TRUE(object_or_empty(parsed(text)).empty()) << text;

  const JsonObject base = parsed(R"({"a":1,"b":2})").as_object();
  // An existing key is replaced in place, and a new key is appended at the end.
  EXPECT_EQ(write_json(insert_key(base, "a", 3)), R"({"a":3,"b":2})");
  EXPECT_EQ(write_json(insert_key(base, "c", 3)), R"({"a":1,"b":2,"c":3})");

  const std::vector<std::string> texts = {"b", "", "a\"c"};
  EXPECT_EQ(write_json(json_string_array(texts)), R"(["b","","a\"c"])");
  EXPECT_TRUE(json_string_array({}).empty());
}

TEST(ParseJsonReply, WrapsTheReadersMessage) {
  // Accepts the same white space as read_json and wraps each reader error text in its own message.
  Result<Json> empty_object = parse_json_reply("{}");
  ASSERT_TRUE(empty_object);
  EXPECT_EQ(*empty_object, Json(JsonObject{}));
  Result<Json> spaced = parse_json_reply("  [1]\n ");
  ASSERT_TRUE(spaced);
  EXPECT_EQ(*spaced, Json(JsonArray{1}));
  const std::pair<const char*, const char*> failures[] = {
      {"{} x", "réponse illisible (extra data)"},
      {"", "réponse illisible (incomplete JSON)"},
      {"<html>", "réponse illisible (syntax error)"},
      {"[1e999]", "réponse illisible (number out of range)"},
  };
  for (const auto& [text, error] : failures) {
    Result<Json> value = parse_json_reply(text);
    ASSERT_FALSE(value) << text;
    EXPECT_EQ(value.error(), error);
  }
}

}  // namespace
}  // namespace kr
