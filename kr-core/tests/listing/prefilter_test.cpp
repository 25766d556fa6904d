/*
 * Tests the listing prefilter through its public functions. A parameterized table runs one listing
 * against one watchlist with prefilter_listing and compares the serialized verdict. Helper tests
 * pin keyword splitting, compact matching and status-id parsing. Batch tests check that
 * prefilter_check judges listings in order up to a limit and agrees with single calls. Each case
 * starts from kWatchlist and a base listing that pass together, then overrides only the keys it
 * names, so the expected verdict comes from the one rule that change breaks.
 */
#include "listing/prefilter.hpp"
#include "support/growth.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kr {
namespace {

using test::json_literal;

// Listings that pass every rule of kWatchlist unless a case changes them.
constexpr std::string_view kWatchlist =
    R"({"keywords": "robe rouge / jupe", "excludedKeywords": "tache", "strictExcluded": ["trou"],
        "priceMin": "10,5", "priceMax": 50, "brandNames": "Levi's, Nike", "sizeLabels": "M, 38",
        "statusIds": [1, 2]})";

// Parses base as an object and overlays the top-level keys of changes, replacing whole values
// rather than merging nested ones; changes must parse as an object. A key set to null stays
// present as null, so with(kWatchlist, {"keywords": null}) keeps every other rule and leaves only
// the keywords unusable.
Json with(std::string_view base, std::string_view changes) {
  JsonObject object = json_literal(base).as_object();
  const Json added = json_literal(changes);
  for (const auto& [key, value] : added.as_object()) object[key] = value;
  return object;
}

// The base listing satisfies kWatchlist on every rule: the title holds both words of the first
// alternative, price 20 lies between 10.5 and 50, brand Nike, size M and statusId 2 are in their
// filters, the description has no excluded word, and the currency is EUR.
Json listing(std::string_view changes) {
  return with(R"({"title": "Robe rouge", "description": "Portée une fois", "currency": "EUR", "price": 20,
                  "brand": "Nike", "size": "M", "statusId": 2})",
              changes);
}

// A case that overrides keys in both the watchlist and the listing, with attributes passed as the
// third argument and verdict holding the exact compact JSON text expected from write_json, so key
// order and spacing matter.
struct RuleCase {
  const char* name;
  const char* watchlist_changes;
  const char* listing_changes;
  bool attributes;
  const char* verdict;
};

// Lets gtest print a failing parameter as its name only, instead of a raw dump of the struct.
void PrintTo(const RuleCase& c, std::ostream* os) {
  *os << c.name;
}

class PrefilterRules : public ::testing::TestWithParam<RuleCase> {};

// Cases that change two keys pin which rule is checked first: a blank keyword list wins over a bad
// price and currency, missing keywords win over a missing currency, an excluded word wins over a
// low price, and a missing currency wins over a low price.
TEST_P(PrefilterRules, GivesTheFirstFailingRule) {
  const RuleCase& c = GetParam();
  auto verdict =
      prefilter_listing(listing(c.listing_changes), with(kWatchlist, c.watchlist_changes), c.attributes);
  // Asserting first stops the test before dereferencing a failed result and prints its error.
  ASSERT_TRUE(verdict.has_value()) << verdict.error();
  EXPECT_EQ(write_json(*verdict), c.verdict);
}

// The whole verdict for a listing that passes; failing verdicts add a code and a reason.
constexpr const char* kOk = R"({"ok":true})";

// The lambda names each instance after its case, so names must stay unique and use only letters,
// digits and underscores. The cases also show that priceMin "10,5" reads as 10.5, a price string
// is trimmed, bounds that are not positive numbers switch the price rule off, a price that is not
// a number passes while a null price reads as 0, only the first ten brand entries and first
// fifteen size entries count, and an unknown statusId falls back to the status text, then to the
// hint.
INSTANTIATE_TEST_SUITE_P(
    Rules, PrefilterRules,
    ::testing::Values(
        RuleCase{"passes", "{}", "{}", true, kOk},
        RuleCase{"no_keywords_missing", R"({"keywords": null})", "{}", true,
                 R"({"ok":false,"code":"no_keywords","reason":"alerte sans mot-clé"})"},
        RuleCase{"no_keywords_blank", R"({"keywords": " \u00a0 "})", R"({"price": 1, "currency": null})",
                 true, R"({"ok":false,"code":"no_keywords","reason":"alerte sans mot-clé"})"},
        RuleCase{"keywords_only_slash", R"({"keywords": "/"})", "{}", true,
                 R"({"ok":false,"code":"keywords","reason":"mots-clés absents du titre"})"},
        RuleCase{"keywords_second_alternative", "{}", R"({"title": "Jupe plissée"})", true, kOk},
        RuleCase{"keywords_folded", "{}", R"({"title": "ROBE Rouge Été"})", true, kOk},
        RuleCase{"keywords_any_order_and_inside_words", "{}", R"({"title": "rouge à lèvres et garderobe"})",
                 true, kOk},
        RuleCase{"keywords_missing_word", "{}", R"({"title": "Robe bleue", "currency": null})", true,
                 R"({"ok":false,"code":"keywords","reason":"mots-clés absents du titre"})"},
        RuleCase{"keywords_only_in_description", "{}",
                 R"({"title": "Vêtement", "description": "robe rouge"})", true,
                 R"({"ok":false,"code":"keywords","reason":"mots-clés absents du titre"})"},
        RuleCase{"excluded_in_title", R"({"keywords": "sac", "excludedKeywords": "sac"})",
                 R"({"title": "Sac à main"})", true,
                 R"({"ok":false,"code":"excluded","reason":"mot exclu « sac »"})"},
        RuleCase{"excluded_strict_in_description", "{}", R"({"description": "Un petit TROU", "price": 1})",
                 true, R"({"ok":false,"code":"excluded","reason":"mot exclu « trou »"})"},
        RuleCase{"excluded_as_written", R"({"excludedKeywords": "Tâché"})", R"({"description": "une tache"})",
                 true, R"({"ok":false,"code":"excluded","reason":"mot exclu « Tâché »"})"},
        RuleCase{"excluded_negated", "{}", R"({"description": "Sans tache ni trou"})", true, kOk},
        RuleCase{"excluded_compact_across_title_and_description",
                 R"({"excludedKeywords": "rouge, Rouge-Portée"})",
                 R"({"title": "Jupe sans rouge", "description": "Portée une fois"})", true,
                 R"({"ok":false,"code":"excluded","reason":"mot exclu « Rouge-Portée »"})"},
        RuleCase{"excluded_negated_title_then_description", R"({"excludedKeywords": "rouge"})",
                 R"({"title": "Jupe pas rouge", "description": "rouge"})", true,
                 R"({"ok":false,"code":"excluded","reason":"mot exclu « rouge »"})"},
        // A negation ending the title does not reach across the separator into the description.
        RuleCase{"excluded_negation_stops_at_the_title", "{}",
                 R"({"title": "Jupe sans", "description": "tache au dos"})", true,
                 R"({"ok":false,"code":"excluded","reason":"mot exclu « tache »"})"},
        RuleCase{"excluded_description_not_truthy", R"({"excludedKeywords": "0"})", R"({"description": 0})",
                 true, kOk},
        RuleCase{"currency_case", R"({"currency": "EUR"})", R"({"currency": "eur"})", true,
                 R"({"ok":false,"code":"currency","reason":"devise eur au lieu de EUR"})"},
        RuleCase{"currency_missing", "{}", R"({"currency": null, "price": 1})", true,
                 R"({"ok":false,"code":"currency","reason":"devise inconnue au lieu de EUR"})"},
        RuleCase{"currency_not_text", "{}", R"({"currency": ["EUR"]})", true,
                 R"({"ok":false,"code":"currency","reason":"devise [\"EUR\"] au lieu de EUR"})"},
        RuleCase{"currency_of_domain", R"({"domain": " https://www.vinted.pl/catalog "})", "{}", true,
                 R"({"ok":false,"code":"currency","reason":"devise EUR au lieu de PLN"})"},
        RuleCase{"currency_named_wins", R"({"domain": "vinted.co.uk", "currency": "EUR"})", "{}", true, kOk},
        RuleCase{"price_min", "{}", R"({"price": 10})", true,
                 R"v({"ok":false,"code":"price_min","reason":"prix 10 sous le minimum (10.5)"})v"},
        RuleCase{"price_min_equal", "{}", R"({"price": "10.5"})", true, kOk},
        RuleCase{"price_max", "{}", R"({"price": " 50.25 "})", true,
                 R"v({"ok":false,"code":"price_max","reason":"prix 50.25 au-dessus du budget (50)"})v"},
        RuleCase{"price_max_equal", "{}", R"({"price": 50})", true, kOk},
        RuleCase{"price_max_just_over", "{}", R"({"price": 50.01})", true,
                 R"v({"ok":false,"code":"price_max","reason":"prix 50.01 au-dessus du budget (50)"})v"},
        RuleCase{"price_bounds_not_positive", R"({"priceMin": "abc", "priceMax": 0})", R"({"price": 1000})",
                 true, kOk},
        RuleCase{"price_not_a_number", "{}", R"({"price": "n/a"})", true, kOk},
        RuleCase{"price_missing_reads_zero", "{}", R"({"price": null})", true,
                 R"v({"ok":false,"code":"price_min","reason":"prix 0 sous le minimum (10.5)"})v"},
        RuleCase{"attributes_off", "{}", R"({"brand": "Adidas", "size": "XL", "statusId": 3})", false, kOk},
        RuleCase{"brand_compact_equal", "{}", R"({"brand": "LEVIS"})", true, kOk},
        RuleCase{"brand_outside", "{}", R"({"brand": "  Adidas "})", true,
                 R"({"ok":false,"code":"brand","reason":"marque « Adidas » hors filtre"})"},
        RuleCase{"brand_missing", "{}", R"({"brand": null})", true, kOk},
        RuleCase{"brand_blank", "{}", R"({"brand": " "})", true, kOk},
        RuleCase{"brand_no_filter", R"({"brandNames": ""})", R"({"brand": "Adidas"})", true, kOk},
        RuleCase{"brand_tenth_entry", R"({"brandNames": "B1, B2, B3, B4, B5, B6, B7, B8, B9, Nike"})", "{}",
                 true, kOk},
        RuleCase{"brand_eleventh_entry_ignored",
                 R"({"brandNames": "B1, B2, B3, B4, B5, B6, B7, B8, B9, B10, Nike"})", "{}", true,
                 R"({"ok":false,"code":"brand","reason":"marque « Nike » hors filtre"})"},
        RuleCase{"size_pieces", "{}", R"({"size": "M / 38 / 10"})", true, kOk},
        RuleCase{"size_whole_label", R"({"sizeLabels": "M/L"})", R"({"size": "M/L"})", true, kOk},
        RuleCase{"size_fifteenth_entry",
                 R"({"sizeLabels": ["1","2","3","4","5","6","7","8","9","10","11","12","13","14","M"]})",
                 "{}", true, kOk},
        RuleCase{"size_sixteenth_entry_ignored",
                 R"({"sizeLabels": ["1","2","3","4","5","6","7","8","9","10","11","12","13","14","15","M"]})",
                 "{}", true, R"({"ok":false,"code":"size","reason":"taille « M » hors filtre"})"},
        RuleCase{"size_outside", "{}", R"({"size": "XL"})", true,
                 R"({"ok":false,"code":"size","reason":"taille « XL » hors filtre"})"},
        RuleCase{"size_only_punctuation", "{}", R"({"size": "-"})", true,
                 R"({"ok":false,"code":"size","reason":"taille « - » hors filtre"})"},
        RuleCase{"status_outside", "{}", R"({"statusId": 3})", true,
                 R"({"ok":false,"code":"status","reason":"état « Bon état » hors filtre"})"},
        RuleCase{"status_id_unknown_uses_text", "{}", R"({"statusId": 5, "status": "Très bon état"})", true,
                 kOk},
        RuleCase{"status_from_text", "{}", R"({"statusId": null, "status": "Satisfaisant"})", true,
                 R"({"ok":false,"code":"status","reason":"état « Satisfaisant » hors filtre"})"},
        RuleCase{"status_from_hint", "{}",
                 R"({"statusId": "6", "status": "?", "statusHint": "new with tags"})", true,
                 R"({"ok":false,"code":"status","reason":"état « Neuf avec étiquette » hors filtre"})"},
        RuleCase{"status_float_id", "{}", R"({"statusId": 6.0})", true,
                 R"({"ok":false,"code":"status","reason":"état « Neuf avec étiquette » hors filtre"})"},
        RuleCase{"status_unknown", "{}", R"({"statusId": null})", true, kOk},
        RuleCase{"status_no_filter", R"({"statusIds": "1, 2"})", R"({"statusId": 3})", true, kOk}),
    [](const auto& info) { return std::string(info.param.name); });

// Alternatives are separated by '/', lowercased, accent-folded and split on any whitespace
// including the no-break space; empty alternatives are dropped, so "/" yields none.
TEST(PrefilterHelpers, KeywordAlternatives) {
  using Alternatives = std::vector<std::vector<std::string>>;
  // The doubled space and the empty alternative between the two slashes leave no empty words, and
  // "Été" folds to "ete".
  EXPECT_EQ(keyword_alternatives("Robe  Rouge / /jupe\u00a0Été/"),
            (Alternatives{{"robe", "rouge"}, {"jupe", "ete"}}));
  EXPECT_EQ(keyword_alternatives("/"), Alternatives{});
  EXPECT_EQ(keyword_alternatives(""), Alternatives{});
}

// Compact comparison ignores case and every character that is not a letter or digit, so "Levi's"
// and "LEVIS" both reduce to "levis".
TEST(PrefilterHelpers, CompactComparisons) {
  const std::vector<std::string> brands = {"Levi's", "Nike"};
  EXPECT_TRUE(list_has_compact(brands, "LEVIS"));
  EXPECT_TRUE(list_has_compact(brands, " nike "));
  EXPECT_FALSE(list_has_compact(brands, "Adidas"));
  // Two entries that reduce to nothing still compare equal here, unlike the label matcher below.
  EXPECT_TRUE(list_has_compact({"!!"}, "--"));  // both compact forms empty

  const std::vector<std::string> sizes = {"M", "38"};
  // A label matches when any piece between '/', '|' or ',' separators, compacted, equals a
  // compacted filter entry.
  EXPECT_TRUE(label_matches_filter("M / 38 / 10", sizes));
  EXPECT_TRUE(label_matches_filter("XS | 38", sizes));
  EXPECT_TRUE(label_matches_filter("xl", {"XL"}));
  EXPECT_FALSE(label_matches_filter("XL", sizes));
  // After compacting, "-" leaves no piece to compare, so even a filter that also reduces to
  // nothing does not match.
  EXPECT_FALSE(label_matches_filter("-", {"!"}));  // no part left
  // With no separator, the whole label is one piece, and the space vanishes when compacted.
  EXPECT_TRUE(label_matches_filter("W32 L34", {"w32l34"}));
  // Every piece between separators counts on its own, the middle ones too.
  EXPECT_TRUE(label_matches_filter("XS / 38 / 10", {"38"}));
  EXPECT_TRUE(label_matches_filter("S,M|L", {"m"}));
  // Pieces are never joined across separators, so "38" and "10" cannot form "3810".
  EXPECT_FALSE(label_matches_filter("XS / 38 / 10", {"3810"}));
}

// Keeps ids from the statusIds array in first-seen order without duplicates, reading trimmed
// numeric strings, whole floats and a one-element array; 4.5, booleans, 0, and the ids 5 and 7 are
// dropped, and 5 is the id the rule table treats as unknown.
TEST(PrefilterHelpers, StatusIdFilter) {
  EXPECT_EQ(status_id_filter(json_literal(R"({"statusIds": ["6", 4.5, 7, 6]})")), std::vector<int>{6});
  EXPECT_EQ(status_id_filter(json_literal(R"({"statusIds": [2, " 1 ", [3], 5, 0, 4.0, true]})")),
            (std::vector<int>{2, 1, 3, 4}));
  // A statusIds value that is not an array gives an empty filter, which the status_no_filter case
  // shows lets every status pass.
  EXPECT_TRUE(status_id_filter(json_literal(R"({"statusIds": "1"})")).empty());
  EXPECT_TRUE(status_id_filter(json_literal("[1]")).empty());
}

// 250 listings alternate between passing and failing on keywords ("Pull" lacks both alternatives),
// so verdict i must be ok exactly when i is even.
TEST(PrefilterCheck, JudgesAtMostTheLimitInOrder) {
  JsonArray listings;
  for (int i = 0; i < 250; ++i) listings.push_back(listing(i % 2 == 0 ? "{}" : R"({"title": "Pull"})"));
  JsonObject data;
  data["watchlist"] = json_literal(kWatchlist);
  // The test expects the limit constant to cut the batch to its first 200 listings, each verdict
  // matching a separate prefilter_listing call.
  auto verdicts = prefilter_check(listings, kPrefilterBatchLimit, data, true);
  ASSERT_TRUE(verdicts.has_value());
  ASSERT_EQ(verdicts->size(), 200u);
  for (std::size_t i = 0; i < verdicts->size(); ++i) {
    auto single = prefilter_listing(listings[i], data["watchlist"], true);
    ASSERT_TRUE(single.has_value());
    EXPECT_EQ((*verdicts)[i], *single) << i;
    EXPECT_EQ((*verdicts)[i].at("ok").as_bool(), i % 2 == 0) << i;
  }

  // An explicit smaller limit caps the batch again, and an empty batch gives an empty result
  // rather than an error.
  auto few = prefilter_check(listings, 3, data, true);
  ASSERT_TRUE(few.has_value());
  EXPECT_EQ(few->size(), 3u);
  auto none = prefilter_check(JsonArray{}, kPrefilterBatchLimit, data, true);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
}

// Each listing but the base one and the negated exclusion breaks a different rule, and the last
// entry is a bare array rather than an object, yet it must still be judged the same way as alone.
TEST(PrefilterCheck, BatchVerdictsMatchSingleListings) {
  // Every rule fails somewhere in this batch, so per-batch reading of the alert must not change a verdict.
  const char* changes[] = {"{}",
                           R"({"title": "Pull"})",
                           R"({"description": "tache"})",
                           R"({"currency": "PLN"})",
                           R"({"price": 5})",
                           R"({"price": 500})",
                           R"({"brand": "Zara"})",
                           R"({"size": "S"})",
                           R"({"statusId": 4})",
                           R"({"description": "sans tache"})",
                           "[]"};
  JsonArray listings;
  for (const char* change : changes)
    listings.push_back(change[0] == '[' ? json_literal(change) : listing(change));
  JsonObject data;
  data["watchlist"] = json_literal(kWatchlist);
  auto verdicts = prefilter_check(listings, kPrefilterBatchLimit, data, true);
  ASSERT_TRUE(verdicts.has_value());
  ASSERT_EQ(verdicts->size(), listings.size());
  for (std::size_t i = 0; i < listings.size(); ++i) {
    auto single = prefilter_listing(listings[i], data["watchlist"], true);
    ASSERT_TRUE(single.has_value());
    // Comparing serialized text also checks that the batch keeps the key order of single verdicts.
    EXPECT_EQ(write_json((*verdicts)[i]), write_json(*single)) << changes[i];
  }
}

// When the request data is not an object, or its watchlist is not one, every listing gets the
// no_keywords verdict instead of the call failing.
TEST(PrefilterCheck, RequestDataNotAnObjectHasNoWatchlist) {
  const JsonArray listings = {listing("{}"), listing("{}")};
  for (const char* data : {"null", "[]", R"("watchlist")", R"({"watchlist": 5})"}) {
    auto verdicts = prefilter_check(listings, kPrefilterBatchLimit, json_literal(data), true);
    ASSERT_TRUE(verdicts.has_value());
    ASSERT_EQ(verdicts->size(), 2u);
    for (const auto& verdict : *verdicts)
      EXPECT_EQ(write_json(verdict), R"({"ok":false,"code":"no_keywords","reason":"alerte sans mot-clé"})")
          << data;
  }
}

// A long keyword that almost occurs everywhere in a long title must not be compared again at every
// position.
TEST(PrefilterCheck, KeywordSearchGrowsLinearly) {
  // The title is n 'a's and the keyword is n/8 'a's followed by 'b', so nearly the whole keyword
  // matches at each position before failing; restarting at every position would cost about n·n/8
  // comparisons.
  const double growth = test::growth_of_eightfold(
      [](std::size_t n) {
        JsonObject listing;
        listing["title"] = std::string(n, 'a');
        JsonObject watchlist;
        watchlist["keywords"] = std::string(n / 8, 'a') + "b";
        auto verdict = prefilter_listing(Json(std::move(listing)), Json(std::move(watchlist)), true);
        ASSERT_TRUE(verdict.has_value());
        // The keyword never occurs, so the verdict must still be the keywords rule.
        EXPECT_EQ(member(*verdict, "code"), Json("keywords"));
      },
      32 * 1024);
  EXPECT_LT(growth, test::kLinearGrowthBound);
}

// A stray punctuation term in the user's list rejects nothing; the other terms still count.
TEST(PrefilterCheck, PunctuationOnlyExcludedTermsMatchNothing) {
  // "-", "..." and "…" all occur in this listing but reduce to nothing, so as excluded terms they
  // reject nothing.
  const Json item = listing(R"({"title": "Robe rouge - T-shirt...", "description": "Taille M…"})");
  auto verdict = prefilter_listing(item, with(kWatchlist, R"({"excludedKeywords": "-, ..., …"})"), true);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(*verdict, json_literal(R"({"ok": true})"));
  // The punctuation term is skipped while "shirt" still matches inside "T-shirt".
  verdict = prefilter_listing(item, with(kWatchlist, R"({"excludedKeywords": "-, shirt"})"), true);
  ASSERT_TRUE(verdict.has_value());
  EXPECT_EQ(member(*verdict, "reason"), Json("mot exclu « shirt »"));
}

}  // namespace
}  // namespace kr
