// SHA-256 of a byte string, written as 64 lower-case hexadecimal digits.
#pragma once

#include <string>
#include <string_view>

namespace kr {

std::string sha256_hex(std::string_view bytes);

}  // namespace kr
