// The install's receipt: the list, kept beside the program, of the files an install wrote outside its own
// folder (the browsers' manifests, where the environment of each install put them), so that the uninstall
// removes them whatever the environment says by then.
//
// Traps: the receipt is outside input to the uninstall, which deletes what it lists: a line whose path is
// not a browser's manifest of this host (an absolute path ending in
// "NativeMessagingHosts/com.kestrova.core.json", without "." or ".." on the way, nor a NUL byte) is refused,
// the other lines still read, and the installer writes each path in that form. One path per line, "\" and
// line feeds escaped as "\\" and "\n", so that any path of the system can be written.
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

struct ReceiptFiles {
  std::vector<std::filesystem::path> files;  // of the lines accepted, in order
  std::vector<std::string> refused;          // each other line and why: "ligne 2 refusée : chemin relatif"
  friend bool operator==(const ReceiptFiles&, const ReceiptFiles&) = default;
};

ReceiptFiles receipt_files(std::string_view text);

}  // namespace kr
