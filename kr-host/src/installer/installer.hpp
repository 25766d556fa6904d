// The program as its own installer and uninstaller for the current user: started without a calling
// extension, it copies itself into the user's application-data folder, registers itself as the browsers'
// native-messaging host, adds an uninstall entry and reports in the user's language; with "--uninstall"
// it undoes all of that and erases the AI provider keys it kept in the credential store.
//
// Traps: arguments that are not accepted give 2 before anything is read or touched; an install stops at its
// first failure and undoes nothing, but for a replaced program that goes back when its successor, its
// manifest or its receipt cannot be written; before the browsers learn of the host it writes the receipt of
// what it writes outside its folder. An uninstall tries every step and names every failure and everything it
// leaves, one line each; its receipt, the uninstall entry's icon and the program the entry runs go last,
// only when nothing else is left, and the uninstall entry after them, so that it can always be run again:
// while anything stays, the program (moved aside, not deleted, where the system allows) and the icon come
// back. What another process still runs or holds goes at the next sign-in, and the message says so; a
// program a browser's host runs is moved only once that removal is known to be possible. A browser manifest
// that names another install's program, an executable file still there, is that install's, and stays with
// the keys. Outside the browsers' folders, a file the receipt lists goes only when it reads as this host's
// manifest. A receipt that cannot be read, or a line of it refused, stops neither mode: the install writes a
// new one with the lines it accepts; the uninstall names the fault once (so is a listed place where no file
// stands), keeps in the receipt only what is still to be removed, and keeps what the next run needs, which
// then finishes. The steps run under a per-user lock, the message after it.
#pragma once

#include "ports/secret_store.hpp"
#include "setup_platform.hpp"

#include <array>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

inline constexpr int kSetupSucceeded = 0;
inline constexpr int kSetupFailed = 1;
inline constexpr int kSetupBadArguments = 2;

// The providers whose keys the uninstaller erases, in order.
inline constexpr std::array<std::string_view, 4> kPurgedProviderIds = {"gemini", "openai", "anthropic",
                                                                       "mistral"};

// Installs or uninstalls as the arguments (those after the program's own path) ask; gives the exit code.
int install_or_uninstall(std::span<const std::string> args);
int install_or_uninstall(std::span<const std::string> args, SetupPlatform& platform);

struct CredentialPurge {
  std::optional<std::string> failure;  // names how many keys could not be erased
  bool store_unreachable = false;      // some could not be erased because the store did not answer
};

// Erases the keys of kPurgedProviderIds.
CredentialPurge delete_stored_credentials(SecretStore& store, const CredentialStoreWording& wording);

}  // namespace kr
