/*
 * Runs the dispatcher's operations and helpers in-process and compares written JSON text, so
 * member order and number formatting are checked along with the values. The dispatch helper turns
 * a test's JSON text into a Json value, runs dispatch_request on its own io_context until the
 * coroutine's completion handler has stored the result, and returns either the written reply or
 * "error: " with the failure text. The operation tests build HTML pages and watchlists as strings
 * and cover item.parse, prefilter.batch and prefilter.excluded. The helper tests call error_reply,
 * first_truthy, join_map_keys and relay_get_request directly.
 */
#include "dispatcher.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace kr {
namespace {

// The reply data of one request, or "error: " and its text.
std::string dispatch(std::string op, std::string_view data_json) {
  // Test data that does not parse gives a message of its own instead of running the request, so a
  // mistake in a test's JSON shows up in the failed comparison.
  const Result<Json> data = read_json(data_json);
  if (!data) return "unreadable test data: " + data.error();
  // A new io_context for each call: run() returns once the spawned coroutine and its handler are
  // done, so no state carries from one dispatch to the next.
  boost::asio::io_context io;
  const RequestContext context{};
  std::optional<Result<JsonObject>> reply;
  // The completion handler gets both the escaped exception, if any, and the coroutine's Result;
  // only the Result is kept.
  boost::asio::co_spawn(io, dispatch_request(std::move(op), *data, context),
                        [&](std::exception_ptr e, Result<JsonObject> r) {
                          // An exception out of the coroutine stops the whole test program instead
                          // of turning into a reply string.
                          if (e) std::abort();
                          reply = std::move(r);
                        });
  io.run();
  // Still empty only if the handler never ran before run() returned.
  if (!reply) return "no reply";
  return *reply ? write_json(**reply) : "error: " + reply->error();
}

// write_json quotes and escapes the text, so a whole HTML page can be placed as the value of the
// "html" member.
std::string json_string(std::string_view text) {
  return write_json(Json(text));
}

// Item 4242 of seller 77, with its session tokens; `availability` holds the block's flags.
std::string item_page(
    std::string_view availability = R"("can_buy":true,"is_hidden":false,"is_reserved":false)") {
  // The page carries the item three ways: a ld+json script with brand and description, a
  // window.__data script with the item, seller, photos, timestamp and attributes, and a last
  // script holding the CSRF token and anon id. `availability` is spliced into the data object
  // right after item_id.
  return R"(<html><head><script type="application/ld+json">{"@type":"Product","brand":{"name":"Levi's"},)"
         R"("description":"Jean 501 bleu"}</script></head><body><script>window.__data = {"data":{"item_id":"4242",)" +
         std::string(availability) +
         R"(,"seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.97,"feedback_count":12},)"
         R"("photos":[{"url":"https://images1.vinted.net/t/01/f800/1.jpeg"}],"timestamp":1700000000,)"
         R"("attributes":[{"code":"size","data":{"title":"Taille","value":"M"}},)"
         R"({"code":"status","data":{"title":"État","value":"Très bon état"}}]},"exposures":[]};</script>)"
         R"(<script>{"CSRF_TOKEN":"Tok-12345","anon_id":"0a1b2c3d-0000-4000-8000-abcdef012345"}</script>)"
         R"(</body></html>)";
}

// The session read from the page's last script: CSRF_TOKEN comes back as csrf and anon_id as
// anonId.
constexpr std::string_view kSession =
    R"("session":{"csrf":"Tok-12345","anonId":"0a1b2c3d-0000-4000-8000-abcdef012345"})";

// The reply expected for item 4242. Its id is a number although the page has the string "4242",
// the seller's reputation 0.97 and count 12 come back as stars 4.9 and reviews 12, and the status
// "Très bon état" comes with status_id 2.
std::string item_reply(bool unavailable, std::string_view flags) {
  return R"({"ok":true,"unavailable":)" + std::string(unavailable ? "true" : "false") +
         R"(,"seller":{"id":77,"stars":4.9,"reviews":12,"login":"marie_l"},)" + std::string(kSession) +
         R"(,"item":{"id":4242,"brand":"Levi's","size":"M","status":"Très bon état","status_id":2,)" +
         std::string(flags) +
         R"(,"description":"Jean 501 bleu","photos":[{"url":"https://images1.vinted.net/t/01/f800/1.jpeg"}],)"
         R"("photo":{"high_resolution":{"timestamp":1700000000}},)"
         R"("user":{"id":77,"login":"marie_l","feedback_reputation":0.97,"feedback_count":12}}})";
}

// Each row gives the page's flags, whether the reply calls the item unavailable, and the flags the
// reply carries. From the rows: is_closed is added and is true only for can_buy false, not for
// null; unavailable is true whenever can_buy is not true or the item is hidden or reserved.
TEST(ItemParseOperation, ReadsTheItemItsSellerAvailabilityAndSession) {
  const struct {
    const char* availability;
    bool unavailable;
    const char* flags;
  } cases[] = {
      {R"("can_buy":true,"is_hidden":false,"is_reserved":false)", false,
       R"("can_buy":true,"is_closed":false,"is_hidden":false,"is_reserved":false)"},
      {R"("can_buy":false,"is_hidden":false,"is_reserved":false)", true,
       R"("can_buy":false,"is_closed":true,"is_hidden":false,"is_reserved":false)"},
      {R"("can_buy":null,"is_hidden":false,"is_reserved":false)", true,
       R"("can_buy":null,"is_closed":false,"is_hidden":false,"is_reserved":false)"},
      {R"("can_buy":true,"is_hidden":true,"is_reserved":false)", true,
       R"("can_buy":true,"is_closed":false,"is_hidden":true,"is_reserved":false)"},
      {R"("can_buy":true,"is_hidden":false,"is_reserved":true)", true,
       R"("can_buy":true,"is_closed":false,"is_hidden":false,"is_reserved":true)"},
  };
  for (const auto& c : cases) {
    // The page is written as a JSON string once and reused for both spellings of the id.
    const std::string html = json_string(item_page(c.availability));
    EXPECT_EQ(dispatch("item.parse", R"({"html":)" + html + R"(,"itemId":"4242"})"),
              item_reply(c.unavailable, c.flags))
        << c.availability;
    // The id as a number reads the same item.
    EXPECT_EQ(dispatch("item.parse", R"({"html":)" + html + R"(,"itemId":4242})"),
              item_reply(c.unavailable, c.flags))
        << c.availability;
  }
}

// The reply is ok:false in all four cases. With a page but an id not on it, or no id at all, the
// session is still read; with no html, or html that is a number, the session is an empty object.
TEST(ItemParseOperation, NoItemStillGivesTheSession) {
  const std::string html = json_string(item_page());
  EXPECT_EQ(dispatch("item.parse", R"({"html":)" + html + R"(,"itemId":"999"})"),
            R"({"ok":false,)" + std::string(kSession) + "}");
  EXPECT_EQ(dispatch("item.parse", R"({"html":)" + html + "}"),
            R"({"ok":false,)" + std::string(kSession) + "}");
  EXPECT_EQ(dispatch("item.parse", R"({"itemId":"4242"})"), R"({"ok":false,"session":{}})");
  EXPECT_EQ(dispatch("item.parse", R"({"html":42,"itemId":"4242"})"), R"({"ok":false,"session":{}})");
}

// Shared alert: keyword "jean", excluded "tache", a budget of 50, brand "Levi's" and size "M".
constexpr std::string_view kWatchlist =
    R"({"keywords":"jean","excludedKeywords":"tache","priceMax":50,"brandNames":"Levi's","sizeLabels":"M"})";

// Every listing is priced in EUR and sized M, so only title, price and brand vary between
// listings.
std::string listing(std::string_view title, int price, std::string_view brand) {
  return R"({"title":")" + std::string(title) + R"(","currency":"EUR","price":)" + std::to_string(price) +
         R"(,"brand":")" + std::string(brand) + R"(","size":"M"})";
}

// Five listings, each failing a different filter or none: the first passes, the second has "taché"
// in its title, the third costs 80, the fourth is another brand and the fifth lacks the keyword.
TEST(PrefilterBatchOperation, JudgesEachListingAgainstTheAlert) {
  const std::string listings = "[" + listing("Jean 501", 20, "Levi's") + "," +
                               listing("Jean taché", 20, "Levi's") + "," + listing("Jean 501", 80, "Levi's") +
                               "," + listing("Jean 501", 20, "Lee") + "," + listing("Pull", 20, "Levi's") +
                               "]";
  // The excluded verdict quotes the watchlist's term "tache" even though the title has "taché", so
  // the match does not depend on that accent.
  const std::string verdicts =
      R"({"ok":true},{"ok":false,"code":"excluded","reason":"mot exclu « tache »"},)"
      R"v({"ok":false,"code":"price_max","reason":"prix 80 au-dessus du budget (50)"},)v";
  const std::string last = R"({"ok":false,"code":"keywords","reason":"mots-clés absents du titre"})";
  // The only verdict that changes with the "attributes" setting.
  const std::string brand = R"({"ok":false,"code":"brand","reason":"marque « Lee » hors filtre"},)";
  // Only the JSON false turns the brand, size and condition filters off.
  for (const char* attributes :
       {"", R"(,"attributes":true)", R"(,"attributes":"false")", R"(,"attributes":0)"}) {
    // Absent, true, the string "false" and 0 all leave the filters on, so the fourth listing still
    // gets the brand verdict.
    EXPECT_EQ(dispatch("prefilter.batch", R"({"announcements":)" + listings + R"(,"watchlist":)" +
                                              std::string(kWatchlist) + attributes + "}"),
              R"({"verdicts":[)" + verdicts + brand + last + "]}")
        << attributes;
  }
  // With the JSON false the brand listing passes, while the keyword verdict for "Pull" stays,
  // since the keyword check is not among the filters turned off.
  EXPECT_EQ(dispatch("prefilter.batch", R"({"announcements":)" + listings + R"(,"watchlist":)" +
                                            std::string(kWatchlist) + R"(,"attributes":false})"),
            R"({"verdicts":[)" + verdicts + R"({"ok":true},)" + last + "]}");
}

TEST(PrefilterBatchOperation, JudgesTheFirstTwoHundredListings) {
  std::string listings = "[";
  // Listing i is priced i, so the verdict at index i shows where the budget cut falls.
  for (int i = 0; i < 250; ++i) listings += (i ? "," : "") + listing("Jean", i, "Levi's");
  listings += "]";
  const std::string reply =
      dispatch("prefilter.batch",
               R"({"announcements":)" + listings + R"(,"watchlist":)" + std::string(kWatchlist) + "}");
  const Result<Json> parsed = read_json(reply);
  ASSERT_TRUE(parsed) << reply;
  const JsonArray& verdicts = member(*parsed, "verdicts").as_array();
  // 250 listings sent, 200 verdicts back: the rest are not judged at all.
  ASSERT_EQ(verdicts.size(), 200u);
  // Listings 0 to 50 are within the budget (50 itself included), the later ones are not: the verdicts keep
  // the listings' order.
  EXPECT_EQ(write_json(verdicts[50]), R"({"ok":true})");
  // Index 51 is price 51, the first above the budget of 50; the reason quotes both numbers.
  EXPECT_EQ(write_json(verdicts[51]),
            R"v({"ok":false,"code":"price_max","reason":"prix 51 au-dessus du budget (50)"})v");
  EXPECT_EQ(write_json(verdicts[199]),
            R"v({"ok":false,"code":"price_max","reason":"prix 199 au-dessus du budget (50)"})v");
  // An object, null, or a string that merely reads "[]" are each treated as no listings: the reply
  // is an empty verdict list, not an error.
  for (const char* announcements : {"{}", "null", R"("[]")"}) {
    EXPECT_EQ(dispatch("prefilter.batch", R"({"announcements":)" + std::string(announcements) +
                                              R"(,"watchlist":)" + std::string(kWatchlist) + "}"),
              R"({"verdicts":[]})");
  }
}

// Rows: "sans trou" negates "trou", so "tache" is reported although listed second; "sans tache"
// negates the only plain term and the strict term is absent; a strict term matches "TROU" whatever
// its case and comes back in the watchlist's spelling; no match, or an empty watchlist, gives "";
// a numeric text 404 is matched as the text "404".
TEST(PrefilterExcludedOperation, GivesTheFirstExcludedTermNotNegated) {
  const struct {
    const char* data;
    const char* reply;
  } cases[] = {
      {R"({"text":"Robe avec tache, sans trou","watchlist":{"excludedKeywords":"trou, tache"}})",
       R"({"term":"tache"})"},
      {R"({"text":"Robe sans tache","watchlist":{"excludedKeywords":"tache","strictExcluded":["trou"]}})",
       R"({"term":""})"},
      {R"({"text":"Petit TROU","watchlist":{"strictExcluded":["Trou"]}})", R"({"term":"Trou"})"},
      {R"({"text":"Robe","watchlist":{"excludedKeywords":"tache"}})", R"({"term":""})"},
      {R"({"text":"tache","watchlist":{}})", R"({"term":""})"},
      {R"({"text":404,"watchlist":{"excludedKeywords":"404"}})", R"({"term":"404"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(dispatch("prefilter.excluded", c.data), c.reply) << c.data;
}

TEST(DispatcherHelpers, ErrorReplyPutsOkFirst) {
  // The written text must have "ok" before "error", whatever order the object would otherwise
  // keep.
  EXPECT_EQ(write_json(error_reply("Clé absente.")), R"({"ok":false,"error":"Clé absente."})");
}

TEST(DispatcherHelpers, FirstTruthySkipsFalsyValues) {
  // null, "" and 0 are skipped; the object is returned, so the truthy "later" after it is never
  // reached.
  const Json found[] = {nullptr, "", 0, JsonObject{{"a", 1}}, "later"};
  ASSERT_TRUE(first_truthy(found));
  EXPECT_EQ(write_json(*first_truthy(found)), R"({"a":1})");
  // With nothing truthy the result is empty instead of pointing at the last value.
  const Json none[] = {nullptr, false};
  EXPECT_FALSE(first_truthy(none));
}

// Ten keys give only the first eight. An e-mail address in a key becomes "[email]", a key of eight
// digits becomes "[n°]", and a 30-character key is cut to 24. An array or a string gives an empty
// result, unlike an empty object, which gives "".
TEST(DispatcherHelpers, JoinMapKeysListsEightRedactedNames) {
  JsonObject ten;
  for (int i = 0; i < 10; ++i) ten["k" + std::to_string(i)] = i;
  EXPECT_EQ(join_map_keys(ten), "k0, k1, k2, k3, k4, k5, k6, k7");
  EXPECT_EQ(join_map_keys(JsonObject{}), "");
  EXPECT_EQ(join_map_keys(JsonObject{{"contact me@mail.example.com now", 1}, {"12345678", 2}}),
            "contact [email] now, [n°]");
  EXPECT_EQ(join_map_keys(JsonObject{{std::string(30, 'a'), 1}}), std::string(24, 'a'));
  EXPECT_FALSE(join_map_keys(JsonArray{1}));
  EXPECT_FALSE(join_map_keys("text"));
}

TEST(DispatcherHelpers, RelayGetRequestKeepsHeaderOrder) {
  // The headers come back in the order given, b before a, not sorted; a GET carries no body.
  const MarketplaceRequest r = relay_get_request("https://www.vinted.fr/", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.headers, (HeaderPairs{{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(r.body);
}

}  // namespace
}  // namespace kr
