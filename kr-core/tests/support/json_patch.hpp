// Test inputs written as a base record and a small change: objects merge member by member, and the text
// "<absent>" removes a member.
#pragma once

#include "support/json_literal.hpp"

#include <string_view>

namespace kr::test {

inline constexpr std::string_view kAbsent = "<absent>";

inline Json merged(Json base, const Json& patch) {
  if (!base.is_object() || !patch.is_object()) return patch;
  JsonObject& object = base.get_object();
  for (const auto& item : patch.get_object()) {
    if (item.value().is_string() && item.value().get_string() == kAbsent) {
      object.erase(item.key());
    } else if (const Json* present = object.if_contains(item.key())) {
      object[item.key()] = merged(*present, item.value());
    } else {
      object[item.key()] = item.value();
    }
  }
  return base;
}

inline Json merged(std::string_view base, std::string_view patch) {
  return merged(json_literal(base), json_literal(patch.empty() ? "{}" : patch));
}

}  // namespace kr::test
