/*
 * Tests how one listed item's record is pulled out of a fetched HTML page. PageBuilder assembles a
 * page from replaceable JSON blocks: most are quote-escaped inside push scripts, one sits plain in
 * an assignment script, and JSON-LD sits in the head; parse_item_page must read the requested item
 * from that mix. Item blocks are cut out by find_item_json, which takes the span from the last
 * data start before an anchor to the next exposures marker and accepts it only if it holds the
 * whole item id and fits a UTF-16 length limit; a brute-force definition checks it on random
 * pages. Key lookups, attribute values with escape decoding, quote unescaping and condition labels
 * are tested on their own, along with limits on lengths, gaps and running time. Invalid UTF-8 and
 * regex limits must surface as errors, kept apart from empty results.
 */
#include "listing/item_page.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "support/growth.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

// ---- Page fixtures -------------------------------------------------------------------------------------

// JSON as the page carries it inside a script string: every quote escaped.
std::string escaped(std::string_view json) {
  std::string out;
  for (char c : json) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Wraps quote-escaped JSON in a push call's string literal, the form most blocks of the built page
// take; the parser must undo that escaping before the block markers can match.
std::string next_script(std::string_view json) {
  return "<script>self.__next_f.push([1,\"" + escaped(json) + "\"])</script>\n";
}

// Embeds JSON as it is, with bare quotes, so the built page mixes both forms; PageBuilder uses it
// for the feedback block.
std::string plain_script(std::string_view json) {
  return "<script>window.__data = " + std::string(json) + ";</script>\n";
}

// JSON-LD goes in raw: its quotes are never escaped, and any backslash inside it belongs to the
// JSON itself.
std::string ld_script(std::string_view json) {
  return R"(<script type="application/ld+json">)" + std::string(json) + "</script>\n";
}

// One fetched payload of the page: the item's data, closed by the exposures list that follows it.
std::string data_block(std::string_view members) {
  // The block that find_item_json cuts out runs from the opening {"data":{ up to, not including,
  // "exposures", so it ends with the "}," added here; the length tests count those characters as
  // part of the block.
  return R"({"data":{)" + std::string(members) + R"(},"exposures":[{"name":"x"}]})";
}

// Builds one attribute object from a code, a fixed title and the value; the value is inserted as
// given, so any escape in it reaches the page undecoded.
std::string attribute(std::string_view code, std::string_view value) {
  return R"({"code":")" + std::string(code) + R"(","data":{"title":"T","value":")" + std::string(value) +
         R"("}})";
}

constexpr std::string_view kId = "4242";

// A realistic page for item 4242 sold by seller 77, with a recommended item (999, seller 5) before it whose
// blocks carry every anchor too.
struct PageBuilder {
  // Each member is a replaceable piece, and tests overwrite one to vary that block alone. The
  // recommendation comes first and carries the same anchors (can_buy, is_reserved, seller_id,
  // feedback_reputation, photos) under item id 999, so a parser that took the first block it met
  // would read the wrong values.
  std::string recommendation = data_block(
      R"("item_id":"999","can_buy":false,"is_reserved":true,"seller_id":5,"feedback_reputation":0.2,)"
      R"("name":"other","photos":[{"url":"https://images1.vinted.net/t/99/f800/9.jpeg"}],"timestamp":1)");
  // The availability block decides whether the item exists, gives its flags and supplies the
  // seller id 77 that becomes user.id.
  std::string availability =
      R"("item":{"id":4242,"item_id":"4242","can_buy":true,"is_hidden":false,"is_reserved":false,"seller_id":77})";
  std::string feedback =
      R"("item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.97,"feedback_count":12})";
  std::string photos =
      R"("item_id":"4242","photos":[{"url":"https://images1.vinted.net/t/01/f800/1.jpeg?s=a\u0026t=1"},)"
      R"({"url":"https://images1.vinted.net/t/01/310x430/1.jpeg"},)"
      R"({"url":"https://images1.vinted.net/t/01/f800/1.jpeg?s=a\u0026t=1"},)"
      R"({"url":"https://images7.vinted.net/t/02/f800/2.jpeg"}],"photo":{"high_resolution":{"timestamp":1700000000}})";
  std::string attributes = R"("attributes":[)" + attribute("brand", R"(Levi\u2019s)") + "," +
                           attribute("size", "M") + "," + attribute("status", "Très bon état") + "]";
  std::vector<std::string> linked_data = {
      R"({"@context":"https://schema.org","@type":"Product","name":"Jean 501",)"
      R"("brand":{"@type":"Brand","name":"Levi's"},"description":"Jean 501 bleu, taille M"})"};

  // Fixed order: JSON-LD scripts in the head, then the recommendation, availability, feedback and
  // photo blocks, each closed by an exposures list, and last the attributes, which sit in no data
  // block and have no exposures marker.
  std::string build() const {
    std::string page = "<!DOCTYPE html><html><head><title>Jean 501</title>\n";
    for (const std::string& ld : linked_data) page += ld_script(ld);
    page += "</head><body><div id=\"app\"></div>\n";
    page += next_script(recommendation);
    page += next_script(data_block(availability));
    page += plain_script(data_block(feedback));
    page += next_script(data_block(photos));
    page += next_script("{" + attributes + "}");
    page += "</body></html>\n";
    return page;
  }
};

// Returns a Json null both when parsing failed, which also records a test failure, and when the
// page holds no item, which does not; tests that need an item assert is_object on the result.
Json parsed(const std::string& page, std::string_view id = kId) {
  auto result = parse_item_page(page, id);
  EXPECT_TRUE(result.has_value()) << result.error();
  if (!result || !*result) return nullptr;
  return **result;
}

// ---- parse_item_page -------------------------------------------------------------------------------------

TEST(ParseItemPage, ReadsTheItemsOwnDataInRecordOrder) {
  // The default page's expected record; write_json keeps member order, so this also pins the
  // record order. status_id 2 comes from "Très bon état", is_closed false follows from can_buy
  // true, and user joins seller 77 from the availability block with the feedback block's login and
  // figures.
  const Json item = parsed(PageBuilder{}.build());
  EXPECT_EQ(
      write_json(item),
      R"({"id":4242,"brand":"Levi’s","size":"M","status":"Très bon état","status_id":2,"can_buy":true,)"
      R"("is_closed":false,"is_hidden":false,"is_reserved":false,"description":"Jean 501 bleu, taille M",)"
      R"("photos":[{"url":"https://images1.vinted.net/t/01/f800/1.jpeg?s=a&t=1"},)"
      R"({"url":"https://images7.vinted.net/t/02/f800/2.jpeg"}],)"
      R"("photo":{"high_resolution":{"timestamp":1700000000}},)"
      R"("user":{"id":77,"login":"marie_l","feedback_reputation":0.97,"feedback_count":12}})");
}

TEST(ParseItemPage, IdMustBeAsciiDigits) {
  // Each malformed id gives a successful result with no item, never an error: the id is not
  // trimmed, not read as signed or decimal, and digits outside ASCII are refused too.
  const std::string page = PageBuilder{}.build();
  for (std::string_view id : {"", "42a", " 4242", "4242 ", "-4242", "42.42", "\xEF\xBC\x94\xEF\xBC\x92"}) {
    auto result = parse_item_page(page, id);
    ASSERT_TRUE(result.has_value()) << id;
    EXPECT_FALSE(result->has_value()) << id;
  }
}

TEST(ParseItemPage, IdBeyondUnsigned64BitsIsNull) {
  // The id is matched on the page as written, but the record holds its value as an unsigned 64-bit
  // number. The largest value survives; one more, or a 21-digit id, becomes null while the item
  // still exists; leading zeros are dropped, so "007" gives 7.
  struct Case {
    std::string id;
    std::string expected;
  };
  const Case cases[] = {
      {"18446744073709551615", "18446744073709551615"},
      {"18446744073709551616", "null"},
      {"123456789012345678901", "null"},
      {"007", "7"},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    // Only the availability block carries the tested id while the other blocks still say 4242, so
    // just the id conversion is checked here.
    builder.availability = R"("item_id":")" + c.id + R"(","can_buy":true,"seller_id":77)";
    const Json item = parsed(builder.build(), c.id);
    ASSERT_TRUE(item.is_object()) << c.id;
    EXPECT_EQ(write_json(member(item, "id")), c.expected) << c.id;
  }
}

TEST(ParseItemPage, AvailabilityBlockDecidesWhetherThereIsAnItem) {
  struct Case {
    const char* name;
    std::string availability;
    bool item;
  };
  // A missing seller id, 0 or "0" means no item, while a quoted "77" counts. The id must appear
  // quoted and whole: "42421" and a bare 4242 don't match the needle "item_id":"4242".
  const Case cases[] = {
      {"no seller id", R"("item_id":"4242","can_buy":true)", false},
      {"seller id 0", R"("item_id":"4242","can_buy":true,"seller_id":0})", false},
      {"seller id \"0\"", R"("item_id":"4242","can_buy":true,"seller_id":"0"})", false},
      {"seller id in quotes", R"("item_id":"4242","can_buy":true,"seller_id":"77"})", true},
      {"another item", R"("item_id":"42421","can_buy":true,"seller_id":77)", false},
      {"id as a number only", R"("item_id":4242,"can_buy":true,"seller_id":77)", false},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.availability = c.availability;
    auto result = parse_item_page(builder.build(), kId);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(result->has_value(), c.item) << c.name;
  }
}

TEST(ParseItemPage, SkipsAFirstBlockOfAnotherItem) {
  // Without the recommendation's block being skipped, seller 5 and can_buy false would be read.
  const Json item = parsed(PageBuilder{}.build());
  EXPECT_EQ(write_json(member(member(item, "user"), "id")), "77");
  EXPECT_EQ(member(item, "can_buy"), Json(true));
  EXPECT_EQ(member(item, "is_reserved"), Json(false));
}

TEST(ParseItemPage, AvailabilityBlockIsLimitedTo3000Utf16Units) {
  // The block runs from {"data":{ up to "exposures"; the filler makes it exactly `units` long.
  struct Case {
    // How many UTF-16 units one filler character takes: one for é and €, two for the four-byte
    // emoji.
    const char* name;
    std::string_view filler;  // one character
    std::size_t filler_units;
    std::size_t units;
    bool item;
  };
  const Case cases[] = {
      {"ascii 3000", "a", 1, 3000, true},           {"ascii 3001", "a", 1, 3001, false},
      {"two-byte 3000", "é", 1, 3000, true},        {"two-byte 3001", "é", 1, 3001, false},
      {"three-byte 3000", "€", 1, 3000, true},      {"three-byte 3001", "€", 1, 3001, false},
      {"surrogate pairs 3000", "😀", 2, 3000, true}, {"surrogate pairs 3002", "😀", 2, 3002, false},
  };
  for (const Case& c : cases) {
    // head and tail are the block's own text around the padding. Both are ASCII, so their byte
    // sizes equal their unit counts, and fill is what remains of units once both are taken off.
    const std::string head = R"({"data":{"item_id":"4242","can_buy":true,"seller_id":77,"pad":")";
    const std::string tail = R"("},)";
    const std::size_t fill = c.units - head.size() - tail.size();
    // When fill is not a multiple of the filler's width, leading 'a's make up the difference, so
    // the block is exactly units long whatever the filler.
    std::string pad(fill % c.filler_units, 'a');
    for (std::size_t i = 0; i < fill / c.filler_units; ++i) pad += c.filler;
    PageBuilder builder;
    builder.availability = R"("item_id":"4242","can_buy":true,"seller_id":77,"pad":")" + pad + "\"";
    const std::string page = builder.build();
    auto result = parse_item_page(page, kId);
    ASSERT_TRUE(result.has_value()) << c.name;
    // Byte lengths differ widely between the cases while unit counts match, so the limit is shown
    // to be in UTF-16 units. A block one unit over is not cut: the item is reported absent.
    EXPECT_EQ(result->has_value(), c.item) << c.name;
  }
}

TEST(ParseItemPage, PhotosBlockIsLimitedTo60000Utf16Units) {
  // Unlike the availability limit, an over-long photos block keeps the item; it only empties
  // photos and leaves the timestamp null.
  for (const std::size_t units : {60000, 60001}) {
    // The block runs from {"data":{ up to "exposures"; the filler, two units a character, makes it `units`
    // long.
    const std::string members =
        R"("item_id":"4242","photos":[{"url":"https://images1.vinted.net/t/01/f800/1.jpeg"}],)"
        R"("photo":{"high_resolution":{"timestamp":1700000000}},"pad":")";
    const std::size_t fill =
        units - std::string_view(R"({"data":{)").size() - members.size() - std::string_view(R"("},)").size();
    // One 'a' when fill is odd, since two-unit emoji alone reach only even totals.
    std::string pad(fill % 2, 'a');
    for (std::size_t i = 0; i < fill / 2; ++i) pad += "😀";
    PageBuilder builder;
    builder.photos = members + pad + "\"";
    const Json item = parsed(builder.build());
    ASSERT_TRUE(item.is_object()) << units;
    if (units == 60000) {
      EXPECT_EQ(write_json(member(item, "photos")),
                R"([{"url":"https://images1.vinted.net/t/01/f800/1.jpeg"}])");
      EXPECT_EQ(write_json(member(item, "photo")), R"({"high_resolution":{"timestamp":1700000000}})");
    } else {
      EXPECT_EQ(write_json(member(item, "photos")), "[]");
      EXPECT_EQ(write_json(member(item, "photo")), R"({"high_resolution":{"timestamp":null}})");
    }
  }
}

TEST(ParseItemPage, FeedbackBlockIsLimitedTo3000Utf16Units) {
  // The feedback block sits in the unescaped plain script. One unit over the limit drops login and
  // reputation, leaving only the seller id that the availability block supplies.
  for (const std::size_t units : {3000, 3001}) {
    const std::string members =
        R"("item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.5},"pad":")";
    const std::size_t fill =
        units - std::string_view(R"({"data":{)").size() - members.size() - std::string_view(R"("},)").size();
    PageBuilder builder;
    builder.feedback = members + std::string(fill, 'a') + "\"";
    const Json item = parsed(builder.build());
    EXPECT_EQ(write_json(member(item, "user")),
              units == 3000 ? R"({"id":77,"login":"marie_l","feedback_reputation":0.5})" : R"({"id":77})")
        << units;
  }
}

TEST(ParseItemPage, LinkedDataBrandCutToEightyCharacters) {
  // The JSON-LD brand has a space on each side; trimming comes before the cut, so 80 b's stay
  // whole and an 81st character is cut off. The attributes are reset to a size alone, so no
  // attribute brand outranks it.
  const std::string eighty(80, 'b');
  for (const std::string& brand : {eighty, eighty + "c"}) {
    PageBuilder builder;
    builder.attributes = R"("attributes":[)" + attribute("size", "M") + "]";
    builder.linked_data = {R"({"@type":"Product","brand":{"name":" )" + brand + R"( "},"description":"d"})"};
    const Json item = parsed(builder.build());
    EXPECT_EQ(member(item, "brand"), Json(eighty)) << brand.size();
  }
}

TEST(ParseItemPage, LoginOfAtMostEightyCharacters) {
  // Unlike the brand, a login longer than 80 is not cut but left out entirely, while the
  // reputation is still read.
  for (const std::size_t length : {1, 80, 81}) {
    const std::string login(length, 'l');
    PageBuilder builder;
    builder.feedback =
        R"("item_id":"4242","seller_id":77,"user":{"name":")" + login + R"(","feedback_reputation":0.5})";
    const Json item = parsed(builder.build());
    EXPECT_EQ(write_json(member(item, "user")),
              length <= 80 ? R"({"id":77,"login":")" + login + R"(","feedback_reputation":0.5})"
                           : R"({"id":77,"feedback_reputation":0.5})")
        << length;
  }
}

TEST(ParseItemPage, CanBuyAndReservation) {
  struct Case {
    std::string flags;
    std::string can_buy, is_closed, is_hidden, is_reserved;
  };
  // can_buy is read only as a bare true or false; null and the string "true" both give null.
  // is_closed is true only when can_buy is false. is_reserved is true for the flag or for a
  // non-null reservation object, even when the flag says false, and absent flags read as false.
  const Case cases[] = {
      {R"("can_buy":true)", "true", "false", "false", "false"},
      {R"("can_buy":false)", "false", "true", "false", "false"},
      {R"("can_buy":null)", "null", "false", "false", "false"},
      {R"("can_buy":"true")", "null", "false", "false", "false"},
      {R"("is_hidden":true,"can_buy":true)", "true", "false", "true", "false"},
      {R"("can_buy":true,"is_reserved":true)", "true", "false", "false", "true"},
      {R"("can_buy":true,"is_reserved":false,"reservation":{"id":3})", "true", "false", "false", "true"},
      {R"("can_buy":true,"is_reserved":false,"reservation":null)", "true", "false", "false", "false"},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.availability = R"("item_id":"4242",)" + c.flags + R"(,"seller_id":77)";
    const Json item = parsed(builder.build());
    ASSERT_TRUE(item.is_object()) << c.flags;
    EXPECT_EQ(write_json(member(item, "can_buy")), c.can_buy) << c.flags;
    EXPECT_EQ(write_json(member(item, "is_closed")), c.is_closed) << c.flags;
    EXPECT_EQ(write_json(member(item, "is_hidden")), c.is_hidden) << c.flags;
    EXPECT_EQ(write_json(member(item, "is_reserved")), c.is_reserved) << c.flags;
  }
}

TEST(ParseItemPage, SellerMembersComeOnlyFromTheSellersFeedbackBlock) {
  struct Case {
    const char* name;
    std::string feedback;
    std::string user;
  };
  // A quoted count "3" is read as the number 3, and a reputation of 1 prints as 1. The feedback
  // block counts only when its item id is 4242 and its seller id equals the availability seller;
  // otherwise the user keeps just id 77. The reputation need not sit inside a user object.
  const Case cases[] = {
      {"same seller",
       R"("item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_reputation":1,"feedback_count":"3"})",
       R"({"id":77,"login":"marie_l","feedback_reputation":1,"feedback_count":3})"},
      {"another seller",
       R"("item_id":"4242","seller_id":78,"user":{"name":"marie_l","feedback_reputation":0.5,"feedback_count":3})",
       R"({"id":77})"},
      {"no seller id",
       R"("item_id":"4242","user":{"name":"marie_l","feedback_reputation":0.5,"feedback_count":3})",
       R"({"id":77})"},
      {"another item",
       R"("item_id":"4243","seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.5})",
       R"({"id":77})"},
      {"no login, no count", R"("item_id":"4242","seller_id":77,"feedback_reputation":0.25)",
       R"({"id":77,"feedback_reputation":0.25})"},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.feedback = c.feedback;
    const Json item = parsed(builder.build());
    EXPECT_EQ(write_json(member(item, "user")), c.user) << c.name;
  }
}

TEST(ParseItemPage, Photos) {
  struct Case {
    const char* name;
    std::string photos;
    std::string expected;
  };
  const Case cases[] = {
      {"duplicates once, \\u0026 as &",
       R"("item_id":"4242","photos":[{"url":"https://images1.vinted.net/f800/a.jpg?x=1\u0026y=2"},)"
       R"({"url":"https://images1.vinted.net/f800/a.jpg?x=1\u0026y=2"},{"url":"https://images1.vinted.net/f800/b.jpg"}])",
       R"([{"url":"https://images1.vinted.net/f800/a.jpg?x=1&y=2"},{"url":"https://images1.vinted.net/f800/b.jpg"}])"},
      {"only full size when any",
       R"("item_id":"4242","photos":[{"url":"https://images.vinted.net/50x50/a.jpg"},)"
       R"({"url":"https://images.vinted.net/f800/a.jpg"},{"url":"https://images2.vinted.net/310x430/b.jpg"}])",
       R"([{"url":"https://images.vinted.net/f800/a.jpg"}])"},
      {"all sizes when none full",
       R"("item_id":"4242","photos":[{"url":"https://images.vinted.net/50x50/a.jpg"},)"
       R"({"url":"https://images2.vinted.net/310x430/b.jpg"}])",
       R"([{"url":"https://images.vinted.net/50x50/a.jpg"},{"url":"https://images2.vinted.net/310x430/b.jpg"}])"},
      {"other hosts ignored",
       R"("item_id":"4242","photos":[{"url":"https://images1.vinted.net.evil.com/f800/a.jpg"},)"
       R"({"url":"http://images1.vinted.net/f800/b.jpg"},{"url":"https://cdn.vinted.net/f800/c.jpg"}])",
       R"([])"},
      {"none", R"("item_id":"4242","photos":[])", R"([])"},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.photos = c.photos;
    const Json item = parsed(builder.build());
    EXPECT_EQ(write_json(member(item, "photos")), c.expected) << c.name;
    // None of these blocks has a photo member, so the high-resolution timestamp reads as null in
    // every case.
    EXPECT_EQ(write_json(member(item, "photo")), R"({"high_resolution":{"timestamp":null}})") << c.name;
  }
}

// One unescaped copy made by the caller reads the same item; the JSON-LD still comes from the page as it
// is, where an escaped quote inside the description is the JSON's own.
TEST(ParseItemPage, OneUnescapedCopyReadsTheSameItem) {
  // Covers the default page and one whose JSON-LD description holds escaped quotes. The shared
  // copy must equal both the raw page and unescape_quotes of it, and parsing through it must match
  // parsing the raw page, for the item and for the recommended id 999 alike.
  PageBuilder builder;
  builder.linked_data = {R"({"@type":"Product","brand":"Levi's","description":"Jean \"501\" bleu"})"};
  for (const std::string& page : {builder.build(), PageBuilder{}.build()}) {
    const auto unescaped = UnescapedPage::of(ValidUtf8(page));
    ASSERT_TRUE(unescaped.has_value());
    EXPECT_EQ(unescaped->page().view(), page);
    EXPECT_EQ(unescaped->unescaped().view(), *unescape_quotes(page));
    auto shared = parse_item_page(*unescaped, kId);
    ASSERT_TRUE(shared.has_value());
    ASSERT_TRUE(shared->has_value());
    EXPECT_EQ(**shared, parsed(page));
    auto other = parse_item_page(*unescaped, "999");
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(*other, *parse_item_page(page, "999"));
  }
  // Read from the page as is, the description's escaped quotes decode to real quotes; with those
  // backslashes removed, the JSON string would end early.
  EXPECT_EQ(member(parsed(builder.build()), "description"), Json(R"(Jean "501" bleu)"));
}

TEST(ParseItemPage, LinkedDataGivesDescriptionAndFallbackBrand) {
  struct Case {
    const char* name;
    std::vector<std::string> linked_data;
    std::string brand_attribute;  // empty: none on the page
    std::string brand, description;
  };
  const std::string long_brand(100, 'b');
  // Brand and description both come from the first Product that has a description, so a brand from
  // an earlier Product is not kept and later Products are ignored. A brand may be a string or an
  // object with a string name; it is trimmed and cut to 80 characters. Unreadable JSON, other
  // @types and top-level arrays are skipped, and an attribute brand outranks the JSON-LD one.
  const Case cases[] = {
      {"none", {}, "", "", ""},
      {"none, attribute brand", {}, "Nike", "Nike", ""},
      {"attribute brand wins",
       {R"({"@type":"Product","brand":{"name":"Adidas"},"description":"d"})"},
       "Nike",
       "Nike",
       "d"},
      {"brand name object",
       {R"({"@type":"Product","brand":{"name":"  Adidas "},"description":"d"})"},
       "",
       "Adidas",
       "d"},
      {"brand text", {R"({"@type":"Product","brand":"Puma","description":"d"})"}, "", "Puma", "d"},
      {"brand neither", {R"({"@type":"Product","brand":{"name":3},"description":"d"})"}, "", "", "d"},
      {"brand cut to 80",
       {R"({"@type":"Product","brand":")" + long_brand + R"(","description":"d"})"},
       "",
       std::string(80, 'b'),
       "d"},
      {"second product has the description",
       {R"({"@type":"Product","brand":"First"})",
        R"({"@type":"Product","brand":"Second","description":"two"})",
        R"({"@type":"Product","brand":"Third","description":"three"})"},
       "",
       "Second",
       "two"},
      {"later product without brand clears it",
       {R"({"@type":"Product","brand":"First"})", R"({"@type":"Product","description":"two"})"},
       "",
       "",
       "two"},
      {"unreadable and non-products skipped",
       {R"({"@type":"Product","brand":"Broken",)", R"({"@type":"Organization","description":"org"})",
        R"([{"@type":"Product","description":"in array"}])",
        R"({"@type":"Product","brand":"Ok","description":"ok"})"},
       "",
       "Ok",
       "ok"},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.linked_data = c.linked_data;
    // Rebuilt with a size and, when the case names one, a brand attribute; the closing bracket is
    // added only after the optional brand.
    builder.attributes = R"("attributes":[)" + attribute("size", "M");
    if (!c.brand_attribute.empty()) builder.attributes += ',' + attribute("brand", c.brand_attribute);
    builder.attributes += ']';
    const Json item = parsed(builder.build());
    EXPECT_EQ(member(item, "brand"), Json(c.brand)) << c.name;
    EXPECT_EQ(member(item, "description"), Json(c.description)) << c.name;
  }
}

TEST(ParseItemPage, LinkedDataScriptTagIsMatchedLoosely) {
  // Upper-case tag and attribute names, an id before the type, single quotes, a multi-line body
  // and a mixed-case closing tag must all be accepted.
  PageBuilder builder;
  builder.linked_data.clear();
  std::string page = builder.build();
  page += R"(<SCRIPT id="ld" TYPE='application/ld+json'>
{"@type":"Product",
 "description":"multi line"}
</Script>)";
  const Json item = parsed(page);
  EXPECT_EQ(member(item, "description"), Json("multi line"));
}

// The JSON-LD scripts are those the pattern (?is)<script[^>]*application/ld\+json[^>]*>(.*?)</script>
// finds: the type anywhere inside the opening tag, the body up to the first closing tag.
TEST(ParseItemPage, LinkedDataScriptsAreFoundAsThePatternFindsThem) {
  // An empty description means no JSON-LD was read. An opening tag left unclosed runs on to the
  // next >, so its body still starts at the product. The long s matches s under case-insensitive
  // matching. A type named in an earlier script's body sits in no matching opening tag, so only
  // the later proper tag counts. A closing tag with a space doesn't end the body, which then runs
  // to the later </script> and is not readable JSON.
  struct Case {
    const char* name;
    std::string tail;  // after the page's own scripts
    const char* description;
  };
  const std::string product = R"({"@type":"Product","description":"found"})";
  const Case cases[] = {
      {"an opening tag runs to the first >", R"(<script type="application/ld+json" )" + ld_script(product),
       "found"},
      {"long s for s", "<\u017Fcript type=\"application/ld+json\">" + product + "</\u017FCRIPT>", "found"},
      {"any tag name that starts with script",
       R"(<scripts type="application/ld+json">)" + product + "</script>", "found"},
      {"type outside the tag", "<script data-x>" + product + "</script><p>application/ld+json</p>", ""},
      {"type in an earlier tag's body",
       R"(<script>var t = "application/ld+json";</script>)" + ld_script(product), "found"},
      {"never closed", R"(<script type="application/ld+json">)" + product, ""},
      {"closed only with a space",
       R"(<script type="application/ld+json">)" + product + "</script ><b>x</script>", ""},
      {"tags that never end", R"(<script application/ld+json <script type="application/ld+json")", ""},
  };
  for (const Case& c : cases) {
    PageBuilder builder;
    builder.linked_data.clear();
    const Json item = parsed(builder.build() + c.tail);
    EXPECT_EQ(member(item, "description"), Json(c.description)) << c.name;
  }
}

// A page that ends with many JSON-LD tags that never close: each must not be tried against the rest of the
// page.
TEST(ParseItemPage, LinkedDataSearchGrowsLinearly) {
  // The page has no JSON-LD of its own. Each size appends unclosed opening tags carrying the type
  // until n bytes are added; the item must still parse with an empty description, and the time
  // growth the helper reports must stay under the linear bound.
  PageBuilder builder;
  builder.linked_data.clear();
  const std::string page = builder.build();
  const double growth = test::growth_of_eightfold(
      [&](std::size_t n) {
        std::string hostile = page;
        while (hostile.size() < page.size() + n) hostile += R"(<script type="application/ld+json" )";
        auto item = parse_item_page(hostile, kId);
        ASSERT_TRUE(item.has_value()) << item.error();
        ASSERT_TRUE(item->has_value());
        EXPECT_EQ(member(**item, "description"), Json(""));
      },
      128 * 1024);
  EXPECT_LT(growth, test::kLinearGrowthBound);
}

TEST(ParseItemPage, ConditionFromStatusAttribute) {
  // "NEUF avec étiquette !" maps to id 6 despite its case and trailing mark, and the status text
  // is kept as written; with no size attribute the size is an empty string. "Comme neuf" matches
  // no label, so status_id is null.
  PageBuilder builder;
  builder.attributes = R"("attributes":[)" + attribute("status", "NEUF avec étiquette !") + "]";
  const Json item = parsed(builder.build());
  EXPECT_EQ(member(item, "status"), Json("NEUF avec étiquette !"));
  EXPECT_EQ(member(item, "status_id"), Json(6));
  EXPECT_EQ(member(item, "size"), Json(""));

  builder.attributes = R"("attributes":[)" + attribute("status", "Comme neuf") + "]";
  EXPECT_EQ(member(parsed(builder.build()), "status_id"), Json(nullptr));
}

// The three attributes are looked up together: each reads its own code, whole, wherever the others are.
TEST(ParseItemPage, EachAttributeReadsItsOwnCode) {
  // "sizes" and "brand_id" must not pass for size and brand, and of the two size attributes the
  // first, M, wins.
  PageBuilder builder;
  builder.attributes = R"("attributes":[)" + attribute("sizes", "XL") + "," + attribute("brand_id", "12") +
                       "," + attribute("size", "M") + "," + attribute("status", "Bon état") + "," +
                       attribute("size", "L") + "," + attribute("brand", "Nike") + "]";
  const Json item = parsed(builder.build());
  EXPECT_EQ(member(item, "size"), Json("M"));
  EXPECT_EQ(member(item, "brand"), Json("Nike"));
  EXPECT_EQ(member(item, "status"), Json("Bon état"));
}

// Hostile pages must come back, as none or as the regex-limit error, never hang or crash.
TEST(ParseItemPage, PathologicalPagesEndWithNoneOrTheLimitError) {
  // Each page is about 2 MiB of one repeated unit and is searched for id "1"; either outcome
  // passes, but an error must be exactly kRegexLimitError.
  struct Case {
    const char* name;
    std::string page;
  };
  // Appends whole units until at least bytes are reached, so the result can overshoot by less than
  // one unit, which the reserve covers.
  auto repeated = [](std::string_view unit, std::size_t bytes) {
    std::string out;
    out.reserve(bytes + unit.size());
    while (out.size() < bytes) out += unit;
    return out;
  };
  constexpr std::size_t kSize = 2 * 1024 * 1024;
  const Case cases[] = {
      {"status codes", repeated(R"("code":"status")", kSize)},
      {"status codes with braces", repeated(R"("code":"status","x":{)", kSize)},
      {"values without codes", repeated(R"("value":"x"},)", kSize)},
      {"backslashes", repeated("\\", kSize)},
      {"escaped quotes", repeated(R"(\\\")", kSize)},
      {"open braces", repeated("{", kSize)},
      {"data starts", repeated(R"({"data":{)", kSize)},
      {"anchors", R"({"data":{)" + repeated(R"("can_buy":true,)", kSize) + R"("item_id":"1")"},
      {"anchors and ends", repeated(R"({"data":{"can_buy":true,"item_id":"1","exposures")", kSize)},
      {"unclosed json-ld", repeated(R"(<script type="application/ld+json">{)", kSize)},
      {"json-ld without end", R"(<script type="application/ld+json">)" + repeated("x", kSize)},
  };
  for (const Case& c : cases) {
    auto result = parse_item_page(c.page, "1");
    if (result) {
      EXPECT_FALSE(result->has_value()) << c.name;
    } else {
      EXPECT_EQ(result.error(), kRegexLimitError) << c.name;
    }
  }
}

// A search that cannot run is an error, never "nothing found". Pages arrive as JSON text, so they are valid
// UTF-8; one that is not cannot be searched.
TEST(ItemPageSearches, MatchErrorsAreReportedNotTakenForNoMatch) {
  // The two appended bytes make each text invalid UTF-8; every function must return an error
  // rather than an empty value.
  const std::string bad = "\xC3(";
  EXPECT_FALSE(parse_item_page(PageBuilder{}.build() + bad, kId).has_value());
  EXPECT_FALSE(
      attribute_value_by_code(R"({"code":"brand","data":{"value":"Nike"}})" + bad, "brand").has_value());
  EXPECT_FALSE(page_bool_after_key(R"({"a":true})" + bad, "a").has_value());
  EXPECT_FALSE(page_number_after_key(R"({"a":1})" + bad, "a").has_value());
}

// ---- find_item_json ---------------------------------------------------------------------------------------

TEST(FindItemJson, BlockRunsFromLastDataStartToNextExposures) {
  // Anchor "a": and id 7 with a 3000-unit limit. The block ends before "exposures" and must hold
  // the whole needle "item_id":"7" with its closing quote. When that quote is also the opening
  // quote of "exposures", the needle is cut; a needle that ends exactly where "exposures" starts
  // fits. When one anchor's block lacks the id, the next anchor's block is tried. Every miss
  // returns an empty string, not an error.
  struct Case {
    const char* name;
    std::string page;
    std::string block;
  };
  const Case cases[] = {
      {"simple", R"(x{"data":{"a":1,"item_id":"7","exposures"y)", R"({"data":{"a":1,"item_id":"7",)"},
      {"last start before anchor", R"({"data":{"item_id":"7",{"data":{"a":1,"item_id":"7","exposures")",
       R"({"data":{"a":1,"item_id":"7",)"},
      {"needle after anchor", R"({"data":{"a":1,"b":2,"item_id":"7"}"exposures")",
       R"({"data":{"a":1,"b":2,"item_id":"7"})"},
      {"no start before anchor", R"("a":1{"data":{"item_id":"7","exposures")", ""},
      {"no exposures after anchor", R"({"data":{"item_id":"7","a":1)", ""},
      {"needle outside", R"({"data":{"a":1,"exposures","item_id":"7")", ""},
      {"needle cut by end", R"({"data":{"a":1,"item_id":"7"exposures")", ""},
      {"needle ending where the block ends", R"({"data":{"a":1,"item_id":"7""exposures")",
       R"({"data":{"a":1,"item_id":"7")"},
      {"second anchor's block",
       R"({"data":{"a":1,"item_id":"8","exposures"{"data":{"a":2,"item_id":"7","exposures")",
       R"({"data":{"a":2,"item_id":"7",)"},
      {"id prefix is not the id", R"({"data":{"a":1,"item_id":"77","exposures")", ""},
  };
  for (const Case& c : cases) {
    auto block = find_item_json(c.page, R"("a":)", "7", 3000);
    ASSERT_TRUE(block.has_value()) << c.name;
    EXPECT_EQ(*block, c.block) << c.name;
  }
}

// Blocks tried one after another share their UTF-16 count; each must still be counted exactly.
TEST(FindItemJson, CountsEachCandidateBlockExactly) {
  // é makes byte and unit counts differ, so a count wrongly carried over from an earlier candidate
  // would show.
  auto e = [](int n) {
    std::string out;
    for (int i = 0; i < n; ++i) out += "é";
    return out;
  };
  // é is two bytes and one unit.
  auto units = [](std::string_view text) {
    // Counts bytes that aren't UTF-8 continuation bytes, that is characters; this equals UTF-16
    // units here only because every character used lies in the Basic Multilingual Plane.
    std::size_t n = 0;
    for (unsigned char c : text) n += (c & 0xC0) != 0x80;
    return n;
  };
  struct Case {
    const char* name;
    std::string page;
    std::string block;  // the second anchor's, which fits where the first one's does not
  };
  // In "start moves" the first anchor's block runs from the page start and holds the id, but it is
  // 71 units against later_start's 56; the second anchor's block, later_start itself, is the
  // answer.
  const std::string later_start = R"({"data":{"a":2,"item_id":"7","x":")" + e(20) + R"(",)";
  // In "start and end move" the first anchor's block ends at the "exposures" inside both_moved and
  // measures 29 + 30 + 23 + 5 = 87 units; the second anchor's block starts at both_moved's own
  // {"data":{ and ends at the final "exposures", exactly 48 units.
  const std::string both_moved = R"({"data":{"item_id":"7",)" + e(5) + R"("exposures")" + e(3) + R"("a":2,)";
  const Case cases[] = {
      {"start moves", R"({"data":{"a":1,)" + later_start + R"("exposures")", later_start},
      {"start and end move", R"({"data":{"a":1,"item_id":"7",)" + e(30) + both_moved + R"("exposures")",
       both_moved},
  };
  for (const Case& c : cases) {
    // max is the expected block's exact unit count, so one unit less must reject every candidate
    // and return empty.
    const std::size_t max = units(c.block);
    auto fits = find_item_json(c.page, R"("a":)", "7", max);
    ASSERT_TRUE(fits.has_value()) << c.name;
    EXPECT_EQ(*fits, c.block) << c.name;
    auto too_long = find_item_json(c.page, R"("a":)", "7", max - 1);
    ASSERT_TRUE(too_long.has_value()) << c.name;
    EXPECT_EQ(*too_long, "") << c.name;
  }
}

TEST(FindItemJson, ManyAnchorsBeforeTheItemsBlock) {
  // The é and emoji make this block's unit count differ from its byte count.
  const std::string own = R"({"data":{"a":2,"item_id":"9","x":"é😀",)";
  const auto make_page = [&](std::size_t anchors) {
    std::string page = R"({"data":{"item_id":"1",)";
    for (std::size_t i = 0; i < anchors; ++i) page += R"("a":1,)";
    return page + R"("exposures")" + own + R"("exposures")";
  };
  // 200000 anchors share one block that holds id 1 and is far over the limit. For id 9 each of
  // their blocks fails and the own block after them is found. For id 1 that huge block is too
  // long, and no id 1 follows the own block's start, so the search ends empty.
  const std::string page = make_page(200000);
  auto block = find_item_json(page, R"("a":)", "9", 3000);
  ASSERT_TRUE(block.has_value());
  EXPECT_EQ(*block, own);
  auto none = find_item_json(page, R"("a":)", "1", 3000);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, "");

  // Each anchor's block is found without walking the page again.
  const double growth = test::growth_ratio(
      make_page, [](const std::string& text) { EXPECT_TRUE(find_item_json(text, R"("a":)", "9", 3000)); },
      12500);
  EXPECT_LT(growth, test::kLinearGrowthBound) << "8 times the anchors took " << growth << " times as long";
}

// The block by its definition, looked up from scratch for every anchor: each anchor's block runs from the
// last start before it to the first end at or after it; the first anchor whose block holds the whole id and
// fits wins; no end, or no id from the block's start on, ends the search.
std::string_view block_by_definition(std::string_view page, std::string_view anchor, std::string_view id,
                                     std::size_t max_units) {
  // Visits every occurrence of the anchor, overlapping ones included, since each next find starts
  // one byte later.
  constexpr auto npos = std::string_view::npos;
  const std::string needle = R"("item_id":")" + std::string(id) + "\"";
  for (std::size_t at = page.find(anchor); at != npos; at = page.find(anchor, at + 1)) {
    // A start must begin before the anchor, so an anchor at offset 0 has none.
    const std::size_t start = at == 0 ? npos : page.rfind(R"({"data":{)", at - 1);
    const std::size_t end = page.find(R"("exposures")", at);
    // With no end after this anchor, there is none after any later anchor either, so the search
    // stops.
    if (end == npos) break;
    if (start == npos) continue;
    const std::size_t needle_at = page.find(needle, start);
    // Later anchors find starts at or after this one, so a needle absent from here on is absent
    // for them too.
    if (needle_at == npos) break;
    // A needle that crosses the end or lies past it is not in this block; a later anchor's block
    // may still hold it.
    if (needle_at + needle.size() > end) continue;
    // utf16_length measures the block in UTF-16 units, the same measure as max_units.
    if (utf16_length(page.substr(start, end - start)) > max_units) continue;
    return page.substr(start, end - start);
  }
  return {};
}

// Pages of markers that overlap, repeat, cut ids and cross word boundaries, against the definition; the
// search skips anchors and looks back for starts, so every shape of page must give the same block.
TEST(FindItemJson, AgreesWithTheDefinitionOnMixedPages) {
  // The pieces include overlapping markers: a start that ends in an anchor, an anchor directly
  // followed by a needle, ids 77 and 8 that resemble or differ from 7, a stray quote and
  // multi-byte characters.
  const std::string_view pieces[] = {
      R"({"data":{)",
      R"("exposures")",
      R"("a":)",
      R"("item_id":"7")",
      R"("item_id":"77")",
      R"("item_id":"8")",
      R"("a":"item_id":"7")",
      R"({"data":{"a":)",
      "\"",
      "é",
      "😀",
      "xxxxxxxxxxxxxxxxxxxxxxx",
      "{",
      "_7",
  };
  // A fixed seed makes every run build the same pages; the shift drops the generator's low bits
  // before the modulo.
  std::uint32_t state = 12345;
  auto next = [&](std::uint32_t n) {
    state = state * 1103515245u + 12345u;
    return (state >> 8) % n;
  };
  int found = 0;
  for (int round = 0; round < 3000; ++round) {
    std::string page;
    // Pages of 1 to 40 pieces are each checked at limits 3000, 30 and 60, so the length check both
    // passes and fails.
    const std::uint32_t length = 1 + next(40);
    for (std::uint32_t i = 0; i < length; ++i) page += pieces[next(std::size(pieces))];
    for (const std::size_t max : {std::size_t{3000}, std::size_t{30}, std::size_t{60}}) {
      const std::string_view expected = block_by_definition(page, R"("a":)", "7", max);
      auto block = find_item_json(page, R"("a":)", "7", max);
      ASSERT_TRUE(block.has_value());
      ASSERT_EQ(*block, expected) << page << " max " << max;
      found += !expected.empty();
    }
  }
  EXPECT_GT(found, 500);  // the pages must hold blocks often enough to test anything
}

// ---- key and attribute searches ---------------------------------------------------------------------------

TEST(PageBoolAfterKey, ReadsTrueFalseOrAbsent) {
  // Keys are matched literally, so "a.b" doesn't match "axb" and "(x" causes no pattern error. The
  // first occurrence wins. The value must follow the colon directly and be a bare true or false.
  // Empty text gives an empty result, not an error.
  struct Case {
    std::string text, key;
    std::optional<bool> expected;
  };
  const Case cases[] = {
      {R"({"can_buy":true})", "can_buy", true},
      {R"({"can_buy":false,"can_buy":true})", "can_buy", false},
      {R"({"can_buy":null})", "can_buy", std::nullopt},
      {R"({"can_buy": true})", "can_buy", std::nullopt},
      {R"({"can_buy":"true"})", "can_buy", std::nullopt},
      {R"({"a.b":true})", "a.b", true},
      {R"({"axb":true})", "a.b", std::nullopt},
      {R"({"(x":true})", "(x", true},
      {"", "can_buy", std::nullopt},
  };
  for (const Case& c : cases) {
    auto result = page_bool_after_key(c.text, c.key);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST(PageNumberAfterKey, ReadsPlainOrQuotedDecimals) {
  // The number must be followed by a terminator, here a comma, brace or closing quote, so 12 at
  // the very end of the text is not read. Only plain decimals with an optional minus and fraction
  // are read, not exponents or a leading point. The key's opening quote keeps "nn" from matching
  // "n".
  struct Case {
    std::string text;
    std::optional<double> expected;
  };
  const Case cases[] = {
      {R"({"n":12,)", 12},
      {R"({"n":12})", 12},
      {R"({"n":"12"})", 12},
      {R"({"n":-3.25,)", -3.25},
      {R"({"n":0.97})", 0.97},
      {R"({"n":12)", std::nullopt},
      {R"({"n":1e5,)", std::nullopt},
      {R"({"n":.5,)", std::nullopt},
      {R"({"n":null,)", std::nullopt},
      {R"({"n": 12,)", std::nullopt},
      {R"({"nn":1,"n":2,)", 2},
  };
  for (const Case& c : cases) {
    auto result = page_number_after_key(c.text, "n");
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

TEST(AttributeValueByCode, FindsValueNearCodeAndDecodesEscapes) {
  struct Case {
    const char* name;
    std::string page;
    std::string expected;
    std::string code = "brand";
  };
  const Case cases[] = {
      {"code before value", R"({"code":"brand","data":{"title":"Marque","value":"Nike"}})", "Nike"},
      {"value before code", R"({"data":{"value":"Nike","id":3},"code":"brand"})", "Nike"},
      {"code before value wins", R"({"data":{"value":"First"},"code":"brand","x":{"value":"Second"}})",
       "Second"},
      {"missing", R"({"code":"size","data":{"value":"M"}})", ""},
      {"code escaped", R"({"code":"brand","data":{"value":"Nike"}})", "", "br.nd"},
      {"code with pattern characters", R"({"code":"a+b(c","data":{"value":"Odd"}})", "Odd", "a+b(c"},
      {"value too long", R"({"code":"brand","data":{"value":")" + std::string(81, 'x') + R"("}})", ""},
      {"trimmed", R"({"code":"brand","data":{"value":"  Nike\u00a0"}})", "Nike"},
      {"right single quote", R"({"code":"brand","data":{"value":"Levi\u2019s"}})", "Levi’s"},
      {"doubled backslashes", R"({"code":"brand","data":{"value":"Caf\\u00e9"}})", "Café"},
      {"upper-case hex", R"({"code":"brand","data":{"value":"\u00C9t\u00E9"}})", "Été"},
      {"surrogate pair", R"({"code":"brand","data":{"value":"Smile \ud83d\ude00!"}})", "Smile 😀!"},
      {"lone high half", R"({"code":"brand","data":{"value":"A\ud83dB"}})", "AB"},
      {"lone low half", R"({"code":"brand","data":{"value":"A\ude00B"}})", "AB"},
      {"halves in the wrong order", R"({"code":"brand","data":{"value":"A\ude00\ud83dB"}})", "AB"},
      {"high half twice", R"({"code":"brand","data":{"value":"\ud83d\ud83d\ude00"}})", "😀"},
      {"only a half", R"({"code":"brand","data":{"value":"\ud83d"}})", ""},
      {"lowest pair", R"({"code":"brand","data":{"value":"\ud800\udc00"}})", "\U00010000"},
      {"highest pair", R"({"code":"brand","data":{"value":"\udbff\udfff"}})", "\U0010FFFF"},
      {"lone edges", R"({"code":"brand","data":{"value":"a\ud800b\udbffc\udc00d\udfffe\ud7ff\ue000"}})",
       "abcde\uD7FF\uE000"},
  };
  for (const Case& c : cases) {
    auto result = attribute_value_by_code(c.page, c.code);
    ASSERT_TRUE(result.has_value()) << c.name;
    EXPECT_EQ(*result, c.expected) << c.name;
  }
}

TEST(AttributeValueByCode, GapsAndValueAtTheirLimits) {
  // A stretch of exactly `n` characters without braces: `open`, then x's, then `close`.
  const auto gap = [](std::size_t n, std::string_view open, std::string_view close) {
    return std::string(open) + std::string(n - open.size() - close.size(), 'x') + std::string(close);
  };
  struct Case {
    const char* name;
    std::size_t limit;
    std::function<std::string(std::size_t)> page;
  };
  // Four limits: up to 200 characters from the code to the value's object, 400 inside the object
  // before or after the value, and 200 from the object's end to a code after it. One character
  // more and the value is not found.
  const Case cases[] = {
      {"code to the value's object", 200,
       [&](std::size_t n) {
         return R"({"code":"brand")" + gap(n, R"(,"p":")", R"(","data":)") +
                R"({"title":"T","value":"Nike"}})";
       }},
      {"object start to the value", 400,
       [&](std::size_t n) {
         return R"({"code":"brand","data":{)" + gap(n, R"("p":")", R"(",)") + R"("value":"Nike"}})";
       }},
      {"value to its object's end", 400,
       [&](std::size_t n) {
         return R"({"data":{"value":"Nike")" + gap(n, R"(,"p":")", R"(")") + R"(},"code":"brand"})";
       }},
      {"object end to the code", 200,
       [&](std::size_t n) {
         return R"({"data":{"value":"Nike"})" + gap(n, R"(,"p":")", R"(",)") + R"("code":"brand"})";
       }},
  };
  for (const Case& c : cases) {
    for (const std::size_t n : {c.limit, c.limit + 1}) {
      auto result = attribute_value_by_code(c.page(n), "brand");
      ASSERT_TRUE(result.has_value()) << c.name;
      EXPECT_EQ(*result, n == c.limit ? "Nike" : "") << c.name << " " << n;
    }
  }
  // A value of exactly 80 characters is still read.
  const std::string eighty(80, 'v');
  EXPECT_EQ(attribute_value_by_code(R"({"code":"brand","data":{"value":")" + eighty + R"("}})", "brand"),
            Result<std::string>(eighty));

  // A value before its code as far as it can be, in four-byte characters, after a long stretch of page,
  // and the same one character farther.
  std::string emoji_80;
  for (int i = 0; i < 80; ++i) emoji_80 += "😀";
  const auto emoji_gap = [](std::size_t n) {
    std::string out;
    for (std::size_t i = 0; i < n; ++i) out += "😀";
    return out;
  };
  // The lead puts 5000 ASCII bytes and one two-byte character before the match. Emoji are four
  // bytes and two UTF-16 units each, so the 400 of them between value and brace are 1600 bytes and
  // 800 units; all limits count characters.
  const std::string lead = std::string(5000, 'x') + "é";
  const std::string farthest =
      lead + R"("value":")" + emoji_80 + R"(")" + emoji_gap(400) + "}" + emoji_gap(200) + R"("code":"brand")";
  EXPECT_EQ(attribute_value_by_code(farthest, "brand"), Result<std::string>(emoji_80));
  const std::string too_far =
      lead + R"("value":")" + emoji_80 + R"(")" + emoji_gap(401) + "}" + emoji_gap(200) + R"("code":"brand")";
  // One emoji more in the gap puts the brace past the 400-character limit, and the result is
  // empty.
  EXPECT_EQ(attribute_value_by_code(too_far, "brand"), Result<std::string>(""));
}

TEST(UnescapeQuotes, RemovesBackslashRunsBeforeQuotes) {
  struct Case {
    std::string text, expected;
  };
  const Case cases[] = {
      {R"(\"a\")", R"("a")"},
      {R"(\\\"a\\\\\")", R"("a")"},
      {R"(a\nb\\c)", R"(a\nb\\c)"},
      {R"(\u0022)", R"(\u0022)"},
      {"", ""},
  };
  for (const Case& c : cases) {
    auto result = unescape_quotes(c.text);
    ASSERT_TRUE(result.has_value()) << c.text;
    EXPECT_EQ(*result, c.expected) << c.text;
  }
}

// The text is read a word of eight bytes at a time: escapes at every offset in a word, runs across word
// ends, and texts that end inside a run or right after one.
TEST(UnescapeQuotes, EscapesAtEveryOffsetOfAWord) {
  // Offsets 0 to 17 place each escape at every position of the first two words and over the
  // boundary into a third.
  for (std::size_t offset = 0; offset < 18; ++offset) {
    const std::string lead(offset, 'x');
    struct Case {
      std::string text, expected;
    };
    // Long runs before a quote cross word ends; a long run before a letter stays; a trailing lone
    // backslash or run stays; bare quotes stay; and multi-byte characters sit between escapes.
    const Case cases[] = {
        {lead + R"(\"y)", lead + R"("y)"},
        {lead + R"(\\\\\\\\\\\"y)", lead + R"("y)"},
        {lead + R"(\\\\\\\\\\y)", lead + R"(\\\\\\\\\\y)"},
        {lead + R"(\\\\\\\\\\\\\\\\\\\\\")", lead + R"(")"},
        {lead + R"(\n\"\)", lead + R"(\n"\)"},
        {lead + R"(\\\)", lead + R"(\\\)"},
        {lead + R"("\"\"")", lead + R"("""")"},
        {lead + R"(\"é\"😀\"xxxxxxxxxxxxxxxx\")", lead + R"("é"😀"xxxxxxxxxxxxxxxx")"},
    };
    for (const Case& c : cases) {
      auto result = unescape_quotes(c.text);
      ASSERT_TRUE(result.has_value()) << c.text;
      EXPECT_EQ(*result, c.expected) << c.text;
    }
  }
}

// ---- conditions -------------------------------------------------------------------------------------------

TEST(ConditionStatusId, MatchesLongestLabelFirst) {
  // Labels come in several languages. Matching ignores case, treats hyphens and runs of spaces
  // alike, and finds a label anywhere in the text, trying the longest first, so "très bon état"
  // beats "bon état". Text that matches no label gives no id.
  struct Case {
    std::string text;
    std::optional<int> id;
  };
  const Case cases[] = {
      {"Très bon état", 2},
      {"Bon état", 3},
      {"NEUF avec étiquette !", 6},
      {"new without tags", 1},
      {"Zufriedenstellend", 4},
      {"Very good", 2},
      {"Good", 3},
      {"Muy bueno", 2},
      {"Bueno", 3},
      {"Nowy z metką", 6},
      {"Nowy bez metki", 1},
      {"Zadowalający", 4},
      {"Nieuw zonder label", 1},
      {"  Neuf-sans   étiquette  ", 1},
      {"État : très bon état", 2},
      // Labels of equal length keep the table's order: "sehr gut" (2) comes before "redelijk" (4).
      {"redelijk sehr gut", 2},
      {"1", std::nullopt},
      {"", std::nullopt},
      {"état", std::nullopt},
      {"!!", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(condition_status_id(c.text), c.id) << c.text;
}

TEST(ConditionDisplayLabel, FrenchLabelPerId) {
  // Ids 1 to 4 and 6 have labels; 5 and 0 give an empty string.
  EXPECT_EQ(condition_display_label(6), "Neuf avec étiquette");
  EXPECT_EQ(condition_display_label(1), "Neuf sans étiquette");
  EXPECT_EQ(condition_display_label(2), "Très bon état");
  EXPECT_EQ(condition_display_label(3), "Bon état");
  EXPECT_EQ(condition_display_label(4), "Satisfaisant");
  EXPECT_EQ(condition_display_label(5), "");
  EXPECT_EQ(condition_display_label(0), "");
}

}  // namespace
}  // namespace kr
