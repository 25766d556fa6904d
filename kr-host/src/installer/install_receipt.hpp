// The install's receipt: the list, kept beside the program, of the files an install wrote outside its own
// folder (the browsers' manifests, where the environment of each install put them), so that the uninstall
// removes them whatever the environment says by then.
//
// Traps: the receipt is outside input to the uninstall, which deletes what it lists: a path that is not a
// browser's manifest of this host (an absolute path ending in "NativeMessagingHosts/com.kestrova.core.json",
// without "." or ".." on the way, nor a NUL byte) refuses the whole receipt, and the installer writes each
// path in that form. One path per line, "\" and line feeds escaped as "\\" and "\n", so that any path of
// the system can be written.
#pragma once

#include "base/js.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kReceiptName = "kestrova-installation.txt";

std::string receipt_text(std::span<const std::filesystem::path> files);

// The files the receipt lists, in order; when it cannot be taken as one, which line is refused and why:
// "ligne 2 refusée : chemin relatif".
Result<std::vector<std::filesystem::path>> receipt_files(std::string_view text);

}  // namespace kr
