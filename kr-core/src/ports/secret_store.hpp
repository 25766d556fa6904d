// Where the user's AI-provider API keys live: one secret per provider id, kept by the system's credential
// store so that no key sits in the extension's storage or in a file of ours.
//
// Traps: get never fails, every problem reads as "no key"; an empty stored secret is no key either. The
// operations are synchronous and meant for the event-loop thread; they take no lock and give no atomicity
// across calls (a caller that reads, tests and writes orders those steps itself).
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The longest secret a store keeps: 2,560 bytes of UTF-16, counted in UTF-16 code units.
inline constexpr std::size_t kMaxSecretUtf16Units = 1280;

inline constexpr std::string_view kSecretStoreUnavailable = "coffre du système indisponible";
inline constexpr std::string_view kSecretWriteRefused = "écriture refusée par le coffre du système";
inline constexpr std::string_view kSecretEraseRefused = "effacement refusé par le coffre du système";

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The stored key of the provider, or none (never stored, empty, unreadable, or the store out of reach).
  virtual std::optional<std::string> get(std::string_view provider_id) = 0;
  // Stores or replaces the provider's key; a French error text when the store refuses it.
  virtual Result<void> set(std::string_view provider_id, std::string_view secret) = 0;
  // Removes the provider's key; a key that does not exist counts as removed.
  virtual Result<void> erase(std::string_view provider_id) = 0;
};

// True when the secret is well-formed UTF-8 of at most kMaxSecretUtf16Units UTF-16 code units: what a
// store accepts, and what get can give back unchanged.
bool storable_secret(std::string_view secret);
// True when stored bytes read back as a key: well-formed UTF-8 and not empty.
bool readable_secret(std::string_view stored);

}  // namespace kr
