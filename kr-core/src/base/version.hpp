// The program's version, shown by hello and written into the uninstall entry.
#pragma once

#include <string_view>

namespace kr {

inline constexpr std::string_view kCoreVersion = "4.0.0";

}  // namespace kr
