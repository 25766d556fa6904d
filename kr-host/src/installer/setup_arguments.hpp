// The installer's command line (the arguments after the program's own path): "--install", the default, or
// "--uninstall", and "--quiet" anywhere, any number of times. Anything else is refused before the
// installer reads or touches anything.
#pragma once

#include "setup_messages.hpp"

#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace kr {

struct SetupRequest {
  SetupMode mode;
  bool quiet;
};

// None when the arguments are not accepted.
std::optional<SetupRequest> read_setup_arguments(std::span<const std::string> args);

// What a refused command line gets on standard error, so that a mistyped option is not met with silence.
inline constexpr std::string_view kSetupUsage =
    "usage: kestrova-core [--install | --uninstall] [--quiet]\n"
    "  --install    install for the current user (the default)\n"
    "  --uninstall  remove the install and the stored AI provider keys\n"
    "  --quiet      no message: the exit code tells the outcome (0 done, 1 failed)\n"
    "The browser starts it with the calling extension's origin instead.\n";

}  // namespace kr
