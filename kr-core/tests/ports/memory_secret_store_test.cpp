/*
 * Tests for MemorySecretStore, which keeps secrets by provider name. set stores values verbatim,
 * an empty value removes the entry, and a 1281-character value is refused with the old value kept.
 * erase succeeds even when nothing is stored. After set_available(false), reads give nothing and
 * set and erase fail, yet stored values return once the store is made available again.
 */
#include "ports/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

TEST(MemorySecretStoreTest, KeepsSecretsByProviderAsTheSystemStoreDoes) {
  MemorySecretStore store;
  EXPECT_EQ(store.get("gemini"), std::nullopt);
  ASSERT_EQ(store.set("gemini", " clé "), Result<void>());
  ASSERT_EQ(store.set("openai", "sk-1"), Result<void>());
  EXPECT_EQ(store.get("gemini"), " clé ");
  ASSERT_EQ(store.set("gemini", "replaced"), Result<void>());
  EXPECT_EQ(store.get("gemini"), "replaced");

  EXPECT_EQ(store.set("gemini", std::string(1281, 'k')),
            std::unexpected(std::string("écriture refusée par le coffre du système")));
  EXPECT_EQ(store.get("gemini"), "replaced");

  ASSERT_EQ(store.set("gemini", ""), Result<void>());
  EXPECT_EQ(store.get("gemini"), std::nullopt);
  EXPECT_EQ(store.erase("openai"), Result<void>());
  EXPECT_EQ(store.erase("openai"), Result<void>());
  EXPECT_EQ(store.get("openai"), std::nullopt);
}

TEST(MemorySecretStoreTest, UnavailableItReadsNothingAndRefusesChanges) {
  MemorySecretStore store;
  ASSERT_EQ(store.set("gemini", "key"), Result<void>());
  store.set_available(false);
  const auto unavailable = std::unexpected(std::string("coffre du système indisponible"));
  EXPECT_EQ(store.get("gemini"), std::nullopt);
  EXPECT_EQ(store.set("gemini", "other"), unavailable);
  EXPECT_EQ(store.erase("gemini"), unavailable);
  store.set_available(true);
  EXPECT_EQ(store.get("gemini"), "key");
}

}  // namespace
}  // namespace kr
