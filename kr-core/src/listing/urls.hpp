// Marketplace domains and links: which domains and hosts belong to the marketplace, which photo links may
// be downloaded, the canonical purchase link of a listing and the currency a site implies.
#pragma once

#include "base/js.hpp"
#include "base/url.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view kSiteName = "vinted";
inline constexpr std::string_view kImageHost = "vinted.net";
// As a pattern alternative, in this order.
inline constexpr std::string_view kSuffixPattern = R"(fr|be|de|it|es|nl|pl|com|co\.uk)";
inline constexpr std::string_view kDefaultDomain = "vinted.fr";

std::string normalize_domain(std::string_view text);
std::optional<std::string> host_domain(const std::optional<Url>& url);
bool is_marketplace_domain(std::string_view text);
bool is_marketplace_www_host(std::string_view text);
std::string listing_domain(const Json& value);
std::string expected_currency(const Json& watchlist);
std::string normalize_buy_url(const Json& entry);
bool is_marketplace_photo_url(std::string_view text);
std::optional<std::string> item_id_from_url(std::string_view text);
// Whether two links name one item: the same link, or the same item id (the slug follows the title).
bool same_item(std::string_view a, std::string_view b);
std::optional<std::string> item_page_url(std::string_view base, const std::optional<std::string>& id);

}  // namespace kr
