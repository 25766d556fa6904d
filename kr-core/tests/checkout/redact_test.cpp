/*
 * Checks redact_text, which masks web addresses, email addresses and long digit runs, collapses
 * and trims white space, and cuts the result to a limit counted in characters. Each case compares
 * the output for one input and limit with its exact expected text. The second test varies the
 * white space between digit groups. The last test feeds long runs that almost match and checks
 * that they are redacted like any other text.
 */
#include "checkout/redact.hpp"

#include <gtest/gtest.h>

#include <limits>

namespace kr {
namespace {

TEST(RedactText, MasksAddressesEmailsAndLongNumbers) {
  struct Case {
    const char* input;
    std::size_t limit;
    const char* expected;
  };
  // Seven digits in one run are masked and six are not, while ten digits in dashed pairs stay. The
  // limit is counted in code points after masking and trimming, so é😀ü cut at 2 keeps the emoji
  // whole, and abc def cut at 4 keeps the inner space.
  const Case cases[] = {
      {"voir HTTPS://www.vinted.fr/items/1?x=y ici", 200, "voir [adresse] ici"},
      {"http://a.b/c\thttps://d.e", 200, "[adresse] [adresse]"},
      {"écrire à jean.dupont+vinted@mail.example.fr merci", 200, "écrire à [email] merci"},
      {"carte 4970 1012 3456 7890 refusée", 200, "carte [n°] refusée"},
      {"appel 06-12-34-56-78", 200, "appel 06-12-34-56-78"},
      {"commande 1234567", 200, "commande [n°]"},
      {"code 123456", 200, "code 123456"},
      {"  a \t\n b\r\n\u2003c  ", 200, "a b c"},
      {"abc def", 4, "abc "},
      {"abc", 0, ""},
      {"abc  ", std::numeric_limits<std::size_t>::max(), "abc"},
      {"", 10, ""},
      {"é😀ü", 2, "é😀"},
      // Digits of other scripts are not card numbers.
      {"\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668", 200,
       "\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.input, c.limit), c.expected) << c.input;
}

TEST(RedactText, AnyWhiteSpaceRunSeparatesDigitGroups) {
  struct Case {
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // Separators other than one blank hide nothing: masked like the single-blank form.
      {"carte 4970  1012  3456  7890 refusée", "carte [n°] refusée"},
      {"carte 4970\t1012\t3456\t7890", "carte [n°]"},
      {"carte 4970\u00a01012\u00a03456\u00a07890", "carte [n°]"},
      {"carte 4970\u202f1012\u202f3456\u202f7890", "carte [n°]"},
      {"tél +33 6\t12\u00a034  56 78 90", "tél +[n°]"},
      {"carte 4970 \r\n 1012-3456  7890.", "carte [n°]."},
      // Texts that already had their result keep it.
      {"carte 4970 1012 3456 7890 refusée", "carte [n°] refusée"},
      {"appel 06-12-34-56-78", "appel 06-12-34-56-78"},
      {"appel 06  12\t34\u00a056 78", "appel 06 12 34 56 78"},
      {"commande 1234567  et 12", "commande [n°] et 12"},
      {"1-2-3-4-5-6-7-8-9-0-1-2 fin", "[n°] fin"},
      {"12345678901- 2", "[n°]- 2"},
      {"4970 1012 3456 7890 x", "[n°] x"},
      {"lot 12  3 pièces", "lot 12 3 pièces"},
  };
  // Every case uses a limit of 200, so no output here is cut.
  for (const auto& c : cases) EXPECT_EQ(redact_text(c.input, 200), c.expected) << c.input;
}

TEST(RedactText, LongNearMatchesAreRedactedNormally) {
  // Runs that almost match make naive scanning quadratic; they must still give the plain answer.
  EXPECT_EQ(redact_text(std::string(200'000, 'a') + "@b.", 5), "aaaaa");
  // The masked run counts as the four characters of [n°], which leaves room for the x within the
  // limit of 10.
  EXPECT_EQ(redact_text(std::string(100'000, '1') + "x", 10), "[n°]x");
  std::string groups;
  for (int i = 0; i < 20'000; ++i) groups += "1-";
  // The 20 000 dashed groups are masked as one number, and the final dash is kept.
  EXPECT_EQ(redact_text(groups, 10), "[n°]-");
}

}  // namespace
}  // namespace kr
