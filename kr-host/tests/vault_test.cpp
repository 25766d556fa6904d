// The vault against a real Secret Service: a gnome-keyring-daemon on a private session bus, made by
// scripts/test/with-keyring. Started any other way, this program re-executes itself under that script, so
// the user's own keyring is never touched.
#include "vault.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

// The item format as another program (the uninstaller, a keyring browser) sees it.
SecretSchema item_schema() {
  SecretSchema schema{};
  schema.name = "com.kestrova.core.Secret";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
const SecretSchema kItemSchema = item_schema();

constexpr std::string_view kRefused = "écriture refusée par le coffre du système";

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

struct StoredItem {
  std::string label;
  std::string path;
};

// Every item of the entry "cle-ia:" + provider id, in any collection.
std::vector<StoredItem> items_of(std::string_view provider_id) {
  const std::string entry = "cle-ia:" + std::string(provider_id);
  GHashTable* attributes =
      secret_attributes_build(&kItemSchema, "service", "Kestrova", "entry", entry.c_str(), nullptr);
  GError* error = nullptr;
  GList* found =
      secret_service_search_sync(nullptr, &kItemSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    gchar* label = secret_item_get_label(item);
    items.push_back({label, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))});
    g_free(label);
  }
  g_list_free_full(found, g_object_unref);
  return items;
}

std::string default_collection_path() {
  GError* error = nullptr;
  // libsecret 0.20 needs the service passed in here.
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &error);
  SecretCollection* collection =
      service ? secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE,
                                                 nullptr, &error)
              : nullptr;
  EXPECT_NE(collection, nullptr) << (error ? error->message : "no default collection");
  if (error != nullptr) g_error_free(error);
  if (service != nullptr) g_object_unref(service);
  if (collection == nullptr) return "(none)";
  std::string path = g_dbus_proxy_get_object_path(G_DBUS_PROXY(collection));
  g_object_unref(collection);
  return path;
}

// Writes raw bytes under our entry name, as another tool could.
void store_foreign_bytes(std::string_view provider_id, std::string_view bytes) {
  const std::string entry = "cle-ia:" + std::string(provider_id);
  SecretValue* value =
      secret_value_new(bytes.data(), static_cast<gssize>(bytes.size()), "application/octet-stream");
  GError* error = nullptr;
  const bool stored =
      secret_password_store_binary_sync(&kItemSchema, SECRET_COLLECTION_DEFAULT, "foreign", value, nullptr,
                                        &error, "service", "Kestrova", "entry", entry.c_str(), nullptr);
  secret_value_unref(value);
  ASSERT_TRUE(stored) << (error ? error->message : "");
}

class VaultTest : public testing::Test {
 protected:
  SecretStoreHandle vault_ = build_secret_store();
  SecretStore& store() { return *vault_.store; }
};

TEST_F(VaultTest, ReportsTheSystemKeyringAndReadsNothingNeverStored) {
  EXPECT_EQ(vault_.display_name, "Trousseau de clés du système");
  EXPECT_EQ(store().get("never-stored"), std::nullopt);
  EXPECT_TRUE(items_of("never-stored").empty());
}

TEST_F(VaultTest, GivesBackExactlyWhatWasStored) {
  const struct {
    const char* provider;
    std::string secret;
  } cases[] = {
      {"ascii", "sk-proj-AbC123_-xyz"},
      {"spaces", "  clé avec espaces\t "},
      {"astral", "🔑日本語-ключ"},
      {"nul-inside", std::string("a\0b", 3)},
      {"limit-ascii", std::string(1280, 'k')},
      {"limit-astral", repeat("🔑", 640)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    ASSERT_EQ(store().set(c.provider, c.secret), Result<void>());
    EXPECT_EQ(store().get(c.provider), c.secret);
  }
}

TEST_F(VaultTest, SetReplacesTheOneItemOfTheEntryInTheDefaultCollection) {
  ASSERT_EQ(store().set("gemini", "first-key"), Result<void>());
  ASSERT_EQ(store().set("gemini", "second-key"), Result<void>());
  EXPECT_EQ(store().get("gemini"), "second-key");

  const std::vector<StoredItem> items = items_of("gemini");
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].label, "Kestrova cle-ia:gemini");
  EXPECT_TRUE(items[0].path.starts_with(default_collection_path() + "/")) << items[0].path;
  EXPECT_TRUE(items_of("openai").empty());
}

TEST_F(VaultTest, AnEmptySecretReadsAsNone) {
  ASSERT_EQ(store().set("emptied", "old-key"), Result<void>());
  ASSERT_EQ(store().set("emptied", ""), Result<void>());
  EXPECT_EQ(store().get("emptied"), std::nullopt);
  EXPECT_EQ(items_of("emptied").size(), 1u);
}

TEST_F(VaultTest, EraseRemovesTheItemAndSucceedsWhenNothingIsLeft) {
  ASSERT_EQ(store().set("erased", "key"), Result<void>());
  EXPECT_EQ(store().erase("erased"), Result<void>());
  EXPECT_EQ(store().get("erased"), std::nullopt);
  EXPECT_TRUE(items_of("erased").empty());
  EXPECT_EQ(store().erase("erased"), Result<void>());
  EXPECT_EQ(store().erase("never-stored"), Result<void>());
}

TEST_F(VaultTest, RefusesWhatCannotBeStoredAndKeepsTheOldKey) {
  const struct {
    const char* name;
    std::string secret;
  } cases[] = {
      {"1281 units", std::string(1281, 'k')},
      {"641 astral characters", repeat("🔑", 641)},
      {"one astral character too many", std::string(1279, 'k') + "🔑"},
      {"not UTF-8", "cl\xC3"},
  };
  ASSERT_EQ(store().set("kept", "old-key"), Result<void>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().set("kept", c.secret), std::unexpected(std::string(kRefused)));
    EXPECT_EQ(store().get("kept"), "old-key");
  }
}

TEST_F(VaultTest, ForeignBytesThatAreNotUtf8ReadAsNoneAndAreErased) {
  store_foreign_bytes("foreign", "\xFF\xFE\x41");
  ASSERT_EQ(items_of("foreign").size(), 1u);
  EXPECT_EQ(store().get("foreign"), std::nullopt);
  EXPECT_EQ(store().erase("foreign"), Result<void>());
  EXPECT_TRUE(items_of("foreign").empty());
}

TEST_F(VaultTest, AProviderIdThatNoItemCanCarryIsRefused) {
  const std::string id("bad\xC3", 4);
  EXPECT_EQ(store().set(id, "key"), std::unexpected(std::string(kRefused)));
  EXPECT_EQ(store().get(id), std::nullopt);
  EXPECT_EQ(store().erase(id), Result<void>());
}

TEST_F(VaultTest, GlibMessagesNeverReachTheStandardStreams) {
  ASSERT_EQ(setenv("G_MESSAGES_DEBUG", "all", 1), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  g_log("kr-vault-test", G_LOG_LEVEL_DEBUG, "debug line");
  g_log("kr-vault-test", G_LOG_LEVEL_MESSAGE, "message line");
  EXPECT_EQ(store().get("never-stored"), std::nullopt);
  std::fflush(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  const bool listing = std::any_of(
      argv + 1, argv + argc, [](const char* arg) { return std::string_view(arg) == "--gtest_list_tests"; });
  if (!listing && std::getenv("KR_TEST_KEYRING") == nullptr) {
    std::error_code ec;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) {
      std::fprintf(stderr, "vault_test: cannot find its own program: %s\n", ec.message().c_str());
      return 1;
    }
    std::vector<std::string> args = {KR_SCRIPTS_DIR "/test/with-keyring", self.string()};
    args.insert(args.end(), argv + 1, argv + argc);
    std::vector<char*> raw;
    for (std::string& arg : args) raw.push_back(arg.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    std::perror("vault_test: " KR_SCRIPTS_DIR "/test/with-keyring");
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
