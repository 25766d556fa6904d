// The one message that ends an install or uninstall, in seven languages: install done, install failed,
// uninstall done, uninstall incomplete. The failure texts put in them are French whatever the language.
//
// Traps: the texts are byte-exact, with their typographic quotes (“ ” „ « » ’); the uninstall-done text
// names the credential store as the platform words it.
#pragma once

#include "setup_platform.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kr {

std::string setup_message(SetupMode mode, SetupLanguage language, const std::optional<std::string>& failure,
                          const CredentialStoreWording& store);

}  // namespace kr
