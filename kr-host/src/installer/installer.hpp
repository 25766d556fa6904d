// Installer mode: started without a calling extension, the program installs or uninstalls itself for the
// current user.
#pragma once

#include <span>
#include <string>

namespace kr {

// 0 done, 1 done with a failure, 2 arguments refused.
int install_or_uninstall(std::span<const std::string> args);

}  // namespace kr
