#include "install_receipt.hpp"

#include "setup_data.hpp"

#include <algorithm>

namespace kr {
namespace {

constexpr std::string_view kRefused = "contenu refusé";

bool host_manifest(const std::filesystem::path& path) {
  // The system would take a NUL byte for the end of the path, and the file before it for the manifest.
  if (path.native().find(std::filesystem::path::value_type{}) != std::filesystem::path::string_type::npos) {
    return false;
  }
  if (!path.is_absolute() || path.filename() != std::string(kHostName) + ".json" ||
      path.parent_path().filename() != "NativeMessagingHosts") {
    return false;
  }
  return std::ranges::none_of(path.relative_path(),
                              [](const std::filesystem::path& part) { return part == "." || part == ".."; });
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
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) return std::unexpected(std::string(kRefused));
    std::string line;
    for (std::size_t i = 0; i < end; ++i) {
      if (text[i] != '\\') {
        line += text[i];
        continue;
      }
      if (++i == end || (text[i] != '\\' && text[i] != 'n')) return std::unexpected(std::string(kRefused));
      line += text[i] == 'n' ? '\n' : '\\';
    }
    std::filesystem::path file(std::u8string(line.begin(), line.end()));
    if (!host_manifest(file)) return std::unexpected(std::string(kRefused));
    files.push_back(std::move(file));
    text.remove_prefix(end + 1);
  }
  return files;
}

}  // namespace kr
