// The lines an incomplete uninstall names, as its message shows them: between the message's first line and
// its advice, in order of text, since what a folder's listing gives comes in no fixed order.
#pragma once

#include <algorithm>
#include <string>
#include <vector>

namespace kr::test {

inline std::vector<std::string> named_lines(const std::string& message) {
  std::vector<std::string> lines;
  const std::size_t start = message.find('\n') + 1;
  const std::string named = message.substr(start, message.find("\n\n") - start);
  for (std::size_t at = 0; at <= named.size();) {
    const std::size_t end = std::min(named.find('\n', at), named.size());
    lines.push_back(named.substr(at, end - at));
    at = end + 1;
  }
  std::ranges::sort(lines);
  return lines;
}

}  // namespace kr::test
