/*
 * Writes, reads and deletes values under HKEY_CURRENT_USER, first turning each UTF-8 key and name
 * into UTF-16 and treating a text that fails to convert like a call the system refused. The write
 * opens or creates the key, and KeyCloser closes it on every later return. The read grows its
 * buffer until RegGetValueW stops asking for more. registry_erase_failure wraps the tree deletion
 * so that a key already absent counts as success.
 */
#include "platform/windows/user_registry.hpp"

#include "platform/windows/wide_text.hpp"
#include "platform/windows/windows_errors.hpp"

#include <windows.h>

namespace kr {
namespace {

// Built only after a successful open, so its destructor closes each handle exactly once.
struct KeyCloser {
  HKEY key;
  ~KeyCloser() { (void)RegCloseKey(key); }
};

}  // namespace

std::optional<std::string> write_user_registry_value(std::string_view key,
                                                     std::optional<std::string_view> name,
                                                     const RegistryValue& value) {
  const std::optional<std::wstring> key_name = wide_from_utf8(key);
  std::optional<std::wstring> value_name;
  if (name) value_name = wide_from_utf8(*name);
  // A name that fails to convert must be refused, not fall back to the key's default value.
  if (!key_name || (name && !value_name)) return std::string(kRegistryWriteRefused);

  HKEY handle = nullptr;
  if (RegCreateKeyExW(HKEY_CURRENT_USER, key_name->c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &handle,
                      nullptr) != ERROR_SUCCESS) {
    return std::string(kRegistryWriteRefused);
  }
  const KeyCloser closer{handle};
  const wchar_t* const value_name_units = value_name ? value_name->c_str() : nullptr;
  // A text value that fails to convert leaves this status, so the write is refused.
  LSTATUS result = ERROR_INVALID_DATA;
  if (const std::uint32_t* number = std::get_if<std::uint32_t>(&value)) {
    // Lowest byte first: 0x01020304 is stored as 04 03 02 01.
    const BYTE bytes[4] = {static_cast<BYTE>(*number), static_cast<BYTE>(*number >> 8),
                           static_cast<BYTE>(*number >> 16), static_cast<BYTE>(*number >> 24)};
    result = RegSetValueExW(handle, value_name_units, 0, REG_DWORD, bytes, sizeof bytes);
  } else if (const std::optional<std::wstring> text = wide_from_utf8(std::get<std::string>(value))) {
    // Counts the NUL: "ab" takes (2 + 1) * 2 = 6 bytes, and an empty text takes 2.
    const DWORD size = static_cast<DWORD>((text->size() + 1) * sizeof(wchar_t));
    result = RegSetValueExW(handle, value_name_units, 0, REG_SZ, reinterpret_cast<const BYTE*>(text->c_str()),
                            size);
  }
  if (result != ERROR_SUCCESS) return std::string(kRegistryWriteRefused);
  return std::nullopt;
}

std::optional<std::wstring> read_user_registry_text(std::string_view key, std::string_view name) {
  const std::optional<std::wstring> key_name = wide_from_utf8(key);
  const std::optional<std::wstring> value_name = wide_from_utf8(name);
  if (!key_name || !value_name) return std::nullopt;
  std::wstring text;
  DWORD size = 0;
  LSTATUS result = ERROR_MORE_DATA;
  // The value may grow between the calls: asked again for the size it then has.
  while (result == ERROR_MORE_DATA) {
    // The first pass, with size 0, offers one unit. Each refusal puts the needed byte count in
    // size, so 10 bytes becomes 6 units, room for 5 and a NUL.
    text.resize(size / sizeof(wchar_t) + 1);
    size = static_cast<DWORD>(text.size() * sizeof(wchar_t));
    result = RegGetValueW(HKEY_CURRENT_USER, key_name->c_str(), value_name->c_str(), RRF_RT_REG_SZ, nullptr,
                          text.data(), &size);
  }
  if (result != ERROR_SUCCESS) return std::nullopt;
  // The size counts the terminating NUL that the call adds.
  text.resize(size / sizeof(wchar_t));
  // Drops a single trailing NUL, so an empty value gives an empty text.
  if (!text.empty() && text.back() == L'\0') text.pop_back();
  return text;
}

Result<Removal> delete_user_registry_tree(std::string_view key) {
  const std::optional<std::wstring> key_name = wide_from_utf8(key);
  if (!key_name) return std::unexpected(windows_error_text(ERROR_INVALID_PARAMETER));
  const LSTATUS result = RegDeleteTreeW(HKEY_CURRENT_USER, key_name->c_str());
  if (result == ERROR_SUCCESS) return Removal::kRemoved;
  // A key that is already missing is a result, not an error.
  if (result == ERROR_FILE_NOT_FOUND) return Removal::kAbsent;
  return std::unexpected(windows_error_text(static_cast<DWORD>(result)));
}

std::optional<std::string> registry_erase_failure(std::string_view key) {
  const Result<Removal> removed = delete_user_registry_tree(key);
  // Both kRemoved and kAbsent count as success here.
  if (removed) return std::nullopt;
  return "registre : effacement de HKEY_CURRENT_USER\\" + std::string(key) + " : " + removed.error();
}

}  // namespace kr
