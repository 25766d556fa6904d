/*
 * Reads the installer's arguments into a mode and a quiet flag, or refuses them.
 */
#include "setup_arguments.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kr {

std::optional<SetupRequest> read_setup_arguments(std::span<const std::string> args) {
  SetupRequest request{SetupMode::kInstall, std::ranges::find(args, "--quiet") != args.end()};
  std::vector<std::string_view> others;
  for (const std::string& arg : args) {
    if (arg != "--quiet") others.push_back(arg);
  }
  if (others.empty()) return request;
  // With every --quiet dropped, at most one argument may remain, so "--install --install" and
  // "--install --uninstall" are refused.
  if (others.size() != 1) return std::nullopt;
  if (others[0] == "--install") return request;
  if (others[0] != "--uninstall") return std::nullopt;
  request.mode = SetupMode::kUninstall;
  return request;
}

}  // namespace kr
