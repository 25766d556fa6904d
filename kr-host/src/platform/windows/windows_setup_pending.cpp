// The installer's Windows side (files under LOCALAPPDATA, the browsers' registry keys, the uninstall entry,
// the message boxes) is not written yet. Until it is, installer mode says so on standard error and ends with
// the code of an install that failed, having touched nothing.
#include "installer/installer.hpp"

#include <cstdio>

namespace kr {

int install_or_uninstall(std::span<const std::string>) {
  std::fputs("kestrova-core : l'installation sous Windows n'est pas encore disponible.\n", stderr);
  return kSetupFailed;
}

}  // namespace kr
