// What the installer writes for the browsers and for the list of installed programs: the install paths,
// the native-messaging host manifest and the values of the uninstall entry.
//
// Traps: the manifest is byte-exact (two-space indentation, no line break after the closing brace) and its
// "allowed_origins" come from the one allow-list of the caller check, never from a copy.
#pragma once

#include "base/version.hpp"

#include "setup_platform.hpp"

#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kHostName = "com.kestrova.core";
inline constexpr std::string_view kProductName = "Kestrova";
// The version the host also reports in its hello reply.
inline constexpr std::string_view kPublisher = "Orvane";
inline constexpr std::string_view kAboutUrl = "https://kestrova.app/";
inline constexpr std::string_view kHelpUrl = "https://kestrova.app/contact";

struct InstallPaths {
  std::filesystem::path folder;
  std::filesystem::path program;
  std::filesystem::path manifest;
  std::filesystem::path icon;
  std::filesystem::path old_program;
  std::filesystem::path display_icon;  // the icon file itself unless the platform shows another picture
  std::filesystem::path receipt;       // what the installs wrote outside the folder
};

InstallPaths install_paths(const std::filesystem::path& user_data_folder, const SetupFileNames& names);

// A path as UTF-8 text; on Windows an unpaired surrogate of its name becomes U+FFFD.
std::string path_text(const std::filesystem::path& path);

// The manifest file's text for the program path and the allowed extension ids, in order.
std::string build_host_manifest(std::string_view program_path, std::span<const std::string> extension_ids);

// The uninstall entry's 11 values, in the order of writing.
std::vector<UninstallValue> uninstall_entry_values(const InstallPaths& paths);

}  // namespace kr
