/*
 * Table-driven tests for the URL and domain helpers of listings. normalize_domain and host_domain
 * reduce text or a parsed URL to a bare lower-case domain, and is_marketplace_domain and
 * is_marketplace_www_host match exact listed names. listing_domain, expected_currency and
 * normalize_buy_url read watchlist or entry JSON and build on these. The remaining tests cover
 * photo hosts, item ids in links, whether two links are one item, and item page links.
 */
#include "listing/urls.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace kr {
namespace {

using test::json_literal;

TEST(NormalizeDomain, StripsSchemeWwwAndPathThenLowerCases) {
  struct Case {
    std::string_view text;
    std::string_view domain;
  } cases[] = {
      {"https://www.Vinted.DE/items/1-robe", "vinted.de"},
      {"http://www.vinted.it", "vinted.it"},
      {"vinted.fr", "vinted.fr"},
      // The prefix tests keep their letter case; lower-casing comes last.
      {"HTTPS://www.vinted.fr/items/1", "https:"},
      {"WWW.VINTED.FR", "www.vinted.fr"},
      {"https://www.vinted.fr:8080/x", "vinted.fr:8080"},
      // Full Unicode lower case: a final sigma only at the end of a word.
      {"https://www.ΟΔΟΣ/x", "οδος"},
      {"ΟΔΟΣ.gr", "οδοσ.gr"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_domain(c.text), c.domain) << c.text;
}

// Unlike normalize_domain, host_domain drops the port because it works on the parsed host; a URL
// with no host, or no URL at all, gives nullopt.
TEST(HostDomain, NormalisesTheParsedHost) {
  EXPECT_EQ(host_domain(parse_url("https://www.Vinted.fr:8080/x")), "vinted.fr");
  EXPECT_EQ(host_domain(parse_url("mailto:someone@example.com")), std::nullopt);
  EXPECT_EQ(host_domain(std::nullopt), std::nullopt);
}

TEST(MarketplaceDomain, WholeTextSiteNameAndListedSuffix) {
  struct Case {
    std::string text;
    bool domain;
    bool www_host;
  } cases[] = {
      {"vinted.fr", true, false},
      {"vinted.co.uk", true, false},
      {"vinted.com", true, false},
      {"www.vinted.pl", false, true},
      {"www.vinted.co.uk", false, true},
      {"vinted.couk", false, false},
      {"vinted.us", false, false},
      {"Vinted.fr", false, false},
      {"WWW.vinted.fr", false, false},
      {"vinted.fr\n", false, false},
      {"www.vinted.fr.evil.com", false, false},
      {"images1.vinted.fr", false, false},
      {"vinted.fr\xFF", false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_marketplace_domain(c.text), c.domain) << c.text;
    EXPECT_EQ(is_marketplace_www_host(c.text), c.www_host) << c.text;
  }
}

// JSON null, false, 0 and "" fall back to the default domain. Other strings are trimmed and
// normalised, and the result need not be a listed domain, as example.com shows.
TEST(ListingDomain, DefaultsWhenFalsyElseTrimsAndNormalises) {
  struct Case {
    std::string_view value;  // JSON
    std::string_view domain;
  } cases[] = {
      {"null", "vinted.fr"},
      {"false", "vinted.fr"},
      {"0", "vinted.fr"},
      {R"("")", "vinted.fr"},
      {R"("  vinted.de  ")", "vinted.de"},
      {R"("https://www.vinted.co.uk/catalog")", "vinted.co.uk"},
      {R"("Example.COM")", "example.com"},
  };
  for (const auto& c : cases) EXPECT_EQ(listing_domain(json_literal(c.value)), c.domain) << c.value;
}

// A non-empty currency string is returned verbatim, spaces included. Otherwise the normalised
// domain picks GBP or PLN for those two sites and EUR for any other or missing domain. A
// non-object watchlist also gives EUR.
TEST(ExpectedCurrency, OwnCurrencyElseFromTheDomain) {
  struct Case {
    std::string_view watchlist;  // JSON
    std::string_view currency;
  } cases[] = {
      {R"({"currency":"EUR","domain":"vinted.pl"})", "EUR"},
      {R"({"domain":"vinted.co.uk"})", "GBP"},
      {R"({"domain":"https://www.vinted.pl/"})", "PLN"},
      {R"({"domain":"vinted.de"})", "EUR"},
      {R"({"domain":"example.com"})", "EUR"},
      {R"({"currency":"","domain":"vinted.co.uk"})", "GBP"},
      {R"({"currency":" usd "})", " usd "},
      {R"({})", "EUR"},
      {R"([1])", "EUR"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(expected_currency(json_literal(c.watchlist)), c.currency) << c.watchlist;
}

TEST(NormalizeBuyUrl, CanonicalLinkOrEmpty) {
  struct Case {
    std::string_view entry;  // JSON
    std::string_view link;
  } cases[] = {
      {R"({"url":"/items/123-robe?ref=x#top","domain":"vinted.de"})", "https://www.vinted.de/items/123-robe"},
      {R"({"url":"/items/123-robe?ref=x#top"})", "https://www.vinted.fr/items/123-robe"},
      {R"({"url":"items/5"})", "https://www.vinted.fr/items/5"},
      {R"({"url":"","buyUrl":"https://www.vinted.it/items/9"})", "https://www.vinted.it/items/9"},
      {R"({"url":"https://www.vinted.fr:443/items/1"})", "https://www.vinted.fr/items/1"},
      {R"({"url":"https://www.VINTED.fr/items/1"})", "https://www.vinted.fr/items/1"},
      // A domain off the list, or not written exactly, falls back to the default one.
      {R"({"url":"/items/1","domain":"example.com"})", "https://www.vinted.fr/items/1"},
      {R"({"url":"/items/1","domain":"www.vinted.de"})", "https://www.vinted.fr/items/1"},
      {R"({"url":"/items/1","domain":" vinted.de"})", "https://www.vinted.fr/items/1"},
      // An absolute link keeps its own marketplace host.
      {R"({"url":"https://www.vinted.be/items/4-x","domain":"vinted.de"})",
       "https://www.vinted.be/items/4-x"},
      // Written on an extension page: re-based onto the marketplace, query and fragment dropped.
      {R"({"url":"chrome-extension://abcdef/items/77-x?q=1#f"})", "https://www.vinted.fr/items/77-x"},
      {R"({"url":"chrome-extension://abcdef//evil.com/items/77-x"})", ""},
      {R"({"url":"http://www.vinted.fr/items/1"})", ""},
      {R"({"url":"https://user@www.vinted.fr/items/1"})", ""},
      {R"({"url":"https://:secret@www.vinted.fr/items/1"})", ""},
      {R"({"url":"https://www.vinted.fr:8443/items/1"})", ""},
      {R"({"url":"https://vinted.fr/items/1"})", ""},
      {R"({"url":"https://www.example.com/items/1"})", ""},
      {R"({"url":"/items/abc"})", ""},
      {R"({"url":"/items/123/"})", ""},
      {R"({"url":"/member/5"})", ""},
      {R"({"url":"https://[::1"})", ""},
      {R"({})", ""},
      {R"("/items/1")", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_buy_url(json_literal(c.entry)), c.link) << c.entry;
}

// The host, compared without case, must be one label before the image domain. The scheme must be
// https, with no user info and no port other than 443.
TEST(MarketplacePhotoUrl, OneLabelBeforeTheImageHostOverPlainHttps) {
  struct Case {
    std::string_view text;
    bool photo;
  } cases[] = {
      {"https://images1.vinted.net/t/abc/f800/1.jpeg?s=x", true},
      {"https://IMAGES1.Vinted.NET/x.jpg", true},
      {"https://images1.vinted.net:443/x.jpg", true},
      {"https://a.images1.vinted.net/x.jpg", false},
      {"https://vinted.net/x.jpg", false},
      {"https://images1.vintedxnet/x.jpg", false},
      {"https://images1.vinted.net.evil.com/x.jpg", false},
      {"http://images1.vinted.net/x.jpg", false},
      {"https://images1.vinted.net:8080/x.jpg", false},
      {"https://user@images1.vinted.net/x.jpg", false},
      {"/t/abc.jpg", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_marketplace_photo_url(c.text), c.photo) << c.text;
}

// The first /items/ segment wins, and non-ASCII decimal digits come back as the same bytes.
TEST(ItemIdFromUrl, FirstItemPathDigits) {
  struct Case {
    std::string_view text;
    std::optional<std::string> id;
  } cases[] = {
      {"/items/12345-shoes", "12345"},
      {"https://www.vinted.fr/items/7/items/8", "7"},
      {"https://www.vinted.fr/items/abc", std::nullopt},
      {"https://www.vinted.fr/member/5", std::nullopt},
      // Any Unicode decimal digits.
      {"/items/\u0661\u0662\u0663", "\u0661\u0662\u0663"},
  };
  for (const auto& c : cases) EXPECT_EQ(item_id_from_url(c.text), c.id) << c.text;
}

// One item: the same link, or the same item id whatever the slug; links without an item id are one item
// only when they are the same link.
TEST(SameItem, SameLinkOrSameItemId) {
  struct Case {
    std::string_view a;
    std::string_view b;
    bool same;
  } cases[] = {
      {"https://www.vinted.fr/items/4242-jean-501", "https://www.vinted.fr/items/4242-jean-501", true},
      {"https://www.vinted.fr/items/4242-jean-501", "https://www.vinted.fr/items/4242-ancien-titre", true},
      {"https://www.vinted.fr/items/4242-jean-501", "https://www.vinted.fr/items/4243-jean-501", false},
      {"https://www.vinted.fr/items/4242", "https://www.vinted.fr/member/4242", false},
      {"https://www.vinted.fr/member/5", "https://www.vinted.fr/member/5", true},
      {"https://www.vinted.fr/member/5", "https://www.vinted.fr/member/6", false},
      {"https://www.vinted.fr/items/abc", "https://www.vinted.fr/items/xyz", false},
  };
  // Each pair is checked in both orders, so same_item must be symmetric.
  for (const auto& c : cases) {
    EXPECT_EQ(same_item(c.a, c.b), c.same) << c.a << " " << c.b;
    EXPECT_EQ(same_item(c.b, c.a), c.same) << c.b << " " << c.a;
  }
}

// No id gives no link.
TEST(ItemPageUrl, BaseItemsId) {
  EXPECT_EQ(item_page_url("https://www.vinted.fr", "42"), "https://www.vinted.fr/items/42");
  EXPECT_EQ(item_page_url("https://www.vinted.fr", std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace kr
