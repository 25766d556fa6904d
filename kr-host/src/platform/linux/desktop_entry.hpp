// The uninstall entry as a desktop entry file (freedesktop.org Desktop Entry format), hidden from menus:
// the name, icon and uninstall command as the standard keys, the other values under "X-Kestrova-" keys.
//
// Traps: Exec arguments are quoted by the format's own rules (reserved characters force quotes; inside
// them \" \` \$ \\ are escaped; % doubles, and only outside quotes, where alone it is defined), and then
// the whole value gets the string escapes, so a literal backslash in a path becomes four. Control
// characters cannot be carried by any value, nor a "%" in an argument that needs quotes: such an entry is
// refused.
#pragma once

#include "installer/setup_platform.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

// Well-formed UTF-8 without control characters: what a path must be to be written into the entry.
bool plain_utf8_text(std::string_view text);

// The Exec value for a command line; none when the format cannot carry it.
std::optional<std::string> desktop_exec_value(const CommandLine& command);

// The whole file, or none when a value holds a control character or is not UTF-8.
std::optional<std::string> desktop_entry_text(std::span<const UninstallValue> values);

// The program that the entry's Exec runs (through env too, as written for a "%"); none without one.
std::optional<std::string> desktop_exec_program(std::string_view entry);

}  // namespace kr
