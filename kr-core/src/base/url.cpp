/*
 * Parses URL strings into Url records and writes them back out, following the URL standard's state
 * machine. parse_url first runs preprocess over the raw text. It then walks the result byte by
 * byte through the State values, filling scheme, userinfo, host, port, path, query and fragment,
 * and copies missing parts from a base for relative input. Hosts go through parse_host, which
 * picks IPv6, opaque or domain handling; domains pass through ICU's UTS #46 mapping and may turn
 * out to be IPv4 addresses. Paths stay serialised, so Url::href can join the fields back into one
 * string.
 */
#include "base/url.hpp"

#include <unicode/uchar.h>
#include <unicode/uidna.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <climits>
#include <cstdlib>
#include <string>
#include <vector>

namespace kr {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Character classes

constexpr bool is_alpha(int c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
constexpr bool is_digit(int c) {
  return c >= '0' && c <= '9';
}
constexpr bool is_hex(int c) {
  return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
constexpr char lower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
// Expects is_hex(c) to hold: OR-ing 0x20 folds 'A' to 'F' onto 'a' to 'f', so both 'B' and 'b'
// give 11.
constexpr int hex_value(int c) {
  if (is_digit(c)) return c - '0';
  return (c | 0x20) - 'a' + 10;
}

// Percent-encode sets, one bit each, nested as the standard nests them. Every byte from 0x80 is in all of
// them, so encoding UTF-8 byte by byte is the standard's UTF-8 percent-encoding.
enum EncodeSet : std::uint8_t {
  kC0ControlSet = 1,
  kFragmentSet = 2,
  kQuerySet = 4,
  kSpecialQuerySet = 8,
  kPathSet = 16,
  kUserinfoSet = 32,
};

// Builds the membership bits for each byte at compile time. c0 covers bytes below 0x20 and above
// 0x7E, so DEL and every non-ASCII byte fall in all six sets. Fragment and query each add
// punctuation to c0, special query and path each extend query, and userinfo extends path.
constexpr std::array<std::uint8_t, 256> make_encode_table() {
  std::array<std::uint8_t, 256> table{};
  for (int b = 0; b < 256; ++b) {
    auto in = [b](std::string_view chars) {
      return chars.find(static_cast<char>(b)) != std::string_view::npos;
    };
    const bool c0 = b < 0x20 || b > 0x7E;
    const bool fragment = c0 || in(" \"<>`");
    const bool query = c0 || in(" \"#<>");
    const bool special_query = query || b == '\'';
    const bool path = query || in("?^`{}");
    const bool userinfo = path || in("/:;=@[\\]^|");
    table[b] = static_cast<std::uint8_t>((c0 ? kC0ControlSet : 0) | (fragment ? kFragmentSet : 0) |
                                         (query ? kQuerySet : 0) | (special_query ? kSpecialQuerySet : 0) |
                                         (path ? kPathSet : 0) | (userinfo ? kUserinfoSet : 0));
  }
  return table;
}
constexpr auto kEncodeTable = make_encode_table();

// Appends c unchanged, or '%' plus two uppercase hex digits when the table puts the byte in set: a
// space under kPathSet becomes "%20", and byte 0xC3 becomes "%C3" under any set.
void percent_encode(std::string& out, char c, EncodeSet set) {
  const auto b = static_cast<unsigned char>(c);
  if (kEncodeTable[b] & set) {
    constexpr char kHex[] = "0123456789ABCDEF";
    out += '%';
    out += kHex[b >> 4];
    out += kHex[b & 0xF];
  } else {
    out += c;
  }
}

void percent_encode(std::string& out, std::string_view text, EncodeSet set) {
  for (char c : text) percent_encode(out, c, set);
}

// Turns each '%' followed by two hex digits into that byte; "%41" becomes "A", while "%4" or "%zz"
// are copied as text. The result may hold bytes that are not valid UTF-8.
std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// The explicit length 17 keeps the leading NUL byte inside the view, where a plain literal would
// end.
constexpr std::string_view kForbiddenHostCodePoints{"\0\t\n\r #/:<>?@[\\]^|", 17};

constexpr bool is_forbidden_host_code_point(int c) {
  return c >= 0 && c < 0x80 && kForbiddenHostCodePoints.find(static_cast<char>(c)) != std::string_view::npos;
}

// Domains forbid everything hosts forbid plus C0 controls, '%' and DEL; the c >= 0 checks keep
// negative values out.
constexpr bool is_forbidden_domain_code_point(int c) {
  return is_forbidden_host_code_point(c) || (c >= 0 && c <= 0x1F) || c == '%' || c == 0x7F;
}

// ---------------------------------------------------------------------------------------------------------
// Schemes

bool is_special(std::string_view scheme) {
  return scheme == "http" || scheme == "https" || scheme == "ws" || scheme == "wss" || scheme == "ftp" ||
         scheme == "file";
}

// Only http, ws, https, wss and ftp have a default; file and non-special schemes get none, so
// parse_url never drops their port.
std::optional<std::uint16_t> default_port(std::string_view scheme) {
  if (scheme == "http" || scheme == "ws") return 80;
  if (scheme == "https" || scheme == "wss") return 443;
  if (scheme == "ftp") return 21;
  return std::nullopt;
}

// ---------------------------------------------------------------------------------------------------------
// IPv4 and IPv6

// The value of one dotted part (decimal, 0x hex or 0 octal), saturated above 2^32 so that overflow still
// fails the range checks; none when the part is not a number.
std::optional<std::uint64_t> parse_ipv4_number(std::string_view text) {
  // An empty part is not a number, so a host such as "1..2" cannot be IPv4.
  if (text.empty()) return std::nullopt;
  int radix = 10;
  // A leading "0x" selects hex and a leading zero octal: "0x1F" is 31, "017" is 15, and "0x" alone
  // has no digits left and reads as 0.
  if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    text.remove_prefix(2);
    radix = 16;
  } else if (text.size() >= 2 && text[0] == '0') {
    text.remove_prefix(1);
    radix = 8;
  }
  std::uint64_t value = 0;
  for (char c : text) {
    int digit;
    if (radix == 16 && is_hex(c)) {
      digit = hex_value(c);
    } else if (is_digit(c) && c - '0' < radix) {
      digit = c - '0';
    } else {
      return std::nullopt;
    }
    // Saturating at 2^33 keeps value * 16 + digit far from uint64 overflow while staying above
    // every range parse_ipv4 accepts.
    value = std::min<std::uint64_t>(value * radix + digit, std::uint64_t{1} << 33);
  }
  return value;
}

// Always returns at least one part: "a.b." gives "a", "b", "", and empty text gives one empty
// part, so back() is always valid.
std::vector<std::string_view> split_dots(std::string_view text) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t dot = text.find('.', start);
    parts.push_back(text.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) return parts;
    start = dot + 1;
  }
}

// Decides whether a host must be read as IPv4. One trailing dot is ignored, then the last label
// counts if it is all decimal digits or any form parse_ipv4_number accepts: "foo.0x10" and
// "1.2.3.4." are true, "example.com" and "." are false.
bool ends_in_a_number(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty()) {
    if (parts.size() == 1) return false;
    parts.pop_back();
  }
  const std::string_view last = parts.back();
  if (!last.empty() && std::all_of(last.begin(), last.end(), [](char c) { return is_digit(c); })) return true;
  return parse_ipv4_number(last).has_value();
}

std::optional<std::string> parse_ipv4(std::string_view text) {
  auto parts = split_dots(text);
  if (parts.back().empty() && parts.size() > 1) parts.pop_back();
  if (parts.size() > 4) return std::nullopt;
  std::vector<std::uint64_t> numbers;
  for (auto part : parts) {
    auto number = parse_ipv4_number(part);
    if (!number) return std::nullopt;
    numbers.push_back(*number);
  }
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) {
    if (numbers[i] > 255) return std::nullopt;
  }
  if (numbers.back() >= (std::uint64_t{1} << (8 * (5 - numbers.size())))) return std::nullopt;
  std::uint64_t address = numbers.back();
  // Part i lands in byte 3-i counted from the low end.
  for (std::size_t i = 0; i + 1 < numbers.size(); ++i) address += numbers[i] << (8 * (3 - i));
  std::string out;
  for (int shift = 24; shift >= 0; shift -= 8) {
    out += std::to_string((address >> shift) & 0xFF);
    if (shift) out += '.';
  }
  return out;
}

// Reads the text between the brackets into eight 16-bit pieces. compress records the piece index
// just after "::"; pieces read after it are slid to the end of the array, leaving zeros in the
// gap. A dotted IPv4 tail fills two pieces.
std::optional<std::array<std::uint16_t, 8>> parse_ipv6(std::string_view input) {
  std::array<std::uint16_t, 8> address{};
  int piece = 0;
  int compress = -1;
  std::size_t p = 0;
  // Returns -1 past the end, so every lookahead doubles as an end check.
  auto at = [&](std::size_t i) { return i < input.size() ? static_cast<unsigned char>(input[i]) : -1; };
  // A leading colon is only valid as "::"; piece 0 stays zero and compress becomes 1.
  if (at(p) == ':') {
    if (at(p + 1) != ':') return std::nullopt;
    p += 2;
    compress = ++piece;
  }
  while (at(p) != -1) {
    if (piece == 8) return std::nullopt;
    // This colon is the second half of "::", since the first was eaten after the previous piece; a
    // second "::" fails.
    if (at(p) == ':') {
      if (compress != -1) return std::nullopt;
      ++p;
      compress = ++piece;
      continue;
    }
    unsigned value = 0;
    int length = 0;
    // At most four hex digits per piece; a fifth makes the ':' or end check below fail.
    while (length < 4 && is_hex(at(p))) {
      value = value * 16 + hex_value(at(p));
      ++p;
      ++length;
    }
    // A dot after the digits means they began an IPv4 part, so p backs up over them and rereads
    // them as decimal. The tail needs two pieces, so piece may be at most 6.
    if (at(p) == '.') {
      if (length == 0) return std::nullopt;
      p -= length;
      if (piece > 6) return std::nullopt;
      int numbers_seen = 0;
      while (at(p) != -1) {
        int ipv4_piece = -1;
        if (numbers_seen > 0) {
          if (at(p) == '.' && numbers_seen < 4) {
            ++p;
          } else {
            return std::nullopt;
          }
        }
        if (!is_digit(at(p))) return std::nullopt;
        while (is_digit(at(p))) {
          const int number = at(p) - '0';
          if (ipv4_piece == -1) {
            ipv4_piece = number;
          } else if (ipv4_piece == 0) {
            return std::nullopt;
          } else {
            ipv4_piece = ipv4_piece * 10 + number;
          }
          if (ipv4_piece > 255) return std::nullopt;
          ++p;
        }
        address[piece] = static_cast<std::uint16_t>(address[piece] * 0x100 + ipv4_piece);
        ++numbers_seen;
        if (numbers_seen == 2 || numbers_seen == 4) ++piece;
      }
      if (numbers_seen != 4) return std::nullopt;
      break;
    }
    // A single colon must have more text after it; a trailing "::" is taken by the colon branch
    // above on the next pass.
    if (at(p) == ':') {
      ++p;
      if (at(p) == -1) return std::nullopt;
    } else if (at(p) != -1) {
      return std::nullopt;
    }
    address[piece] = static_cast<std::uint16_t>(value);
    ++piece;
  }
  // Pieces after "::" move right so the last lands in piece 7. For "1::2", 1 goes to piece 0, "::"
  // takes piece 1 and sets compress to 2, and 2 goes to piece 2. swaps is 1, so 2 trades places
  // with zero piece 7, giving 1,0,0,0,0,0,0,2. Without "::" all eight pieces must be present.
  if (compress != -1) {
    int swaps = piece - compress;
    piece = 7;
    while (piece != 0 && swaps > 0) {
      std::swap(address[piece], address[compress + swaps - 1]);
      --piece;
      --swaps;
    }
  } else if (piece != 8) {
    return std::nullopt;
  }
  return address;
}

// Writes each piece in lowercase hex without leading zeros, inside brackets.
std::string serialize_ipv6(const std::array<std::uint16_t, 8>& address) {
  // The first longest run of two or more zero pieces is written as "::".
  int compress = -1;
  // Starting best at 1 means a lone zero piece is never compressed, and only a strictly longer run
  // replaces an earlier one.
  int best = 1;
  for (int i = 0; i < 8;) {
    int j = i;
    while (j < 8 && address[j] == 0) ++j;
    if (j - i > best) {
      best = j - i;
      compress = i;
    }
    // Jumps over a whole zero run at once, or one nonzero piece.
    i = j == i ? i + 1 : j;
  }
  std::string out = "[";
  for (int i = 0; i < 8; ++i) {
    if (i == compress) {
      // A run in the middle needs only one more ':' because the piece before it already wrote its
      // own. A run reaching piece 7 ends the loop, so 1,0,0,0,0,0,0,0 gives "[1::]".
      out += i == 0 ? "::" : ":";
      i += best - 1;
      continue;
    }
    char digits[8];
    auto end = std::to_chars(digits, digits + sizeof digits, address[i], 16).ptr;
    out.append(digits, end);
    if (i != 7) out += ':';
  }
  out += ']';
  return out;
}

// ---------------------------------------------------------------------------------------------------------
// Hosts

const UIDNA* uts46() {
  // Opened once on first use and shared by every later call; a failure to open aborts the process.
  static const UIDNA* const idna = [] {
    UErrorCode status = U_ZERO_ERROR;
    const UIDNA* made = uidna_openUTS46(UIDNA_CHECK_BIDI | UIDNA_CHECK_CONTEXTJ |
                                            UIDNA_NONTRANSITIONAL_TO_ASCII | UIDNA_NONTRANSITIONAL_TO_UNICODE,
                                        &status);
    if (U_FAILURE(status)) std::abort();
    return made;
  }();
  return idna;
}

// ICU holds every label of a domain that has a right-to-left label to the right-to-left rules, so "1.ي"
// fails there; the web accepts it. Here only the labels that hold a right-to-left character (R, AL, AN) must
// be valid right-to-left labels (the six rules, read for such a label).
bool right_to_left_labels_ok(std::string_view ascii) {
  // Widening each byte suffices because the caller passes the ASCII output of ToASCII.
  const std::u16string wide(ascii.begin(), ascii.end());
  // Expanding punycode labels can lengthen the text. A result longer than the buffer sets a
  // failing status, which rejects the domain.
  std::u16string unicode(wide.size() * 2 + 16, u'\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  const int32_t length =
      uidna_nameToUnicode(uts46(), wide.data(), static_cast<int32_t>(wide.size()), unicode.data(),
                          static_cast<int32_t>(unicode.size()), &info, &status);
  if (U_FAILURE(status)) return false;
  unicode.resize(static_cast<std::size_t>(length));
  constexpr std::uint32_t kRtl = U_MASK(U_RIGHT_TO_LEFT) | U_MASK(U_RIGHT_TO_LEFT_ARABIC);
  constexpr std::uint32_t kEn = U_MASK(U_EUROPEAN_NUMBER);
  constexpr std::uint32_t kAn = U_MASK(U_ARABIC_NUMBER);
  constexpr std::uint32_t kNsm = U_MASK(U_DIR_NON_SPACING_MARK);
  constexpr std::uint32_t kAllowed =
      kRtl | kEn | kAn | kNsm | U_MASK(U_EUROPEAN_NUMBER_SEPARATOR) | U_MASK(U_COMMON_NUMBER_SEPARATOR) |
      U_MASK(U_EUROPEAN_NUMBER_TERMINATOR) | U_MASK(U_OTHER_NEUTRAL) | U_MASK(U_BOUNDARY_NEUTRAL);
  // Walks the labels between dots; the empty label after a trailing dot has no right-to-left class
  // and is skipped.
  for (std::size_t start = 0; start <= unicode.size();) {
    std::size_t end = std::min(unicode.find(u'.', start), unicode.size());
    std::vector<std::uint32_t> classes;
    std::uint32_t seen = 0;
    for (std::size_t i = start; i < end;) {
      UChar32 c;
      U16_NEXT(unicode.data(), i, end, c);
      classes.push_back(U_MASK(u_charDirection(c)));
      seen |= classes.back();
    }
    start = end + 1;
    // Labels without R, AL or AN are left alone, which lets "1" stand beside an Arabic label.
    if (!(seen & (kRtl | kAn))) continue;
    // A right-to-left label must start with R or AL, use only the allowed classes, and not mix
    // European and Arabic digits.
    if (!(classes.front() & kRtl) || (seen & ~kAllowed) || ((seen & kEn) && (seen & kAn))) return false;
    auto last = std::find_if(classes.rbegin(), classes.rend(), [](std::uint32_t d) { return d != kNsm; });
    // Trailing non-spacing marks are skipped; the last other character must be R, AL, EN or AN.
    if (last == classes.rend() || !(*last & (kRtl | kEn | kAn))) return false;
  }
  return true;
}

// UTS #46 ToASCII with CheckHyphens and VerifyDnsLength off: ICU always reports those checks, so their
// errors are ignored here.
std::optional<std::string> domain_to_ascii(std::string_view domain) {
  // Pure ASCII with no label beginning "xn--" in any case only needs lowercasing, so "Example.COM"
  // becomes "example.com" without calling ICU.
  const bool ascii = std::all_of(domain.begin(), domain.end(), [](char c) { return (c & 0x80) == 0; });
  if (ascii) {
    bool has_ace_label = false;
    for (auto label : split_dots(domain)) {
      if (label.size() >= 4 && lower(label[0]) == 'x' && lower(label[1]) == 'n' && label[2] == '-' &&
          label[3] == '-') {
        has_ace_label = true;
      }
    }
    if (!has_ace_label) {
      std::string out(domain);
      std::transform(out.begin(), out.end(), out.begin(), lower);
      return out;
    }
  }
  // Keeps the doubled buffer size plus slack inside the int32_t lengths ICU takes.
  if (domain.size() > INT32_MAX / 8) return std::nullopt;
  std::string out(domain.size() * 2 + 64, '\0');
  UIDNAInfo info = UIDNA_INFO_INITIALIZER;
  UErrorCode status = U_ZERO_ERROR;
  int32_t length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()),
                                          out.data(), static_cast<int32_t>(out.size()), &info, &status);
  // On overflow ICU reports the length it needs, so one retry uses exactly that size with fresh
  // info and status.
  if (status == U_BUFFER_OVERFLOW_ERROR) {
    out.assign(static_cast<std::size_t>(length), '\0');
    info = UIDNA_INFO_INITIALIZER;
    status = U_ZERO_ERROR;
    length = uidna_nameToASCII_UTF8(uts46(), domain.data(), static_cast<int32_t>(domain.size()), out.data(),
                                    static_cast<int32_t>(out.size()), &info, &status);
  }
  if (U_FAILURE(status)) return std::nullopt;
  out.resize(static_cast<std::size_t>(length));
  constexpr std::uint32_t kIgnored = UIDNA_ERROR_EMPTY_LABEL | UIDNA_ERROR_LABEL_TOO_LONG |
                                     UIDNA_ERROR_DOMAIN_NAME_TOO_LONG | UIDNA_ERROR_LEADING_HYPHEN |
                                     UIDNA_ERROR_TRAILING_HYPHEN | UIDNA_ERROR_HYPHEN_3_4;
  const std::uint32_t errors = info.errors & ~kIgnored;
  // A bidi error alone is judged again by the per-label check; any other remaining error rejects
  // the domain.
  if (errors != 0 && !(errors == UIDNA_ERROR_BIDI && right_to_left_labels_ok(out))) return std::nullopt;
  // A domain that maps to nothing is no host.
  if (out.empty()) return std::nullopt;
  return out;
}

// Non-special hosts keep their text: a forbidden host code point rejects it, and only controls,
// DEL and non-ASCII bytes are percent-encoded.
std::optional<std::string> parse_opaque_host(std::string_view input) {
  for (char c : input) {
    if (is_forbidden_host_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  std::string out;
  percent_encode(out, input, kC0ControlSet);
  return out;
}

// Bracketed input is always IPv6, whatever the scheme. Otherwise is_opaque picks the opaque route.
// Every other host is a domain, which is percent-decoded, mapped to ASCII and checked for
// forbidden bytes; if its last label is numeric, it must parse as IPv4.
std::optional<std::string> parse_host(std::string_view input, bool is_opaque) {
  if (!input.empty() && input.front() == '[') {
    if (input.back() != ']' || input.size() < 2) return std::nullopt;
    auto address = parse_ipv6(input.substr(1, input.size() - 2));
    if (!address) return std::nullopt;
    return serialize_ipv6(*address);
  }
  if (is_opaque) return parse_opaque_host(input);
  // Bytes that do not decode as UTF-8 reach ICU as they are; it reads them as U+FFFD, which it refuses.
  auto ascii = domain_to_ascii(percent_decode(input));
  if (!ascii) return std::nullopt;
  for (char c : *ascii) {
    if (is_forbidden_domain_code_point(static_cast<unsigned char>(c))) return std::nullopt;
  }
  if (ends_in_a_number(*ascii)) return parse_ipv4(*ascii);
  return ascii;
}

// ---------------------------------------------------------------------------------------------------------
// Paths (kept serialised: each segment is "/" + its text)

bool is_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && (text[1] == ':' || text[1] == '|');
}

bool is_normalized_windows_drive_letter(std::string_view text) {
  return text.size() == 2 && is_alpha(text[0]) && text[1] == ':';
}

// True for a drive letter alone or followed by '/', '\', '?' or '#', so "C:x" does not count.
bool starts_with_windows_drive_letter(std::string_view text) {
  if (text.size() < 2 || !is_windows_drive_letter(text.substr(0, 2))) return false;
  if (text.size() == 2) return true;
  const char third = text[2];
  return third == '/' || third == '\\' || third == '?' || third == '#';
}

// Paths start with '/', so the first segment runs from index 1 to the next slash: "/C:/x" gives
// "C:", and an empty path gives an empty view.
std::string_view first_segment(std::string_view path) {
  if (path.empty()) return {};
  const std::size_t end = path.find('/', 1);
  return path.substr(1, end == std::string_view::npos ? std::string_view::npos : end - 1);
}

// Drops the last segment by erasing from its leading slash: "/a/b" becomes "/a", "/a" becomes
// empty. A file path whose only segment is a normalized drive letter such as "/C:" keeps it.
void shorten_path(Url& url) {
  if (url.path.empty()) return;
  const std::size_t last = url.path.rfind('/');
  if (url.scheme == "file" && last == 0 && is_normalized_windows_drive_letter(first_segment(url.path)))
    return;
  url.path.erase(last);
}

// lower_text must already be lowercase; only text is folded.
bool equals_ignoring_case(std::string_view text, std::string_view lower_text) {
  return text.size() == lower_text.size() && std::equal(text.begin(), text.end(), lower_text.begin(),
                                                        [](char a, char b) { return lower(a) == b; });
}

// Dot segments may be spelled with "%2e" in either case, so "%2E" counts as "." and ".%2E" as
// "..".
bool is_single_dot(std::string_view s) {
  return s == "." || equals_ignoring_case(s, "%2e");
}

bool is_double_dot(std::string_view s) {
  return s == ".." || equals_ignoring_case(s, ".%2e") || equals_ignoring_case(s, "%2e.") ||
         equals_ignoring_case(s, "%2e%2e");
}

// ---------------------------------------------------------------------------------------------------------
// Input

bool is_c0_or_space(char c) {
  // Covers C0 controls and space; the unsigned cast keeps bytes from 0x80 above the limit.
  return static_cast<unsigned char>(c) <= 0x20;
}
bool is_tab_or_newline(char c) {
  return c == '\t' || c == '\n' || c == '\r';
}

// Trims C0 controls and spaces, drops tabs and newlines, and mends invalid UTF-8 into U+FFFD.
std::string preprocess(std::string_view input) {
  while (!input.empty() && is_c0_or_space(input.front())) input.remove_prefix(1);
  while (!input.empty() && is_c0_or_space(input.back())) input.remove_suffix(1);
  std::string out;
  out.reserve(input.size());
  // U8_NEXT takes unsigned bytes and a signed index, hence the casts.
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(input.data());
  const auto length = static_cast<std::int64_t>(input.size());
  for (std::int64_t i = 0; i < length;) {
    if (bytes[i] < 0x80) {
      if (!is_tab_or_newline(input[i])) out += input[i];
      ++i;
      continue;
    }
    const std::int64_t start = i;
    UChar32 c;
    // Advances i past one sequence; a negative c marks a malformed one, which is written as U+FFFD
    // in UTF-8.
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      out += "\xEF\xBF\xBD";
    } else {
      out.append(input.substr(start, i - start));
    }
  }
  return out;
}

// Each case of parse_url's switch reads the byte at p and may step p back by one so the next state
// sees it again.
enum class State {
  kSchemeStart,
  kScheme,
  kNoScheme,
  kSpecialRelativeOrAuthority,
  kPathOrAuthority,
  kRelative,
  kRelativeSlash,
  kSpecialAuthoritySlashes,
  kSpecialAuthorityIgnoreSlashes,
  kAuthority,
  kHost,
  kPort,
  kFile,
  kFileSlash,
  kFileHost,
  kPathStart,
  kPath,
  kOpaquePath,
  kQuery,
  kFragment,
};

// Marks the position one past the end; states must handle it, since the loop stops only after
// reading it.
constexpr int kEof = -1;

}  // namespace

// Writes scheme, then "//" and the authority whenever a host exists (even the empty host of a file
// URL), then path, "?" query and "#" fragment. Userinfo appears only when username or password is
// non-empty, and the ':' only with a password.
std::string Url::href() const {
  std::string out = scheme;
  out += ':';
  if (host) {
    out += "//";
    if (!username.empty() || !password.empty()) {
      out += username;
      if (!password.empty()) {
        out += ':';
        out += password;
      }
      out += '@';
    }
    out += *host;
    if (port) {
      out += ':';
      out += std::to_string(*port);
    }
  } else if (!opaque_path && path.starts_with("//")) {
    out += "/.";
  }
  out += path;
  if (query) {
    out += '?';
    out += *query;
  }
  if (fragment) {
    out += '#';
    out += *fragment;
  }
  return out;
}

// Returns none on any failure; base may be null and only supplies parts for relative input. buffer
// collects scheme, userinfo, host, port, segment or query text until a state decides what it is.
std::optional<Url> parse_url(std::string_view raw_input, const Url* base) {
  const std::string input = preprocess(raw_input);
  const auto size = static_cast<std::ptrdiff_t>(input.size());
  Url url;
  bool special = false;
  State state = State::kSchemeStart;
  std::string buffer;
  // These flags span the authority and host states: the '@' and ':' flags outlive each userinfo
  // chunk, and brackets stop IPv6 colons from starting a port.
  bool at_sign_seen = false;
  bool inside_brackets = false;
  bool password_token_seen = false;
  // "?" starts the query and "#" the fragment wherever a path may end.
  auto enter_query_or_fragment = [&](int ch) {
    if (ch == '?') {
      url.query = "";
      state = State::kQuery;
    } else if (ch == '#') {
      url.fragment = "";
      state = State::kFragment;
    } else {
      return false;
    }
    return true;
  };

  // States may move p back to reread the current byte, or to -1 to restart; the loop's ++p then
  // lands on the right place.
  for (std::ptrdiff_t p = 0;; ++p) {
    // Bytes are read as unsigned so non-ASCII never equals kEof.
    const int c = p < size ? static_cast<unsigned char>(input[p]) : kEof;
    auto remaining_starts_with = [&](char next) { return p + 1 < size && input[p + 1] == next; };
    // The text from the current byte on, or empty at the end.
    auto rest = [&] { return std::string_view(input).substr(static_cast<std::size_t>(std::min(p, size))); };

    switch (state) {
      case State::kSchemeStart:
        // A scheme must start with a letter; anything else, empty input included, goes to
        // kNoScheme without consuming the byte.
        if (is_alpha(c)) {
          buffer += lower(static_cast<char>(c));
          state = State::kScheme;
        } else {
          state = State::kNoScheme;
          --p;
        }
        break;

      case State::kScheme:
        if (is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.') {
          buffer += lower(static_cast<char>(c));
        } else if (c == ':') {
          url.scheme = std::move(buffer);
          buffer.clear();
          special = is_special(url.scheme);
          if (url.scheme == "file") {
            state = State::kFile;
          } else if (special && base && base->scheme == url.scheme) {
            state = State::kSpecialRelativeOrAuthority;
          } else if (special) {
            state = State::kSpecialAuthoritySlashes;
          } else if (remaining_starts_with('/')) {
            state = State::kPathOrAuthority;
            ++p;
          } else {
            url.opaque_path = true;
            state = State::kOpaquePath;
          }
        } else {
          // No ':' ended the scheme, so the whole input is read again as schemeless; p = -1
          // becomes 0 after ++p.
          buffer.clear();
          state = State::kNoScheme;
          p = -1;
        }
        break;

      case State::kNoScheme:
        // Schemeless input needs a base; against an opaque-path base only a fragment such as "#x"
        // is allowed, keeping the base path and query.
        if (!base || (base->opaque_path && c != '#')) return std::nullopt;
        if (base->opaque_path) {
          url.scheme = base->scheme;
          special = is_special(url.scheme);
          url.path = base->path;
          url.opaque_path = true;
          url.query = base->query;
          url.fragment = "";
          state = State::kFragment;
        } else {
          state = base->scheme == "file" ? State::kFile : State::kRelative;
          --p;
        }
        break;

      case State::kSpecialRelativeOrAuthority:
        if (c == '/' && remaining_starts_with('/')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
          ++p;
        } else {
          state = State::kRelative;
          --p;
        }
        break;

      case State::kPathOrAuthority:
        if (c == '/') {
          state = State::kAuthority;
        } else {
          state = State::kPath;
          --p;
        }
        break;

      // A leading '/' (or '\' for special schemes) leaves the base's authority undecided; any
      // other input copies the base's authority, path and query.
      case State::kRelative:
        url.scheme = base->scheme;
        special = is_special(url.scheme);
        if (c == '/' || (special && c == '\\')) {
          state = State::kRelativeSlash;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          url.path = base->path;
          url.query = base->query;
          // "?q" or "#f" keep the base path, and empty input keeps even the base query. Anything
          // else drops the query and the last segment, so "c" against "/a/b" gives "/a/c".
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            shorten_path(url);
            state = State::kPath;
            --p;
          }
        }
        break;

      case State::kRelativeSlash:
        // A second slash starts a network-path reference like "//host/x"; otherwise the path is
        // absolute and the base authority stays.
        if (special && (c == '/' || c == '\\')) {
          state = State::kSpecialAuthorityIgnoreSlashes;
        } else if (c == '/') {
          state = State::kAuthority;
        } else {
          url.username = base->username;
          url.password = base->password;
          url.host = base->host;
          url.port = base->port;
          state = State::kPath;
          --p;
        }
        break;

      // Consumes "//" when present; missing slashes are tolerated, so "http:example.com" still
      // reaches the authority.
      case State::kSpecialAuthoritySlashes:
        state = State::kSpecialAuthorityIgnoreSlashes;
        if (c == '/' && remaining_starts_with('/')) {
          ++p;
        } else {
          --p;
        }
        break;

      case State::kSpecialAuthorityIgnoreSlashes:
        // Any number of '/' and '\' are skipped before the authority.
        if (c != '/' && c != '\\') {
          state = State::kAuthority;
          --p;
        }
        break;

      case State::kAuthority:
        // Each '@' commits buffer to the userinfo. An earlier '@' is put back as "%40" in front of
        // the later text, and the first ':' overall splits username from password, so "a:b@c@h"
        // gives username "a" and password "b%40c".
        if (c == '@') {
          if (at_sign_seen) buffer.insert(0, "%40");
          at_sign_seen = true;
          for (char b : buffer) {
            if (b == ':' && !password_token_seen) {
              password_token_seen = true;
              continue;
            }
            percent_encode(password_token_seen ? url.password : url.username, b, kUserinfoSet);
          }
          buffer.clear();
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (at_sign_seen && buffer.empty()) return std::nullopt;
          p -= static_cast<std::ptrdiff_t>(buffer.size()) + 1;
          buffer.clear();
          state = State::kHost;
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kHost:
        if (c == ':' && !inside_brackets) {
          // An empty host before ':' fails for every scheme.
          if (buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPort;
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          --p;
          if (special && buffer.empty()) return std::nullopt;
          auto host = parse_host(buffer, !special);
          if (!host) return std::nullopt;
          url.host = std::move(*host);
          buffer.clear();
          state = State::kPathStart;
        } else {
          if (c == '[') inside_brackets = true;
          if (c == ']') inside_brackets = false;
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPort:
        if (is_digit(c)) {
          buffer += static_cast<char>(c);
        } else if (c == kEof || c == '/' || c == '?' || c == '#' || (special && c == '\\')) {
          if (!buffer.empty()) {
            std::uint32_t port = 0;
            for (char d : buffer) {
              // Checked after each digit, so long inputs stop before the uint32 can overflow;
              // "0080" reads as 80.
              port = port * 10 + static_cast<std::uint32_t>(d - '0');
              if (port > 65535) return std::nullopt;
            }
            if (default_port(url.scheme) == port) {
              url.port.reset();
            } else {
              url.port = static_cast<std::uint16_t>(port);
            }
            buffer.clear();
          }
          state = State::kPathStart;
          --p;
        } else {
          return std::nullopt;
        }
        break;

      case State::kFile:
        url.scheme = "file";
        special = true;
        // Every file URL has a host, empty unless set later.
        url.host = "";
        if (c == '/' || c == '\\') {
          state = State::kFileSlash;
        } else if (base && base->scheme == "file") {
          url.host = base->host;
          url.path = base->path;
          url.query = base->query;
          if (!enter_query_or_fragment(c) && c != kEof) {
            url.query.reset();
            if (!starts_with_windows_drive_letter(rest())) {
              shorten_path(url);
            } else {
              url.path.clear();
            }
            state = State::kPath;
            --p;
          }
        } else {
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileSlash:
        if (c == '/' || c == '\\') {
          state = State::kFileHost;
        } else {
          if (base && base->scheme == "file") {
            url.host = base->host;
            const std::string_view base_first = first_segment(base->path);
            if (!starts_with_windows_drive_letter(rest()) && is_normalized_windows_drive_letter(base_first)) {
              url.path += '/';
              url.path += base_first;
            }
          }
          state = State::kPath;
          --p;
        }
        break;

      case State::kFileHost:
        if (c == kEof || c == '/' || c == '\\' || c == '?' || c == '#') {
          --p;
          // buffer is kept, so kPath appends it as the first segment and turns a '|' into ':'.
          if (is_windows_drive_letter(buffer)) {
            // "file://C:/x": the drive letter is the path's first segment, not a host.
            state = State::kPath;
          } else if (buffer.empty()) {
            url.host = "";
            state = State::kPathStart;
          } else {
            auto host = parse_host(buffer, false);
            if (!host) return std::nullopt;
            if (*host == "localhost") host->clear();
            url.host = std::move(*host);
            buffer.clear();
            state = State::kPathStart;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kPathStart:
        // One leading '/' or '\' is eaten because kPath puts a slash before every segment itself.
        if (special) {
          state = State::kPath;
          if (c != '/' && c != '\\') --p;
        } else if (!enter_query_or_fragment(c) && c != kEof) {
          state = State::kPath;
          if (c != '/') --p;
        }
        break;

      case State::kPath:
        // A segment ends at a slash, '?', '#' or the end. ".." removes the previous segment and
        // "." adds nothing, but either one at the end keeps a trailing slash: "/a/b/.." and "/a/."
        // both become "/a/".
        if (c == kEof || c == '/' || (special && c == '\\') || c == '?' || c == '#') {
          const bool slash = c == '/' || (special && c == '\\');
          if (is_double_dot(buffer)) {
            shorten_path(url);
            if (!slash) url.path += '/';
          } else if (is_single_dot(buffer)) {
            if (!slash) url.path += '/';
          } else {
            // Only the first segment of a file path can be a drive letter; there "C|" is written
            // "C:".
            if (url.scheme == "file" && url.path.empty() && is_windows_drive_letter(buffer)) buffer[1] = ':';
            url.path += '/';
            url.path += buffer;
          }
          buffer.clear();
          // Moves to query or fragment on '?' or '#'; a slash or the end stays in kPath.
          enter_query_or_fragment(c);
        } else {
          // Other bytes go into the segment encoded with the path set, so a space becomes "%20"
          // while '%' stays as is.
          percent_encode(buffer, static_cast<char>(c), kPathSet);
        }
        break;

      case State::kOpaquePath:
        if (c == '?' || c == '#' || c == kEof) {
          // An opaque path never ends in a bare space, so that the serialised URL reads back the same.
          while (url.path.ends_with(' ')) url.path.pop_back();
          enter_query_or_fragment(c);
        } else {
          // Only controls, DEL and non-ASCII bytes are encoded, so "mailto:a b" keeps its space.
          percent_encode(url.path, static_cast<char>(c), kC0ControlSet);
        }
        break;

      case State::kQuery:
        if (c == '#' || c == kEof) {
          // The query is gathered whole and encoded at its end; special schemes also encode the
          // apostrophe, so "?a'b" gives "a%27b" for http.
          percent_encode(*url.query, buffer, special ? kSpecialQuerySet : kQuerySet);
          buffer.clear();
          if (c == '#') {
            url.fragment = "";
            state = State::kFragment;
          }
        } else {
          buffer += static_cast<char>(c);
        }
        break;

      case State::kFragment:
        // Every later byte, '#' included, stays in the fragment.
        if (c != kEof) percent_encode(*url.fragment, static_cast<char>(c), kFragmentSet);
        break;
    }

    // The end is handled once per state: a state that steps back at kEof leaves p below size, so
    // the next state sees kEof again.
    if (p >= size) break;
  }
  return url;
}

}  // namespace kr
