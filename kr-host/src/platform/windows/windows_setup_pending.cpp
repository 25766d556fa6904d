// The installer's Windows side (files under LOCALAPPDATA, the browsers' registry keys, the uninstall entry,
// the message boxes) is not written yet. Until it is, installer mode refuses the arguments the installer
// would refuse, and otherwise says on standard error that it is not there yet and ends as an install that
// failed, having touched nothing.
#include "installer/installer.hpp"
#include "installer/setup_arguments.hpp"

#include <cstdio>

namespace kr {

int install_or_uninstall(std::span<const std::string> args) {
  if (!read_setup_arguments(args)) return kSetupBadArguments;
  std::fputs("kestrova-core : l'installation sous Windows n'est pas encore disponible.\n", stderr);
  return kSetupFailed;
}

}  // namespace kr
