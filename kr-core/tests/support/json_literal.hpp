// JSON written in a test as text; a typo in the test fails the test instead of passing silently.
#pragma once

#include "base/js.hpp"

#include <gtest/gtest.h>

#include <string_view>

namespace kr::test {

inline Json json_literal(std::string_view text) {
  auto value = read_json(text);
  EXPECT_TRUE(value.has_value()) << text;
  return value ? *value : Json();
}

}  // namespace kr::test
