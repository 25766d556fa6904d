/*
 * Keeps secrets in an ordered map keyed by provider id. Each call first checks the available flag,
 * so an unavailable store neither reads nor changes its entries, and the entries reappear once it
 * is made available again.
 */
#include "ports/memory_secret_store.hpp"

namespace kr {

std::optional<std::string> MemorySecretStore::get(std::string_view provider_id) {
  if (!available_) return std::nullopt;
  const auto found = entries_.find(provider_id);
  // A stored value that readable_secret rejects reads as none, even though it stays in the map.
  if (found == entries_.end() || !readable_secret(found->second)) return std::nullopt;
  return found->second;
}

Result<void> MemorySecretStore::set(std::string_view provider_id, std::string_view secret) {
  if (!available_) return std::unexpected(std::string(kSecretStoreUnavailable));
  // The check comes before the write, so a refused secret leaves any earlier value in place.
  if (!storable_secret(secret)) return std::unexpected(std::string(kSecretWriteRefused));
  entries_.insert_or_assign(std::string(provider_id), std::string(secret));
  return {};
}

Result<void> MemorySecretStore::erase(std::string_view provider_id) {
  if (!available_) return std::unexpected(std::string(kSecretStoreUnavailable));
  // Erasing an id that is absent still succeeds.
  if (const auto found = entries_.find(provider_id); found != entries_.end()) entries_.erase(found);
  return {};
}

}  // namespace kr
