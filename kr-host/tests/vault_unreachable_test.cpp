// The vault where no Secret Service can be reached: no session bus at all, or a bus on which no Secret
// Service can start (this program runs on such a bus).
#include "vault.hpp"

#include "keyring_session.hpp"
#include "temp_folder.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kr {
namespace {

TEST(VaultUnreachableTest, ReadsNothingAndRefusesWritesAndErasures) {
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  ASSERT_NE(bus, nullptr);
  const std::string session_bus = bus;
  const test::TempFolder runtime("kr-no-bus");
  const std::filesystem::path& empty_runtime = runtime.path();
  // Without a display GLib does not try to start a bus of its own.
  unsetenv("DISPLAY");
  setenv("XDG_RUNTIME_DIR", empty_runtime.c_str(), 1);

  // A connection to a bus, once made, serves the whole process: the cases without a bus come first.
  const struct {
    const char* name;
    std::string bus_address;  // empty: none at all
  } cases[] = {
      {"bus address naming no socket", "unix:path=" + (empty_runtime / "absent-bus").string()},
      {"no bus address and no bus in the runtime folder", ""},
      {"a bus without a Secret Service", session_bus},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus_address.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address.c_str(), 1);
    }
    const std::shared_ptr<SecretStore> store = build_secret_store().store;
    EXPECT_EQ(store->get("gemini"), std::nullopt);
    EXPECT_EQ(store->set("gemini", "key"), std::unexpected(std::string("coffre du système indisponible")));
    // The store's absence wins over the secret's size.
    EXPECT_EQ(store->set("gemini", std::string(1281, 'k')),
              std::unexpected(std::string("coffre du système indisponible")));
    // The keyring may hold a key that this session cannot reach.
    EXPECT_EQ(store->erase("gemini"), std::unexpected(std::string("coffre du système indisponible")));
  }
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  return kr::run_tests_in_keyring_session(argc, argv, false);
}
