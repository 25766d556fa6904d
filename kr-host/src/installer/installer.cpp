#include "installer/installer.hpp"

#include <cstdio>

namespace kr {

int install_or_uninstall(std::span<const std::string> args) {
  int modes = 0;
  for (const std::string& arg : args) {
    if (arg == "--install" || arg == "--uninstall") {
      ++modes;
    } else if (arg != "--quiet") {
      return 2;
    }
  }
  if (modes > 1) return 2;
  std::fputs("kestrova-core: installing is not available yet.\n", stderr);
  return 1;
}

}  // namespace kr
