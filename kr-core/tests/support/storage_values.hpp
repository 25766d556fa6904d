// What the extension's storage.get answers, for the in-memory relays of tests and benchmarks.
#pragma once

#include "base/js.hpp"

namespace kr::test {

// Each default of the request, replaced by the stored value of its key where there is one.
inline JsonObject stored_values(const JsonObject& storage, const Json& defaults) {
  JsonObject values;
  for (const auto& [key, fallback] : defaults.as_object()) {
    const Json* stored = storage.if_contains(key);
    values[key] = stored != nullptr ? *stored : fallback;
  }
  return values;
}

}  // namespace kr::test
