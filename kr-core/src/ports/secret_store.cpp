#include "ports/secret_store.hpp"

#include <optional>

namespace kr {
namespace {

// UTF-16 code units of well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF), or none.
std::optional<std::size_t> utf16_units(std::string_view text) {
  std::size_t units = 0;
  std::size_t i = 0;
  while (i < text.size()) {
    const auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = 0;
    char32_t value = 0;
    char32_t least = 0;
    if (lead < 0x80) {
      length = 1;
      value = lead;
    } else if (lead >= 0xC2 && lead <= 0xDF) {
      length = 2;
      value = lead & 0x1F;
      least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      length = 3;
      value = lead & 0x0F;
      least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      length = 4;
      value = lead & 0x07;
      least = 0x10000;
    } else {
      return std::nullopt;
    }
    if (text.size() - i < length) return std::nullopt;
    for (std::size_t k = 1; k < length; ++k) {
      const auto next = static_cast<unsigned char>(text[i + k]);
      if ((next & 0xC0) != 0x80) return std::nullopt;
      value = (value << 6) | (next & 0x3F);
    }
    if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return std::nullopt;
    units += value >= 0x10000 ? 2 : 1;
    i += length;
  }
  return units;
}

}  // namespace

bool storable_secret(std::string_view secret) {
  const auto units = utf16_units(secret);
  return units && *units <= kMaxSecretUtf16Units;
}

bool readable_secret(std::string_view stored) {
  return !stored.empty() && utf16_units(stored).has_value();
}

}  // namespace kr
