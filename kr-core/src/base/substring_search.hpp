// Substring searches. SubstringSearch's cost is linear in the text and the needle whatever they hold, for
// needles that come from users (keywords, excluded terms) and texts that come from listings:
// std::string_view::find compares the needle again at every position, which a long repetitive needle turns
// into n × m work. TextSearch is the fast one for fixed markers in pages.
//
// Traps: occurrences may overlap, and a scan hands out every one of them without reading any text byte
// twice (Knuth-Morris-Pratt); positions are byte offsets. TextSearch compares the needle wherever two of its
// bytes are in place, so a text built to match it there everywhere costs n × m: give it short needles.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

class SubstringSearch {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  explicit SubstringSearch(std::string_view needle = {});

  const std::string& needle() const { return needle_; }
  bool empty() const { return needle_.empty(); }

  // The occurrences of the needle in one text, left to right, overlapping ones included. An empty needle
  // occurs once, at 0. The text must outlive the scan.
  class Scan {
   public:
    Scan(const SubstringSearch& search, std::string_view text) : search_(&search), text_(text) {}
    // Start of the next occurrence, or npos once there is none.
    std::size_t next();

   private:
    const SubstringSearch* search_;
    std::string_view text_;
    std::size_t pos_ = 0;      // next byte of the text to read
    std::size_t matched_ = 0;  // how many needle bytes end at pos_
    bool done_ = false;
  };

  Scan scan(std::string_view text) const { return Scan(*this, text); }
  // Start of the first occurrence, or npos.
  std::size_t find_in(std::string_view text) const { return scan(text).next(); }
  bool occurs_in(std::string_view text) const { return find_in(text) != npos; }

 private:
  std::string needle_;
  // border_[i]: length of the longest proper prefix of needle_[0, i] that is also its suffix.
  std::vector<std::size_t> border_;
};

// Searches a page (HTML and JSON) for a short marker: it tests two of the marker's least common bytes for
// many positions at once and compares the whole marker only where both are in place. Page markers
// mostly start with a quote and hold underscores and digits, all common on a page: a search that stops at
// each occurrence of any one of their bytes is several times slower. It keeps a view of the needle.
class TextSearch {
 public:
  static constexpr std::size_t npos = std::string_view::npos;

  explicit TextSearch(std::string_view needle);

  // The first occurrence at or after `from`, or npos. An empty needle occurs at `from`.
  std::size_t find(std::string_view text, std::size_t from = 0) const;
  // The last occurrence starting in [lowest, before), or npos; none for an empty needle.
  std::size_t rfind(std::string_view text, std::size_t lowest, std::size_t before) const;

 private:
  bool candidates(std::string_view text, std::size_t pos, std::uint64_t (&halves)[2]) const;
  // The first occurrence among the sixteen positions from `pos`, or npos.
  std::size_t first_match_in_block(std::string_view text, std::size_t pos) const;
  bool matches_at(std::string_view text, std::size_t pos) const;

  std::string_view needle_;
  std::size_t first_key_ = 0;
  std::size_t second_key_ = 0;
};

}  // namespace kr
