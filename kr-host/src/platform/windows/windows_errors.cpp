/*
 * Turns a Windows error code into the system's message with " (os error N)" appended.
 */
#include "platform/windows/windows_errors.hpp"

#include "platform/windows/wide_text.hpp"

#include <windows.h>

#include <string_view>

namespace kr {

std::string windows_error_text(std::uint32_t code) {
  wchar_t* buffer = nullptr;
  const DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
      code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  // If FormatMessageW fails, the length is 0 and the buffer stays null, so the view is empty.
  std::wstring_view message(buffer, length);
  while (!message.empty() && (message.back() == L' ' || message.back() == L'\t' || message.back() == L'\r' ||
                              message.back() == L'\n')) {
    message.remove_suffix(1);
  }
  std::string text = utf8_from_wide_lossy(message);
  if (buffer != nullptr) LocalFree(buffer);
  // The space goes in only when there is a message, so an unknown code 5 gives just "(os error
  // 5)".
  if (!text.empty()) text += ' ';
  text += "(os error " + std::to_string(code) + ")";
  return text;
}

}  // namespace kr
