#include "install_receipt.hpp"

#include "setup_data.hpp"

#include <algorithm>
#include <optional>

namespace kr {
namespace {

// Why the path is no browser's manifest of this host; none when it is one.
std::optional<std::string_view> not_a_host_manifest(const std::filesystem::path& path) {
  // The system would take a NUL byte for the end of the path, and the file before it for the manifest.
  if (path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos) {
    return "octet nul dans le chemin";
  }
  if (!path.is_absolute()) return "chemin relatif";
  if (path.filename() != std::string(kHostName) + ".json" ||
      path.parent_path().filename() != "NativeMessagingHosts") {
    return "pas un manifeste de navigateur de cet hôte";
  }
  if (!std::ranges::none_of(path.relative_path(),
                            [](const std::filesystem::path& part) { return part == "." || part == ".."; })) {
    return "« . » ou « .. » dans le chemin";
  }
  return std::nullopt;
}

std::string refused_line(std::size_t number, std::string_view reason) {
  return "ligne " + std::to_string(number) + " refusée : " + std::string(reason);
}

}  // namespace

std::string receipt_text(std::span<const std::filesystem::path> files) {
  std::string text;
  for (const std::filesystem::path& file : files) {
    for (const char c : path_text(file)) {
      if (c == '\\') {
        text += "\\\\";
      } else if (c == '\n') {
        text += "\\n";
      } else {
        text += c;
      }
    }
    text += '\n';
  }
  return text;
}

Result<std::vector<std::filesystem::path>> receipt_files(std::string_view text) {
  std::vector<std::filesystem::path> files;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected(refused_line(number, "coupée avant sa fin"));
    std::string line;
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] != '\\') {
        line += text[i];
        continue;
      }
      if (++i == end || (text[i] != '\\' && text[i] != 'n')) {
        return std::unexpected(refused_line(number, "échappement inconnu"));
      }
      line += text[i] == 'n' ? '\n' : '\\';
    }
    std::filesystem::path file(std::u8string(line.begin(), line.end()));
    if (const std::optional<std::string_view> why = not_a_host_manifest(file)) {
      return std::unexpected(refused_line(number, *why));
    }
    files.push_back(std::move(file));
    text.remove_prefix(end + 1);
  }
  return files;
}

}  // namespace kr
