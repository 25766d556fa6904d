#include "ports/secret_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

std::string repeat(std::string_view piece, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += piece;
  return out;
}

TEST(SecretStoreTest, SecretsAreWellFormedUtf8WithinTheUtf16Limit) {
  const struct {
    const char* name;
    std::string secret;
    bool storable;
    bool readable;
  } cases[] = {
      {"empty", "", true, false},
      {"ascii", "sk-abc", true, true},
      {"nul inside", std::string("a\0b", 3), true, true},
      {"1280 ascii units", std::string(1280, 'k'), true, true},
      {"1281 ascii units", std::string(1281, 'k'), false, true},
      {"1280 two-byte characters", repeat("é", 1280), true, true},
      {"1280 three-byte characters", repeat("€", 1280), true, true},
      {"640 astral characters", repeat("🔑", 640), true, true},
      {"641 astral characters", repeat("🔑", 641), false, true},
      {"1279 units and an astral character", std::string(1279, 'k') + "🔑", false, true},
      {"truncated sequence", "cl\xC3", false, false},
      {"stray continuation byte", "\x80", false, false},
      {"overlong slash", "\xC0\xAF", false, false},
      {"overlong three bytes", "\xE0\x80\xAF", false, false},
      {"surrogate", "\xED\xA0\x80", false, false},
      {"above U+10FFFF", "\xF4\x90\x80\x80", false, false},
      {"largest scalar value", "\xF4\x8F\xBF\xBF", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(storable_secret(c.secret), c.storable);
    EXPECT_EQ(readable_secret(c.secret), c.readable);
  }
}

}  // namespace
}  // namespace kr
