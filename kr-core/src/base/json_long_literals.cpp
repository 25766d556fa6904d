#include "base/json_long_literals.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

namespace kr::json_detail {
namespace {

static_assert(std::endian::native == std::endian::little, "a block's first byte is the lowest of its words");

// Sixteen bytes of the text at once, through the compiler's vector extension (SSE2 or NEON). A comparison
// gives 0xFF in each lane where it holds. Signed lanes, so that bytes above 0x7F compare below 0x20.
using Lanes = signed char __attribute__((vector_size(16)));

struct Block {
  static constexpr std::size_t kSize = sizeof(Lanes);

  explicit Block(const char* p) { std::memcpy(&lanes, p, kSize); }
  void store(char* out) const { std::memcpy(out, &lanes, kSize); }
  Lanes quotes_or_backslashes() const { return (lanes == '"') | (lanes == '\\'); }
  // Besides quotes and backslashes, controls (which a literal must not hold raw) and non-ASCII bytes (whose
  // sequences decoding checks).
  Lanes needing_care() const { return quotes_or_backslashes() | (lanes < 0x20); }

  Lanes lanes;
};

// The first lane flagged, or kSize when none is.
std::size_t first_flagged(Lanes flags) {
  std::uint64_t halves[2];
  std::memcpy(halves, &flags, sizeof halves);
  if (halves[0] != 0) return static_cast<std::size_t>(std::countr_zero(halves[0])) / 8;
  if (halves[1] != 0) return 8 + static_cast<std::size_t>(std::countr_zero(halves[1])) / 8;
  return Block::kSize;
}

// The first quote or backslash at or after `i`; the text's size when there is none.
std::size_t find_quote_or_backslash(std::string_view text, std::size_t i) {
  const char* p = text.data();
  const std::size_t n = text.size();
  for (; i + Block::kSize <= n; i += Block::kSize) {
    if (const std::size_t at = first_flagged(Block(p + i).quotes_or_backslashes()); at < Block::kSize)
      return i + at;
  }
  for (; i < n; ++i) {
    if (p[i] == '"' || p[i] == '\\') return i;
  }
  return n;
}

// What each escape of one letter stands for; 0 for the others.
constexpr std::array<char, 256> kShortEscapes = [] {
  std::array<char, 256> table{};
  table['"'] = '"';
  table['\\'] = '\\';
  table['/'] = '/';
  table['b'] = '\b';
  table['f'] = '\f';
  table['n'] = '\n';
  table['r'] = '\r';
  table['t'] = '\t';
  return table;
}();

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The UTF-16 unit of four hex digits at `p`, or -1.
long hex_unit(const char* p) {
  long unit = 0;
  for (int k = 0; k < 4; ++k) {
    const int digit = hex_value(p[k]);
    if (digit < 0) return -1;
    unit = unit * 16 + digit;
  }
  return unit;
}

char* append_utf8(char* out, std::uint32_t code) {
  if (code < 0x80) {
    *out++ = static_cast<char>(code);
  } else if (code < 0x800) {
    *out++ = static_cast<char>(0xC0 | code >> 6);
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else if (code < 0x10000) {
    *out++ = static_cast<char>(0xE0 | code >> 12);
    *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  } else {
    *out++ = static_cast<char>(0xF0 | code >> 18);
    *out++ = static_cast<char>(0x80 | (code >> 12 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code >> 6 & 0x3F));
    *out++ = static_cast<char>(0x80 | (code & 0x3F));
  }
  return out;
}

// The length of the well-formed UTF-8 sequence starting at s[0] (a byte above 0x7F), or 0: no overlong
// forms, no surrogates, nothing above U+10FFFF.
std::size_t utf8_sequence_length(const unsigned char* s, std::size_t available) {
  auto continues = [&](std::size_t k, unsigned char low = 0x80, unsigned char high = 0xBF) {
    return k < available && s[k] >= low && s[k] <= high;
  };
  const unsigned char lead = s[0];
  if (lead >= 0xC2 && lead <= 0xDF) return continues(1) ? 2 : 0;
  if (lead == 0xE0) return continues(1, 0xA0) && continues(2) ? 3 : 0;
  if (lead == 0xED) return continues(1, 0x80, 0x9F) && continues(2) ? 3 : 0;
  if (lead >= 0xE1 && lead <= 0xEF) return continues(1) && continues(2) ? 3 : 0;
  if (lead == 0xF0) return continues(1, 0x90) && continues(2) && continues(3) ? 4 : 0;
  if (lead >= 0xF1 && lead <= 0xF3) return continues(1) && continues(2) && continues(3) ? 4 : 0;
  if (lead == 0xF4) return continues(1, 0x80, 0x8F) && continues(2) && continues(3) ? 4 : 0;
  return 0;
}

}  // namespace

LongLiteralFinder::LongLiteralFinder(std::string_view json, std::size_t min_length)
    : json_(json), min_length_(min_length) {}

std::optional<DecodedLiteral> LongLiteralFinder::next() {
  const char* p = json_.data();
  const std::size_t n = json_.size();
  while (!done_) {
    std::size_t open = pos_;
    while (open < n && p[open] != '"') ++open;
    if (open == n) break;
    // Skim: a short or unescaped literal is only passed over. An escape's second byte is skipped; a \u's
    // digits hold neither mark.
    std::size_t at = open + 1;
    bool escaped = false;
    for (;;) {
      at = find_quote_or_backslash(json_, at);
      if (at >= n || p[at] == '"') break;
      escaped = true;
      if (at - open - 1 >= min_length_) break;
      at += 2;
    }
    if (at >= n) break;
    const bool closed_short = p[at] == '"' && at - open - 1 < min_length_;
    if (!escaped || closed_short) {
      pos_ = at + 1;
      continue;
    }
    const std::optional<std::size_t> close = decode(open);
    if (!close) break;
    pos_ = *close + 1;
    return DecodedLiteral{open, *close, {buffer_.get(), decoded_}};
  }
  done_ = true;
  return std::nullopt;
}

std::optional<std::size_t> LongLiteralFinder::decode(std::size_t open) {
  if (!buffer_) buffer_ = std::make_unique_for_overwrite<char[]>(json_.size());
  const char* p = json_.data();
  const std::size_t n = json_.size();
  char* const start = buffer_.get();
  char* out = start;
  std::size_t i = open + 1;
  for (;;) {
    // A block at a time while plain. A block is stored whole even when only its first bytes are plain:
    // `out` never runs ahead of `i`, so the buffer, as long as the text, has room.
    while (i + Block::kSize <= n) {
      const Block block(p + i);
      block.store(out);
      const std::size_t plain = first_flagged(block.needing_care());
      if (plain == Block::kSize) {
        i += Block::kSize;
        out += Block::kSize;
        continue;
      }
      i += plain;
      out += plain;
      break;
    }
    if (i >= n) return std::nullopt;
    const auto c = static_cast<unsigned char>(p[i]);
    if (c == '\\') {
      // Escapes come in runs: a page's own escaped quote is written \\\" here.
      char meaning;
      while (i + 1 < n && p[i] == '\\' && (meaning = kShortEscapes[static_cast<unsigned char>(p[i + 1])])) {
        *out++ = meaning;
        i += 2;
      }
      // What follows the run, unless the literal's end or a plain byte, is a \u escape or no escape.
      if (i < n && p[i] == '\\') {
        if (n - i < 6 || p[i + 1] != 'u') return std::nullopt;
        long unit = hex_unit(p + i + 2);
        if (unit < 0 || (unit >= 0xDC00 && unit <= 0xDFFF)) return std::nullopt;
        i += 6;
        if (unit >= 0xD800 && unit <= 0xDBFF) {
          if (n - i < 6 || p[i] != '\\' || p[i + 1] != 'u') return std::nullopt;
          const long low = hex_unit(p + i + 2);
          if (low < 0xDC00 || low > 0xDFFF) return std::nullopt;
          unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
          i += 6;
        }
        out = append_utf8(out, static_cast<std::uint32_t>(unit));
      }
    } else if (c == '"') {
      decoded_ = static_cast<std::size_t>(out - start);
      return i;
    } else if (c >= 0x80) {
      const std::size_t length = utf8_sequence_length(reinterpret_cast<const unsigned char*>(p + i), n - i);
      if (length == 0) return std::nullopt;
      std::memcpy(out, p + i, length);
      out += length;
      i += length;
    } else if (c < 0x20) {
      return std::nullopt;
    } else {
      *out++ = static_cast<char>(c);
      ++i;
    }
  }
}

}  // namespace kr::json_detail
