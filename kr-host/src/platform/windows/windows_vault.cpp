// The host's credential vault on Windows: one generic credential per provider in the user's credential
// store, target name "cle-ia:<provider>.Kestrova", user name "cle-ia:<provider>", the key as a UTF-16
// little-endian blob, enterprise persistence. The uninstaller erases the same target names.
//
// Traps: the target name is the only key, so a provider id that cannot be written as UTF-16 without a NUL
// cannot name an entry at all (a NUL would cut the name short and reach another entry). Copies of a secret
// are wiped before their memory is released.
#include "vault.hpp"

#include "base/version.hpp"
#include "platform/windows/wide_text.hpp"

#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {
namespace {

constexpr std::string_view kDisplayName = "Gestionnaire d’identification Windows";
constexpr std::string_view kServiceName = "Kestrova";
constexpr std::string_view kEntryPrefix = "cle-ia:";
constexpr std::size_t kMaxBlobBytes = 2'560;

// A buffer that holds a secret: wiped before it goes.
template <class Text>
struct Wiped {
  Text text;
  ~Wiped() { SecureZeroMemory(text.data(), text.size() * sizeof(typename Text::value_type)); }
};

// The credential of one entry, ready for the system calls; touches nothing in the store.
struct VaultEntry {
  std::wstring target_name;
  std::wstring user_name;
  std::wstring comment;
};

std::optional<VaultEntry> vault_entry(std::string_view entry_name) {
  std::optional<std::wstring> user = wide_from_utf8(entry_name);
  if (!user || user->find(L'\0') != std::wstring::npos || user->size() > CRED_MAX_USERNAME_LENGTH) {
    return std::nullopt;
  }
  std::wstring target = *user + L"." + *wide_from_utf8(kServiceName);
  if (target.size() > CRED_MAX_GENERIC_TARGET_NAME_LENGTH) return std::nullopt;
  std::string comment = "Kestrova core ";
  comment += kCoreVersion;
  return VaultEntry{std::move(target), std::move(*user), *wide_from_utf8(comment)};
}

std::optional<VaultEntry> open_key_entry(std::string_view provider_id) {
  std::string name(kEntryPrefix);
  name += provider_id;
  return vault_entry(name);
}

Result<void> failure(std::string_view text) {
  return std::unexpected(std::string(text));
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};

class CredentialVault final : public SecretStore {
 public:
  std::optional<std::string> get(std::string_view provider_id) override {
    const std::optional<VaultEntry> entry = open_key_entry(provider_id);
    if (!entry) return std::nullopt;
    PCREDENTIALW raw = nullptr;
    if (!CredReadW(entry->target_name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) return std::nullopt;
    const std::unique_ptr<CREDENTIALW, CredentialFree> credential(raw);
    const DWORD bytes = credential->CredentialBlobSize;
    if (bytes % 2 != 0 || (bytes > 0 && credential->CredentialBlob == nullptr)) return std::nullopt;
    Wiped<std::u16string> units{std::u16string(bytes / 2, u'\0')};
    if (bytes > 0) std::memcpy(units.text.data(), credential->CredentialBlob, bytes);
    SecureZeroMemory(credential->CredentialBlob, bytes);
    std::optional<std::string> key = utf8_from_utf16(units.text);
    if (!key || key->empty()) return std::nullopt;
    return key;
  }

  Result<void> set(std::string_view provider_id, std::string_view secret) override {
    const std::optional<VaultEntry> entry = open_key_entry(provider_id);
    if (!entry) return failure(kSecretStoreUnavailable);
    std::optional<std::u16string> encoded = utf16_from_utf8(secret);
    if (!encoded) return failure(kSecretWriteRefused);
    const Wiped<std::u16string> units{std::move(*encoded)};
    const std::size_t bytes = units.text.size() * sizeof(char16_t);
    if (bytes > kMaxBlobBytes) return failure(kSecretWriteRefused);

    std::wstring empty_alias;
    CREDENTIALW credential{};
    credential.Flags = 0;
    credential.Type = CRED_TYPE_GENERIC;
    credential.TargetName = const_cast<wchar_t*>(entry->target_name.c_str());
    credential.Comment = const_cast<wchar_t*>(entry->comment.c_str());
    credential.CredentialBlobSize = static_cast<DWORD>(bytes);
    credential.CredentialBlob =
        bytes > 0 ? reinterpret_cast<BYTE*>(const_cast<char16_t*>(units.text.data())) : nullptr;
    credential.Persist = CRED_PERSIST_ENTERPRISE;
    credential.AttributeCount = 0;
    credential.Attributes = nullptr;
    credential.TargetAlias = empty_alias.data();
    credential.UserName = const_cast<wchar_t*>(entry->user_name.c_str());
    if (!CredWriteW(&credential, 0)) return failure(kSecretWriteRefused);
    return {};
  }

  Result<void> erase(std::string_view provider_id) override {
    const std::optional<VaultEntry> entry = open_key_entry(provider_id);
    if (!entry) return failure(kSecretStoreUnavailable);
    if (CredDeleteW(entry->target_name.c_str(), CRED_TYPE_GENERIC, 0)) return {};
    if (GetLastError() == ERROR_NOT_FOUND) return {};
    // A store that refuses every deletion may say so before it looks for the entry: one that is not there
    // is no key left.
    PCREDENTIALW raw = nullptr;
    if (CredReadW(entry->target_name.c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
      if (raw->CredentialBlob != nullptr) SecureZeroMemory(raw->CredentialBlob, raw->CredentialBlobSize);
      CredFree(raw);
    } else if (GetLastError() == ERROR_NOT_FOUND) {
      return {};
    }
    return failure(kSecretEraseRefused);
  }
};

}  // namespace

SecretStoreHandle build_secret_store() {
  return {std::make_shared<CredentialVault>(), std::string(kDisplayName)};
}

}  // namespace kr
