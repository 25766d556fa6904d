#include "desktop_entry.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <string_view>
#include <vector>

namespace kr {
namespace {

constexpr std::string_view kReserved = " \t\n\"'\\><~|&;$*?#()`";

// The string escapes of the format; leading blanks would otherwise be dropped by readers.
std::string string_value(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (out.empty() && c == ' ') {
      out += "\\s";
    } else {
      out += c;
    }
  }
  return out;
}

bool needs_quotes(std::string_view arg) {
  return arg.empty() || arg.find_first_of(kReserved) != std::string_view::npos;
}

std::string exec_argument(std::string_view arg, bool always_quote) {
  std::string out;
  const bool quote = always_quote || needs_quotes(arg);
  if (quote) out += '"';
  for (const char c : arg) {
    if (quote && (c == '"' || c == '`' || c == '$' || c == '\\')) out += '\\';
    out += c;
    if (c == '%') out += '%';
  }
  if (quote) out += '"';
  return out;
}

}  // namespace

bool plain_utf8_text(std::string_view text) {
  if (std::ranges::any_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7F; })) {
    return false;
  }
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    if (next_code_point(text, pos) == U'\uFFFD' && text.substr(start, pos - start) != "\uFFFD") return false;
  }
  return true;
}

namespace {

std::string_view key_of(std::string_view name) {
  if (name == "DisplayName") return "Name";
  if (name == "DisplayIcon") return "Icon";
  if (name == "UninstallString") return "Exec";
  return {};
}

}  // namespace

std::optional<std::string> desktop_exec_value(const CommandLine& command) {
  std::string exec;
  // A "%" is defined only outside quotes; and readers look for the program as written, before "%%"
  // becomes "%", so one named with it is run through env.
  const auto percent = [](std::string_view arg) { return arg.find('%') != std::string_view::npos; };
  if (percent(command.program)) exec = "env ";
  for (const std::string_view arg : command.arguments) {
    if (percent(arg) && needs_quotes(arg)) return std::nullopt;
  }
  if (percent(command.program) && needs_quotes(command.program)) return std::nullopt;
  exec += exec_argument(command.program, !percent(command.program));
  for (const std::string& arg : command.arguments) {
    exec += ' ';
    exec += exec_argument(arg, false);
  }
  return exec;
}

std::optional<std::string> desktop_entry_text(std::span<const UninstallValue> values) {
  std::string text = "[Desktop Entry]\nType=Application\n";
  for (const UninstallValue& value : values) {
    std::string raw;
    if (const auto* s = std::get_if<std::string>(&value.value)) {
      raw = *s;
    } else if (const auto* n = std::get_if<std::uint32_t>(&value.value)) {
      raw = std::to_string(*n);
    } else {
      const CommandLine& command = std::get<CommandLine>(value.value);
      if (!plain_utf8_text(command.program) || !std::ranges::all_of(command.arguments, plain_utf8_text))
        return std::nullopt;
      std::optional<std::string> exec = desktop_exec_value(command);
      if (!exec) return std::nullopt;
      raw = std::move(*exec);
    }
    if (!plain_utf8_text(raw)) return std::nullopt;
    const std::string_view key = key_of(value.name);
    if (key.empty()) {
      text += "X-Kestrova-";
      text += value.name;
    } else {
      text += key;
    }
    text += '=';
    text += string_value(raw);
    text += '\n';
  }
  text += "NoDisplay=true\n";
  return text;
}

namespace {

// The Exec value with the format's string escapes undone.
std::string unescaped_value(std::string_view value) {
  std::string out;
  for (std::size_t i = 0; i < value.size(); ++i) {
    if (value[i] != '\\' || i + 1 == value.size()) {
      out += value[i];
      continue;
    }
    // "\s" only ever starts a value, never the quoted or "env" start of a command; the others stand for
    // controls, which no path here holds.
    out += value[++i];
  }
  return out;
}

// The Exec value's arguments, quotes and escapes undone; none when a quote is left open.
std::optional<std::vector<std::string>> exec_arguments(std::string_view exec) {
  std::vector<std::string> args;
  std::size_t i = 0;
  while (true) {
    while (i < exec.size() && exec[i] == ' ') ++i;
    if (i == exec.size()) return args;
    std::string arg;
    if (exec[i] == '"') {
      for (++i;; ++i) {
        if (i == exec.size()) return std::nullopt;
        if (exec[i] == '"') break;
        if (exec[i] == '\\' && i + 1 < exec.size()) ++i;
        arg += exec[i];
      }
      ++i;
    } else {
      for (; i < exec.size() && exec[i] != ' '; ++i) {
        arg += exec[i];
        if (exec[i] == '%' && i + 1 < exec.size() && exec[i + 1] == '%') ++i;
      }
    }
    args.push_back(std::move(arg));
  }
}

}  // namespace

std::optional<std::string> desktop_exec_program(std::string_view entry) {
  while (!entry.empty()) {
    const std::size_t end = std::min(entry.find('\n'), entry.size());
    const std::string_view line = entry.substr(0, end);
    entry.remove_prefix(std::min(end + 1, entry.size()));
    if (!line.starts_with("Exec=")) continue;
    const std::optional<std::vector<std::string>> args = exec_arguments(unescaped_value(line.substr(5)));
    if (!args || args->empty()) return std::nullopt;
    if ((*args)[0] == "env" && args->size() > 1) return (*args)[1];
    return (*args)[0];
  }
  return std::nullopt;
}

}  // namespace kr
