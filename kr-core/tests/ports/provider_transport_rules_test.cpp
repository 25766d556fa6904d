/*
 * Tests for the rules on calls to providers. plan_provider_request checks a URL and method and
 * yields the URL sent, whether the call is a POST, and the answer size cap. is_valid_header,
 * parse_retry_after and decode_utf8_lossy check or convert single values. AnswerReader takes the
 * status line and headers one line at a time, then body pieces. Its rvalue outcome turns those and
 * the way the exchange ended into a status, retry delay and decoded body, or into a transport
 * error text.
 */
#include "ports/provider_transport_rules.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <optional>
#include <string>

namespace kr {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

struct DestinationCase {
  std::string url;
  std::string expected;  // the URL sent, or the error text
  bool ok;
};

TEST(PlanProviderRequest, DestinationIsOneOfTheFourHostsOverHttps) {
  const DestinationCase cases[] = {
      {"https://api.openai.com/v1/models", "https://api.openai.com/v1/models", true},
      {"https://api.mistral.ai/v1/chat/completions", "https://api.mistral.ai/v1/chat/completions", true},
      {"https://api.anthropic.com/v1/messages", "https://api.anthropic.com/v1/messages", true},
      {"https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash%3AgenerateContent?x=1",
       "https://generativelanguage.googleapis.com/v1beta/models/gemini-2.5-flash%3AgenerateContent?x=1",
       true},
      {"https://API.OpenAI.com/v1/models", "https://api.openai.com/v1/models", true},
      {"HTTPS://api.openai.com:8443/x", "https://api.openai.com:8443/x", true},
      {"https://user:pw@api.openai.com/", "https://user:pw@api.openai.com/", true},
      // The request goes to the host that was checked, whatever another parser would read in the text.
      {"https://api.openai.com\\@127.0.0.1/x", "https://api.openai.com/@127.0.0.1/x", true},
      {"http://api.openai.com/v1/models", std::string(kTransportNotAllowedError), false},
      {"wss://api.openai.com/", std::string(kTransportNotAllowedError), false},
      {"https://api.openai.com./v1/models", std::string(kTransportNotAllowedError), false},
      {"https://openai.com/", std::string(kTransportNotAllowedError), false},
      {"https://api.openai.com.evil.example/", std::string(kTransportNotAllowedError), false},
      {"https://104.18.6.192/", std::string(kTransportNotAllowedError), false},
      {"https://[::1]/", std::string(kTransportNotAllowedError), false},
      {"mailto:api.openai.com", std::string(kTransportNotAllowedError), false},
      {"https://", std::string(kTransportBadUrlError), false},
      {"/v1/models", std::string(kTransportBadUrlError), false},
      {"https://api.openai.com:99999/", std::string(kTransportBadUrlError), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const auto plan = plan_provider_request(c.url, "GET");
    ASSERT_EQ(plan.has_value(), c.ok) << (plan ? plan->url : plan.error());
    EXPECT_EQ(plan ? plan->url : plan.error(), c.expected);
  }
}

// Only the exact text "GET" gives a GET with the 2,000,000-byte cap; lower case, empty text or a
// trailing space all give a POST with 200,000.
TEST(PlanProviderRequest, OnlyExactGetIsAGetWithTheLargeCap) {
  const struct {
    std::string method;
    bool post;
    std::size_t cap;
  } cases[] = {
      {"GET", false, 2'000'000}, {"POST", true, 200'000}, {"get", true, 200'000},
      {"Get", true, 200'000},    {"", true, 200'000},     {"GET ", true, 200'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method);
    const auto plan = plan_provider_request("https://api.openai.com/v1/models", c.method);
    ASSERT_TRUE(plan.has_value());
    EXPECT_EQ(plan->post, c.post);
    EXPECT_EQ(plan->answer_cap, c.cap);
  }
}

// A name must be non-empty, with no space, colon or control byte. A value may hold tabs and bytes
// above 0x7F, but no CR, LF, NUL, DEL or other control byte, so it cannot start a second header
// line. The s literals keep the embedded NUL.
TEST(IsValidHeader, TokenNamesAndValuesWithoutControls) {
  using namespace std::string_literals;
  const struct {
    std::string name, value;
    bool valid;
  } cases[] = {
      {"Authorization", "Bearer sk-abc", true},
      {"x-goog-api-key", "", true},
      {"anthropic-version", "2023-06-01\tx", true},
      {"X-Latin", "caf\xC3\xA9", true},
      {"X-Bad", "a\r\nInjected: 1", false},
      {"X-Bad", "a\nb", false},
      {"X-Bad", "a\rb", false},
      {"X-Bad", "a\0b"s, false},
      {"X-Bad", "a\x7F", false},
      {"X-Bad", "a\x01", false},
      {"X\r\nInjected", "1", false},
      {"X\0"s, "1", false},
      {"", "1", false},
      {"X Bad", "1", false},
      {"X:Bad", "1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.name) + " " + testing::PrintToString(c.value));
    EXPECT_EQ(is_valid_header(c.name, c.value), c.valid);
  }
}

// Surrounding spaces and tabs are trimmed, and the rest must be a single decimal number; a sign, a
// bare leading or trailing dot, an exponent and inf, Infinity or NaN spellings are accepted.
// Values past the double range become ±infinity and tiny ones become 0. Dates, hex, inner spaces,
// a doubled sign, control or non-ASCII bytes and "nan(1)" give nullopt.
TEST(ParseRetryAfter, DecimalSecondsOnly) {
  using namespace std::string_literals;
  const struct {
    std::string value;
    std::optional<double> expected;
  } cases[] = {
      {"120", 120.0},
      {" 2.5 ", 2.5},
      {"\t3\t", 3.0},
      {"+1e3", 1000.0},
      {"-5", -5.0},
      {".5", 0.5},
      {"5.", 5.0},
      {"1E-2", 0.01},
      {"0.1", 0.1},
      {"inf", kInf},
      {"-Infinity", -kInf},
      {"1e400", kInf},
      {"-1e400", -kInf},
      {"1e-400", 0.0},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
      {"12\x80", std::nullopt},
      {"1\x01", std::nullopt},
      {"1\0"s, std::nullopt},
      {"", std::nullopt},
      {"  ", std::nullopt},
      {".", std::nullopt},
      {"1e", std::nullopt},
      {"e5", std::nullopt},
      {"0x10", std::nullopt},
      {"1 2", std::nullopt},
      {"++1", std::nullopt},
      {"nan(1)", std::nullopt},
      {"infinit", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.value));
    EXPECT_EQ(parse_retry_after(c.value), c.expected);
  }
  // NaN never compares equal, so it is checked with isnan. value_or(1.0) makes a missing "-0"
  // result fail the sign check.
  const auto nan = parse_retry_after("NaN");
  ASSERT_TRUE(nan.has_value());
  EXPECT_TRUE(std::isnan(*nan));
  EXPECT_TRUE(std::signbit(parse_retry_after("-0").value_or(1.0)));
}

// A lead byte with some valid continuations that is cut short becomes one U+FFFD, and every other
// bad byte becomes its own U+FFFD. E0 needs a second byte of at least A0, so E0 80 80 gives three
// replacements, while E2 82 before "c" gives one.
TEST(DecodeUtf8Lossy, EachMaximalInvalidSubsequenceBecomesOneReplacement) {
  const std::string r = "\xEF\xBF\xBD";
  const struct {
    std::string bytes, expected;
  } cases[] = {
      {"plain ascii", "plain ascii"},
      {"d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80",
       "d\xC3\xA9j\xC3\xA0 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82", r},  // truncated at the end
      {"\xE2\x82"
       "c",
       r + "c"},                            // truncated before ASCII
      {"\xF0\x9F\x98", r},                  // truncated four-byte form
      {"\xC0\x80", r + r},                  // overlong
      {"\xE0\x80\x80", r + r + r},          // overlong
      {"\xED\xA0\x80", r + r + r},          // surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // past U+10FFFF
      {"\x80\xBF", r + r},                  // lone continuations
      {"\xC3\xC3\xA9", r + "\xC3\xA9"},     // a lead cut short by another lead
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.bytes));
    EXPECT_EQ(decode_utf8_lossy(c.bytes), c.expected);
  }
}

using Next = AnswerReader::Next;
using End = AnswerReader::End;

// Feeds a head line by line; returns the step of the last line.
Next feed_head(AnswerReader& reader, std::initializer_list<std::string_view> lines) {
  Next next = Next::kMore;
  // Every line is fed even after kStop, and only the last step is returned.
  for (const auto line : lines) next = reader.on_header_line(line);
  return next;
}

// Header names match without case, so "retry-after: 120" comes first and wins over 7. The
// oversized Content-Length does not make the stopped answer a too-large error.
TEST(AnswerReader, ErrorStatusStopsAfterTheHeadWithFirstRetryAfterAndNoBody) {
  AnswerReader reader(kPostAnswerCap);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 429 Too Many Requests\r\n", "retry-after: 120\r\n",
                               "Retry-After: 7\r\n", "Content-Length: 5000000\r\n", "\r\n"}),
            Next::kStop);
  // However the stopped exchange ends, the head is the answer.
  for (const auto end : {End::kCompleted, End::kFailed, End::kTimedOut}) {
    // outcome consumes its reader, so each ending runs on a fresh copy of the same state.
    auto copy = reader;
    const auto result = std::move(copy).outcome(end);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->status, 429);
    EXPECT_EQ(result->retry_after, 120.0);
    EXPECT_EQ(result->body, "");
  }
}

// A 301 is kept as the answer. The first Retry-After holds an unreadable date, so retry_after is
// null and the later "3" is ignored. Lines without CRLF are accepted too.
TEST(AnswerReader, RedirectIsAnAnswerAndFirstRetryAfterWinsEvenWhenUnreadable) {
  AnswerReader reader(kGetAnswerCap);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 301 Moved Permanently", "Location: https://elsewhere/",
                               "Retry-After: Wed, 21 Oct 2015 07:28:00 GMT", "Retry-After: 3", ""}),
            Next::kStop);
  const auto result = std::move(reader).outcome(End::kFailed);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 301);
  EXPECT_EQ(result->retry_after, std::nullopt);
}

// A length above the cap stops before the body and makes any ending too large; at the cap, or with
// spaces around the number, the body is read and a failed ending is unreachable.
TEST(AnswerReader, AnnouncedLengthAboveTheCapStopsBeforeTheBody) {
  const struct {
    std::string length;
    Next next;
  } cases[] = {
      {"2000001", Next::kStop},
      {"2000000", Next::kReadBody},
      {" 0 ", Next::kReadBody},
      {"99999999999999999999999", Next::kStop},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.length);
    AnswerReader reader(kGetAnswerCap);
    const std::string header = "Content-Length:" + c.length + "\r\n";
    EXPECT_EQ(feed_head(reader, {"HTTP/1.1 200 OK\r\n", header, "\r\n"}), c.next);
    const auto result = std::move(reader).outcome(End::kFailed);
    if (c.next == Next::kStop) {
      EXPECT_EQ(result, std::unexpected(std::string(kTransportTooLargeError)));
    } else {
      EXPECT_EQ(result, std::unexpected(std::string(kTransportUnreachableError)));
    }
  }
}

// The cap counts raw bytes before decoding: 3 plus 3 reach exactly 6 and are kept, and FF then
// becomes a three-byte replacement. A later header line is a trailer that returns kMore.
TEST(AnswerReader, BodyUpToExactlyTheCapIsKeptAndDecoded) {
  AnswerReader reader(6);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 200 OK\r\n", "Retry-After: 1.5\r\n", "\r\n"}), Next::kReadBody);
  EXPECT_TRUE(reader.on_body_piece("ab\xFF"));
  EXPECT_TRUE(reader.on_body_piece("cde"));
  EXPECT_EQ(reader.on_header_line("X-Trailer: 1\r\n"), Next::kMore);
  const auto result = std::move(reader).outcome(End::kCompleted);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 200);
  EXPECT_EQ(result->retry_after, 1.5);
  EXPECT_EQ(result->body,
            "ab\xEF\xBF\xBD"
            "cde");
}

// 4 plus 3 bytes make 7, past the cap of 6, so the answer is too large even though the exchange
// then failed.
TEST(AnswerReader, PieceThatPassesTheCapFailsTheAnswer) {
  AnswerReader reader(6);
  feed_head(reader, {"HTTP/1.1 200 OK\r\n", "\r\n"});
  EXPECT_TRUE(reader.on_body_piece("abcd"));
  EXPECT_FALSE(reader.on_body_piece("efg"));
  EXPECT_EQ(std::move(reader).outcome(End::kFailed), std::unexpected(std::string(kTransportTooLargeError)));
}

// A 200 answer cut short gives the error of its ending, not the partial body; with no head at all,
// a timeout is still a timeout.
TEST(AnswerReader, SuccessCutShortIsAFailureOfItsKind) {
  for (const auto& [end, text] : {std::pair{End::kTimedOut, kTransportTimeoutError},
                                  std::pair{End::kFailed, kTransportUnreachableError}}) {
    AnswerReader reader(kPostAnswerCap);
    feed_head(reader, {"HTTP/1.1 200 OK\r\n", "\r\n"});
    reader.on_body_piece("{\"partial");
    EXPECT_EQ(std::move(reader).outcome(end), std::unexpected(std::string(text)));
  }
  AnswerReader no_head(kPostAnswerCap);
  EXPECT_EQ(std::move(no_head).outcome(End::kTimedOut), std::unexpected(std::string(kTransportTimeoutError)));
}

// A 1xx head returns kMore and its Retry-After is dropped; the following 204 head is the answer.
TEST(AnswerReader, InformationalHeadsAreSkipped) {
  AnswerReader reader(kPostAnswerCap);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 100 Continue\r\n", "Retry-After: 9\r\n", "\r\n"}), Next::kMore);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 204 No Content\r\n", "\r\n"}), Next::kReadBody);
  const auto result = std::move(reader).outcome(End::kCompleted);
  ASSERT_TRUE(result.has_value());
  EXPECT_EQ(result->status, 204);
  EXPECT_EQ(result->retry_after, std::nullopt);
}

// A status that is not three digits stops the read, and the outcome is the unreachable error.
TEST(AnswerReader, MalformedStatusLineIsAFailure) {
  AnswerReader reader(kPostAnswerCap);
  EXPECT_EQ(feed_head(reader, {"HTTP/1.1 2x0 OK\r\n", "\r\n"}), Next::kStop);
  EXPECT_EQ(std::move(reader).outcome(End::kFailed),
            std::unexpected(std::string(kTransportUnreachableError)));
}

}  // namespace
}  // namespace kr
