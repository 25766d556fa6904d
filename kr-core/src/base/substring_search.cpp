#include "base/substring_search.hpp"

#include <algorithm>
#include <bit>
#include <cstring>

namespace kr {

namespace {

// How often a byte turns up in the JSON and HTML of a page, roughly: higher is more frequent.
int byte_commonness(unsigned char c) {
  if (c >= '0' && c <= '9') return 60;
  if (c >= 'A' && c <= 'Z') return 30;
  switch (c) {
    case '"':
    case ' ':
      return 100;
    case ':':
    case ',':
      return 90;
    case 'e':
      return 85;
    case 't':
    case 'a':
    case 'o':
    case 'i':
    case 'n':
    case 's':
    case 'r':
      return 75;
    case 'l':
    case 'd':
    case 'c':
    case 'u':
    case 'h':
    case 'm':
    case 'p':
    case '/':
    case '\\':
      return 65;
    case '{':
    case '}':
    case '=':
    case '<':
    case '>':
    case '.':
      return 55;
    case '_':
    case 'b':
    case 'g':
    case 'f':
    case 'y':
    case 'w':
    case 'v':
      return 45;
    default:
      return 20;
  }
}

// Sixteen bytes compared at once (the compiler's vector extension: SSE2 or NEON); a comparison gives 0xFF
// in each equal lane.
constexpr std::size_t kLanes = 16;
using Lanes = char __attribute__((vector_size(kLanes)));

Lanes load_lanes(const char* at) {
  Lanes lanes;
  std::memcpy(&lanes, at, sizeof lanes);
  return lanes;
}

// 0xFF in the lane of each of the sixteen positions from `pos` where the needle's two keys are in place;
// the needle must fit at all sixteen.
Lanes key_hits(std::string_view text, std::size_t pos, std::string_view needle, std::size_t first_key,
               std::size_t second_key) {
  const char* at = text.data() + pos;
  return (load_lanes(at + first_key) == needle[first_key]) &
         (load_lanes(at + second_key) == needle[second_key]);
}

bool any_lane(Lanes lanes) {
  std::uint64_t halves[2];
  std::memcpy(halves, &lanes, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

// The indexes, in memory order, of the first and last bytes flagged (high bit set) in a word of flags, and
// the flags without the one of byte i.
std::size_t first_flagged_byte(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}
std::size_t last_flagged_byte(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(63 - std::countl_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(63 - std::countr_zero(flags)) / 8;
  }
}
std::uint64_t without_byte(std::uint64_t flags, std::size_t i) {
  const std::size_t shift = std::endian::native == std::endian::little ? 8 * i : 8 * (7 - i);
  return flags & ~(std::uint64_t{0xFF} << shift);
}

}  // namespace

SubstringSearch::SubstringSearch(std::string_view needle) : needle_(needle), border_(needle.size(), 0) {
  std::size_t k = 0;
  for (std::size_t i = 1; i < needle_.size(); ++i) {
    while (k > 0 && needle_[i] != needle_[k]) k = border_[k - 1];
    if (needle_[i] == needle_[k]) ++k;
    border_[i] = k;
  }
}

std::size_t SubstringSearch::Scan::next() {
  const std::string& needle = search_->needle_;
  if (done_) return npos;
  if (needle.empty()) {
    done_ = true;
    return 0;
  }
  const std::size_t m = needle.size();
  if (matched_ == m) matched_ = search_->border_[m - 1];
  const char* const text = text_.data();
  const std::size_t n = text_.size();
  while (pos_ < n) {
    if (matched_ == 0) {
      // Nothing matched yet: jump to the next byte that can begin the needle.
      const void* hit = std::memchr(text + pos_, needle[0], n - pos_);
      if (hit == nullptr) break;
      pos_ = static_cast<std::size_t>(static_cast<const char*>(hit) - text) + 1;
      matched_ = 1;
    } else {
      const char c = text[pos_];
      while (matched_ > 0 && c != needle[matched_]) matched_ = search_->border_[matched_ - 1];
      if (c == needle[matched_]) ++matched_;
      ++pos_;
    }
    if (matched_ == m) return pos_ - m;
  }
  done_ = true;
  return npos;
}

TextSearch::TextSearch(std::string_view needle) : needle_(needle) {
  auto commonness = [&](std::size_t i) { return byte_commonness(static_cast<unsigned char>(needle_[i])); };
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (commonness(i) <= commonness(first_key_)) first_key_ = i;
  }
  // The second key: another byte if there is one, the rarest, then the farthest from the first.
  second_key_ = first_key_;
  auto better_second = [&](std::size_t i) {
    const bool differs = needle_[i] != needle_[first_key_];
    const bool best_differs = needle_[second_key_] != needle_[first_key_];
    if (differs != best_differs) return differs;
    if (second_key_ == first_key_) return true;
    if (commonness(i) != commonness(second_key_)) return commonness(i) < commonness(second_key_);
    const auto distance = [&](std::size_t j) { return j > first_key_ ? j - first_key_ : first_key_ - j; };
    return distance(i) > distance(second_key_);
  };
  for (std::size_t i = 0; i < needle_.size(); ++i) {
    if (i != first_key_ && better_second(i)) second_key_ = i;
  }
}

std::size_t TextSearch::find(std::string_view text, std::size_t from) const {
  if (needle_.empty()) return from <= text.size() ? from : npos;
  if (needle_.size() > text.size() || from > text.size() - needle_.size()) return npos;
  const std::size_t last = text.size() - needle_.size();
  std::size_t pos = from;
  // Four blocks are tested together: on a page, most runs of sixty-four positions hold no candidate.
  while (pos + (4 * kLanes - 1) <= last) {
    auto hits = [&](std::size_t block) {
      return key_hits(text, pos + block * kLanes, needle_, first_key_, second_key_);
    };
    if (!any_lane(hits(0) | hits(1) | hits(2) | hits(3))) {
      pos += 4 * kLanes;
      continue;
    }
    for (const std::size_t block_end = pos + 4 * kLanes; pos < block_end; pos += kLanes) {
      if (const std::size_t at = first_match_in_block(text, pos); at != npos) return at;
    }
  }
  for (; pos + (kLanes - 1) <= last; pos += kLanes) {
    if (const std::size_t at = first_match_in_block(text, pos); at != npos) return at;
  }
  for (; pos <= last; ++pos) {
    if (matches_at(text, pos)) return pos;
  }
  return npos;
}

std::size_t TextSearch::rfind(std::string_view text, std::size_t lowest, std::size_t before) const {
  if (needle_.empty() || needle_.size() > text.size()) return npos;
  std::size_t pos = std::min(before, text.size() - needle_.size() + 1);  // one past the next candidate
  for (; pos >= lowest + kLanes; pos -= kLanes) {
    std::uint64_t halves[2];
    if (!candidates(text, pos - kLanes, halves)) continue;
    for (std::size_t half = 2; half-- > 0;) {
      const std::size_t base = pos - kLanes + 8 * half;
      for (std::uint64_t flags = halves[half]; flags != 0;) {
        const std::size_t i = last_flagged_byte(flags);
        if (matches_at(text, base + i)) return base + i;
        flags = without_byte(flags, i);
      }
    }
  }
  while (pos > lowest) {
    --pos;
    if (matches_at(text, pos)) return pos;
  }
  return npos;
}

// Whether any of the sixteen positions from `pos` has both keys in place, with 0xFF in `halves` for each
// such position.
bool TextSearch::candidates(std::string_view text, std::size_t pos, std::uint64_t (&halves)[2]) const {
  const Lanes hits = key_hits(text, pos, needle_, first_key_, second_key_);
  std::memcpy(halves, &hits, sizeof halves);
  return (halves[0] | halves[1]) != 0;
}

std::size_t TextSearch::first_match_in_block(std::string_view text, std::size_t pos) const {
  std::uint64_t halves[2];
  if (!candidates(text, pos, halves)) return npos;
  for (std::size_t half = 0; half < 2; ++half) {
    const std::size_t base = pos + 8 * half;
    for (std::uint64_t flags = halves[half]; flags != 0;) {
      const std::size_t i = first_flagged_byte(flags);
      if (matches_at(text, base + i)) return base + i;
      flags = without_byte(flags, i);
    }
  }
  return npos;
}

bool TextSearch::matches_at(std::string_view text, std::size_t pos) const {
  return text[pos + first_key_] == needle_[first_key_] && text[pos + second_key_] == needle_[second_key_] &&
         std::memcmp(text.data() + pos, needle_.data(), needle_.size()) == 0;
}

}  // namespace kr
