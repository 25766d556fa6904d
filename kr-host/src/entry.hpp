// Process entry: the role comes from the command line. An argument naming a calling extension
// ("chrome-extension://" + 32 letters a-p + "/") makes the host for that extension; without one, every
// argument goes to the installer.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

enum class ExitCode : int {
  kSuccess = 0,
  kSetupFailed = 1,
  kBadArguments = 2,
  kCallerNotAllowed = 3,
  kHttpClientUnavailable = 4,
  kRuntimeUnavailable = 5,
};

// The extension id of the first argument that is a well-formed caller origin (the program's own path is
// not among `args`).
std::optional<std::string> caller_id_from_args(std::span<const std::string> args);
bool caller_allowed(std::string_view id);

}  // namespace kr
