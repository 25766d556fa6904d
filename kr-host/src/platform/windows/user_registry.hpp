// The installer's registry access, all under HKEY_CURRENT_USER: one routine writes a value (creating the key
// and every missing key above it), one removes a key with everything under it.
//
// Traps: a text is stored as REG_SZ with its terminating NUL counted in the byte size, an empty text as
// 2 bytes; a number as a little-endian REG_DWORD.
#pragma once

#include "installer/setup_platform.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kr {

inline constexpr std::string_view kRegistryWriteRefused = "registre : écriture refusée";

using RegistryValue = std::variant<std::string, std::uint32_t>;

// Writes the named value, or the key's default value when there is no name. None on success, else
// "registre : écriture refusée".
std::optional<std::string> write_user_registry_value(std::string_view key,
                                                     std::optional<std::string_view> name,
                                                     const RegistryValue& value);

// The text of a REG_SZ value, as the system keeps it; none when the key or the value is not there, or is
// no text.
std::optional<std::wstring> read_user_registry_text(std::string_view key, std::string_view name);

// Removes the key and everything under it; a key that is not there is absent. A refusal is told by the
// system's text, and "registre : effacement de HKEY_CURRENT_USER\<key> : <text>" names the key.
Result<Removal> delete_user_registry_tree(std::string_view key);
std::optional<std::string> registry_erase_failure(std::string_view key);

}  // namespace kr
