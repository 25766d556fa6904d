/*
 * Normalises domain texts, recognises marketplace domains and www hosts with anchored patterns
 * built from the site name and suffix list, and turns a listing entry's link into a canonical
 * https item link on a marketplace www host. Each pattern is compiled once in a function-local
 * static. The same domain reading decides the expected currency, and item ids are taken from
 * "/items/<digits>" paths to compare links and build page links.
 */
#include "listing/urls.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

namespace kr {
namespace {

std::string domain_pattern(std::string_view prefix) {
  std::string pattern = "^";
  pattern.append(prefix).append(kSiteName).append("\\.(?:").append(kSuffixPattern).append(")$");
  return pattern;
}

// A text that is not UTF-8 cannot be a marketplace name; the matcher reports it as an error, read as "no".
bool matches(const Regex& regex, std::string_view text) {
  return regex.test(text).value_or(false);
}

std::string_view without_prefix(std::string_view text, std::string_view prefix) {
  if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  return text;
}

}  // namespace

std::string normalize_domain(std::string_view text) {
  if (text.starts_with("https://")) {
    text.remove_prefix(8);
  } else {
    text = without_prefix(text, "http://");
  }
  text = without_prefix(text, "www.");
  text = text.substr(0, text.find('/'));
  return lower_case(text);
}

std::optional<std::string> host_domain(const std::optional<Url>& url) {
  if (!url || !url->host) return std::nullopt;
  return normalize_domain(*url->host);
}

bool is_marketplace_domain(std::string_view text) {
  static const Regex kDomain = Regex::fixed(domain_pattern(""));
  return matches(kDomain, text);
}

bool is_marketplace_www_host(std::string_view text) {
  static const Regex kWwwHost = Regex::fixed(domain_pattern("www\\."));
  return matches(kWwwHost, text);
}

std::string listing_domain(const Json& value) {
  // A value that json_truthy rejects gives the default domain, which expected_currency then reads
  // as EUR.
  if (!json_truthy(value)) return std::string(kDefaultDomain);
  return normalize_domain(trim_white_space(json_text(value)));
}

// A truthy "currency" member wins as it stands. Otherwise the domain decides: ".co.uk" gives GBP,
// ".pl" gives PLN, and every other domain, including an unknown one, gives EUR.
std::string expected_currency(const Json& watchlist) {
  const Json& currency = member(watchlist, "currency");
  if (json_truthy(currency)) return json_text(currency);
  const std::string domain = listing_domain(member(watchlist, "domain"));
  const std::string site = std::string(kSiteName) + ".";
  if (domain == site + "co.uk") return "GBP";
  if (domain == site + "pl") return "PLN";
  return "EUR";
}

std::string normalize_buy_url(const Json& entry) {
  static const Regex kItemPath = Regex::fixed(R"(^/items/\d+(?:-|$))");
  const Json& url_member = member(entry, "url");
  // "url" is preferred when truthy; otherwise "buyUrl" is used.
  const std::string link = json_text(json_truthy(url_member) ? url_member : member(entry, "buyUrl"));

  std::string domain = json_text(member(entry, "domain"));
  // An entry domain that is not a marketplace domain falls back to the default, so relative links
  // always resolve against a marketplace www base.
  if (domain.empty() || !is_marketplace_domain(domain)) domain = kDefaultDomain;
  const auto base = parse_url("https://www." + domain + "/");
  if (!base) return {};

  auto url = parse_url(link, &*base);
  if (!url) return {};
  // A link written on an extension page resolves against that page; only its path is the listing's.
  if (url->scheme == "chrome-extension") {
    url = parse_url(url->path, &*base);
    if (!url) return {};
  }

  const bool accepted = url->scheme == "https" && url->username.empty() && url->password.empty() &&
                        !url->port && url->host && is_marketplace_www_host(*url->host) &&
                        matches(kItemPath, url->path);
  if (!accepted) return {};
  // Query and fragment are dropped so that one item always gives one link; the empty string is the
  // refusal for every failed step.
  url->query.reset();
  url->fragment.reset();
  return url->href();
}

bool is_marketplace_photo_url(std::string_view text) {
  // Matched without regard to case, the host must be exactly one label of letters, digits or
  // hyphens before the image host; the bare image host or a two-label prefix fails.
  static const Regex kPhotoHost = Regex::fixed("(?i)^[a-z0-9-]+\\." + Regex::escape(kImageHost) + "$");
  const auto url = parse_url(text);
  return url && url->scheme == "https" && url->username.empty() && url->password.empty() && !url->port &&
         url->host && matches(kPhotoHost, *url->host);
}

std::optional<std::string> item_id_from_url(std::string_view text) {
  static const Regex kItemId = Regex::fixed(R"(/items/(\d+))");
  // The first "/items/<digits>" anywhere in the text is taken, with the slug left out; a matcher
  // error and a missing match both give none.
  const auto found = kItemId.find(text);
  if (!found || !*found) return std::nullopt;
  return std::string((*found)->group(text, 1));
}

bool same_item(std::string_view a, std::string_view b) {
  // Besides identical texts, both links must yield an id and the ids must be equal; two different
  // links without ids never match.
  if (a == b) return true;
  const std::optional<std::string> item = item_id_from_url(a);
  return item && item == item_id_from_url(b);
}

std::optional<std::string> item_page_url(std::string_view base, const std::optional<std::string>& id) {
  if (!id) return std::nullopt;
  return std::string(base) + "/items/" + *id;
}

}  // namespace kr
