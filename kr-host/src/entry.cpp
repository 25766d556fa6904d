#include "entry.hpp"

#include "allow_list.hpp"

#include <algorithm>

namespace kr {

namespace {

constexpr std::string_view kOriginPrefix = "chrome-extension://";
constexpr std::size_t kOriginLength = 52;

bool is_caller_origin(std::string_view arg) {
  if (arg.size() != kOriginLength || !arg.starts_with(kOriginPrefix) || !arg.ends_with('/')) return false;
  const std::string_view id = arg.substr(kOriginPrefix.size(), 32);
  return std::all_of(id.begin(), id.end(), [](char c) { return c >= 'a' && c <= 'p'; });
}

}  // namespace

std::optional<std::string> caller_id_from_args(std::span<const std::string> args) {
  for (const std::string& arg : args) {
    if (is_caller_origin(arg)) return arg.substr(kOriginPrefix.size(), 32);
  }
  return std::nullopt;
}

bool caller_allowed(std::string_view id) {
  const auto ids = allowed_extension_ids();
  return std::find(ids.begin(), ids.end(), id) != ids.end();
}

}  // namespace kr
