/*
 * Tests validate_verdict, which turns a model's parsed JSON answer into a rebuilt verdict or an
 * error text, given two flags: whether a reference photo applies and whether a product search
 * applies. Each test starts from one good answer, overlays changes through answer(), and compares
 * the JSON or error string that validate() returns. Together the expectations fix the output
 * member order and which members each flag keeps. They also fix the accepted scores and
 * enumerations, the order in which competing failures are reported, and the character limits on
 * texts and lists.
 */
#include "analysis/verdict.hpp"

#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

// The general error text. kNoReference is expected instead when a reference is asked for and
// referenceMatch is missing, empty or unknown, unless a check that runs earlier has already
// failed.
constexpr std::string_view kUnusable = "Réponse IA non exploitable.";
constexpr std::string_view kNoReference =
    "Réponse IA non exploitable (comparaison à la photo de référence absente).";

// A good answer with `changes` merged over it; a change to null written as "-" removes the member.
Json answer(std::string_view changes = "{}") {
  // Carries every member a verdict can hold, so each flag combination finds its members; riskScore
  // 20 and every enumeration here are accepted values.
  Json base = json_literal(
      R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme.","productMatch":"oui",)"
      R"("listingProduct":"Veste","searchedProduct":"Veste","riskScore":20,"confidence":"moyenne",)"
      R"("summary":"Bon état.","signals":["a"],"checks":[],"referenceMatch":"identique"})");
  const Json change_set = json_literal(changes);
  // Each change replaces or adds its key in base. So {"riskScore":"-"} erases riskScore and the
  // validator sees it missing, while {"riskScore":null} keeps it present as null.
  for (const auto& item : change_set.as_object()) {
    if (item.value() == "-") {
      base.as_object().erase(item.key());
    } else {
      base.as_object()[item.key()] = item.value();
    }
  }
  return base;
}

// Folds success and failure into one string, so a single EXPECT_EQ can compare either outcome;
// failures carry the same "error: " prefix that error() builds.
std::string validate(const Json& value, bool reference, bool search) {
  auto verdict = validate_verdict(value, reference, search);
  return verdict ? write_json(*verdict) : "error: " + verdict.error();
}

std::string error(std::string_view text) {
  return "error: " + std::string(text);
}

// Unknown members are dropped, and without reference or search the product members and
// referenceMatch are left out; with both flags every member is kept, in the order of the good
// answer.
TEST(ValidateVerdict, AGoodAnswerIsRebuiltInItsOwnOrder) {
  EXPECT_EQ(validate(answer(R"({"extra":"x","summary2":"y"})"), false, false),
            R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme.","riskScore":20,)"
            R"("confidence":"moyenne","summary":"Bon état.","signals":["a"],"checks":[]})");
  EXPECT_EQ(validate(answer(), true, true),
            R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme.","productMatch":"oui",)"
            R"("listingProduct":"Veste","searchedProduct":"Veste","riskScore":20,"confidence":"moyenne",)"
            R"("summary":"Bon état.","signals":["a"],"checks":[],"referenceMatch":"identique"})");
}

TEST(ValidateVerdict, RiskScoresAndEnumerations) {
  // Scores keep their written form: 100.0 and -0.0 come back unchanged, and null is accepted as a
  // score.
  const std::pair<std::string_view, std::string_view> accepted[] = {
      {R"({"riskScore":0})", "0"},         {R"({"riskScore":100})", "100"},
      {R"({"riskScore":100.0})", "100.0"}, {R"({"riskScore":null})", "null"},
      {R"({"riskScore":-0.0})", "-0.0"},
  };
  for (const auto& [changes, score] : accepted) {
    EXPECT_EQ(write_json(member(json_literal(validate(answer(changes), false, false)), "riskScore")), score)
        << changes;
  }
  // Each change must fail with the general text. The cases are a score out of range, fractional or
  // given as a string; a missing score, confidence or list; wrong member types; an unknown or
  // differently accented enumeration; and an empty confidence.
  for (std::string_view changes :
       {R"({"riskScore":101})", R"({"riskScore":-1})", R"({"riskScore":50.5})", R"({"riskScore":"50"})",
        R"({"riskScore":"-"})", R"({"confidence":"Élevée"})",
        "{\"confidence\":\"e\xCC\x81leve\xCC\x81\x65\"}", R"({"confidence":"-"})", R"({"summary":3})",
        R"({"criteriaMatch":"respecté"})", R"({"criteriaExplanation":null})", R"({"signals":"a"})",
        R"({"signals":"-"})", R"({"signals":["a",1]})", R"({"checks":{}})", R"({"confidence":""})"}) {
    EXPECT_EQ(validate(answer(changes), false, false), error(kUnusable)) << changes;
  }
  // Answers that are not objects fail the same way.
  for (std::string_view value : {"[]", "\"texte\"", "null", "3"}) {
    EXPECT_EQ(validate(json_literal(value), false, false), error(kUnusable)) << value;
  }
  // The accented confidence in composed form passes.
  EXPECT_NE(validate(answer(R"({"confidence":"élevée"})"), false, false).substr(0, 6), "error:");
}

TEST(ValidateVerdict, FailuresWinInTheirOrder) {
  // The bad riskScore is reported before the missing referenceMatch, but the following line shows
  // the bad referenceMatch reported before the bad signals list, so the checks run in a fixed
  // order.
  EXPECT_EQ(validate(answer(R"({"referenceMatch":"-","riskScore":150})"), true, false), error(kUnusable));
  EXPECT_EQ(validate(answer(R"({"referenceMatch":"same","signals":"a"})"), true, false), error(kNoReference));
  EXPECT_EQ(validate(answer(R"({"referenceMatch":"-"})"), true, false), error(kNoReference));
  EXPECT_EQ(validate(answer(R"({"referenceMatch":""})"), true, false), error(kNoReference));
  // Without a reference the member is neither checked nor written.
  EXPECT_EQ(validate(answer(R"({"referenceMatch":"peut-être"})"), false, false).find("referenceMatch"),
            std::string::npos);
}

TEST(ValidateVerdict, ListsKeepTwoCutTexts) {
  const std::string long_text(200, 'x');
  // The 200-character checks text comes back cut to 160, and a signals list with an empty middle
  // entry still validates.
  EXPECT_EQ(write_json(member(
                json_literal(validate(answer(R"({"signals":["a","","c"],"checks":[")" + long_text + R"("]})"),
                                      false, false)),
                "checks")),
            "[\"" + std::string(160, 'x') + "\"]");
  // short_text_list keeps the first two entries, the empty one included, so only the count is
  // limited and empty strings are kept.
  EXPECT_EQ(write_json(*short_text_list(json_literal(R"({"s":["a","","c"]})"), "s")), R"(["a",""])");
}

TEST(ValidateVerdict, ProductRulesApplyOnlyWithASearch) {
  const struct {
    std::string_view changes;
    bool search;
    std::string_view criteria;
    std::string_view explanation;
    std::string_view product;
  } cases[] = {
      {R"({"productMatch":"non"})", false, "respecte", "Conforme.", ""},
      {R"({"productMatch":"non","listingProduct":"  Veste en jean  ","searchedProduct":""})", true,
       "ne_respecte_pas", "Hors recherche : l’annonce vend « Veste en jean ».", "non"},
      {R"({"productMatch":"non","listingProduct":""})", true, "ne_respecte_pas",
       "Hors recherche : l’annonce ne vend pas le produit cherché.", "non"},
      {R"({"productMatch":"non","listingProduct":"Jean","searchedProduct":"Veste"})", true, "ne_respecte_pas",
       "Hors recherche : l’annonce vend « Jean », tu cherches « Veste ».", "non"},
      {R"({"productMatch":"-","criteriaMatch":"sans_critères","listingProduct":""})", true, "indéterminé",
       "Produit cherché non confirmé.", "incertain"},
      {R"({"productMatch":"peut-être","listingProduct":"Jean"})", true, "indéterminé",
       "Produit cherché non confirmé (l’annonce vend « Jean »).", "incertain"},
      {R"({"productMatch":"incertain","criteriaMatch":"ne_respecte_pas"})", true, "ne_respecte_pas",
       "Conforme.", "incertain"},
      {R"({"productMatch":"sans_recherche","criteriaMatch":"indéterminé"})", true, "indéterminé", "Conforme.",
       "sans_recherche"},
  };
  // Without a search, productMatch "non" changes nothing and the product members are dropped. With
  // a search, "non" forces ne_respecte_pas and rewrites the explanation from the trimmed listing
  // and searched products. A missing or unknown productMatch becomes incertain and turns respecte
  // or sans_critères into indéterminé. Incertain or sans_recherche leave a negative or
  // undetermined verdict and its explanation unchanged.
  for (const auto& c : cases) {
    const Json verdict = json_literal(validate(answer(c.changes), false, c.search));
    EXPECT_EQ(json_text(member(verdict, "criteriaMatch")), c.criteria) << c.changes;
    EXPECT_EQ(json_text(member(verdict, "criteriaExplanation")), c.explanation) << c.changes;
    if (c.product.empty()) {
      EXPECT_FALSE(verdict.as_object().contains("productMatch"));
      EXPECT_FALSE(verdict.as_object().contains("listingProduct"));
    } else {
      EXPECT_EQ(json_text(member(verdict, "productMatch")), c.product) << c.changes;
    }
  }
  // listingProduct is cut to 80 characters, and a searchedProduct that is not text becomes an
  // empty string rather than an error.
  const Json cut = json_literal(validate(
      answer(R"({"listingProduct":")" + std::string(100, 'v') + R"(","searchedProduct":5})"), false, true));
  EXPECT_EQ(json_text(member(cut, "listingProduct")), std::string(80, 'v'));
  EXPECT_EQ(json_text(member(cut, "searchedProduct")), "");
}

TEST(ValidateVerdict, ExplanationAndSummaryAreCutInCharacters) {
  const auto repeat = [](std::string_view unit, std::size_t n) {
    std::string text;
    for (std::size_t i = 0; i < n; ++i) text += unit;
    return text;
  };
  struct Case {
    std::string_view name;
    std::size_t limit;
  };
  for (const Case c : {Case{"criteriaExplanation", 300}, Case{"summary", 280}}) {
    for (const std::size_t length : {c.limit, c.limit + 1}) {
      // "é" takes two bytes in UTF-8, so a cut counted in bytes would keep half as many
      // characters; at the limit and at one more, the text comes back with exactly the limit.
      const std::string text = repeat("é", length);
      const Json verdict =
          json_literal(validate(answer("{\"" + std::string(c.name) + "\":\"" + text + "\"}"), false, false));
      EXPECT_EQ(json_text(member(verdict, c.name)), repeat("é", c.limit)) << c.name << " " << length;
    }
  }
}

}  // namespace
}  // namespace kr::test
