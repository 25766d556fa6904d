#include "analysis/input.hpp"

#include "support/growth.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

constexpr std::string_view kLink = "https://www.vinted.fr/items/123-veste";

std::string photo(int n) {
  return "https://images1.vinted.net/t/photo" + std::to_string(n) + ".jpeg";
}

// The input's JSON text for an entry with the listing link and the given members.
std::string input_for(std::string_view members, std::string_view config = "{}") {
  std::string entry = R"({"url":")" + std::string(kLink) + "\"";
  if (!members.empty()) entry += "," + std::string(members);
  entry += "}";
  auto input = build_analysis_input(json_literal(entry), json_literal(config));
  return input ? write_json(*input) : "error: " + input.error();
}

std::string member_of(std::string_view members, std::string_view name, std::string_view config = "{}") {
  const Json input = json_literal(input_for(members, config));
  const Json* value = input.as_object().if_contains(name);
  return value != nullptr ? write_json(*value) : "absent";
}

TEST(AnalysisInput, AMinimalEntryHasEveryAlwaysMemberInOrder) {
  EXPECT_EQ(input_for(""),
            R"({"url":"https://www.vinted.fr/items/123-veste","domain":"vinted.fr","title":"","price":null,)"
            R"("currency":"","description":"","photoUrls":[],"seller":{"stars":null,"reviews":null},)"
            R"("aiPreferences":{"requireNew":false,"noDefects":false,"text":"","autoBuy":false},)"
            R"("sellerProfileAvailable":false})");
}

TEST(AnalysisInput, ABadLinkIsRefused) {
  for (std::string_view entry : {"null", "[]", R"({"url":"https://example.com/items/1"})", "{}"}) {
    auto input = build_analysis_input(json_literal(entry), JsonObject{});
    ASSERT_FALSE(input) << entry;
    EXPECT_EQ(input.error(), "Lien Vinted invalide.");
  }
}

TEST(AnalysisInput, MembersAreCutAndTypedAsStored) {
  const struct {
    std::string members;
    std::string_view name;
    std::string expected;
  } cases[] = {
      {R"("title":")" + std::string(600, 'a') + "\"", "title", "\"" + std::string(500, 'a') + "\""},
      {R"("title":"é  ")", "title", R"("é  ")"},
      {R"("title":12)", "title", R"("")"},
      {R"("price":12.0)", "price", "12"},
      {R"("price":12.5)", "price", "12.5"},
      {R"("price":"12")", "price", "null"},
      {R"("price":1e16)", "price", "1e16"},
      {R"("currency":"EURO-EURO-X")", "currency", R"("EURO-EUR")"},
      {R"("description":")" + std::string(4001, 'd') + "\"", "description",
       "\"" + std::string(4000, 'd') + "\""},
      {R"("stars":4.0,"sellerReviews":12)", "seller", R"({"stars":4,"reviews":12})"},
      {R"("stars":"4","sellerReviews":12.5)", "seller", R"({"stars":null,"reviews":null})"},
      {R"("aiPreferences":{"requireNew":"true","noDefects":true,"text":"x","autoBuy":1})", "aiPreferences",
       R"({"requireNew":false,"noDefects":true,"text":"x","autoBuy":false})"},
      {R"("photoTS":null)", "photoTS", "null"},
      {"", "photoTS", "absent"},
      {R"("referenceId":"r1","referenceDigest":"ref-1")", "reference", R"({"id":"r1","digest":"ref-1"})"},
      {R"("referenceId":"","referenceDigest":"ref-1")", "reference", "absent"},
      {R"("referenceId":"r1","referenceDigest":")" + std::string(61, 'd') + "\"", "reference", "absent"},
      {R"("referenceId":"r1","referenceDigest":"ref 1")", "reference", "absent"},
      {R"("excludedKeywords":"  taché  ")", "excludedKeywords", R"("taché")"},
      {R"("excludedKeywords":["taché"])", "excludedKeywords", "absent"},
      {R"("search":{"name":"  ","keywords":"","requirements":["a"]})", "search", "absent"},
      {R"("search":{"name":" Veste ","requirements":["","a","b","c"]})", "search",
       R"({"name":"Veste","keywords":"","requirements":["a","b"]})"},
      {R"("search":{"keywords":"jean","requirements":[1,"  "]})", "search",
       R"({"name":"","keywords":"jean"})"},
      {R"("source":"orvane-server","linkSearchId":"0123456789ABCDEF0123456789abcdef-12-")", "linkSearchId",
       R"("0123456789ABCDEF0123456789abcdef-12-")"},
      {R"("source":"orvane-server","linkSearchId":"0123456789abcdef0123456789abcdef-12")", "source",
       "absent"},
      {R"("source":"orvane-server","linkSearchId":5)", "source", "absent"},
      {R"("source":"collector","linkSearchId":"0123456789abcdef0123456789abcdef-123")", "linkSearchId",
       "absent"},
      {R"("source":"Collector")", "source", "absent"},
      // Each text stops at its own length, one character past it is cut.
      {R"("aiPreferences":{"text":")" + std::string(1001, 't') + "\"}", "aiPreferences",
       R"({"requireNew":false,"noDefects":false,"text":")" + std::string(1000, 't') +
           R"(","autoBuy":false})"},
      {R"("referenceId":")" + std::string(81, 'r') + R"(","referenceDigest":"ref-1")", "reference",
       R"({"id":")" + std::string(80, 'r') + R"(","digest":"ref-1"})"},
      {R"("excludedKeywords":")" + std::string(601, 'x') + "\"", "excludedKeywords",
       "\"" + std::string(600, 'x') + "\""},
      {R"("search":{"name":")" + std::string(81, 'n') + R"(","keywords":")" + std::string(201, 'k') +
           R"(","requirements":[")" + std::string(201, 'q') + R"("]})",
       "search",
       R"({"name":")" + std::string(80, 'n') + R"(","keywords":")" + std::string(200, 'k') +
           R"(","requirements":[")" + std::string(200, 'q') + R"("]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(member_of(c.members, c.name), c.expected) << c.members;
}

// photoTS is a time. Anything that cannot be one is left out rather than stored twice with each queued entry.
TEST(AnalysisInput, PhotoTimeIsCarriedOnlyWhenItCanBeATime) {
  std::string longest;
  for (int i = 0; i < 64; ++i) longest += "é";
  const struct {
    std::string given;
    std::string expected;
  } cases[] = {
      {"1700000000", "1700000000"},
      {"1700000000.5", "1700000000.5"},
      {R"("2026-12-13T11:59:08.123+01:00")", R"("2026-12-13T11:59:08.123+01:00")"},
      // Characters, not bytes: 64 two-byte characters are short enough, one more is not.
      {"\"" + longest + "\"", "\"" + longest + "\""},
      {"\"" + longest + "é\"", "absent"},
      {"\"" + std::string(65, '1') + "\"", "absent"},
      {"\"" + std::string(450'000, '1') + "\"", "absent"},
      {"null", "null"},
      {"true", "true"},
      {"[1700000000]", "absent"},
      {"[]", "absent"},
      {R"({"t":1700000000})", "absent"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(member_of(R"("photoTS":)" + c.given, "photoTS"), c.expected) << c.given.substr(0, 80);
  }
}

TEST(AnalysisInput, PhotosFollowTheLimitOfTheConfiguration) {
  const std::string urls = R"("photoUrls":[")" + photo(1) + R"(",")" + photo(1) +
                           R"(","http://images1.vinted.net/t/x.jpeg","https://example.com/a.jpeg",5,")" +
                           photo(2) + R"(",")" + photo(3) + R"(",")" + photo(4) + R"("])";
  const std::string first_three = "[\"" + photo(1) + "\",\"" + photo(2) + "\",\"" + photo(3) + "\"]";
  EXPECT_EQ(member_of(urls, "photoUrls"), first_three);
  const std::pair<std::string_view, std::string_view> limits[] = {
      {"{}", "absent"},
      {R"({"photoLimit":2})", "absent"},
      {R"({"photoLimit":"x"})", "absent"},
      {R"({"photoLimit":4})", "4"},
      {R"({"photoLimit":5.5})", "6"},
      {R"({"photoLimit":"4"})", "4"},
      {R"({"photoLimit":20})", "8"},
  };
  for (const auto& [config, limit] : limits)
    EXPECT_EQ(member_of(urls, "photoLimit", config), limit) << config;
  EXPECT_EQ(json_literal(member_of(urls, "photoUrls", R"({"photoLimit":4})")).as_array().size(), 4u);
}

// Duplicates of kept links, anywhere in a long list, never take a place; the eight first distinct links do.
TEST(AnalysisInput, DuplicatePhotosAreDroppedUpToTheLimit) {
  JsonArray urls;
  for (int round = 0; round < 3; ++round) {
    for (int n = 1; n <= 10; ++n) {
      urls.emplace_back(photo(n));
      urls.emplace_back(photo(1));
      if (n % 3 == 0) urls.emplace_back("https://example.com/" + std::to_string(n) + ".jpeg");
    }
  }
  JsonObject entry{{"url", kLink}, {"photoUrls", urls}};
  auto input = build_analysis_input(entry, json_literal(R"({"photoLimit":8})"));
  ASSERT_TRUE(input);
  JsonArray expected;
  for (int n = 1; n <= 8; ++n) expected.emplace_back(photo(n));
  EXPECT_EQ(write_json(member(*input, "photoUrls")), write_json(expected));
}

// One submission may carry a very long list of links; sifting it must not compare each with all before it.
TEST(AnalysisInput, PhotoSiftingGrowsLinearly) {
  const auto make = [](std::size_t n) {
    JsonArray urls;
    for (std::size_t i = 0; i < n; ++i) urls.emplace_back(photo(static_cast<int>(i)));
    return Json(JsonObject{{"url", kLink}, {"photoUrls", std::move(urls)}});
  };
  const Json config = json_literal(R"({"photoLimit":8})");
  const double growth = growth_ratio(
      make,
      [&](const Json& entry) {
        auto input = build_analysis_input(entry, config);
        ASSERT_TRUE(input);
        EXPECT_EQ(member(*input, "photoUrls").as_array().size(), 8u);
      },
      2000);
  EXPECT_LT(growth, kLinearGrowthBound);
}

TEST(AnalysisInput, TheUserPromptComesFromTheConfiguration) {
  EXPECT_EQ(member_of("", "userPrompt", R"({"userPrompt":"  Pas de taches.  "})"), R"("Pas de taches.")");
  EXPECT_EQ(member_of("", "userPrompt", R"({"userPrompt":"   "})"), "absent");
  EXPECT_EQ(member_of("", "userPrompt", R"({"userPrompt":["x"]})"), "absent");
  EXPECT_EQ(member_of("", "userPrompt", R"({"userPrompt":")" + std::string(1001, 'u') + "\"}"),
            "\"" + std::string(1000, 'u') + "\"");
  // Only the configuration's members differ between the two builds of one listing.
  Json with = json_literal(input_for(R"("title":"t")", R"({"userPrompt":"p","photoLimit":5})"));
  with.as_object().erase("userPrompt");
  with.as_object().erase("photoLimit");
  Json without = json_literal(input_for(R"("title":"t")"));
  EXPECT_EQ(with, without);
}

TEST(AnalysisInput, AllMembersComeInTheirOrder) {
  const std::string members = R"("photoTS":17,"title":"t","price":3,"currency":"EUR","description":"d",)"
                              R"("photoUrls":[")" +
                              photo(1) +
                              R"("],"referenceId":"r","referenceDigest":"d1",)"
                              R"("excludedKeywords":"x","search":{"name":"n"},"source":"collector")";
  std::string order;
  const Json input = json_literal(input_for(members, R"({"photoLimit":4,"userPrompt":"u"})"));
  for (const auto& item : input.as_object()) order += std::string(item.key()) + " ";
  EXPECT_EQ(order,
            "url domain photoTS title price currency description photoUrls photoLimit seller aiPreferences "
            "sellerProfileAvailable userPrompt reference excludedKeywords search source ");
}

}  // namespace
}  // namespace kr::test
