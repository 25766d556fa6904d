/*
 * Checks the two guards that run before a purchase cancellation is sent. checked_purchase_id must
 * reduce an id to one trimmed path segment. cancel_domain picks the marketplace domain from a
 * listing's info. Each test feeds a table of inputs through one guard and compares the result
 * through outcome(), so a success and a refusal can sit in the same column.
 */
#include "autobuy/cancel_request.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::json_literal;

// Folds a result into one string so it can be compared: the value on success, otherwise "refused:
// " followed by the error text.
std::string outcome(const Result<std::string>& checked) {
  return checked ? *checked : "refused: " + checked.error();
}

std::string repeat(std::string_view text, int times) {
  std::string out;
  for (int i = 0; i < times; ++i) out += text;
  return out;
}

TEST(CheckedPurchaseId, OneTrimmedPathSegment) {
  const std::string refused = "refused: " + std::string(kBadPurchaseId);
  struct Case {
    std::string id;
    std::string outcome;
  };
  // Trimming strips Unicode spaces as well as ASCII ones (no-break, ideographic, narrow no-break,
  // line separator), but only at the ends. A space inside the id is refused, as are a slash, a
  // query or fragment mark, and an id that is only "." or "..". Percent escapes and three dots
  // pass unchanged. The limit is 128: 129 sevens are refused, and the é rows, two bytes each in
  // UTF-8, show the limit counts characters.
  const Case cases[] = {
      {"12345", "12345"},
      {" \t12345\u00a0\n", "12345"},
      {"\u3000abc-DEF_9\u202f", "abc-DEF_9"},
      {"%2e%2e", "%2e%2e"},
      {"a.b", "a.b"},
      {"...", "..."},
      {"", refused},
      {" \u2028 ", refused},
      {"12 345", refused},
      {"12\u00a0345", refused},
      {"12/345", refused},
      {"12?x", refused},
      {"12#x", refused},
      {".", refused},
      {"..", refused},
      {" .. ", refused},
      {std::string(128, '7'), std::string(128, '7')},
      {std::string(129, '7'), refused},
      // Characters, not bytes.
      {repeat("é", 128), repeat("é", 128)},
      {repeat("é", 129), refused},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(checked_purchase_id(c.id)), c.outcome) << c.id;
}

TEST(CancelDomain, DomainThenLinkThenTheFrenchSiteAndTheyMustAgree) {
  const std::string refused = "refused: " + std::string(kBadCancelDomain);
  struct Case {
    std::string info;
    std::string outcome;
  };
  const Case cases[] = {
      {R"(null)", "vinted.fr"},
      {R"({})", "vinted.fr"},
      {R"({"domain":"vinted.de"})", "vinted.de"},
      {R"({"domain":"https://www.vinted.de/"})", "vinted.de"},
      {R"({"domain":"Vinted.CO.UK"})", "vinted.co.uk"},
      {R"({"domain":"WWW.vinted.fr"})", refused},
      {R"({"url":"https://www.vinted.it/items/1-x"})", "vinted.it"},
      {R"({"domain":"vinted.it","url":"https://www.vinted.it/items/1-x"})", "vinted.it"},
      {R"({"domain":"vinted.fr","url":"https://www.vinted.it/items/1-x"})", refused},
      {R"({"domain":"vinted.fr","url":"https://api.vinted.fr/items/1"})", refused},
      {R"({"url":"pas une adresse"})", refused},
      {R"({"domain":"vinted.fr","url":"pas une adresse"})", refused},
      {R"({"domain":"evil.example"})", refused},
      {R"({"domain":"vinted.fr.evil.example"})", refused},
      {R"({"url":"https://www.evil.example/items/1"})", refused},
      {R"({"domain":"","url":""})", "vinted.fr"},
      {R"({"domain":null,"url":null})", "vinted.fr"},
  };
  for (const Case& c : cases) EXPECT_EQ(outcome(cancel_domain(json_literal(c.info))), c.outcome) << c.info;
}

}  // namespace
}  // namespace kr
