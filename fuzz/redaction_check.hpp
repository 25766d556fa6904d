// What no redacted text may still hold: a run of seven digits, a web address, an e-mail address.
#pragma once

#include <algorithm>
#include <cctype>
#include <cstddef>
#include <string>
#include <string_view>

namespace kr::fuzz {

inline bool has_digit_run(std::string_view text, std::size_t length) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= length) return true;
  }
  return false;
}

// "http://" or "https://" in any case, followed by anything but the blank that white space folds to.
inline bool has_web_address(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view scheme : {"http://", "https://"}) {
    for (std::size_t at = lower.find(scheme); at != std::string::npos; at = lower.find(scheme, at + 1)) {
      const std::size_t after = at + scheme.size();
      if (after < text.size() && text[after] != ' ') return true;
    }
  }
  return false;
}

// A match of [A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+ anywhere.
inline bool has_email(std::string_view text) {
  const auto alnum = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
  };
  for (std::size_t at = text.find('@'); at != std::string_view::npos; at = text.find('@', at + 1)) {
    if (at == 0) continue;
    const char before = text[at - 1];
    if (!alnum(before) && before != '.' && before != '+' && before != '-') continue;
    std::size_t i = at + 1;
    while (i < text.size() && (alnum(text[i]) || text[i] == '-')) ++i;
    if (i == at + 1 || i + 1 >= text.size() || text[i] != '.') continue;
    const char next = text[i + 1];
    if (alnum(next) || next == '.' || next == '-') return true;
  }
  return false;
}

inline bool is_redacted(std::string_view text) {
  return !has_digit_run(text, 7) && !has_web_address(text) && !has_email(text);
}

}  // namespace kr::fuzz
