#include "allow_list.hpp"

#include "base/text.hpp"

namespace kr {

std::vector<std::string> allowed_extension_ids() {
  std::vector<std::string> ids;
  std::string_view rest = kAllowedExtensionIds;
  while (true) {
    const std::size_t comma = rest.find(',');
    const std::string_view id = trim_white_space(rest.substr(0, comma));
    if (!id.empty()) ids.emplace_back(id);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return ids;
}

}  // namespace kr
