#include "checkout/page_session.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(PageSession, ReadsTokensFromPlainAndEscapedScripts) {
  const std::string anon = "0a1b2c3d-0000-4000-8000-abcdef012345";
  struct Case {
    std::string page;
    std::string expected;
  };
  const Case cases[] = {
      {"<html></html>", "{}"},
      {R"(x "CSRF_TOKEN":"abcDEF-123" y "anon_id":")" + anon + R"(")",
       R"({"csrf":"abcDEF-123","anonId":")" + anon + R"("})"},
      {R"js(self.__next_f.push([1,"{\\\"CSRF_TOKEN\\\":\\\"Tok-12345\\\"}"]))js", R"({"csrf":"Tok-12345"})"},
      {R"("anon_id":")" + anon + R"(" "CSRF_TOKEN":"abcdefgh")",
       R"({"csrf":"abcdefgh","anonId":")" + anon + R"("})"},
      // Tokens of 7 and 81 characters, and an anonymous id with upper-case letters, are not tokens.
      {R"("CSRF_TOKEN":"abcdefg")", "{}"},
      {R"("CSRF_TOKEN":")" + std::string(81, 'a') + R"(")", "{}"},
      {R"("anon_id":"0A1B2C3D-0000-4000-8000-ABCDEF012345")", "{}"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(read_page_session(c.page)), c.expected) << c.page;
    // The same from an unescaped copy made once for several readers.
    const auto page = UnescapedPage::of(ValidUtf8(c.page));
    ASSERT_TRUE(page.has_value());
    EXPECT_EQ(write_json(read_page_session(*page)), c.expected) << c.page;
  }
}

}  // namespace
}  // namespace kr
