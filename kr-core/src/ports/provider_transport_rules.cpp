/*
 * Holds the provider transport's rules that need no network: plan_provider_request checks the
 * destination and picks the answer cap, is_valid_header screens headers, and AnswerReader takes
 * head lines, then body pieces, from the HTTPS layer. Once the exchange ends, AnswerReader's
 * outcome turns what it read into a TransportResponse or one of the failure texts. The per-head
 * fields are reset at every status line, so only the last head's status and headers count. Number,
 * Content-Length, status-line and lossy UTF-8 parsing are private helpers.
 */
#include "ports/provider_transport_rules.hpp"

#include "base/url.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

namespace kr {
namespace {

std::unexpected<std::string> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

char ascii_lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [](char x, char y) { return ascii_lower(x) == ascii_lower(y); });
}

// Text made only of spaces and tabs gives an empty view.
std::string_view trim_spaces_and_tabs(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t") - first + 1);
}

// Letters, digits and the listed symbols form the HTTP token set used for header names.
bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c)) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Counts consecutive digits starting at from; a start at or past the end gives 0.
std::size_t count_digits(std::string_view text, std::size_t from) {
  std::size_t n = 0;
  while (from + n < text.size() && is_digit(text[from + n])) ++n;
  return n;
}

// from_chars reports a result beyond the range of double without a value; the correctly rounded value is
// then infinity or zero, told apart by the decimal exponent of the first significant digit.
double out_of_range_value(std::string_view mantissa, std::string_view exponent) {
  // The exponent is capped at one billion so the accumulation cannot overflow; the cap cannot
  // change which side of zero the sum falls on below.
  long long exp = 0;
  std::size_t i = 0;
  const bool exp_negative = !exponent.empty() && exponent[0] == '-';
  if (!exponent.empty() && (exponent[0] == '-' || exponent[0] == '+')) i = 1;
  for (; i < exponent.size(); ++i) exp = std::min(exp * 10 + (exponent[i] - '0'), 1'000'000'000LL);
  if (exp_negative) exp = -exp;

  // lead is the decimal exponent of the first significant digit: "123.4" gives 3-0-1 = 2 and
  // "0.005" gives -(4-1) = -3. So "1e400" gives 0+400 > 0, infinity, and "1e-400" gives -400,
  // zero.
  const auto point = std::min(mantissa.find('.'), mantissa.size());
  const auto first = mantissa.find_first_not_of("0.");
  if (first == std::string_view::npos) return 0.0;
  const long long lead =
      first < point ? static_cast<long long>(point - first - 1) : -static_cast<long long>(first - point);
  return lead + exp > 0 ? std::numeric_limits<double>::infinity() : 0.0;
}

// Optional sign, then inf, infinity or nan in any case, or digits with an optional fraction (at least one
// digit in all) and an optional exponent.
std::optional<double> parse_decimal_number(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  const double sign = negative ? -1.0 : 1.0;
  // The words are handled before the digit scan, which would refuse them.
  if (equals_ignoring_case(text, "inf") || equals_ignoring_case(text, "infinity")) {
    return sign * std::numeric_limits<double>::infinity();
  }
  // copysign keeps the sign on "-nan", which multiplying by sign would not promise.
  if (equals_ignoring_case(text, "nan")) return std::copysign(std::numeric_limits<double>::quiet_NaN(), sign);

  std::size_t pos = count_digits(text, 0);
  std::size_t digits = pos;
  if (pos < text.size() && text[pos] == '.') {
    const auto fraction = count_digits(text, pos + 1);
    digits += fraction;
    pos += 1 + fraction;
  }
  // A lone "." or a text starting with "e" has no digit and is refused.
  if (digits == 0) return std::nullopt;
  const auto mantissa = text.substr(0, pos);
  std::string_view exponent;
  if (pos < text.size() && (text[pos] == 'e' || text[pos] == 'E')) {
    std::size_t at = pos + 1;
    if (at < text.size() && (text[at] == '+' || text[at] == '-')) ++at;
    const auto exp_digits = count_digits(text, at);
    // "1e" and "1e+" are refused: an exponent needs digits.
    if (exp_digits == 0) return std::nullopt;
    exponent = text.substr(pos + 1, at + exp_digits - pos - 1);
    pos = at + exp_digits;
  }
  // Any trailing text, for example "1.5s", is refused.
  if (pos != text.size()) return std::nullopt;

  double value = 0.0;
  // The sign was stripped above, so from_chars only sees unsigned text, and the sign is applied to
  // its value afterwards.
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec == std::errc::result_out_of_range) {
    value = out_of_range_value(mantissa, exponent);
  } else if (ec != std::errc() || end != text.data() + text.size()) {
    return std::nullopt;
  }
  return sign * value;
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  value = trim_spaces_and_tabs(value);
  // After trimming, only digits are accepted, so "+5", "5 5" and "-1" give none.
  if (value.empty() || count_digits(value, 0) != value.size()) return std::nullopt;
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // An overflowing length is saturated, so it still exceeds any cap.
  if (ec == std::errc::result_out_of_range) return std::numeric_limits<std::uint64_t>::max();
  if (ec != std::errc() || end != value.data() + value.size()) return std::nullopt;
  return n;
}

std::optional<std::uint16_t> parse_status_line(std::string_view line) {
  // "HTTP/1.1 200 OK": three digits after the first space.
  const auto space = line.find(' ');
  // At least three characters must follow the first space. The character after them, if any, must
  // be a space, so "HTTP/1.1 2000" fails while "HTTP/2 204" passes.
  if (space == std::string_view::npos || line.size() < space + 4) return std::nullopt;
  const auto code = line.substr(space + 1, 3);
  if (count_digits(code, 0) != 3 || (line.size() > space + 4 && line[space + 4] != ' ')) return std::nullopt;
  return static_cast<std::uint16_t>((code[0] - '0') * 100 + (code[1] - '0') * 10 + (code[2] - '0'));
}

bool is_success(std::uint16_t status) {
  return status >= 200 && status <= 299;
}

}  // namespace

Result<ProviderRequestPlan> plan_provider_request(std::string_view url, std::string_view method) {
  const auto parsed = parse_url(url);
  if (!parsed) return failure(kTransportBadUrlError);
  const bool allowed_host =
      parsed->host &&
      std::ranges::find(kProviderApiHosts, std::string_view(*parsed->host)) != kProviderApiHosts.end();
  if (parsed->scheme != "https" || !allowed_host) return failure(kTransportNotAllowedError);

  // The comparison is exact, so "get" is planned as a POST.
  const bool post = method != "GET";
  return ProviderRequestPlan{
      .url = parsed->href(), .post = post, .answer_cap = post ? kPostAnswerCap : kGetAnswerCap};
}

bool is_valid_header(std::string_view name, std::string_view value) {
  if (name.empty() || !std::ranges::all_of(name, is_token_char)) return false;
  return std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    return byte == '\t' || (byte >= 0x20 && byte != 0x7F);
  });
}

std::optional<double> parse_retry_after(std::string_view value) {
  const bool visible = std::ranges::all_of(value, [](char c) {
    const auto byte = static_cast<unsigned char>(c);
    // This check is stricter than the header check: bytes from 0x80 are refused here.
    return byte == '\t' || (byte >= 0x20 && byte <= 0x7E);
  });
  if (!visible) return std::nullopt;
  return parse_decimal_number(trim_spaces_and_tabs(value));
}

std::string decode_utf8_lossy(std::string_view bytes) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    if (lead < 0x80) {
      out.push_back(bytes[i++]);
      continue;
    }
    // Continuation bytes needed, and the allowed range of the first of them (it excludes overlong forms,
    // surrogates and values past U+10FFFF).
    std::size_t needed = 0;
    unsigned char low = 0x80, high = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) {
      needed = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      needed = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      needed = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    std::size_t j = i + 1;
    bool complete = true;
    for (std::size_t k = 0; k < needed; ++k, ++j) {
      // Running past the end counts as a failed byte, so a sequence cut short at the end is
      // replaced.
      const auto byte = j < bytes.size() ? static_cast<unsigned char>(bytes[j]) : 0;
      if (j >= bytes.size() || byte < (k == 0 ? low : 0x80) || byte > (k == 0 ? high : 0xBF)) {
        complete = false;
        break;
      }
    }
    if (complete) {
      out.append(bytes.substr(i, j - i));
    } else {
      out += kReplacement;
    }
    // When a sequence fails, j is left on the failing byte, which is read again as a lead. So E2
    // 82 'A' gives one U+FFFD, then 'A'.
    i = j;
  }
  return out;
}

// Only the per-head fields are reset; head_complete_, too_large_ and the body are left untouched.
void AnswerReader::start_head() {
  status_valid_ = false;
  status_ = 0;
  retry_after_.reset();
  retry_after_seen_ = false;
  content_length_.reset();
}

AnswerReader::Next AnswerReader::on_header_line(std::string_view line) {
  if (head_complete_) return Next::kMore;
  if (line.ends_with('\n')) line.remove_suffix(1);
  if (line.ends_with('\r')) line.remove_suffix(1);

  if (line.empty()) {
    // A blank line with no valid status line before it ends the exchange, and outcome then reports
    // a failure.
    if (!status_valid_) return Next::kStop;
    // An informational head is dropped, and reading waits for the next status line.
    if (status_ >= 100 && status_ <= 199) {
      start_head();
      return Next::kMore;
    }
    head_complete_ = true;
    // A final non-2xx head stops the exchange before any body; outcome returns it with an empty
    // body.
    if (!is_success(status_)) return Next::kStop;
    // A declared length above the cap fails before any body byte is read.
    if (content_length_ && *content_length_ > cap_) {
      too_large_ = true;
      return Next::kStop;
    }
    return Next::kReadBody;
  }
  if (line.starts_with("HTTP/")) {
    start_head();
    const auto status = parse_status_line(line);
    status_valid_ = status.has_value();
    status_ = status.value_or(0);
    return Next::kMore;
  }
  const auto colon = line.find(':');
  // Lines with no colon are skipped.
  if (colon == std::string_view::npos) return Next::kMore;
  const auto name = line.substr(0, colon);
  const auto value = line.substr(colon + 1);
  // Only the first Retry-After counts, even when it does not parse; later ones cannot replace it.
  if (equals_ignoring_case(name, "retry-after") && !retry_after_seen_) {
    retry_after_seen_ = true;
    retry_after_ = parse_retry_after(value);
  } else if (equals_ignoring_case(name, "content-length")) {
    if (const auto length = parse_content_length(value)) {
      // With several Content-Length headers, the largest is kept, so the cap test uses the biggest
      // declared size.
      content_length_ = std::max(content_length_.value_or(0), *length);
    }
  }
  return Next::kMore;
}

bool AnswerReader::on_body_piece(std::string_view piece) {
  // A body reaching exactly the cap is kept; a refused piece leaves the earlier body unchanged.
  if (body_.size() + piece.size() > cap_) {
    too_large_ = true;
    return false;
  }
  body_.append(piece);
  return true;
}

Result<TransportResponse> AnswerReader::outcome(End end) && {
  if (too_large_) return failure(kTransportTooLargeError);
  // A complete non-2xx head is an answer however the exchange ended: a 503 head whose exchange was
  // stopped still returns 503. A 2xx head only counts when the exchange completed.
  if (head_complete_ && (!is_success(status_) || end == End::kCompleted)) {
    TransportResponse response{.status = status_, .retry_after = retry_after_, .body = {}};
    if (is_success(status_)) response.body = decode_utf8_lossy(body_);
    return response;
  }
  // With no complete head, or a 2xx body cut short, a timeout gives the timeout text; every other
  // end gives the unreachable text.
  if (end == End::kTimedOut) return failure(kTransportTimeoutError);
  return failure(kTransportUnreachableError);
}

}  // namespace kr
