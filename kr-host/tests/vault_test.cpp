// The vault against a real Secret Service: a gnome-keyring-daemon with an unlocked test keyring on a
// private session bus.
#include "vault.hpp"

#include "keyring_control.hpp"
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

using test::collection_without_password;
using test::lock_keyring_collection;

// The item format as another program (the uninstaller, a keyring browser) sees it.
SecretSchema item_schema() {
  // Zero-initialising the schema leaves every attribute slot after the second with a null name,
  // which is how libsecret finds the end of the attribute list.
  SecretSchema schema{};
  schema.name = "com.kestrova.core.Secret";
  schema.flags = SECRET_SCHEMA_NONE;
  schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
  schema.attributes[1] = {"entry", SECRET_SCHEMA_ATTRIBUTE_STRING};
  return schema;
}
// Built once, before any test runs. Every helper below passes its address, so the items they
// search for and store have the same schema name and the same two attributes as the vault's own
// items.
const SecretSchema kItemSchema = item_schema();

// This is compared word for word with what set() returns, so the cases below only pass while the
// vault refuses with exactly this text.
constexpr std::string_view kRefused = "écriture refusée par le coffre du système";

// Builds secrets whose length in characters differs from their length in bytes: repeat("🔑", 640)
// is 640 characters but 2560 bytes, since each key emoji takes four bytes in UTF-8.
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
  // The entry attribute is "cle-ia:" followed by the provider id, the same form the helpers below
  // use when they store items.
  const std::string entry = "cle-ia:" + std::string(provider_id);
  GHashTable* attributes =
      secret_attributes_build(&kItemSchema, "service", "Kestrova", "entry", entry.c_str(), nullptr);
  GError* error = nullptr;
  GList* found =
      secret_service_search_sync(nullptr, &kItemSchema, attributes, SECRET_SEARCH_ALL, nullptr, &error);
  g_hash_table_unref(attributes);
  // The message is streamed only when the expectation fails, which is only when error is set.
  EXPECT_EQ(error, nullptr) << error->message;
  if (error != nullptr) g_error_free(error);
  std::vector<StoredItem> items;
  for (GList* node = found; node != nullptr; node = node->next) {
    auto* item = static_cast<SecretItem*>(node->data);
    gchar* label = secret_item_get_label(item);
    // The label and the object path are both copied into std::string before the label is freed and
    // the item is released.
    items.push_back({label, g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))});
    g_free(label);
  }
  // Releases the item references the search returned. This matters where a CountedItems is alive:
  // items_of() runs while one is counting, and the tests then expect the count of live items to be
  // back at zero.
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
  // A real object path starts with "/", so "(none)" can never be its prefix; a missing default
  // collection therefore makes the caller's starts_with check fail.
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
  // ASSERT_TRUE returns only from this helper. The calling test carries on, so it checks the item
  // count again itself.
  ASSERT_TRUE(stored) << (error ? error->message : "");
}

// Stores `secret` as another program would, in the collection `collection` (an alias or a path).
void store_in(const char* collection, std::string_view provider_id, const char* secret) {
  const std::string entry = "cle-ia:" + std::string(provider_id);
  GError* error = nullptr;
  // libsecret accepts either an alias or a collection object path as the collection argument.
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
  // An empty search result gives false, so all_locked() is false when the entry has no items at
  // all. It is true only when at least one item exists and every item is locked.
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
  // Holding a reference on the service class keeps the pointer valid and keeps the changed
  // item_gtype in force until the destructor. The service creates its item proxies with the type
  // stored in item_gtype.
  CountedItems()
      : service_class_(static_cast<SecretServiceClass*>(g_type_class_ref(SECRET_TYPE_SERVICE))),
        saved_(service_class_->item_gtype) {
    service_class_->item_gtype = counted_type();
  }
  ~CountedItems() {
    // Restoring the saved type means tests that do not hold a CountedItems get plain SecretItem
    // objects again.
    service_class_->item_gtype = saved_;
    g_type_class_unref(service_class_);
  }
  CountedItems(const CountedItems&) = delete;
  CountedItems& operator=(const CountedItems&) = delete;

  // The counters are static and never reset, so they are shared across all instances and all
  // tests. Callers compare made() with the value it had at the start, and expect alive() to come
  // back to 0.
  static int made() { return made_; }
  static int alive() { return alive_; }

 private:
  static GType counted_type() {
    // A function-local static registers the type only once per process; registering the name
    // "KrTestCountedItem" a second time would fail.
    static const GType type = g_type_register_static_simple(
        SECRET_TYPE_ITEM, "KrTestCountedItem", sizeof(SecretItemClass),
        [](gpointer item_class, gpointer) {
          // Remembers the parent class so that the overriding finalize can chain up to
          // SecretItem's own finalize.
          parent_class_ = G_OBJECT_CLASS(g_type_class_peek_parent(item_class));
          G_OBJECT_CLASS(item_class)->finalize = [](GObject* item) {
            --alive_;
            // Without this chain-up, SecretItem's finalize would not run for counted items.
            parent_class_->finalize(item);
          };
        },
        sizeof(SecretItem),
        [](GTypeInstance*, gpointer) {
          // The instance init runs once for every item of the subtype, before any constructor code
          // of the item.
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
  // Each test gets a store handle of its own, built before the test body runs.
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
    // ASSERT stops this case at a failed set, so get() cannot report a value left over from an
    // earlier case.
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
  // The label is "Kestrova " followed by the entry name.
  EXPECT_EQ(items[0].label, "Kestrova cle-ia:gemini");
  // Appending "/" keeps a collection whose path merely extends the default collection's path from
  // matching.
  EXPECT_TRUE(items[0].path.starts_with(default_collection_path() + "/")) << items[0].path;
  // Writing one entry leaves the other entries untouched.
  EXPECT_TRUE(items_of("openai").empty());
}

TEST_F(VaultTest, AnEmptySecretReadsAsNone) {
  ASSERT_EQ(store().set("emptied", "old-key"), Result<void>());
  ASSERT_EQ(store().set("emptied", ""), Result<void>());
  EXPECT_EQ(store().get("emptied"), std::nullopt);
  // The emptied secret is still kept as one item; only the read treats it as absent.
  EXPECT_EQ(items_of("emptied").size(), 1u);
}

TEST_F(VaultTest, EraseRemovesTheItemAndSucceedsWhenNothingIsLeft) {
  ASSERT_EQ(store().set("erased", "key"), Result<void>());
  EXPECT_EQ(store().erase("erased"), Result<void>());
  EXPECT_EQ(store().get("erased"), std::nullopt);
  EXPECT_TRUE(items_of("erased").empty());
  // Erasing an entry that has no item still succeeds, both after an erase and for an entry that
  // was never stored.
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
  // The limit counts UTF-16 code units: 1280 ASCII characters or 640 astral characters (two units
  // each) are accepted. One unit more is refused, including 1279 ASCII characters plus one astral
  // character, which makes 1281.
  ASSERT_EQ(store().set("kept", "old-key"), Result<void>());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(store().set("kept", c.secret), std::unexpected(std::string(kRefused)));
    EXPECT_EQ(store().get("kept"), "old-key");
  }
}

TEST_F(VaultTest, ForeignBytesThatAreNotUtf8ReadAsNoneAndAreErased) {
  // Bytes that are not valid UTF-8, written directly through libsecret so that they never pass
  // through set().
  store_foreign_bytes("foreign", "\xFF\xFE\x41");
  ASSERT_EQ(items_of("foreign").size(), 1u);
  EXPECT_EQ(store().get("foreign"), std::nullopt);
  EXPECT_EQ(store().erase("foreign"), Result<void>());
  EXPECT_TRUE(items_of("foreign").empty());
}

TEST_F(VaultTest, AProviderIdThatNoItemCanCarryIsRefused) {
  // The id ends in a byte that begins a two-byte UTF-8 sequence with nothing after it, so the id
  // is not valid UTF-8.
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
  lock_keyring_collection(locked);
  // Confirms the lock took effect; otherwise the read below would pass without ever needing to
  // unlock.
  ASSERT_TRUE(all_locked("behind-a-lock"));
  EXPECT_EQ(store().get("behind-a-lock"), "locked-key");
  // The read leaves the item unlocked.
  EXPECT_FALSE(all_locked("behind-a-lock"));
}

// Of two items of one entry, the first the library lists is read: an unlocked one before a locked one,
// whichever was stored first.
TEST_F(VaultTest, OfTwoItemsOfOneEntryTheUnlockedOneIsRead) {
  const std::string locked = collection_without_password("locked");
  store_in(locked.c_str(), "locked-first", "locked-key");
  store_in(SECRET_COLLECTION_DEFAULT, "locked-first", "unlocked-key");
  // The two entries are stored in opposite orders, so the unlocked item winning cannot come from
  // the order in which the items were stored.
  store_in(SECRET_COLLECTION_DEFAULT, "unlocked-first", "unlocked-key");
  store_in(locked.c_str(), "unlocked-first", "locked-key");
  lock_keyring_collection(locked);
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
  // Counting starts after the setup stores, and the starting value of made() is taken because the
  // counter carries over from earlier tests.
  const CountedItems items;
  const int made_before = items.made();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    // The collection is locked again in every round, so each read of "closed" has to unlock its
    // item.
    lock_keyring_collection(locked);
    EXPECT_EQ(store().get("open"), "open-key");
    EXPECT_EQ(store().get("closed"), "closed-key");
    EXPECT_EQ(items.alive(), 0);
  }
  // Three rounds of two reads each yields 6, so each read is expected to create exactly one item
  // object.
  EXPECT_EQ(items.made() - made_before, 6);
}

// A locked item is unlocked, as a read would, then deleted, with every other item of the entry.
TEST_F(VaultTest, EraseUnlocksALockedItemThenRemovesIt) {
  const std::string locked = collection_without_password("locked");
  store_in(locked.c_str(), "erased-behind-a-lock", "locked-key");
  store_in(SECRET_COLLECTION_DEFAULT, "erased-behind-a-lock", "unlocked-key");
  lock_keyring_collection(locked);
  ASSERT_EQ(items_of("erased-behind-a-lock").size(), 2u);
  // Created after items_of() has released its own items, so only the items that erase creates are
  // counted.
  const CountedItems items;
  EXPECT_EQ(store().erase("erased-behind-a-lock"), Result<void>());
  EXPECT_EQ(items.alive(), 0);
  EXPECT_TRUE(items_of("erased-behind-a-lock").empty());
}

// The login keyring has a password: unlocking it needs the user, and here, with no prompt to answer, the
// unlock is refused, as when the user cancels it. A key left behind is never reported erased; the items
// that could go, went.
TEST_F(VaultTest, AnItemThatStaysLockedIsNotErased) {
  // A collection without a password, whose item erase can unlock and remove while the login
  // keyring's item stays locked.
  const std::string open = collection_without_password("open");
  ASSERT_EQ(store().set("kept", "login-key"), Result<void>());
  store_in(open.c_str(), "kept", "open-key");
  ASSERT_EQ(store().set("alone", "alone-key"), Result<void>());
  lock_keyring_collection(test::kLoginKeyring);
  ASSERT_EQ(items_of("kept").size(), 2u);
  const CountedItems items;
  for (const char* provider : {"kept", "alone"}) {
    SCOPED_TRACE(provider);
    // "kept" loses its item in the open collection but keeps its login item; "alone" has only the
    // login item, which stays.
    EXPECT_EQ(store().erase(provider), std::unexpected(std::string(kSecretEraseRefused)));
    EXPECT_EQ(items_of(provider).size(), 1u);
    EXPECT_TRUE(all_locked(provider));
  }
  EXPECT_EQ(items.alive(), 0);

  test::unlock_login_keyring();
  // Once the login keyring is unlocked, both keys read back, which shows the refused erases left
  // them in place.
  EXPECT_EQ(store().get("kept"), "login-key");
  EXPECT_EQ(store().get("alone"), "alone-key");
  EXPECT_EQ(store().erase("kept"), Result<void>());
  EXPECT_TRUE(items_of("kept").empty());
}

TEST_F(VaultTest, GlibMessagesNeverReachTheStandardStreams) {
  // G_MESSAGES_DEBUG=all makes GLib emit debug-level messages too, so nothing is hidden by level
  // filtering alone.
  ASSERT_EQ(setenv("G_MESSAGES_DEBUG", "all", 1), 0);
  testing::internal::CaptureStdout();
  testing::internal::CaptureStderr();
  // These lines are logged directly rather than through the store, and the test expects them to
  // print nothing either.
  g_log("kr-vault-test", G_LOG_LEVEL_DEBUG, "debug line");
  g_log("kr-vault-test", G_LOG_LEVEL_MESSAGE, "message line");
  EXPECT_EQ(store().get("never-stored"), std::nullopt);
  // Flushes every stream so any buffered output reaches the capture before it is read.
  std::fflush(nullptr);
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string err = testing::internal::GetCapturedStderr();
  // Restores the environment for the tests that run after this one.
  unsetenv("G_MESSAGES_DEBUG");
  EXPECT_EQ(out, "");
  EXPECT_EQ(err, "");
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  // Passes true, whereas the unreachable-vault test passes false to run on a bus with no Secret
  // Service.
  return kr::run_tests_in_keyring_session(argc, argv, true);
}
