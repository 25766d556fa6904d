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

// The line with its escapes undone; none when it holds one that no receipt is written with.
std::optional<std::string> unescaped(std::string_view line) {
  std::string out;
  for (std::size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    if (++i == line.size() || (line[i] != '\\' && line[i] != 'n')) return std::nullopt;
    out += line[i] == 'n' ? '\n' : '\\';
  }
  return out;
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

ReceiptFiles receipt_files(std::string_view text) {
  ReceiptFiles read;
  for (std::size_t number = 1; !text.empty(); ++number) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos) {
      read.refused.push_back(refused_line(number, "coupée avant sa fin"));
      break;
    }
    const std::optional<std::string> line = unescaped(text.substr(0, end));
    text.remove_prefix(end + 1);
    if (!line) {
      read.refused.push_back(refused_line(number, "échappement inconnu"));
      continue;
    }
    std::filesystem::path file(std::u8string(line->begin(), line->end()));
    if (const std::optional<std::string_view> why = not_a_host_manifest(file)) {
      read.refused.push_back(refused_line(number, *why));
    } else {
      read.files.push_back(std::move(file));
    }
  }
  return read;
}

}  // namespace kr
