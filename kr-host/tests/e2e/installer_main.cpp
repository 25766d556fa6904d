// Test-only process entry until the program's own entry exists: every argument goes to the installer.
#include "installer/installer.hpp"

#include <string>
#include <vector>

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  return kr::install_or_uninstall(args);
}
