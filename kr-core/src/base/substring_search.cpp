#include "base/substring_search.hpp"

#include <cstring>

namespace kr {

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

}  // namespace kr
