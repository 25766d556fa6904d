// The vault in the Windows credential store itself (Wine's, under test): what it writes is read back with
// the system's own calls, and entries written by another tool are read and removed as such. Each test uses
// its own provider ids, since the tests of this program may run at once against one store.
#include "vault.hpp"

#include "platform/windows/wide_text.hpp"

#include <gtest/gtest.h>
#include <windows.h>
// After windows.h, whose types it uses.
#include <wincred.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

constexpr std::string_view kUnavailable = "coffre du système indisponible";
constexpr std::string_view kWriteRefused = "écriture refusée par le coffre du système";

std::wstring wide(std::string_view text) {
  return *wide_from_utf8(text);
}

std::wstring target_of(std::string_view provider_id) {
  return wide("cle-ia:" + std::string(provider_id) + ".Kestrova");
}

struct CredentialFree {
  void operator()(CREDENTIALW* credential) const { CredFree(credential); }
};
using Credential = std::unique_ptr<CREDENTIALW, CredentialFree>;

// The credential as another program sees it; none with the system's error when there is none.
Credential read_credential(std::string_view provider_id, DWORD* error = nullptr) {
  PCREDENTIALW raw = nullptr;
  if (!CredReadW(target_of(provider_id).c_str(), CRED_TYPE_GENERIC, 0, &raw)) {
    if (error != nullptr) *error = GetLastError();
    return nullptr;
  }
  return Credential(raw);
}

std::string blob_of(const CREDENTIALW& credential) {
  return std::string(reinterpret_cast<const char*>(credential.CredentialBlob), credential.CredentialBlobSize);
}

// Writes raw blob bytes under our target name, as another tool could.
void store_foreign_blob(std::string_view provider_id, std::string blob) {
  std::wstring target = target_of(provider_id);
  CREDENTIALW credential{};
  credential.Type = CRED_TYPE_GENERIC;
  credential.TargetName = target.data();
  credential.CredentialBlobSize = static_cast<DWORD>(blob.size());
  credential.CredentialBlob = reinterpret_cast<BYTE*>(blob.data());
  credential.Persist = CRED_PERSIST_LOCAL_MACHINE;
  ASSERT_TRUE(CredWriteW(&credential, 0)) << GetLastError();
}

std::string utf16le(std::u16string_view units) {
  std::string bytes;
  for (const char16_t unit : units) {
    bytes += static_cast<char>(unit & 0xFF);
    bytes += static_cast<char>(unit >> 8);
  }
  return bytes;
}

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

class WindowsVault : public testing::Test {
 protected:
  SecretStoreHandle vault_ = build_secret_store();
  SecretStore& store() { return *vault_.store; }
};

TEST_F(WindowsVault, IsTheWindowsCredentialManager) {
  EXPECT_EQ(vault_.display_name, "Gestionnaire d’identification Windows");
}

// The four providers' entries exactly as the uninstaller and the system's own tools find them.
TEST_F(WindowsVault, KeepsEachProvidersKeyAsAGenericCredential) {
  for (const std::string_view provider : {"gemini", "openai", "anthropic", "mistral"}) {
    SCOPED_TRACE(std::string(provider));
    const std::string key = "clé-" + std::string(provider) + "-0123456789";
    ASSERT_EQ(store().set(provider, key), Result<void>());
    EXPECT_EQ(store().get(provider), key);

    const Credential credential = read_credential(provider);
    ASSERT_NE(credential, nullptr);
    EXPECT_EQ(credential->Type, static_cast<DWORD>(CRED_TYPE_GENERIC));
    EXPECT_EQ(credential->TargetName, target_of(provider));
    ASSERT_NE(credential->UserName, nullptr);
    EXPECT_EQ(credential->UserName, wide("cle-ia:" + std::string(provider)));
    EXPECT_EQ(credential->Persist, static_cast<DWORD>(CRED_PERSIST_ENTERPRISE));
    EXPECT_EQ(credential->Flags, 0u);
    EXPECT_EQ(credential->AttributeCount, 0u);
    EXPECT_TRUE(credential->TargetAlias == nullptr || *credential->TargetAlias == L'\0');
    ASSERT_NE(credential->Comment, nullptr);
    EXPECT_NE(std::wstring(credential->Comment).find(L"Kestrova"), std::wstring::npos);
    // UTF-16 little-endian, no terminating zero.
    EXPECT_EQ(blob_of(*credential), utf16le(*utf16_from_utf8(key)));

    ASSERT_EQ(store().erase(provider), Result<void>());
    EXPECT_EQ(store().get(provider), std::nullopt);
    DWORD error = 0;
    EXPECT_EQ(read_credential(provider, &error), nullptr);
    EXPECT_EQ(error, static_cast<DWORD>(ERROR_NOT_FOUND));
  }
}

TEST_F(WindowsVault, GivesBackExactlyWhatWasStored) {
  const struct {
    const char* provider;
    std::string secret;
  } cases[] = {
      {"wv-ascii", "sk-proj-AbC123_-xyz"},
      {"wv-spaces", "  clé avec espaces\t "},
      {"wv-astral", "🔑日本語-ключ"},
      {"wv-nul-inside", std::string("a\0b", 3)},
      {"wv-limit-ascii", std::string(1280, 'k')},
      {"wv-limit-astral", repeat("🔑", 640)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ASSERT_EQ(store().set(c.provider, c.secret), Result<void>());
    EXPECT_EQ(store().get(c.provider), c.secret);
    EXPECT_EQ(store().erase(c.provider), Result<void>());
  }
}

TEST_F(WindowsVault, RefusesASecretAboveTheBlobLimitAndKeepsTheOldOne) {
  ASSERT_EQ(store().set("wv-too-long", "old-key"), Result<void>());
  const std::string cases[] = {std::string(1281, 'k'), repeat("🔑", 640) + "k", std::string("\xff", 1)};
  for (const std::string& secret : cases) {
    EXPECT_EQ(store().set("wv-too-long", secret), std::unexpected(std::string(kWriteRefused)));
    EXPECT_EQ(store().get("wv-too-long"), "old-key");
  }
  EXPECT_EQ(store().erase("wv-too-long"), Result<void>());
}

TEST_F(WindowsVault, SetReplacesTheOneCredentialOfTheEntry) {
  ASSERT_EQ(store().set("wv-replaced", "first-key"), Result<void>());
  ASSERT_EQ(store().set("wv-replaced", "second-key"), Result<void>());
  EXPECT_EQ(store().get("wv-replaced"), "second-key");
  DWORD count = 0;
  PCREDENTIALW* found = nullptr;
  ASSERT_TRUE(CredEnumerateW(target_of("wv-replaced").c_str(), 0, &count, &found));
  EXPECT_EQ(count, 1u);
  CredFree(found);
  EXPECT_EQ(store().erase("wv-replaced"), Result<void>());
}

TEST_F(WindowsVault, AnEmptySecretIsWrittenAndReadsAsNone) {
  ASSERT_EQ(store().set("wv-emptied", "old-key"), Result<void>());
  ASSERT_EQ(store().set("wv-emptied", ""), Result<void>());
  EXPECT_EQ(store().get("wv-emptied"), std::nullopt);
  const Credential credential = read_credential("wv-emptied");
  ASSERT_NE(credential, nullptr);
  EXPECT_EQ(credential->CredentialBlobSize, 0u);
  EXPECT_EQ(store().erase("wv-emptied"), Result<void>());
}

TEST_F(WindowsVault, DeletingAMissingEntrySucceeds) {
  EXPECT_EQ(store().get("wv-never-stored"), std::nullopt);
  EXPECT_EQ(store().erase("wv-never-stored"), Result<void>());
  ASSERT_EQ(store().set("wv-twice", "key"), Result<void>());
  EXPECT_EQ(store().erase("wv-twice"), Result<void>());
  EXPECT_EQ(store().erase("wv-twice"), Result<void>());
  EXPECT_EQ(read_credential("wv-twice"), nullptr);
}

// Blobs that are not whole UTF-16 text, written by another tool: no key, and delete removes them.
TEST_F(WindowsVault, ReadsAForeignBlobThatIsNotUtf16AsNoneAndDeletesIt) {
  const struct {
    const char* provider;
    std::string blob;
  } cases[] = {
      {"wv-odd-length", "abc"},
      {"wv-lone-high-surrogate", utf16le(u"ab") + std::string("\x00\xd8", 2)},
      {"wv-lone-low-surrogate", std::string("\x00\xdc", 2) + utf16le(u"ab")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    store_foreign_blob(c.provider, c.blob);
    EXPECT_EQ(store().get(c.provider), std::nullopt);
    EXPECT_EQ(store().erase(c.provider), Result<void>());
    EXPECT_EQ(read_credential(c.provider), nullptr);
  }
  // A foreign blob of whole UTF-16 text is a key like any other.
  store_foreign_blob("wv-foreign-text", utf16le(u"clé-étrangère"));
  EXPECT_EQ(store().get("wv-foreign-text"), "clé-étrangère");
  EXPECT_EQ(store().erase("wv-foreign-text"), Result<void>());
}

// An id that cannot name a credential (not UTF-8; a NUL that would cut the name short and reach
// another entry; a user name of 514 characters, one above the system's limit) opens nothing. (Wine keeps
// credentials under registry keys, whose names stop at 255 characters: the longest name Windows takes
// cannot be written there.)
TEST_F(WindowsVault, AnIdThatCannotNameAnEntryOpensNothing) {
  ASSERT_EQ(store().set("wv-cut", "the-cut-entrys-key"), Result<void>());
  const std::string ids[] = {std::string("wv-cut\0tail", 11), std::string("wv-\xff", 4),
                             std::string(514 - 7, 'p')};
  for (const std::string& id : ids) {
    SCOPED_TRACE(id.size());
    EXPECT_EQ(store().get(id), std::nullopt);
    EXPECT_EQ(store().set(id, "key"), std::unexpected(std::string(kUnavailable)));
    EXPECT_EQ(store().erase(id), std::unexpected(std::string(kUnavailable)));
  }
  EXPECT_EQ(store().get("wv-cut"), "the-cut-entrys-key");
  EXPECT_EQ(store().erase("wv-cut"), Result<void>());
}

}  // namespace
}  // namespace kr
