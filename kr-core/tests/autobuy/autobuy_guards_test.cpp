/*
 * Table-driven checks of the guard predicates that gate autobuy: which seller figures count,
 * whether a listing is recent enough, whether an alert is tied to the server feed or to a
 * watchlist, and whether an item still has a purchase open. Each predicate takes parsed JSON and
 * returns a plain result, and each row prints its inputs when it fails.
 */
#include "autobuy/guards.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::json_literal;

// A given record is returned unchanged. Without one, the entry's top-level stars and sellerReviews
// are copied as stars and reviews: "12" stays text and the entry's own seller object is ignored. A
// non-object entry gives null for both.
TEST(SellerReputation, GivenRecordOrTheEntrysFigures) {
  const Json entry = json_literal(R"({"stars":4.5,"sellerReviews":"12","seller":{"stars":1}})");
  EXPECT_EQ(write_json(seller_reputation(json_literal(R"({"stars":3,"login":"x"})"), entry)),
            R"({"stars":3,"login":"x"})");
  EXPECT_EQ(write_json(seller_reputation(std::nullopt, entry)), R"({"stars":4.5,"reviews":"12"})");
  EXPECT_EQ(write_json(seller_reputation(std::nullopt, json_literal("[]"))),
            R"({"stars":null,"reviews":null})");
}

// With onlyFresh truthy (true, 1 or "oui"), photo_ts must be a positive number no later than now_s
// and no older than the window. The window is freshMinutes as a number or numeric text, otherwise
// 20 minutes, which covers -3 and "abc". Example: 0.5 minutes is 30 s, so 1699999970 passes and
// 1699999969 fails. Without onlyFresh every listing is fresh, even with a bad timestamp.
TEST(IsFreshListing, WindowInMinutesOnlyWhenAsked) {
  constexpr std::uint64_t kNowMs = 1'700'000'000'999;  // now_s = 1700000000
  struct Case {
    std::string settings;
    std::string photo_ts;
    bool fresh;
  };
  const Case cases[] = {
      {R"({"onlyFresh":false})", "null", true},
      {R"({})", R"("abc")", true},
      {R"({"onlyFresh":true})", "1699998800", true},  // exactly 1200 s
      {R"({"onlyFresh":true})", "1699998799", false},
      {R"({"onlyFresh":true})", "1700000000", true},
      {R"({"onlyFresh":true})", "1700000001", false},  // in the future
      {R"({"onlyFresh":true})", "1699999999.5", true},
      {R"({"onlyFresh":true})", "0", false},
      {R"({"onlyFresh":true})", "null", false},
      {R"({"onlyFresh":true})", R"("1699999999")", false},
      {R"({"onlyFresh":1,"freshMinutes":5})", "1699999700", true},
      {R"({"onlyFresh":1,"freshMinutes":5})", "1699999699", false},
      {R"({"onlyFresh":"oui","freshMinutes":"10"})", "1699999400", true},
      {R"({"onlyFresh":"oui","freshMinutes":"10"})", "1699999399", false},
      {R"({"onlyFresh":true,"freshMinutes":-3})", "1699998800", true},
      {R"({"onlyFresh":true,"freshMinutes":-3})", "1699998799", false},
      {R"({"onlyFresh":true,"freshMinutes":"abc"})", "1699998799", false},
      {R"({"onlyFresh":true,"freshMinutes":0.5})", "1699999970", true},
      {R"({"onlyFresh":true,"freshMinutes":0.5})", "1699999969", false},
      // A window wider than the epoch: only an online time after 0 counts.
      {R"({"onlyFresh":true,"freshMinutes":1e9})", "1", true},
      {R"({"onlyFresh":true,"freshMinutes":1e9})", "0.5", true},
      {R"({"onlyFresh":true,"freshMinutes":1e9})", "0", false},
      {R"({"onlyFresh":true,"freshMinutes":1e9})", "-0.5", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_fresh_listing(json_literal(c.settings), json_literal(c.photo_ts), kNowMs), c.fresh)
        << c.settings << " " << c.photo_ts;
  }
}

// The feed's enabled must be exactly true and its links must be an array. Some link's searchId
// must equal linkSearchId in kind and value, so 42 differs from "42" and from 42.0, and [1]
// differs from [1.0], while objects match whatever their member order. Non-object links are
// skipped, and a missing searchId does not match a missing linkSearchId.
TEST(AlertLinkedToFeed, EnabledExactlyAndSearchIdEqualByKindAndValue) {
  struct Case {
    std::string settings;
    std::string entry;
    bool linked;
  };
  const Case cases[] = {
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":42}]}})", R"({"linkSearchId":42})", true},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":42}]}})", R"({"linkSearchId":"42"})", false},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":42}]}})", R"({"linkSearchId":42.0})", false},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":-7}]}})", R"({"linkSearchId":-7})", true},
      {R"({"serverFeed":{"enabled":1,"links":[{"searchId":42}]}})", R"({"linkSearchId":42})", false},
      {R"({"serverFeed":{"enabled":"true","links":[{"searchId":42}]}})", R"({"linkSearchId":42})", false},
      {R"({"serverFeed":{"enabled":true,"links":[]}})", R"({"linkSearchId":42})", false},
      {R"({"serverFeed":{"enabled":true,"links":{"searchId":42}}})", R"({"linkSearchId":42})", false},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":null},{}]}})", R"({})", false},
      {R"({"serverFeed":{"enabled":true,"links":[7,{"searchId":"a"},{"searchId":"b"}]}})",
       R"({"linkSearchId":"b"})", true},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":{"a":1,"b":[2]}}]}})",
       R"({"linkSearchId":{"b":[2],"a":1}})", true},
      {R"({"serverFeed":{"enabled":true,"links":[{"searchId":[1]}]}})", R"({"linkSearchId":[1.0]})", false},
      {R"({})", R"({"linkSearchId":42})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alert_linked_to_feed(json_literal(c.settings), json_literal(c.entry)), c.linked)
        << c.settings << " " << c.entry;
  }
}

// An enabled watchlist (1 counts) with a truthy autoBuy matches when its text, requireNew and
// noDefects agree with the entry's. false, 0, empty text and absent count as the same, but " " and
// "0" do not. Other values must agree in kind and value: 1 equals 1.0 but not true, and text is
// compared exactly. An object in place of the array never matches.
TEST(AlertMatchesWatchlists, EnabledAlertWithAutoBuyAndTheSamePreferences) {
  constexpr std::string_view kWatchlist =
      R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"requireNew":false,"text":""}}])";
  struct Case {
    std::string_view watchlists;
    std::string entry;
    bool matches;
  };
  const Case cases[] = {
      {kWatchlist, R"({"aiPreferences":{"noDefects":0}})", true},
      {kWatchlist, R"({})", true},
      {kWatchlist, R"({"aiPreferences":{"requireNew":true}})", false},
      {kWatchlist, R"({"aiPreferences":{"text":"rouge"}})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"text":"rouge"}}])",
       R"({"aiPreferences":{"text":"rouge"}})", true},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"text":"rouge"}}])",
       R"({"aiPreferences":{"text":"rouge "}})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"text":"rouge"}}])",
       R"({"aiPreferences":{"text":"Rouge"}})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"requireNew":1}}])",
       R"({"aiPreferences":{"requireNew":1.0}})", true},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"requireNew":1}}])",
       R"({"aiPreferences":{"requireNew":true}})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"requireNew":2}}])",
       R"({"aiPreferences":{"requireNew":3}})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"text":" "}}])", R"({})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":1,"text":"0"}}])", R"({"aiPreferences":{"text":""}})",
       false},
      // Only the three preference keys are compared.
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"":"x","minPrice":5}}])",
       R"({"aiPreferences":{"minPrice":9}})", true},
      {R"([{"enabled":false,"aiPreferences":{"autoBuy":true}}])", R"({})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":false}}])", R"({})", false},
      {R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"requireNew":true}},
           {"enabled":1,"aiPreferences":{"autoBuy":"x","noDefects":true}}])",
       R"({"aiPreferences":{"noDefects":true}})", true},
      {R"({"enabled":true,"aiPreferences":{"autoBuy":true}})", R"({})", false},
      {R"([])", R"({})", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(alert_matches_watchlists(json_literal(c.watchlists), json_literal(c.entry)), c.matches)
        << c.watchlists << " " << c.entry;
  }
}

// States in which a purchase may have been charged or still holds a purchase request, as texts only.
TEST(ItemPurchaseOpen, OpenStatesOfTheItemUnderAnyOfItsLinks) {
  struct Case {
    std::string results;
    bool open;
  };
  const std::string link = "https://www.vinted.fr/items/4242-jean";
  const auto one = [](std::string_view key, std::string_view state) {
    return R"({")" + std::string(key) + R"(":{"state":)" + std::string(state) + "}}";
  };
  // A results key counts when it names the same item number as link, whatever follows it, so a
  // renamed title matches but 42420 does not. Its state must be one of the five exact texts, so
  // "Paid", null, 1 and ["paid"] all count as closed.
  const Case cases[] = {
      {one(link, R"("paid")"), true},
      {one(link, R"("unknown")"), true},
      {one(link, R"("preparing")"), true},
      {one(link, R"("in_progress")"), true},
      {one(link, R"("needs_action")"), true},
      {one("https://www.vinted.fr/items/4242-ancien-titre", R"("paid")"), true},
      {one(link, R"("failed")"), false},
      {one(link, R"("rejected")"), false},
      {one(link, R"("")"), false},
      {one(link, R"("Paid")"), false},
      {one(link, "null"), false},
      {one(link, "1"), false},
      {one(link, R"(["paid"])"), false},
      {one("https://www.vinted.fr/items/42420-jean", R"("paid")"), false},
      {"{}", false},
  };
  for (const Case& c : cases) {
    // as_object() hands over the parsed results object, keyed by link, for the predicate to
    // search.
    EXPECT_EQ(item_purchase_open(json_literal(c.results).as_object(), link), c.open) << c.results;
  }
}

}  // namespace
}  // namespace kr
