// The one message that ends an install or uninstall, in seven languages: install done, install failed,
// uninstall done, uninstall incomplete, uninstall refused before anything was removed, the incomplete
// uninstall whose keys stay because the credential store did not answer, and the uninstall that leaves the
// browser registrations and the keys to another install; an uninstall's message also says what goes only at
// the next sign-in. An install stopped by a file is told to free the file, and one whose program path the
// browsers would misread gets a warning. The failure texts put in them are French whatever the language.
//
// Traps: the texts are byte-exact, with their typographic quotes (“ ” „ « » ’); the uninstall-done text
// names the credential store as the platform words it.
#pragma once

#include "setup_platform.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kr {

// How a run ended, as its message tells it.
struct SetupReport {
  std::optional<std::string> failure;  // one line per thing refused or left
  bool touched = true;                 // false: refused before anything was read or removed
  // When the keys stay because the credential store did not answer: where the rest of the install is, one
  // place a line, for a user who will never have that store.
  std::optional<std::string> rest_without_store;
  // Another install's browser registrations, kept with the keys it uses, one a line.
  std::optional<std::string> other_install;
  // What another process still holds, one path a line, which goes at the user's next sign-in.
  std::optional<std::string> removed_at_sign_in;
  // The install stopped at a file that no browser holds: the advice is to free that file.
  bool failed_on_file = false;
  // The installed program's path, when browsers starting the host through the system's shell would read
  // it otherwise: the install is done, with a warning.
  std::optional<std::string> host_path_misread;
  // What stopped the uninstall short and the next run passes over, one a line; the failure then names what
  // stays for that run.
  std::optional<std::string> passed_over;
};

std::string setup_message(SetupMode mode, SetupLanguage language, const SetupReport& report,
                          const CredentialStoreWording& store);
std::string setup_message(SetupMode mode, SetupLanguage language, const std::optional<std::string>& failure,
                          const CredentialStoreWording& store);

}  // namespace kr
