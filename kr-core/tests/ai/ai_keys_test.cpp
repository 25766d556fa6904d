#include "ai/keys.hpp"
#include "ports/memory_secret_store.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

TEST(HasKeyMapTest, FourMembersInTableOrder) {
  MemorySecretStore secrets;
  EXPECT_EQ(write_json(has_key_map(secrets)),
            R"({"gemini":false,"openai":false,"anthropic":false,"mistral":false})");

  ASSERT_TRUE(secrets.set("mistral", "a key of the wrong form"));
  EXPECT_EQ(write_json(has_key_map(secrets)),
            R"({"gemini":false,"openai":false,"anthropic":false,"mistral":true})");

  ASSERT_TRUE(secrets.set("gemini", "g"));
  secrets.set_available(false);
  EXPECT_EQ(write_json(has_key_map(secrets)),
            R"({"gemini":false,"openai":false,"anthropic":false,"mistral":false})");
}

TEST(RegexMatchesTest, SearchWithTheDataPattern) {
  const std::string key(20, 'k');
  const std::string mistral = "^[A-Za-z0-9]{20,100}$";
  struct Case {
    std::string pattern;
    std::string subject;
    bool matches;
  };
  const Case cases[] = {
      {mistral, key, true},
      {mistral, key + "\n", false},
      {mistral, " " + key, false},
      {"(abc", "abc", false},
      {"(abc", "(abc", false},
      {"abc", "xxabcxx", true},
      {"ABC", "abc", false},
      {"^a.c$",
       "a\xC3\xA9"
       "c",
       true},
      {"abc",
       "ab\xFF"
       "c",
       false},
  };
  for (const auto& c : cases) EXPECT_EQ(regex_matches(c.pattern, c.subject), c.matches) << c.pattern;
}

}  // namespace
}  // namespace kr
