// Text as the Windows calls take it: UTF-16 code units, converted from and to the program's UTF-8 without
// any replacement, so that a secret or a name comes back byte for byte or not at all.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kr {

// None when the text is not well-formed UTF-8 (a NUL is kept: callers that need a C string check for it).
std::optional<std::u16string> utf16_from_utf8(std::string_view text);
// None when the units hold an unpaired surrogate.
std::optional<std::string> utf8_from_utf16(std::u16string_view units);

// The system's own text (an error message, a path) as UTF-8, an unpaired surrogate becoming U+FFFD.
std::string utf8_from_wide_lossy(std::wstring_view units);

// As std::wstring for the W calls (wchar_t is a UTF-16 code unit on Windows).
std::optional<std::wstring> wide_from_utf8(std::string_view text);

}  // namespace kr
