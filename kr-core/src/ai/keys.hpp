// Which providers have a stored API key, and the test of a key against its provider's pattern.
//
// Traps: a stored key of the wrong form still counts as present in the map; the pattern test is a search
// (the key patterns carry their own anchors) and a pattern that does not compile matches nothing.
#pragma once

#include "ai/providers.hpp"
#include "base/js.hpp"
#include "ports/secret_store.hpp"

#include <string_view>

namespace kr {

// {"gemini", "openai", "anthropic", "mistral"} → whether the vault holds a key, in that order.
JsonObject has_key_map(SecretStore& secrets);

// Compiles `pattern` afresh and searches `subject` with it; a pattern that does not compile, or a match
// error, gives false.
bool regex_matches(std::string_view pattern, std::string_view subject);

inline bool key_fits(const ProviderInfo& provider, std::string_view key) {
  return regex_matches(provider.key_pattern, key);
}

}  // namespace kr
