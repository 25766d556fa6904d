// The host's credential vault on Linux: API keys kept by the Secret Service (the desktop keyring) through
// libsecret, one item per provider in the default collection. Items carry our own schema
// "com.kestrova.core.Secret" with the attributes service "Kestrova" and entry "cle-ia:" + provider id.
//
// Traps: every operation talks to another process over D-Bus and may wait on the user (an unlock prompt),
// so each one runs under a 30-second deadline and never holds the event loop for good. A Secret Service
// that cannot be reached (no session bus, no keyring daemon, or no answer when first asked) reads as no key,
// and set and erase fail with "coffre du système indisponible": a key kept in a keyring out of reach is never
// reported erased. A refusal or time-out after that gives the refusal texts.
#pragma once

#include "ports/secret_store.hpp"

#include <memory>
#include <string>

namespace kr {

struct SecretStoreHandle {
  std::shared_ptr<SecretStore> store;
  std::string display_name;  // "Trousseau de clés du système", reported by hello
};

// Builds the vault. It also silences GLib's own messages for the whole process: its debug output would
// otherwise go to standard output, which carries the frames.
SecretStoreHandle build_secret_store();

}  // namespace kr
