/*
 * Checks how excluded words are read from a watchlist and matched against listing text.
 * keyword_list splits and trims a configured value. excluded_keywords merges the two watchlist
 * fields and drops terms with the same folded key. match_excluded_keyword returns a term that
 * occurs in the text with no negation before it, or an empty string. NegationScanner answers for
 * one position at a time on folded text, and these tests compare it with negation_pattern run over
 * the whole prefix. Timing tests require matching to grow linearly with both text and term.
 */
#include "listing/excluded_words.hpp"
#include "support/growth.hpp"
#include "support/json_literal.hpp"

#include "base/text.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <random>
#include <string>
#include <vector>

namespace kr {
namespace {

using test::json_literal;

using Texts = std::vector<std::string>;

// A string is split on commas, semicolons and line breaks, and each piece is trimmed, no-break
// spaces included. Array items are not split, numbers become their text, empty pieces are dropped
// and at most n are kept.
TEST(KeywordList, SplitsTrimsAndLimits) {
  struct Case {
    const char* value;
    std::size_t n;
    Texts expected;
  };
  const Case cases[] = {
      {R"("a, b;c\n\n d ")", 50, {"a", "b", "c", "d"}},
      {R"("a, b;c\n\n d ")", 2, {"a", "b"}},
      {R"(["x, y", " ", 5])", 50, {"x, y", "5"}},
      {R"([" a ", "", "b", "c"])", 2, {"a", "b"}},
      {"null", 50, {}},
      {R"("")", 50, {}},
      {R"(" ,; \u00a0 ")", 50, {}},
      {"12.5", 50, {"12.5"}},
      {R"("\u00a0Nike\u202f,Adidas")", 50, {"Nike", "Adidas"}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(keyword_list(json_literal(c.value), c.n), c.expected) << c.value << " n=" << c.n;
}

TEST(ExcludedKeywords, DropsTermsWithTheSameKeyAndKeepsFifty) {
  // Tâche, tache and TACHE share one key, so only the first spelling seen is kept, and
  // excludedKeywords is read before strictExcluded.
  EXPECT_EQ(excluded_keywords(
                json_literal(R"({"excludedKeywords": "Tâche, tache", "strictExcluded": "TACHE, trou"})")),
            (Texts{"Tâche", "trou"}));
  // The key folds and collapses inner white space.
  EXPECT_EQ(
      excluded_keywords(json_literal(R"({"excludedKeywords": ["Trou  Béant", "trou\tbeant", "troubeant"]})")),
      (Texts{"Trou  Béant", "troubeant"}));
  EXPECT_EQ(excluded_keywords(json_literal(R"({"strictExcluded": "trou"})")), Texts{"trou"});
  // A watchlist that is not an object gives no terms.
  EXPECT_TRUE(excluded_keywords(json_literal("[1]")).empty());

  JsonArray first;
  JsonArray second;
  for (int i = 0; i < 30; ++i) first.emplace_back("mot" + std::to_string(i));
  for (int i = 30; i < 60; ++i) second.emplace_back("mot" + std::to_string(i));
  JsonObject watchlist;
  watchlist["excludedKeywords"] = first;
  watchlist["strictExcluded"] = second;
  // Thirty terms from each field make 60, of which only the first kMaxExcludedTerms, mot0 through
  // mot49, are kept.
  const Texts terms = excluded_keywords(watchlist);
  ASSERT_EQ(terms.size(), kMaxExcludedTerms);
  EXPECT_EQ(terms.front(), "mot0");
  EXPECT_EQ(terms.back(), "mot49");
}

TEST(MatchExcludedKeyword, FindsTheFirstTermNotNegated) {
  struct Case {
    const char* text;
    Texts terms;
    const char* expected;
  };
  // An empty result means no term matched. A negation word or a zero just before the term hides
  // it, in any of the tested languages, but 10 does not, nor does pas mal de. The term is returned
  // as written, even when only its folded or compact form matched.
  const Case cases[] = {
      {"Robe sans tache", {"tache"}, ""},
      {"Robe avec tache, sans trou", {"trou", "tache"}, "tache"},
      {"Tache sans importance", {"tache"}, "tache"},
      {"Jamais portée, aucune tache", {"tache"}, ""},
      {"No stains", {"stains"}, ""},
      {"keine Flecken", {"flecken"}, ""},
      {"sin manchas", {"manchas"}, ""},
      {"zero défaut", {"défaut"}, ""},
      {"0 défaut", {"Défaut"}, ""},
      {"10 défauts", {"défaut"}, "défaut"},
      {"pas de trace de tache", {"tache"}, ""},
      {"sans le moindre signe de tache", {"tache"}, "tache"},
      {"sans aucune petite trace de tache", {"tache"}, ""},
      {"pas mal de taches", {"taches"}, "taches"},
      {"sans tache, mais une grosse tache au dos", {"tache"}, "tache"},
      // Occurrences overlap: the search resumes one character after a negated one.
      {"sans nanana", {"nana"}, "nana"},
      {"l’article n’a pas d’accroc", {"accroc"}, ""},
      {"sans\u00a0tache", {"tache"}, ""},
      {"sans\u180etache", {"tache"}, "tache"},
      {"sanstache", {"tache"}, "tache"},
      {"ohne  Fleck", {" Fleck "}, ""},
      {"Superbe tshirt blanc", {"T-shirt"}, "T-shirt"},
      {"Superbe tshirt blanc", {"t-sh"}, ""},
      // The fallback takes terms of 5 compact characters or more.
      {"Superbe tshirt blanc", {"t.shir"}, "t.shir"},
      {"Superbe tshirt blanc", {"t.shi"}, ""},
      {"Superbe t-shirt blanc", {"T-Shirt"}, "T-Shirt"},
      // Negated as written: no fallback.
      {"sans t-shirt", {"T-Shirt"}, ""},
      // Punctuation and spaces alone are no term.
      {"robe rouge", {"!!!", " - ", "..."}, ""},
      {"robe... rouge", {"..."}, ""},
      {"T-shirt rouge", {"-"}, ""},
      {"robe… rouge « neuve »", {"…", " « » ", "-́"}, ""},
      {"robe - rouge", {" - ", "rouge"}, "rouge"},
      {"taille 3+", {"+"}, "+"},
      {"robe rouge", {"", "  "}, ""},
      {"une tache", {"Tâche"}, "Tâche"},
      {"", {"tache"}, ""},
  };
  // Every call must give an answer; a missing one ends the case.
  for (const auto& c : cases) {
    auto got = match_excluded_keyword(c.text, c.terms);
    ASSERT_TRUE(got.has_value()) << c.text;
    EXPECT_EQ(*got, c.expected) << c.text;
  }
}

TEST(MatchExcludedKeyword, TriesOnlyTheFirstFiftyTerms) {
  Texts terms;
  for (int i = 0; i < 50; ++i) terms.push_back("absent" + std::to_string(i));
  // Fifty absent terms come first, so robe is the 51st and never tried. Dropping one term makes it
  // the 50th, and then it matches.
  terms.push_back("robe");
  auto got = match_excluded_keyword("robe", terms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "");
  terms.erase(terms.begin());
  got = match_excluded_keyword("robe", terms);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "robe");
}

// The windowed test must answer exactly as the pattern run over the whole text before the position.
class NegationWindow : public ::testing::Test {
 protected:
  // Runs the full pattern over the folded text before pos. A pattern that gives no answer fails
  // the test and counts as false.
  static bool plain(std::string_view folded, std::size_t pos) {
    auto matched = negation_pattern().test(folded.substr(0, pos));
    EXPECT_TRUE(matched.has_value());
    return matched.value_or(false);
  }

  // Returns the byte offset of every code point boundary, both ends included; for example, the
  // text é gives 0 and 2.
  static std::vector<std::size_t> boundaries(std::string_view text) {
    std::vector<std::size_t> out{0};
    for (std::size_t pos = 0; pos < text.size();) {
      next_code_point(text, pos);
      out.push_back(pos);
    }
    return out;
  }

  // Every position, each with a fresh scanner, and with one scanner going forward and one going back.
  static void expect_same_as_plain(std::string_view text) {
    const std::string folded = fold_text(text);
    const auto positions = boundaries(folded);
    // The forward scanner is reused over growing positions and the backward one over shrinking
    // positions, so no state kept between calls may change the answer.
    NegationScanner forward(folded);
    for (std::size_t pos : positions) {
      const bool expected = plain(folded, pos);
      // A fresh scanner for each position, which carries no state, is the reference.
      auto fresh = NegationScanner(folded).negated_before(pos);
      auto reused = forward.negated_before(pos);
      ASSERT_TRUE(fresh.has_value() && reused.has_value());
      EXPECT_EQ(*fresh, expected) << "text '" << folded << "' at " << pos;
      EXPECT_EQ(*reused, expected) << "text '" << folded << "' at " << pos << " (forward)";
    }
    NegationScanner backward(folded);
    for (auto it = positions.rbegin(); it != positions.rend(); ++it) {
      auto reused = backward.negated_before(*it);
      ASSERT_TRUE(reused.has_value());
      EXPECT_EQ(*reused, plain(folded, *it)) << "text '" << folded << "' at " << *it << " (backward)";
    }
  }
};

// Hand-picked texts cover negation words glued to letters, repeated fillers, several kinds of
// white space, quotes and capitals.
TEST_F(NegationWindow, AgreesWithThePlainPatternOnKnownCases) {
  const char* texts[] = {
      "robe sans tache",
      "pas de trace de tache",
      "tache sans importance",
      "sans le moindre signe de tache",
      "sans aucune petite trace de tache",
      "pas mal de taches",
      "zero défaut",
      "0 défaut",
      "10 défauts",
      "No stains",
      "keine Flecken",
      "sin manchas",
      "sans tache … grosse tache",
      "T-shirt sans t-sh",
      "!!! ... ,,,",
      "Jamais portée, aucune tache",
      "l’article n’a pas d’accroc",
      "sans\u00a0tache sans\u202ftache sans\u180etache sans\u3000tache",
      "xsans tache -sans tache œsans tache ßsans tache",
      "sans irgendein einen a single tache",
      "nessuna  ' ’ traccia",
      "sans  \t\n  tache",
      "sans aucune aucune aucune aucune tache",
      "sans a a a a tache",
      "SANS LA MOINDRE TACHE",
      "sansx tache sans tachetache",
      "sans abcdefghijklmnopqrstuvwxyz tache",
      "sans de abcdefghijklmnopq tache",
      "ni   ’'’ de''de  d l tache",
      "'sans' ’tache’",
      "é sans é tache",
  };
  for (const char* text : texts) expect_same_as_plain(text);
}

TEST_F(NegationWindow, AgreesWithThePlainPatternOnGeneratedTexts) {
  const std::vector<std::string> tokens = {"sans",   "aucune",   "pas",      "no",      "0",
                                           "zero",   "keinen",   "ningunos", "nessuna", "irgendein",
                                           "de",     "la",       "d",        "l",       "traces",
                                           "petite", "moindres", "single",   "a",       "el",
                                           "mal",    "tache",    "robe",     "sansx",   "abcdefghijklmnopq",
                                           "10",     "é",        "ß",        "-",       ",",
                                           "|",      "\u180e",   " ",        " ",       " ",
                                           "  ",     "'",        "’",        "\u00a0",  "\t",
                                           "\n",     "\u202f"};
  // A fixed seed keeps the 1500 generated texts the same from run to run.
  std::mt19937 random(20240611);
  std::uniform_int_distribution<std::size_t> pick(0, tokens.size() - 1);
  std::uniform_int_distribution<int> length(1, 14);
  // Each text has 1 to 14 tokens, mixing negation words, fillers, letters outside ASCII and many
  // kinds of white space.
  for (int n = 0; n < 1500; ++n) {
    std::string text;
    for (int i = length(random); i > 0; --i) text += tokens[pick(random)];
    expect_same_as_plain(text);
    // Stops at the first failing text so that one fault does not flood the log.
    if (HasFailure()) return;
  }
}

TEST(MatchExcludedKeyword, HostileTextsStayLinear) {
  // Builds n copies of unit with a single allocation.
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string out;
    out.reserve(unit.size() * n);
    for (std::size_t i = 0; i < n; ++i) out += unit;
    return out;
  };
  struct Case {
    const char* name;
    std::function<std::string(std::size_t)> text;  // longer as its argument grows
    std::size_t full;                              // the argument of the full-size text
    Texts terms;
    const char* expected;
  };
  // Each text grows by repeating a pattern that a negation scan could revisit. The expected match
  // at full size is checked before the timing.
  const Case cases[] = {
      {"negations before a term",
       [&](std::size_t n) { return repeat("sans ", n) + "tache"; },
       200'000,
       {"tache", "sans tache sans tache sans tache x"},
       ""},
      {"negations only", [&](std::size_t n) { return repeat("sans ", n); }, 200'000, {"sans"}, "sans"},
      {"negation words as terms",
       [&](std::size_t n) { return "sans " + repeat("aucune ", n); },
       50'000,
       {"aucune"},
       ""},
      {"negated fillers", [&](std::size_t n) { return repeat("no a ", n); }, 100'000, {"a"}, ""},
      {"fillers", [&](std::size_t n) { return "ohne " + repeat("a ", n); }, 100'000, {"a"}, "a"},
      {"apostrophes", [](std::size_t n) { return "sans " + std::string(n, '\''); }, 1'000'000, {"'"}, ""},
      {"separators around a filler",
       [](std::size_t n) { return "sans" + std::string(n / 2, ' ') + "de " + std::string(n / 2, '\''); },
       1'000'000,
       {"'", "de '"},
       ""},
      {"separators around a word",
       [](std::size_t n) { return "sans" + std::string(n / 2, ' ') + "mal" + std::string(n / 2, ' ') + "x"; },
       1'000'000,
       {"x"},
       "x"},
      {"one long word", [](std::size_t n) { return "ohne " + std::string(n, 'a'); }, 1'000'000, {"a"}, "a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = match_excluded_keyword(c.text(c.full), c.terms);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(*got, c.expected);
    // Times the matcher starting from one sixteenth of the full size; a text eight times as long
    // must cost less than kLinearGrowthBound times as much.
    const double growth = test::growth_ratio(
        c.text, [&](const std::string& text) { EXPECT_TRUE(match_excluded_keyword(text, c.terms)); },
        c.full / 16);
    EXPECT_LT(growth, test::kLinearGrowthBound) << "8 times the text took " << growth << " times as long";
  }
}

// The occurrences inside one long run of separators, the pattern of the hostile cases above whose terms
// are apostrophes, each cost the scanner little.
TEST(NegationScanner, EveryPositionOfALongSeparatorRunIsNegated) {
  const std::string folded = "sans " + std::string(1'000'000, '\'');
  NegationScanner scanner(folded);
  std::size_t negated = 0;
  // Positions advance byte by byte from just after sans and the space; every apostrophe is one
  // byte, so each position is a code point boundary.
  for (std::size_t pos = 5; pos < folded.size(); ++pos) {
    auto answer = scanner.negated_before(pos);
    ASSERT_TRUE(answer.has_value());
    negated += *answer ? 1 : 0;
  }
  // All 1 000 000 positions after the prefix are negated.
  EXPECT_EQ(negated, folded.size() - 5);
}

// A long repetitive term in a long text: the search must not compare the term again at every position, nor
// again at every occurrence.
std::string repeated(std::string_view unit, std::size_t bytes) {
  // Appends whole units until the text is at least bytes long, so the result can overshoot by less
  // than one unit.
  std::string out;
  while (out.size() < bytes) out += unit;
  return out;
}

TEST(MatchExcludedKeyword, SearchGrowsLinearlyWithTextAndTerm) {
  struct Case {
    const char* name;
    std::string (*text)(std::size_t);
    std::string (*term)(std::size_t);
  };
  const Case cases[] = {
      // Fails at the last byte of the term everywhere, and again in the compact fallback.
      {"near misses", [](std::size_t n) { return std::string(n, 'a'); },
       [](std::size_t n) { return std::string(n / 8, 'a') + "b"; }},
      // An occurrence every 7 bytes, each behind "sans ".
      {"negated occurrences", [](std::size_t n) { return repeated("sans x ", n); },
       [](std::size_t n) { return repeated("x sans ", n / 8) + "x"; }},
  };
  for (const Case& c : cases) {
    // Starts at 32 KiB, and the term is an eighth of the text, so text and term grow together.
    const double growth = test::growth_of_eightfold(
        [&](std::size_t n) {
          auto got = match_excluded_keyword(c.text(n), {c.term(n)});
          ASSERT_TRUE(got.has_value());
          // Neither term ever occurs without a negation before it, so every call must report no
          // match.
          EXPECT_EQ(*got, "");
        },
        32 * 1024);
    EXPECT_LT(growth, test::kLinearGrowthBound) << c.name;
  }
}

}  // namespace
}  // namespace kr
