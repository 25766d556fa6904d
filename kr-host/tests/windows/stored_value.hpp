// A value of the current user's registry as another program reads it: its type and every byte of its data.
#pragma once

#include <windows.h>

#include <optional>
#include <ostream>
#include <string>

namespace kr::test {

struct StoredValue {
  DWORD type = 0;
  std::string bytes;
  friend bool operator==(const StoredValue&, const StoredValue&) = default;
};

inline std::ostream& operator<<(std::ostream& out, const StoredValue& stored) {
  return out << "type " << stored.type << ", " << stored.bytes.size() << " bytes";
}

// The named value, or the key's default value when `name` is null; none when either is not there.
inline std::optional<StoredValue> stored_value(const wchar_t* key, const wchar_t* name) {
  HKEY handle = nullptr;
  if (RegOpenKeyExW(HKEY_CURRENT_USER, key, 0, KEY_READ, &handle) != ERROR_SUCCESS) return std::nullopt;
  StoredValue stored;
  DWORD size = 0;
  LSTATUS result = RegQueryValueExW(handle, name, nullptr, &stored.type, nullptr, &size);
  if (result == ERROR_SUCCESS) {
    stored.bytes.resize(size);
    result = RegQueryValueExW(handle, name, nullptr, &stored.type,
                              reinterpret_cast<BYTE*>(stored.bytes.data()), &size);
  }
  RegCloseKey(handle);
  if (result != ERROR_SUCCESS) return std::nullopt;
  return stored;
}

}  // namespace kr::test
