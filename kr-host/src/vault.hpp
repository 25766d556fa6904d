// The host's credential vault: the SecretStore that keeps the AI providers' API keys in the system's
// credential store, one entry "cle-ia:" + provider id per provider under the service "Kestrova". Each system
// has its own file: platform/linux/linux_vault.cpp (the desktop keyring) and
// platform/windows/windows_vault.cpp (the Windows credential store).
#pragma once

#include "ports/secret_store.hpp"

#include <memory>
#include <string>

namespace kr {

struct SecretStoreHandle {
  std::shared_ptr<SecretStore> store;
  std::string display_name;  // the store as hello reports it
};

// Builds the vault of the system the program runs on.
SecretStoreHandle build_secret_store();

}  // namespace kr
