// Substring search whose cost is linear in the text and the needle whatever they hold, for needles that come
// from users (keywords, excluded terms) and texts that come from listings. std::string_view::find compares
// the needle again at every position, which a long repetitive needle turns into n × m work.
//
// Traps: occurrences may overlap, and a scan hands out every one of them without reading any text byte
// twice (Knuth-Morris-Pratt); positions are byte offsets.
#pragma once

#include <cstddef>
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

}  // namespace kr
