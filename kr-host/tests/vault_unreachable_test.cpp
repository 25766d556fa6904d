// The vault where no Secret Service can be reached. This program never reaches a session bus at all:
// a bus connection, once made, is kept for the whole process, so these cases live apart from the keyring's.
#include "vault.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

namespace kr {
namespace {

class VaultUnreachableTest : public testing::Test {
 protected:
  void SetUp() override {
    root_ = std::filesystem::temp_directory_path() / ("kr-no-bus-" + std::to_string(getpid()));
    std::filesystem::create_directories(root_);
    // No display: GLib would otherwise try to start a bus of its own for the X session.
    unsetenv("DISPLAY");
    setenv("XDG_RUNTIME_DIR", root_.c_str(), 1);
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::filesystem::path root_;
};

TEST_F(VaultUnreachableTest, ReadsNothingRefusesWritesAndHasNothingToErase) {
  const struct {
    const char* name;
    std::string bus_address;  // empty: no address at all
  } cases[] = {
      {"bus address naming no socket", "unix:path=" + (root_ / "absent-bus").string()},
      {"no bus address and no bus in the runtime folder", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.bus_address.empty()) {
      unsetenv("DBUS_SESSION_BUS_ADDRESS");
    } else {
      setenv("DBUS_SESSION_BUS_ADDRESS", c.bus_address.c_str(), 1);
    }
    const std::shared_ptr<SecretStore> store = build_secret_store().store;
    EXPECT_EQ(store->get("vault-unreachable-test"), std::nullopt);
    EXPECT_EQ(store->set("vault-unreachable-test", "key"),
              std::unexpected(std::string("coffre du système indisponible")));
    // The store's absence wins over the secret's size.
    EXPECT_EQ(store->set("vault-unreachable-test", std::string(1281, 'k')),
              std::unexpected(std::string("coffre du système indisponible")));
    EXPECT_EQ(store->erase("vault-unreachable-test"), Result<void>());
  }
}

}  // namespace
}  // namespace kr
