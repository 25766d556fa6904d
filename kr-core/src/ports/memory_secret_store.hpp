// A secret store in memory, for tests of the modules that use one. It follows the rules of the system
// store: the size limit, an empty secret reading as none, and, when switched to unavailable, the answers of
// a store that cannot be reached (get none, set and erase "coffre du système indisponible").
#pragma once

#include "ports/secret_store.hpp"

#include <functional>
#include <map>
#include <string>

namespace kr {

class MemorySecretStore final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view provider_id) override;
  Result<void> set(std::string_view provider_id, std::string_view secret) override;
  Result<void> erase(std::string_view provider_id) override;

  void set_available(bool available) { available_ = available; }

 private:
  bool available_ = true;
  std::map<std::string, std::string, std::less<>> entries_;
};

}  // namespace kr
