/*
 * Builds what the installer writes from fixed names: the paths inside one product folder under the
 * user's data folder, the browsers' host manifest text and the uninstall entry's values. The last
 * two take paths through path_text, so all of them carry UTF-8.
 */
#include "setup_data.hpp"

#include "base/text.hpp"
#include "install_receipt.hpp"

#include <type_traits>

namespace kr {
namespace {

// The text goes in as a boost::json string value rather than being pasted raw between quotes.
void append_json_string(std::string& out, std::string_view text) {
  append_json(out, Json(boost::json::string(text)));
}

}  // namespace

InstallPaths install_paths(const std::filesystem::path& user_data_folder, const SetupFileNames& names) {
  InstallPaths paths;
  paths.folder = user_data_folder / std::string(kProductName);
  paths.program = paths.folder / names.program;
  paths.manifest = paths.folder / (std::string(kHostName) + ".json");
  paths.icon = paths.folder / "kestrova.ico";
  paths.old_program = paths.folder / names.old_program;
  // With no picture named by the platform, display_icon is the same path as icon.
  paths.display_icon = names.display_icon ? paths.folder / *names.display_icon : paths.icon;
  paths.receipt = paths.folder / kReceiptName;
  return paths;
}

// Where paths hold 16-bit wchar_t units, they are reread as char16_t and converted by the lossy
// helper. Elsewhere the bytes of u8string are copied unchanged into a std::string.
std::string path_text(const std::filesystem::path& path) {
  if constexpr (std::is_same_v<std::filesystem::path::value_type, wchar_t> &&
                sizeof(wchar_t) == sizeof(char16_t)) {
    const auto& units = path.native();
    return utf8_from_utf16_lossy(
        std::u16string_view(reinterpret_cast<const char16_t*>(units.data()), units.size()));
  } else {
    const std::u8string text = path.u8string();
    return std::string(text.begin(), text.end());
  }
}

std::string build_host_manifest(std::string_view program_path, std::span<const std::string> extension_ids) {
  std::string out = "{\n  \"name\": ";
  append_json_string(out, kHostName);
  out += ",\n  \"description\": ";
  append_json_string(out, kProductName);
  out += ",\n  \"path\": ";
  append_json_string(out, program_path);
  out += ",\n  \"type\": \"stdio\",\n  \"allowed_origins\": ";
  if (extension_ids.empty()) {
    out += "[]";
  } else {
    out += "[";
    for (std::size_t i = 0; i < extension_ids.size(); ++i) {
      out += i == 0 ? "\n    " : ",\n    ";
      append_json_string(out, "chrome-extension://" + extension_ids[i] + "/");
    }
    out += "\n  ]";
  }
  out += "\n}";
  return out;
}

// Both uninstall commands are CommandLine values, so the platform does the quoting. NoModify and
// NoRepair are written as the number 1.
std::vector<UninstallValue> uninstall_entry_values(const InstallPaths& paths) {
  const std::string program = path_text(paths.program);
  return {
      {"DisplayName", std::string(kProductName)},
      {"DisplayVersion", std::string(kCoreVersion)},
      {"Publisher", std::string(kPublisher)},
      {"DisplayIcon", path_text(paths.display_icon)},
      {"InstallLocation", path_text(paths.folder)},
      {"UninstallString", CommandLine{program, {"--uninstall"}}},
      {"QuietUninstallString", CommandLine{program, {"--uninstall", "--quiet"}}},
      {"URLInfoAbout", std::string(kAboutUrl)},
      {"HelpLink", std::string(kHelpUrl)},
      {"NoModify", std::uint32_t{1}},
      {"NoRepair", std::uint32_t{1}},
  };
}

}  // namespace kr
