// What a test does to the throwaway keyring of scripts/test/with-keyring as the user's desktop would: lock
// a collection, unlock the login keyring with its password, make a collection without a password. Each
// call goes to the Secret Service of the session bus directly, past the library's caches.
#pragma once

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

namespace kr::test {

// The login keyring that with-keyring makes, the default collection, and its password: the daemon takes the
// whole of what with-keyring writes to it, the line's end included.
inline constexpr char kLoginKeyring[] = "/org/freedesktop/secrets/collection/login";
inline constexpr std::string_view kLoginPassword = "kestrova-test\n";

namespace keyring_detail {

struct ObjectUnref {
  void operator()(gpointer o) const { g_object_unref(o); }
};
struct VariantUnref {
  void operator()(GVariant* v) const { g_variant_unref(v); }
};
using BusPtr = std::unique_ptr<GDBusConnection, ObjectUnref>;
using VariantPtr = std::unique_ptr<GVariant, VariantUnref>;

// Calls a method of the Secret Service; none (and a failed expectation) when it fails.
inline VariantPtr call_service(GDBusConnection* bus, const char* interface, const char* method,
                               GVariant* parameters, const char* reply_type) {
  GError* error = nullptr;
  VariantPtr reply(g_dbus_connection_call_sync(bus, "org.freedesktop.secrets", "/org/freedesktop/secrets",
                                               interface, method, parameters, G_VARIANT_TYPE(reply_type),
                                               G_DBUS_CALL_FLAGS_NONE, -1, nullptr, &error));
  EXPECT_NE(reply, nullptr) << method << ": " << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return reply;
}

inline BusPtr session_bus() {
  GError* error = nullptr;
  BusPtr bus(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error));
  EXPECT_NE(bus, nullptr) << (error ? error->message : "");
  if (error != nullptr) g_error_free(error);
  return bus;
}

// The password as a Secret Service secret, over a session that carries it in plain; none when no session
// opens.
inline GVariant* plain_secret(GDBusConnection* bus, std::string_view password) {
  const VariantPtr opened = call_service(bus, "org.freedesktop.Secret.Service", "OpenSession",
                                         g_variant_new("(sv)", "plain", g_variant_new_string("")), "(vo)");
  if (!opened) return nullptr;
  const gchar* session = nullptr;
  GVariant* output = nullptr;
  g_variant_get(opened.get(), "(v&o)", &output, &session);
  GVariant* no_bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, "", 0, 1);
  GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, password.data(), password.size(), 1);
  GVariant* secret = g_variant_new("(o@ay@ays)", session, no_bytes, bytes, "text/plain");
  g_variant_unref(output);
  return secret;
}

}  // namespace keyring_detail

// Locks a collection, as a desktop session may leave it: its items then need an unlock to be read or
// deleted.
inline void lock_keyring_collection(const std::string& path) {
  const keyring_detail::BusPtr bus = keyring_detail::session_bus();
  if (!bus) return;
  const gchar* paths[] = {path.c_str(), nullptr};
  keyring_detail::call_service(bus.get(), "org.freedesktop.Secret.Service", "Lock",
                               g_variant_new("(^ao)", paths), "(aoo)");
}

// Unlocks the login keyring with its password, as the desktop's login does, without any prompt.
inline void unlock_login_keyring() {
  const keyring_detail::BusPtr bus = keyring_detail::session_bus();
  if (!bus) return;
  GVariant* password = keyring_detail::plain_secret(bus.get(), kLoginPassword);
  if (password == nullptr) return;
  keyring_detail::call_service(bus.get(), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface",
                               "UnlockWithMasterPassword",
                               g_variant_new("(o@(oayays))", kLoginKeyring, password), "()");
}

// A new collection without a password, which the keyring unlocks without asking the user; made through
// gnome-keyring's own interface for that. Gives its path.
inline std::string collection_without_password(const char* label) {
  const keyring_detail::BusPtr bus = keyring_detail::session_bus();
  if (!bus) return "(none)";
  GVariant* password = keyring_detail::plain_secret(bus.get(), "");
  if (password == nullptr) return "(none)";
  GVariantBuilder properties;
  g_variant_builder_init(&properties, G_VARIANT_TYPE("a{sv}"));
  g_variant_builder_add(&properties, "{sv}", "org.freedesktop.Secret.Collection.Label",
                        g_variant_new_string(label));
  const keyring_detail::VariantPtr made = keyring_detail::call_service(
      bus.get(), "org.gnome.keyring.InternalUnsupportedGuiltRiddenInterface", "CreateWithMasterPassword",
      g_variant_new("(a{sv}@(oayays))", &properties, password), "(o)");
  if (!made) return "(none)";
  const gchar* path = nullptr;
  g_variant_get(made.get(), "(&o)", &path);
  return path;
}

}  // namespace kr::test
