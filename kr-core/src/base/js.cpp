#include "base/js.hpp"

#include <boost/json/basic_parser_impl.hpp>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "base/json_long_literals.hpp"
#include "base/text.hpp"

namespace kr {
namespace {

// ---------------------------------------------------------------------------------------------------------
// Exact decimal literals

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

// For a literal that std::from_chars found out of range: whether it is too large (true) or too small. The
// decimal order of its first significant digit plus its exponent tells, since out of range means beyond
// about 1e308 or below about 1e-324. `literal` has no sign and holds digits, an optional point and fraction,
// and an optional exponent.
bool literal_overflows(std::string_view literal) {
  std::size_t i = 0;
  std::int64_t order = 0;
  bool significant = false;
  while (i < literal.size() && is_digit(literal[i])) ++i;
  for (std::size_t k = 0; k < i; ++k) {
    if (literal[k] != '0') {
      order = static_cast<std::int64_t>(i - k) - 1;
      significant = true;
      break;
    }
  }
  if (i < literal.size() && literal[i] == '.') {
    ++i;
    std::int64_t zeros = 0;
    while (i < literal.size() && is_digit(literal[i])) {
      if (!significant) {
        if (literal[i] == '0') {
          ++zeros;
        } else {
          order = -(zeros + 1);
          significant = true;
        }
      }
      ++i;
    }
  }
  if (!significant) return false;
  std::int64_t exponent = 0;
  if (i < literal.size() && (literal[i] == 'e' || literal[i] == 'E')) {
    ++i;
    bool negative = false;
    if (i < literal.size() && (literal[i] == '+' || literal[i] == '-')) negative = literal[i++] == '-';
    // Clamped: anything past a few thousand decides the same way.
    for (; i < literal.size() && is_digit(literal[i]); ++i)
      exponent = std::min<std::int64_t>(exponent * 10 + (literal[i] - '0'), 1'000'000'000);
    if (negative) exponent = -exponent;
  }
  return order + exponent > 0;
}

// The nearest double of a literal already checked against the decimal grammar (optional "-", no "+"). Too
// large gives none; too small gives a zero of the literal's sign.
std::optional<double> decimal_value(std::string_view literal) {
  double value = 0;
  const char* first = literal.data();
  const char* last = first + literal.size();
  auto [end, ec] = std::from_chars(first, last, value);
  if (ec == std::errc() && end == last) return value;
  if (ec != std::errc::result_out_of_range || end != last) std::abort();
  const bool negative = !literal.empty() && literal.front() == '-';
  if (literal_overflows(literal.substr(negative ? 1 : 0))) return std::nullopt;
  return negative ? -0.0 : 0.0;
}

bool equals_ignoring_case(std::string_view text, std::string_view lower_word) {
  return std::ranges::equal(text, lower_word, [](char a, char b) {
    return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
  });
}

// ---------------------------------------------------------------------------------------------------------
// Reader

class ReaderErrorCategory final : public boost::system::error_category {
 public:
  ReaderErrorCategory() noexcept {}
  const char* name() const noexcept override { return "kr.json"; }
  std::string message(int) const override { return "number out of range"; }
};

const ReaderErrorCategory& reader_errors() {
  static const ReaderErrorCategory category;
  return category;
}

// A key given twice in one object is kept under a name no text read can have (0xFF never occurs in UTF-8),
// the number of its original in `renamed` after it, until the copies are merged.
constexpr std::string_view kRenamedKey = "\xFF\xFF";

// Builds values on a value_stack like Boost's own handler, but takes doubles from their text exactly, and
// a long literal's text decoded ahead (see json_long_literals.hpp) in place of the "" it was given. Notes
// whether an object may hold a key twice (by a hash of each key); when `merging`, it keeps each later copy
// of a key under a name of its own instead, for merge_renamed.
struct ExactHandler {
  static constexpr std::size_t max_object_size = boost::json::object::max_size();
  static constexpr std::size_t max_array_size = boost::json::array::max_size();
  static constexpr std::size_t max_key_size = boost::json::string::max_size();
  static constexpr std::size_t max_string_size = boost::json::string::max_size();

  using error_code = boost::json::error_code;
  using string_view = boost::json::string_view;

  boost::json::value_stack st;
  // The earlier parts of a number that arrived across several writes.
  std::string number;
  // What the next literal, given as "", stands for.
  std::optional<std::string_view> replacement;

  // The keys of the objects being read, innermost last: their hashes (FNV-1a) from `key_starts` on.
  std::vector<std::uint64_t> key_hashes;
  std::vector<std::size_t> key_starts;
  std::uint64_t key_hash = kFnvOffset;
  bool maybe_duplicates = false;
  // Merging: the keys themselves, and the originals of the renamed copies.
  bool merging = false;
  std::vector<std::set<std::string, std::less<>>> keys;
  std::string key;
  std::vector<std::string> renamed;

  static constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
  static std::uint64_t hashed(std::uint64_t hash, string_view s) {
    for (const char c : s) hash = (hash ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    return hash;
  }

  ExactHandler(unsigned char* temp, std::size_t size) : st({}, temp, size) {}

  bool on_document_begin(error_code&) { return true; }
  bool on_document_end(error_code&) { return true; }
  bool on_object_begin(error_code&) {
    if (merging)
      keys.emplace_back();
    else
      key_starts.push_back(key_hashes.size());
    return true;
  }
  bool on_object_end(std::size_t n, error_code&) {
    if (merging) {
      keys.pop_back();
    } else {
      const auto first = key_hashes.begin() + static_cast<std::ptrdiff_t>(key_starts.back());
      if (!maybe_duplicates && n > 1) {
        std::sort(first, key_hashes.end());
        maybe_duplicates = std::adjacent_find(first, key_hashes.end()) != key_hashes.end();
      }
      key_hashes.erase(first, key_hashes.end());
      key_starts.pop_back();
    }
    st.push_object(n);
    return true;
  }
  bool on_array_begin(error_code&) { return true; }
  bool on_array_end(std::size_t n, error_code&) {
    st.push_array(n);
    return true;
  }
  bool on_key_part(string_view s, std::size_t, error_code&) {
    if (merging) {
      key.append(s.data(), s.size());
      return true;
    }
    key_hash = hashed(key_hash, s);
    st.push_chars(s);
    return true;
  }
  bool on_key(string_view s, std::size_t, error_code&) {
    const string_view text = take_replacement(s);
    if (merging) {
      key.append(text.data(), text.size());
      if (keys.back().insert(key).second) {
        st.push_key(key);
      } else {
        const std::string name = std::string(kRenamedKey) + std::to_string(renamed.size());
        renamed.push_back(key);
        st.push_key(name);
      }
      key.clear();
      return true;
    }
    key_hashes.push_back(hashed(key_hash, text));
    key_hash = kFnvOffset;
    st.push_key(text);
    return true;
  }
  bool on_string_part(string_view s, std::size_t, error_code&) {
    st.push_chars(s);
    return true;
  }
  bool on_string(string_view s, std::size_t, error_code&) {
    st.push_string(take_replacement(s));
    return true;
  }
  bool on_number_part(string_view s, error_code&) {
    number.append(s.data(), s.size());
    return true;
  }
  bool on_int64(std::int64_t i, string_view, error_code&) {
    number.clear();
    st.push_int64(i);
    return true;
  }
  bool on_uint64(std::uint64_t u, string_view, error_code&) {
    number.clear();
    st.push_uint64(u);
    return true;
  }
  bool on_double(double, string_view s, error_code& ec) {
    std::string_view text(s.data(), s.size());
    if (!number.empty()) {
      number.append(s.data(), s.size());
      text = number;
    }
    const std::optional<double> value = decimal_value(text);
    number.clear();
    if (!value) {
      ec.assign(1, reader_errors());
      return false;
    }
    st.push_double(*value);
    return true;
  }
  bool on_bool(bool b, error_code&) {
    st.push_bool(b);
    return true;
  }
  bool on_null(error_code&) {
    st.push_null();
    return true;
  }
  bool on_comment_part(string_view, error_code&) { return true; }
  bool on_comment(string_view, error_code&) { return true; }

  string_view take_replacement(string_view s) {
    if (!replacement) return s;
    if (!s.empty()) std::abort();
    const std::string_view text = *replacement;
    replacement.reset();
    return {text.data(), text.size()};
  }
};

boost::json::parse_options reader_options() {
  boost::json::parse_options options;
  options.max_depth = kMaxJsonDepth;
  return options;
}

// Boost's reader over one text, fed in pieces.
class Reader {
 public:
  Reader() : parser_(reader_options(), temp_, sizeof temp_) { parser_.handler().st.reset(); }

  // The reader's error message, if this piece brought an error; `more` tells whether pieces follow.
  std::optional<std::string> write(std::string_view piece, bool more) {
    boost::json::error_code ec;
    const std::size_t used = parser_.write_some(more, piece.data(), piece.size(), ec);
    if (ec) return ec.message();
    if (used < piece.size()) return make_error_code(boost::json::error::extra_data).message();
    return std::nullopt;
  }

  void replace_next_literal(std::string_view text) { parser_.handler().replacement = text; }
  // The reader took the "" it was given, without an error, as a literal: it must have used the replacement.
  void expect_replaced() const {
    if (parser_.handler().replacement) std::abort();
  }

  Json release() { return parser_.handler().st.release(); }

  // Whether an object read may hold a key twice; then the text is read again, merging.
  bool maybe_duplicates() const { return parser_.handler().maybe_duplicates; }
  void merge_duplicates() { parser_.handler().merging = true; }
  const std::vector<std::string>& renamed() const { return parser_.handler().renamed; }

 private:
  // Small documents build without touching the heap for the stack itself.
  unsigned char temp_[4096];
  boost::json::basic_parser<ExactHandler> parser_;
};

// ---------------------------------------------------------------------------------------------------------
// Writer

// Bytes that a JSON text must escape: '"', '\' and controls below U+0020.
constexpr bool needs_escape(unsigned char c) {
  return c < 0x20 || c == '"' || c == '\\';
}

// Whether any of the eight bytes of `word` needs an escape (exact: no false answers either way).
constexpr bool word_needs_escape(std::uint64_t word) {
  constexpr std::uint64_t kOnes = 0x0101010101010101;
  constexpr std::uint64_t kHighs = 0x8080808080808080;
  const std::uint64_t quote = word ^ (kOnes * '"');
  const std::uint64_t backslash = word ^ (kOnes * '\\');
  const std::uint64_t below_space = (word - kOnes * 0x20) & ~word;
  const std::uint64_t is_quote = (quote - kOnes) & ~quote;
  const std::uint64_t is_backslash = (backslash - kOnes) & ~backslash;
  return ((below_space | is_quote | is_backslash) & kHighs) != 0;
}

void append_escape(std::string& out, unsigned char c) {
  static constexpr char kHex[] = "0123456789abcdef";
  switch (c) {
    case '"':
      out.append("\\\"", 2);
      return;
    case '\\':
      out.append("\\\\", 2);
      return;
    case '\b':
      out.append("\\b", 2);
      return;
    case '\f':
      out.append("\\f", 2);
      return;
    case '\n':
      out.append("\\n", 2);
      return;
    case '\r':
      out.append("\\r", 2);
      return;
    case '\t':
      out.append("\\t", 2);
      return;
    default: {
      const char escape[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(escape, 6);
    }
  }
}

void append_string(std::string& out, std::string_view text) {
  out.reserve(out.size() + text.size() + 2);
  out.push_back('"');
  const char* run = text.data();
  const char* p = run;
  const char* const end = run + text.size();
  while (p < end) {
    // Plain runs go eight bytes at a time and are copied whole.
    while (end - p >= 8) {
      std::uint64_t word;
      std::memcpy(&word, p, 8);
      if (word_needs_escape(word)) break;
      p += 8;
    }
    const char* const stop = std::min(end, p + 8);
    while (p < stop && !needs_escape(static_cast<unsigned char>(*p))) ++p;
    if (p < stop) {
      out.append(run, static_cast<std::size_t>(p - run));
      append_escape(out, static_cast<unsigned char>(*p));
      run = ++p;
    }
  }
  out.append(run, static_cast<std::size_t>(end - run));
  out.push_back('"');
}

template <class Integer>
void append_integer(std::string& out, Integer value) {
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, static_cast<std::size_t>(result.ptr - buffer));
}

// The shortest digits that read back exactly, laid out as fixed notation while the decimal point stays within
// 16 digits of the first one (whole values keep ".0"), else as d.ddde<exp> without "+" or padding.
void append_double(std::string& out, double value) {
  if (!std::isfinite(value)) {
    // A value can only hold one through a caller's mistake; JSON has no such number.
    out.append("null", 4);
    return;
  }
  char buffer[40];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  std::string_view text(buffer, static_cast<std::size_t>(result.ptr - buffer));
  if (text.front() == '-') {
    out.push_back('-');
    text.remove_prefix(1);
  }
  const std::size_t e = text.find('e');
  int exponent = 0;
  std::from_chars(text.data() + e + (text[e + 1] == '+' ? 2 : 1), text.data() + text.size(), exponent);
  char digits[24];
  int n = 0;
  for (char c : text.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  const int point = exponent + 1;  // digits before the decimal point
  if (point >= n && point <= 16) {
    out.append(digits, static_cast<std::size_t>(n));
    out.append(static_cast<std::size_t>(point - n), '0');
    out.append(".0", 2);
  } else if (point > 0 && point <= 16) {
    out.append(digits, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits + point, static_cast<std::size_t>(n - point));
  } else if (point > -5 && point <= 0) {
    out.append("0.", 2);
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits, static_cast<std::size_t>(n));
  } else {
    out.push_back(digits[0]);
    if (n > 1) {
      out.push_back('.');
      out.append(digits + 1, static_cast<std::size_t>(n - 1));
    }
    out.push_back('e');
    append_integer(out, point - 1);
  }
}

void append_value(std::string& out, const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      out.append("null", 4);
      return;
    case boost::json::kind::bool_:
      if (value.get_bool()) {
        out.append("true", 4);
      } else {
        out.append("false", 5);
      }
      return;
    case boost::json::kind::int64:
      append_integer(out, value.get_int64());
      return;
    case boost::json::kind::uint64:
      append_integer(out, value.get_uint64());
      return;
    case boost::json::kind::double_:
      append_double(out, value.get_double());
      return;
    case boost::json::kind::string: {
      const boost::json::string& text = value.get_string();
      append_string(out, {text.data(), text.size()});
      return;
    }
    case boost::json::kind::array: {
      out.push_back('[');
      bool first = true;
      for (const Json& element : value.get_array()) {
        if (!first) out.push_back(',');
        first = false;
        append_value(out, element);
      }
      out.push_back(']');
      return;
    }
    case boost::json::kind::object: {
      out.push_back('{');
      bool first = true;
      for (const auto& entry : value.get_object()) {
        if (!first) out.push_back(',');
        first = false;
        append_string(out, {entry.key().data(), entry.key().size()});
        out.push_back(':');
        append_value(out, entry.value());
      }
      out.push_back('}');
      return;
    }
  }
  std::abort();
}

// ---------------------------------------------------------------------------------------------------------
// Coercions

// The double value of a number; nullopt for every other kind.
std::optional<double> number_of(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::int64:
      return static_cast<double>(value.get_int64());
    case boost::json::kind::uint64:
      return static_cast<double>(value.get_uint64());
    case boost::json::kind::double_:
      return value.get_double();
    default:
      return std::nullopt;
  }
}

bool is_integral(double value) {
  return std::isfinite(value) && std::trunc(value) == value;
}

// ---------------------------------------------------------------------------------------------------------
// Keys given twice

// `into` with `from`, a later copy of the same key: two objects member by member, anything else replaced.
void merge_copy(Json& into, Json from) {
  if (!into.is_object() || !from.is_object()) {
    into = std::move(from);
    return;
  }
  JsonObject& object = into.as_object();
  for (auto& item : from.as_object()) {
    if (Json* same = object.if_contains(item.key()))
      merge_copy(*same, std::move(item.value()));
    else
      object.emplace(item.key(), std::move(item.value()));
  }
}

// Every renamed copy merged into the copy of its key before it, which keeps its place.
void merge_renamed(Json& value, const std::vector<std::string>& renamed) {
  if (value.is_array()) {
    for (Json& element : value.as_array()) merge_renamed(element, renamed);
    return;
  }
  if (!value.is_object()) return;
  bool holds_copies = false;
  for (auto& item : value.as_object()) {
    merge_renamed(item.value(), renamed);
    holds_copies = holds_copies || item.key().starts_with(kRenamedKey);
  }
  if (!holds_copies) return;
  JsonObject merged;
  merged.reserve(value.as_object().size());
  for (auto& item : value.as_object()) {
    const std::string_view key = item.key();
    if (!key.starts_with(kRenamedKey)) {
      merged.emplace(key, std::move(item.value()));
      continue;
    }
    std::size_t index = 0;
    std::from_chars(key.data() + kRenamedKey.size(), key.data() + key.size(), index);
    merge_copy(merged.at(renamed.at(index)), std::move(item.value()));
  }
  value = std::move(merged);
}

// Reads the text that `feed` gives a reader; again, merging, when an object may hold a key twice.
template <class Feed>
Result<Json> read_merging_duplicates(Feed feed) {
  Reader reader;
  if (auto error = feed(reader)) return std::unexpected(std::move(*error));
  if (!reader.maybe_duplicates()) return reader.release();
  Reader merging;
  merging.merge_duplicates();
  if (auto error = feed(merging)) return std::unexpected(std::move(*error));
  Json value = merging.release();
  merge_renamed(value, merging.renamed());
  return value;
}

}  // namespace

// ---------------------------------------------------------------------------------------------------------

namespace json_detail {

Result<Json> read_json_in_chunks(std::string_view text, std::size_t chunk_size) {
  if (chunk_size == 0) std::abort();
  return read_merging_duplicates([&](Reader& reader) -> std::optional<std::string> {
    std::size_t pos = 0;
    do {
      const std::size_t length = std::min(chunk_size, text.size() - pos);
      if (auto error = reader.write(text.substr(pos, length), pos + length < text.size())) return error;
      pos += length;
    } while (pos < text.size());
    return std::nullopt;
  });
}

Result<Json> read_json_with_long_literals(std::string_view text, std::size_t min_length) {
  return read_merging_duplicates([&](Reader& reader) -> std::optional<std::string> {
    LongLiteralFinder finder(text, min_length);
    std::size_t pos = 0;
    while (const std::optional<DecodedLiteral> literal = finder.next()) {
      if (auto error = reader.write(text.substr(pos, literal->open - pos), true)) return error;
      reader.replace_next_literal(literal->text);
      if (auto error = reader.write(R"("")", true)) return error;
      reader.expect_replaced();
      pos = literal->close + 1;
    }
    return reader.write(text.substr(pos), false);
  });
}

}  // namespace json_detail

Result<Json> read_json(std::string_view text) {
  // Below this, a scan for long literals would cost more than it can save.
  constexpr std::size_t kScanFrom = 64 * 1024;
  constexpr std::size_t kLongLiteral = 256;
  if (text.size() < kScanFrom)
    return json_detail::read_json_in_chunks(text, std::max<std::size_t>(text.size(), 1));
  return json_detail::read_json_with_long_literals(text, kLongLiteral);
}

std::string write_json(const Json& value) {
  std::string out;
  out.reserve(128);
  append_value(out, value);
  return out;
}

void append_json(std::string& out, const Json& value) {
  append_value(out, value);
}

const Json& member(const Json& value, std::string_view key) {
  static const Json kNull;
  if (const JsonObject* object = value.if_object()) return member(*object, key);
  return kNull;
}

const Json& member(const JsonObject& object, std::string_view key) {
  static const Json kNull;
  if (const Json* found = object.if_contains({key.data(), key.size()})) return *found;
  return kNull;
}

bool nested_deeper_than(const Json& value, std::size_t levels) {
  std::vector<std::pair<const Json*, std::size_t>> open;
  if (value.is_array() || value.is_object()) open.emplace_back(&value, 1);
  while (!open.empty()) {
    const auto [container, depth] = open.back();
    open.pop_back();
    if (depth > levels) return true;
    const auto visit = [&](const Json& inner) {
      if (inner.is_array() || inner.is_object()) open.emplace_back(&inner, depth + 1);
    };
    if (container->is_array()) {
      for (const Json& inner : container->get_array()) visit(inner);
    } else {
      for (const auto& item : container->get_object()) visit(item.value());
    }
  }
  return false;
}

bool is_true(const Json& value) {
  return value.is_bool() && value.get_bool();
}

bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

bool json_truthy(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return false;
    case boost::json::kind::bool_:
      return value.get_bool();
    case boost::json::kind::string:
      return !value.get_string().empty();
    case boost::json::kind::array:
    case boost::json::kind::object:
      return true;
    default: {
      const double number = *number_of(value);
      return number != 0 && !std::isnan(number);
    }
  }
}

double text_to_number(std::string_view text) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  text = trim_white_space(text);
  if (text.empty()) return 0;
  std::size_t i = 0;
  const bool plus = text[0] == '+';
  if (text[0] == '+' || text[0] == '-') ++i;
  const std::string_view unsigned_part = text.substr(i);
  if (equals_ignoring_case(unsigned_part, "inf") || equals_ignoring_case(unsigned_part, "infinity") ||
      equals_ignoring_case(unsigned_part, "nan")) {
    return kNaN;
  }
  std::size_t digits = 0;
  for (; i < text.size() && is_digit(text[i]); ++i) ++digits;
  if (i < text.size() && text[i] == '.') {
    for (++i; i < text.size() && is_digit(text[i]); ++i) ++digits;
  }
  if (digits == 0) return kNaN;
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    std::size_t exponent_digits = 0;
    for (; i < text.size() && is_digit(text[i]); ++i) ++exponent_digits;
    if (exponent_digits == 0) return kNaN;
  }
  if (i != text.size()) return kNaN;
  // from_chars takes no "+".
  return decimal_value(plus ? text.substr(1) : text).value_or(kNaN);
}

double json_to_number(const Json& value) {
  const Json* current = &value;
  while (current->is_array() && current->get_array().size() == 1) current = &current->get_array()[0];
  switch (current->kind()) {
    case boost::json::kind::null:
      return 0;
    case boost::json::kind::bool_:
      return current->get_bool() ? 1 : 0;
    case boost::json::kind::string: {
      const boost::json::string& text = current->get_string();
      return text_to_number({text.data(), text.size()});
    }
    case boost::json::kind::array:
      return current->get_array().empty() ? 0 : std::numeric_limits<double>::quiet_NaN();
    case boost::json::kind::object:
      return std::numeric_limits<double>::quiet_NaN();
    default:
      return *number_of(*current);
  }
}

std::string json_text(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return {};
    case boost::json::kind::bool_:
      return value.get_bool() ? "true" : "false";
    case boost::json::kind::string: {
      const boost::json::string& text = value.get_string();
      return {text.data(), text.size()};
    }
    case boost::json::kind::array:
    case boost::json::kind::object:
      return write_json(value);
    default:
      return number_text(*number_of(value));
  }
}

std::string number_text(double value) {
  if (!std::isfinite(value)) return "NaN";
  if (is_integral(value) && std::fabs(value) < 1e15) {
    std::string out;
    append_integer(out, static_cast<std::int64_t>(value));
    return out;
  }
  // The shortest digits that read back exactly, laid out without an exponent.
  char buffer[32];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::scientific);
  const std::string_view scientific(buffer, static_cast<std::size_t>(result.ptr - buffer));
  const std::size_t e = scientific.find('e');
  std::string_view mantissa = scientific.substr(0, e);
  std::string out;
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  int exponent = 0;
  std::from_chars(scientific.data() + e + (scientific[e + 1] == '+' ? 2 : 1),
                  scientific.data() + scientific.size(), exponent);
  // Digits before the decimal point.
  const int point = exponent + 1;
  const int count = static_cast<int>(digits.size());
  if (point <= 0) {
    out.append("0.");
    out.append(static_cast<std::size_t>(-point), '0');
    out.append(digits);
  } else if (point >= count) {
    out.append(digits);
    out.append(static_cast<std::size_t>(point - count), '0');
  } else {
    out.append(digits, 0, static_cast<std::size_t>(point));
    out.push_back('.');
    out.append(digits, static_cast<std::size_t>(point));
  }
  return out;
}

bool json_loose_equal(const Json& a, const Json& b) {
  const std::optional<double> x = number_of(a);
  const std::optional<double> y = number_of(b);
  if (x && y) return *x == *y;
  if (x || y) return false;
  // Boost's equality is the structural one: integer and floating-point forms differ, member order does not
  // matter.
  return a == b;
}

std::optional<std::int64_t> json_integer(const Json& value) {
  const std::optional<double> number = number_of(value);
  if (!number || !is_integral(*number) || std::fabs(*number) >= 9007199254740992.0) return std::nullopt;
  return static_cast<std::int64_t>(*number);
}

Json number_value(double value) {
  if (!std::isfinite(value)) return nullptr;
  if (is_integral(value) && std::fabs(value) < 9e15) return static_cast<std::int64_t>(value);
  return value;
}

std::optional<double> finite_number(const Json& value) {
  const std::optional<double> number = number_of(value);
  if (!number || !std::isfinite(*number)) return std::nullopt;
  return number;
}

std::optional<double> positive_number(const Json& value) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string() && value.get_string().empty()) return std::nullopt;
  const double number = text_to_number(decimal_comma_to_point(json_text(value)));
  if (!std::isfinite(number) || !(number > 0)) return std::nullopt;
  return number;
}

std::string decimal_comma_to_point(std::string_view text) {
  std::string out(text);
  if (const std::size_t comma = out.find(','); comma != std::string::npos) out[comma] = '.';
  return out;
}

std::string text_or_question_mark(const std::optional<std::string>& text) {
  return text ? *text : "?";
}

JsonObject object_or_empty(const Json& value) {
  if (const JsonObject* object = value.if_object()) return *object;
  return {};
}

JsonObject insert_key(JsonObject object, std::string_view key, Json value) {
  object.insert_or_assign(boost::json::string_view(key.data(), key.size()), std::move(value));
  return object;
}

JsonArray json_string_array(std::span<const std::string> texts) {
  JsonArray array;
  array.reserve(texts.size());
  for (const std::string& text : texts)
    array.emplace_back(boost::json::string_view(text.data(), text.size()));
  return array;
}

Result<Json> parse_json_reply(std::string_view text) {
  Result<Json> value = read_json(text);
  if (!value) return std::unexpected("réponse illisible (" + value.error() + ")");
  return value;
}

}  // namespace kr
