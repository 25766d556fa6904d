#include "allow_list.hpp"

#include "text.hpp"

namespace kr {

std::vector<std::string> allowed_extension_ids() {
  std::vector<std::string> ids;
  std::string_view rest = kAllowedExtensionIds;
  while (true) {
    const std::size_t comma = rest.find(',');
    ids.emplace_back(trim_white_space(rest.substr(0, comma)));
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace kr
