/*
 * Checks the autobuy decision functions by feeding them small JSON listings, analysis verdicts and
 * settings, and comparing the serialized decision text exactly. Most cases are patches merged onto
 * one baseline (kEntry, kAnalysis, kConfig) that yields kGo, so each case changes one rule at a
 * time. expect_decisions also serializes the inputs again after the call, which catches
 * decide_autobuy changing any of them. The decide_purchase cases pin that the freshness gate runs
 * before the rules and that the daily count and budget run after them. A randomized check shows
 * best_verdict buys whenever a sampled verdict would.
 */
#include "autobuy/decision.hpp"
#include "support/json_patch.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace kr {
namespace {

using test::json_literal;
using test::merged;

// Current time in milliseconds. kAnalysis's "at" sits 1000 ms before it, and the age cases show a
// verdict passes only when kNow - at lies in [0, 120000].
constexpr std::uint64_t kNow = 1'700'000'000'000;

// A listing, a verdict and rules under which the purchase goes ahead; each case changes a little of them.
constexpr std::string_view kEntry =
    R"({"aiPreferences":{"autoBuy":true},"price":20,"currency":"EUR","seller":{"stars":4.8,"reviews":30}})";
// Risk 10 maps to score (100 - 10) / 10 = 9, which clears the default minimum of 7 and is the
// score kGo reports. "sans_critères" passes here only because kEntry has no criteria.
constexpr std::string_view kAnalysis =
    R"({"state":"done","at":1699999999000,"price":20,"riskScore":10,"criteriaMatch":"sans_critères",
        "model":"gpt-4o"})";
// Every check passes against kEntry: the price 20 is under maxTotal 50, and the seller's 4.8 stars
// and 30 reviews clear the minimums of 4 and 5.
constexpr std::string_view kConfig =
    R"({"enabled":true,"mode":"real","maxTotal":50,"minSellerStars":4,"minSellerReviews":5})";

// The exact text of a passing decision. Because results are compared as serialized JSON, member
// order and number formatting are tested as well.
constexpr std::string_view kGo =
    R"({"state":"awaiting_checkout","reason":"Tous tes critères sont remplis : achat en cours…","score":9,"mode":"real"})";

// One scenario per row. An empty patch leaves the baseline as it is, which is why "all good" gives
// kGo.
struct Case {
  std::string_view name;
  std::string_view entry;     // changes to kEntry
  std::string_view analysis;  // changes to kAnalysis
  std::string_view config;    // changes to kConfig
  std::string_view decision;  // the whole decision as JSON text
};

void expect_decisions(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Json entry = merged(kEntry, c.entry);
    const Json analysis = merged(kAnalysis, c.analysis);
    const Json config = merged(kConfig, c.config);
    // Snapshot of all three inputs. Comparing it again after the call fails the case if
    // decide_autobuy changed any of them.
    const std::string before = write_json(entry) + write_json(analysis) + write_json(config);
    // All cases share one loop, so the name streamed after each expectation is what identifies a
    // failure.
    EXPECT_EQ(write_json(decide_autobuy(entry, analysis, config, kNow)), c.decision) << c.name;
    EXPECT_EQ(write_json(entry) + write_json(analysis) + write_json(config), before) << c.name;
  }
}

// The alert's own autoBuy flag is checked before the settings: "no preferences" also disables the
// config, yet it still reports kUnticked. autoBuy and "enabled" are judged by truthiness (false,
// 0, empty text and null refuse; "oui" and "yes" pass). "mode", however, must be exactly "real".
TEST(DecideAutobuy, SwitchedOffByTheAlertOrTheSettings) {
  constexpr std::string_view kUnticked =
      R"({"state":"disabled","reason":"Achat automatique non coché pour cette alerte."})";
  constexpr std::string_view kOff =
      R"({"state":"disabled","reason":"L’achat automatique est coupé : rien n’est acheté."})";
  expect_decisions({
      {"all good", "", "", "", kGo},
      {"no preferences", R"({"aiPreferences":"<absent>"})", "", R"({"enabled":false})", kUnticked},
      {"autoBuy false", R"({"aiPreferences":{"autoBuy":false}})", "", "", kUnticked},
      {"autoBuy 0", R"({"aiPreferences":{"autoBuy":0}})", "", "", kUnticked},
      {"autoBuy empty text", R"({"aiPreferences":{"autoBuy":""}})", "", "", kUnticked},
      {"autoBuy null", R"({"aiPreferences":{"autoBuy":null}})", "", "", kUnticked},
      {"autoBuy text", R"({"aiPreferences":{"autoBuy":"oui"}})", "", "", kGo},
      {"disabled", "", "", R"({"enabled":false})", kOff},
      {"test mode", "", "", R"({"mode":"test"})", kOff},
      {"mode in capitals", "", "", R"({"mode":"Real"})", kOff},
      {"enabled as text", "", "", R"({"enabled":"yes"})", kGo},
  });
  // A null settings value reads as switched off; the call does not fail.
  EXPECT_EQ(write_json(decide_autobuy(json_literal(kEntry), json_literal(kAnalysis), Json(), kNow)), kOff);
}

// A verdict whose state is "error" or missing counts as failed. Its "at" must be a number (a
// fractional one is accepted, text is not) no more than two minutes before kNow and not after it.
// Its price must equal the listing's numerically, so 20.0 matches 20 but "20" does not.
TEST(DecideAutobuy, VerdictStateAgeAndPrice) {
  constexpr std::string_view kFailed =
      R"({"state":"rejected","reason":"L’IA n’a pas pu analyser l’annonce."})";
  constexpr std::string_view kStale = R"({"state":"rejected","reason":"Avis de l’IA trop ancien."})";
  constexpr std::string_view kPrice =
      R"({"state":"rejected","reason":"Le prix a changé depuis l’avis de l’IA."})";
  expect_decisions({
      {"error result", "", R"({"state":"error"})", "", kFailed},
      {"no state", "", R"({"state":"<absent>"})", "", kFailed},
      {"exactly two minutes old", "", R"({"at":1699999880000})", "", kGo},
      {"one ms older", "", R"({"at":1699999879999})", "", kStale},
      {"one ms in the future", "", R"({"at":1700000000001})", "", kStale},
      {"at as text", "", R"({"at":"1699999999000"})", "", kStale},
      {"at as double", "", R"({"at":1699999999000.5})", "", kGo},
      {"no at", "", R"({"at":"<absent>"})", "", kStale},
      {"same price, other number form", "", R"({"price":20.0})", "", kGo},
      {"price as text", "", R"({"price":"20"})", "", kPrice},
      {"price changed", "", R"({"price":19})", "", kPrice},
  });
}

// The score is (100 - riskScore) / 10 and passes when it is at least minGeminiScore, which
// defaults to 7; a textual minimum also falls back to 7. Example: risk 35 gives 6.5, which is
// below 7.5, and the reason prints both numbers with a decimal comma. Only whole risks from 0 to
// 100 produce a score, and 30.0 counts as whole.
TEST(DecideAutobuy, ScoreAgainstTheMinimum) {
  constexpr std::string_view kNoScore =
      R"({"state":"rejected","reason":"L’IA n’a pas pu donner de note de confiance.","score":null})";
  expect_decisions({
      {"risk absent", "", R"({"riskScore":"<absent>"})", "", kNoScore},
      {"risk fractional", "", R"({"riskScore":12.5})", "", kNoScore},
      {"risk above 100", "", R"({"riskScore":101})", "", kNoScore},
      {"risk below 0", "", R"({"riskScore":-1})", "", kNoScore},
      {"risk as text", "", R"({"riskScore":"10"})", "", kNoScore},
      {"risk 100", "", R"({"riskScore":100})", R"({"minGeminiScore":0})",
       R"({"state":"awaiting_checkout","reason":"Tous tes critères sont remplis : achat en cours…","score":0,"mode":"real"})"},
      {"risk 25 against default 7", "", R"({"riskScore":25})", "",
       R"({"state":"awaiting_checkout","reason":"Tous tes critères sont remplis : achat en cours…","score":7.5,"mode":"real"})"},
      {"risk 25 against 8", "", R"({"riskScore":25})", R"({"minGeminiScore":8})",
       R"({"state":"rejected","reason":"L’IA a noté 7,5/10, sous ton minimum de 8.","score":7.5})"},
      {"risk 35 against 7.5", "", R"({"riskScore":35})", R"({"minGeminiScore":7.5})",
       R"({"state":"rejected","reason":"L’IA a noté 6,5/10, sous ton minimum de 7,5.","score":6.5})"},
      {"score equal to the minimum", "", R"({"riskScore":30.0})", R"({"minGeminiScore":7})",
       R"({"state":"awaiting_checkout","reason":"Tous tes critères sont remplis : achat en cours…","score":7,"mode":"real"})"},
      {"minimum as text falls back to 7", "", R"({"riskScore":35})", R"({"minGeminiScore":"6"})",
       R"({"state":"rejected","reason":"L’IA a noté 6,5/10, sous ton minimum de 7.","score":6.5})"},
  });
}

// A listing has criteria when its preferences hold non-blank text, requireNew 1 or noDefects true,
// or when it has a search. With criteria only "respecte" passes; without them "sans_critères"
// passes too. A reference photo, given as text or as an object, requires "identique": "différent"
// gets one reason, while "indéterminé" or a missing verdict gets another. Without a reference,
// referenceMatch is ignored.
TEST(DecideAutobuy, CriteriaAndReferencePhoto) {
  constexpr std::string_view kCriteria =
      R"({"state":"rejected","reason":"L’IA n’a pas confirmé que l’annonce correspond à ce que tu cherches.","score":9})";
  expect_decisions({
      {"no criteria, respecte", "", R"({"criteriaMatch":"respecte"})", "", kGo},
      {"no criteria, undetermined", "", R"({"criteriaMatch":"indéterminé"})", "", kCriteria},
      {"criteriaMatch absent", "", R"({"criteriaMatch":"<absent>"})", "", kCriteria},
      {"criteriaMatch not a text", "", R"({"criteriaMatch":true})", "", kCriteria},
      {"blank text is no criterion", R"({"aiPreferences":{"text":" \t "}})", "", "", kGo},
      {"text criterion", R"({"aiPreferences":{"text":"rouge"}})", "", "", kCriteria},
      {"requireNew criterion", R"({"aiPreferences":{"requireNew":1}})", "", "", kCriteria},
      {"noDefects criterion", R"({"aiPreferences":{"noDefects":true}})", "", "", kCriteria},
      {"search criterion", R"({"search":"veste"})", "", "", kCriteria},
      {"criteria met", R"({"aiPreferences":{"text":"rouge"}})", R"({"criteriaMatch":"respecte"})", "", kGo},
      {"reference differs", R"({"reference":"photo"})", R"({"referenceMatch":"différent"})", "",
       R"({"state":"rejected","reason":"L’article ne correspond pas à ta photo de référence (avis de l’IA).","score":9})"},
      {"reference undetermined", R"({"reference":"photo"})", R"({"referenceMatch":"indéterminé"})", "",
       R"({"state":"rejected","reason":"Correspondance avec ta photo de référence non confirmée par l’IA.","score":9})"},
      {"reference verdict missing", R"({"reference":{"url":"x"}})", "", "",
       R"({"state":"rejected","reason":"Correspondance avec ta photo de référence non confirmée par l’IA.","score":9})"},
      {"reference identical", R"({"reference":"photo"})", R"({"referenceMatch":"identique"})", "", kGo},
      {"no reference, verdict differs", "", R"({"referenceMatch":"différent"})", "", kGo},
  });
}

// Seller figures come from the verdict's seller object, then the listing's, then the listing's
// top-level stars and sellerReviews. A null or false object is skipped rather than read as empty.
// Example: 4.5 stars clears the minimum of 4, but 2 reviews fails the minimum of 5.
TEST(DecideAutobuy, SellerFromTheVerdictThenTheListing) {
  expect_decisions({
      {"verdict's seller first", "", R"({"seller":{"stars":3.5,"reviews":40}})", "",
       R"({"state":"rejected","reason":"Vendeur noté 3,5/5, sous ton minimum de 4/5.","score":9})"},
      {"listing's own figures", R"({"seller":"<absent>","stars":4.5,"sellerReviews":2})", "", "",
       R"({"state":"rejected","reason":"Vendeur avec seulement 2 avis (ton minimum : 5).","score":9})"},
      {"falsy seller objects fall through", R"({"seller":null,"stars":4.5,"sellerReviews":9})",
       R"({"seller":false})", "", kGo},
      {"no figures at all", R"({"seller":"<absent>"})", "", "",
       R"({"state":"rejected","reason":"Nombre d’avis du vendeur inconnu (ton minimum : 5).","score":9})"},
  });
}

// The currency must be exactly "EUR" and the price must be positive. The price may equal maxTotal
// but not exceed it. A missing or textual maximum rejects and is shown as "? €", while 0 rejects
// and is shown as "0 €". None of these rejections carries a score member.
TEST(DecideAutobuy, PriceCurrencyAndMaximum) {
  constexpr std::string_view kUnusable = R"({"state":"rejected","reason":"Prix ou devise non exploitable."})";
  expect_decisions({
      {"currency in lower case", R"({"currency":"eur"})", "", "", kUnusable},
      {"other currency", R"({"currency":"GBP"})", "", "", kUnusable},
      {"price 0", R"({"price":0})", R"({"price":0})", "", kUnusable},
      {"no price", R"({"price":"<absent>"})", R"({"price":"<absent>"})", "", kUnusable},
      {"price equal to the maximum", "", "", R"({"maxTotal":20})", kGo},
      {"maximum under 1 €", R"({"price":0.5})", R"({"price":0.5})", R"({"maxTotal":0.5})", kGo},
      {"above the maximum", "", "", R"({"maxTotal":19.99})",
       R"({"state":"rejected","reason":"Prix (20 €) au-dessus de ton maximum par achat (19,99 €)."})"},
      {"no maximum", R"({"price":12.5})", R"({"price":12.5})", R"({"maxTotal":"<absent>"})",
       R"({"state":"rejected","reason":"Prix (12,5 €) au-dessus de ton maximum par achat (? €)."})"},
      {"maximum as text", "", "", R"({"maxTotal":"50"})",
       R"({"state":"rejected","reason":"Prix (20 €) au-dessus de ton maximum par achat (? €)."})"},
      {"maximum 0", "", "", R"({"maxTotal":0})",
       R"({"state":"rejected","reason":"Prix (20 €) au-dessus de ton maximum par achat (0 €)."})"},
  });
}

// A verdict from the light model that names a fallbackFrom is refused unless allowLightFallback is
// exactly true; "true" and 1 do not count. The same light model as primary, a heavier fallback and
// a non-text model all pass.
TEST(DecideAutobuy, LightFallbackModelNeedsConsent) {
  constexpr std::string_view kLight =
      R"({"state":"rejected","reason":"Jugée par un modèle de secours léger (gpt-4o-mini) : pas d’achat automatique. À toi de décider.","score":9})";
  expect_decisions({
      {"light fallback", "", R"({"model":"gpt-4o-mini","fallbackFrom":"gpt-4o"})", "", kLight},
      {"consent as text", "", R"({"model":"gpt-4o-mini","fallbackFrom":"gpt-4o"})",
       R"({"allowLightFallback":"true"})", kLight},
      {"consent as 1", "", R"({"model":"gpt-4o-mini","fallbackFrom":"gpt-4o"})",
       R"({"allowLightFallback":1})", kLight},
      {"consent", "", R"({"model":"gpt-4o-mini","fallbackFrom":"gpt-4o"})", R"({"allowLightFallback":true})",
       kGo},
      {"light primary model", "", R"({"model":"gpt-4o-mini"})", "", kGo},
      {"heavy fallback", "", R"({"model":"gpt-4.1","fallbackFrom":"gpt-4o"})", "", kGo},
      {"model not a text", "", R"({"model":["mini"],"fallbackFrom":"gpt-4o"})", "", kGo},
  });
}

// Maps whole risks from 0 to 100 to (100 - risk) / 10, so 42.0 gives 58 / 10 = 5.8, which must
// equal that double exactly. Any other value, including 12.5, text, booleans and arrays, yields no
// value.
TEST(ScoreFromRisk, IntegralRiskFrom0To100) {
  EXPECT_EQ(score_from_risk(json_literal("0")), 10);
  EXPECT_EQ(score_from_risk(json_literal("100")), 0);
  EXPECT_EQ(score_from_risk(json_literal("42.0")), 5.8);
  EXPECT_EQ(score_from_risk(json_literal("25")), 7.5);
  for (std::string_view bad : {"null", "12.5", "-1", "101", "\"10\"", "true", "[10]"})
    EXPECT_FALSE(score_from_risk(json_literal(bad)).has_value()) << bad;
}

// ---- The run's whole decision, and the best verdict the arming asks it about
// ------------------------------------------------------------------------------

TEST(DecidePurchase, FreshnessOverridesTheRulesThenTheDayLimitsTheRest) {
  const Json entry = json_literal(kEntry);
  const Json analysis = json_literal(kAnalysis);
  // Wraps kConfig under "autoBuyConfig" and merges the given members in. "count reached" gets as
  // far as the day limit, which shows that a nested patch keeps kConfig's other members instead of
  // replacing the whole object.
  const auto settings = [](std::string_view members) {
    return merged(R"({"autoBuyConfig":)" + std::string(kConfig) + "}", "{" + std::string(members) + "}");
  };
  // Usage holds a day key, a purchase count and an amount spent. "budget short" leaves 30 - 10.01
  // = 19.99, which is under the price of 20.
  const AutoBuyUsage fresh_day{"2023-11-14", 0, 0};
  // These cases pin the order of checks. onlyFresh with no photoTS on kEntry rejects before the
  // failed verdict is examined. The per-purchase maximum rejects before a dailyLimit of 0 is
  // consulted. Only once every rule passes can the count or budget yield "daily_limit".
  const struct {
    const char* name;
    Json settings;
    Json analysis;
    AutoBuyUsage usage;
    std::string decision;
  } cases[] = {
      {"all pass", settings(""), analysis, fresh_day, std::string(kGo)},
      {"not fresh, whatever the rules said", settings(R"("onlyFresh":true)"),
       merged(kAnalysis, R"({"state":"error"})"), fresh_day,
       R"({"state":"rejected","reason":"Annonce trop ancienne ou sans date de mise en ligne."})"},
      {"count reached", settings(R"("autoBuyConfig":{"dailyLimit":2})"), analysis,
       AutoBuyUsage{"2023-11-14", 2, 0},
       R"({"state":"daily_limit","reason":"Limite d’achats du jour atteinte."})"},
      {"budget short", settings(R"("autoBuyConfig":{"dailyBudget":30})"), analysis,
       AutoBuyUsage{"2023-11-14", 1, 10.01},
       R"({"state":"daily_limit","reason":"Budget du jour dépassé : il reste 19,99 € sur 30 €."})"},
      {"the day's limits only after the rules", settings(R"("autoBuyConfig":{"maxTotal":10,"dailyLimit":0})"),
       analysis, fresh_day,
       R"({"state":"rejected","reason":"Prix (20 €) au-dessus de ton maximum par achat (10 €)."})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(write_json(decide_purchase(c.settings, entry, c.analysis, c.usage, kNow)), c.decision)
        << c.name;
  }
}

// The arming refuses exactly what no verdict without a seller record of its own could get bought: over
// random listings, rules, days and verdicts, whatever verdict the run would buy with, it buys with the best
// one too.
TEST(BestVerdict, NoVerdictWithoutASellerPassesWhereItFails) {
  // The fixed seed makes the 10000 draws reproducible, so the thresholds at the end stay stable.
  std::mt19937 random(20261213);
  // Picks one listed value uniformly; listing a value more than once weights the draw toward it.
  const auto pick = [&random](std::initializer_list<const char*> values) {
    return std::string(
        values.begin()[std::uniform_int_distribution<std::size_t>(0, values.size() - 1)(random)]);
  };
  int bought = 0;
  int refused_by_the_best = 0;
  for (int i = 0; i < 10000; ++i) {
    // Each member mostly takes a value that lets the purchase through, now and then one that does not.
    const Json entry =
        json_literal(R"({"aiPreferences":{"autoBuy":)" + pick({"true", "true", "true", "1", "false"}) +
                     R"(,"text":)" + pick({R"("")", R"("")", R"("taille M")"}) + R"(},"price":)" +
                     pick({"20", "20", "20.0", "\"20\"", "0"}) + R"(,"currency":)" +
                     pick({R"("EUR")", R"("EUR")", R"("EUR")", R"("GBP")"}) + R"(,"seller":)" +
                     pick({R"({"stars":4.8,"reviews":30})", R"({"stars":4.8,"reviews":30})",
                           R"({"stars":3,"reviews":30})", R"({"stars":null,"reviews":null})"}) +
                     R"(,"reference":)" + pick({"null", "null", R"({"id":"r"})"}) + R"(,"photoTS":)" +
                     pick({"1700000000", "1700000000", "1699990000", "null"}) + "}");
    const Json settings =
        json_literal(R"({"autoBuyConfig":{"enabled":true,"mode":)" +
                     pick({R"("real")", R"("real")", R"("real")", R"("test")"}) + R"(,"maxTotal":)" +
                     pick({"50", "50", "20", "19.99", "null"}) + R"(,"minGeminiScore":)" +
                     pick({"null", "null", "7", "9.5", "10", "10.5"}) + R"(,"minSellerStars":)" +
                     pick({"null", "4"}) + R"(,"dailyLimit":)" + pick({"null", "null", "2"}) +
                     R"(,"dailyBudget":)" + pick({"null", "null", "30"}) + R"(,"allowLightFallback":)" +
                     pick({"true", "false"}) + R"(},"onlyFresh":)" + pick({"false", "false", "true"}) + "}");
    // The count runs from 0 to 2 and the spend is 0 or 10.01, so a dailyLimit of 2 or a
    // dailyBudget of 30 trips now and then.
    const AutoBuyUsage usage{"2023-11-14", std::uniform_int_distribution<std::int64_t>(0, 2)(random),
                             pick({"0", "0", "10.01"}) == "0" ? 0.0 : 10.01};
    const Json verdict = json_literal(
        R"({"state":)" + pick({R"("done")", R"("done")", R"("done")", R"("error")"}) + R"(,"at":)" +
        pick({"1700000000000", "1699999880000", "1699999880000", "1699999879999"}) + R"(,"price":)" +
        pick({"20", "20", "20", "50", "\"20\""}) + R"(,"riskScore":)" +
        pick({"0", "10", "10", "25", "100", "12.5"}) + R"(,"criteriaMatch":)" +
        pick({R"("respecte")", R"("respecte")", R"("sans_critères")", R"("non")"}) + R"(,"referenceMatch":)" +
        pick({R"("identique")", R"("identique")", R"("différent")"}) + R"(,"model":)" +
        pick({R"("gpt-4o")", R"("gpt-4o")", R"("gemini-3.1-flash-lite")"}) + R"(,"fallbackFrom":)" +
        pick({"null", "null", R"("gpt-5")"}) + "}");
    // Only the state "awaiting_checkout" counts as buying; every other outcome counts as refused.
    const auto buys = [&](const Json& analysis) {
      return member(Json(decide_purchase(settings, entry, analysis, usage, kNow)), "state") ==
             "awaiting_checkout";
    };
    // The best verdict is judged on every draw, not only when the sampled one buys, so
    // refused_by_the_best counts across all draws.
    const bool best_buys = buys(best_verdict(entry, kNow));
    refused_by_the_best += !best_buys;
    // The property under test: a sampled verdict that buys implies the best one buys too. All
    // three inputs are printed so a failure can be reproduced.
    if (buys(verdict)) {
      ++bought;
      EXPECT_TRUE(best_buys) << write_json(entry) << write_json(settings) << write_json(verdict);
    }
  }
  // Both sides are reached often.
  EXPECT_GT(bought, 40);
  EXPECT_GT(refused_by_the_best, 1000);
}

}  // namespace
}  // namespace kr
