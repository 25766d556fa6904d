// The vault against a real Secret Service: a gnome-keyring-daemon with an unlocked test keyring on a
// private session bus.
#include "vault.hpp"

#include "keyring_session.hpp"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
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

// A collection of the keyring without a password, so that the keyring unlocks it without a prompt; made
// through gnome-keyring's own interface for that, over a session that carries the (empty) password in plain.
std::string collection_without_password(const char* label) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  EXPECT_NE(bus, nullptr) << (error ? error->message : "");
  if (bus == nullptr) return "(none)";
  GVariant* opened = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service",
      "OpenSession", g_variant_new("(sv)", "plain", g_variant_new_string("")), G_VARIANT_TYPE("(vo)"),
      G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
  std::string path = "(none)";
  if (opened != nullptr) {
    const gchar* session = nullptr;
    GVariant* output = nullptr;
    g_variant_get(opened, "(v&o)", &output, &session);
    GVariantBuilder properties;
    g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
    g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                          g_variant_new_string(label));
    GVariant* no_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
    GVariant* password = g_variant_new("(o@ay@ays)", session, no_bytes, no_bytes, "text/plain");
    GVariant* made = g_dbus_connection_call_sync(
        bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
        "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
        g_variant_new("(a{sv}@(oayays))", &properties, password), G_VARIANT_TYPE("(o)"),
        G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error);
    if (made != nullptr) {
      const gchar* made_path = nullptr;
      g_variant_get(made, "(&o)", &made_path);
      path = made_path;
      g_variant_unref(made);
    }
    g_variant_unref(output);
    g_variant_unref(opened);
  }
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  g_object_unref(bus);
  return path;
}

void lock_collection(const std::string& path) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  const gchar* paths[] = {path.c_str(), nullptr};
  GVariant* locked = bus ? g_dbus_connection_call_sync(
                               bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                               "org.freedesktop.Secret.Service", "Lock", g_variant_new("(^ao)", paths),
                               G_VARIANT_TYPE("(aoo)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error)
                         : nullptr;
  EXPECT_NE(locked, nullptr) << (error ? error->message : "");
  if (locked != nullptr) g_variant_unref(locked);
  if (error != nullptr) g_error_free(error);
  if (bus != nullptr) g_object_unref(bus);
}

// Stores `secret` as another program would, in the collection `collection` (an alias or a path).
void store_in(const char* collection, std::string_view provider_id, const char* secret) {
  const std::string entry = "cle-ia:" + std::string(provider_id);
  GError* error = nullptr;
  const bool stored = secret_password_store_sync(&kItemSchema, collection, "other", secret, nullptr, &error,
                                                 "service", "Kestrova", "entry", entry.c_str(), nullptr);
  EXPECT_TRUE(stored) << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
}

bool all_locked(std::string_view provider_id) {
  const std::string entry = "cle-ia:" + std::string(provider_id);
  GHashTable* attributes =
      secret_attributes_build(&kItemSchema, "service", "Kestrova", "entry", entry.c_str(), nullptr);
  GList* found =
      secret_service_search_sync(nullptr, &kItemSchema, attributes, SECRET_SEARCH_ALL, nullptr, nullptr);
  g_hash_table_unref(attributes);
  bool locked = found != nullptr;
  for (GList* node = found; node != nullptr; node = node->next)
    locked = locked && secret_item_get_locked(static_cast<SecretItem*>(node->data));
  g_list_free_full(found, g_object_unref);
  return locked;
}

// The keyring's items as the library makes them for this process, counted while an object of this class
// lives: the service makes its items of a subclass whose instances are counted.
class CountedItems {
 public:
  CountedItems()
      : service_class_(static_cast<SecretServiceClass*>(g_type_class_ref(SECRET_TYPE_SERVICE))),
        saved_(service_class_->item_gtype) {
    service_class_->item_gtype = counted_type();
  }
  ~CountedItems() {
    service_class_->item_gtype = saved_;
    g_type_class_unref(service_class_);
  }
  CountedItems(const CountedItems&) = delete;
  CountedItems& operator=(const CountedItems&) = delete;

  static int made() { return made_; }
  static int alive() { return alive_; }

 private:
  static GType counted_type() {
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_ITEM, "KrTestCountedItem", sizeof(SecretItemClass),
        [](gpointer item_class, gpointer) {
          parent_class_ = G_OBJECT_CLASS(g_type_class_peek_parent(item_class));
          G_OBJECT_CLASS(item_class)->finalize = [](GObject* item) {
            --alive_;
            parent_class_->finalize(item);
          };
        },
        sizeof(SecretItem),
        [](GTypeInstance*, gpointer) {
          ++made_;
          ++alive_;
        },
        GTypeFlags{});
    return type;
  }

  static inline std::atomic<int> made_{0};
  static inline std::atomic<int> alive_{0};
  static inline GObjectClass* parent_class_ = nullptr;
  SecretServiceClass* service_class_;
  GType saved_;
};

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

// An item the keyring holds locked is unlocked, then read; the keyring unlocks a collection without a
// password without asking the user.
TEST_F(VaultTest, ALockedItemIsUnlockedThenRead) {
  const std::string locked = collection_without_password("locked");
  store_in(locked.c_str(), "behind-a-lock", "locked-key");
  lock_collection(locked);
  ASSERT_TRUE(all_locked("behind-a-lock"));
  EXPECT_EQ(store().get("behind-a-lock"), "locked-key");
  EXPECT_FALSE(all_locked("behind-a-lock"));
}

// Of two items of one entry, the first the library lists is read: an unlocked one before a locked one,
// whichever was stored first.
TEST_F(VaultTest, OfTwoItemsOfOneEntryTheUnlockedOneIsRead) {
  const std::string locked = collection_without_password("locked");
  store_in(locked.c_str(), "locked-first", "locked-key");
  store_in(SECRET_COLLECTION_DEFAULT, "locked-first", "unlocked-key");
  store_in(SECRET_COLLECTION_DEFAULT, "unlocked-first", "unlocked-key");
  store_in(locked.c_str(), "unlocked-first", "locked-key");
  lock_collection(locked);
  for (const char* provider : {"locked-first", "unlocked-first"}) {
    SCOPED_TRACE(provider);
    ASSERT_EQ(items_of(provider).size(), 2u);
    EXPECT_EQ(store().get(provider), "unlocked-key");
  }
}

// Every item a read gets from the library is released with the read, whether it was found unlocked or had
// to be unlocked first.
TEST_F(VaultTest, ReadsKeepNoItemAlive) {
  ASSERT_EQ(store().set("open", "open-key"), Result<void>());
  const std::string locked = collection_without_password("locked");
  store_in(locked.c_str(), "closed", "closed-key");
  const CountedItems items;
  const int made_before = items.made();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    lock_collection(locked);
    EXPECT_EQ(store().get("open"), "open-key");
    EXPECT_EQ(store().get("closed"), "closed-key");
    EXPECT_EQ(items.alive(), 0);
  }
  EXPECT_EQ(items.made() - made_before, 6);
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
  return kr::run_tests_in_keyring_session(argc, argv, true);
}
