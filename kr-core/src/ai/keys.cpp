#include "ai/keys.hpp"

#include "base/regex.hpp"

namespace kr {

JsonObject has_key_map(SecretStore& secrets) {
  JsonObject map;
  for (const auto& provider : kProviders) map[provider.id] = secrets.get(provider.id).has_value();
  return map;
}

bool regex_matches(std::string_view pattern, std::string_view subject) {
  auto regex = Regex::compile(pattern);
  if (!regex) return false;
  return regex->test(subject).value_or(false);
}

}  // namespace kr
