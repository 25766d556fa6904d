// The system's own wording of a Windows error, as the installer shows it after its French label.
#pragma once

#include <cstdint>
#include <string>

namespace kr {

// FormatMessageW's text for the code, trailing white space removed, then " (os error <code>)"; the number
// alone stands when the system has no text for it.
std::string windows_error_text(std::uint32_t code);

}  // namespace kr
