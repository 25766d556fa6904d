// The installer's command line (the arguments after the program's own path): "--install", the default, or
// "--uninstall", and "--quiet" anywhere, any number of times. Anything else is refused before the
// installer reads or touches anything.
#pragma once

#include "setup_messages.hpp"

#include <optional>
#include <span>
#include <string>

namespace kr {

struct SetupRequest {
  SetupMode mode;
  bool quiet;
};

// None when the arguments are not accepted.
std::optional<SetupRequest> read_setup_arguments(std::span<const std::string> args);

}  // namespace kr
