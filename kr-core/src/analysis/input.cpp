#include "analysis/input.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace kr {

namespace {

std::string_view text_or_empty(const Json& value) {
  return value.is_string() ? std::string_view(value.get_string()) : std::string_view();
}

std::string cut(const Json& value, std::size_t n) {
  return first_chars(text_or_empty(value), n);
}

std::string cut_and_trim(const Json& value, std::size_t n) {
  return std::string(trim_white_space(cut(value, n)));
}

Json number_or_null(const Json& value) {
  return value.is_number() ? number_value(value.to_number<double>()) : Json();
}

// The listing's time as given, when it can be one. The queued entry holds it twice (the fingerprint repeats
// the input), so a long text or a nested value would take room from every other stored result.
std::optional<Json> photo_time(const Json& value) {
  if (value.is_array() || value.is_object()) return std::nullopt;
  if (const boost::json::string* text = value.if_string();
      text != nullptr && first_chars(*text, kMaxPhotoTimeChars).size() != text->size())
    return std::nullopt;
  return value;
}

std::string link_domain(const std::string& link) {
  const auto url = parse_url(link);
  if (!url || !url->host) return "";
  std::string host = *url->host;
  if (host.size() >= 4 && host.starts_with("www.")) host.erase(0, 4);
  return host;
}

JsonArray photo_links(const Json& urls, std::size_t limit) {
  JsonArray kept;
  if (!urls.is_array()) return kept;
  for (const Json& url : urls.get_array()) {
    // The walk ends with the limit, so the duplicate check looks through a handful of links at most.
    if (kept.size() >= limit) break;
    if (!url.is_string()) continue;
    const std::string_view text = url.get_string();
    if (std::ranges::any_of(kept, [&](const Json& link) { return link.get_string() == text; })) continue;
    if (is_marketplace_photo_url(text)) kept.emplace_back(text);
  }
  return kept;
}

JsonObject seller_of(const Json& entry) {
  JsonObject seller;
  seller["stars"] = number_or_null(member(entry, "stars"));
  const Json& reviews = member(entry, "sellerReviews");
  if (auto count = reviews.is_number() ? json_integer(reviews) : std::nullopt) {
    seller["reviews"] = *count;
  } else {
    seller["reviews"] = nullptr;
  }
  return seller;
}

JsonObject preferences_of(const Json& entry) {
  const Json& preferences = member(entry, "aiPreferences");
  JsonObject out;
  out["requireNew"] = is_true(member(preferences, "requireNew"));
  out["noDefects"] = is_true(member(preferences, "noDefects"));
  out["text"] = cut(member(preferences, "text"), 1000);
  out["autoBuy"] = is_true(member(preferences, "autoBuy"));
  return out;
}

std::optional<JsonObject> reference_of(const Json& entry) {
  static const Regex digest_form = Regex::fixed("^[A-Za-z0-9_.:-]{1,60}$");
  const Json& digest = member(entry, "referenceDigest");
  if (!digest.is_string() || !digest_form.test_or_abort(digest.get_string())) return std::nullopt;
  std::string id = cut(member(entry, "referenceId"), 80);
  if (id.empty()) return std::nullopt;
  JsonObject reference;
  reference["id"] = std::move(id);
  reference["digest"] = digest;
  return reference;
}

std::optional<JsonObject> search_of(const Json& entry) {
  const Json& search = member(entry, "search");
  std::string name = cut_and_trim(member(search, "name"), 80);
  std::string keywords = cut_and_trim(member(search, "keywords"), 200);
  if (name.empty() && keywords.empty()) return std::nullopt;
  JsonObject out;
  out["name"] = std::move(name);
  out["keywords"] = std::move(keywords);
  const Json& requirements = member(search, "requirements");
  if (requirements.is_array()) {
    JsonArray kept;
    const JsonArray& all = requirements.get_array();
    for (std::size_t i = 0; i < all.size() && i < 3; ++i) {
      if (!all[i].is_string()) continue;
      std::string text = cut_and_trim(all[i], 200);
      if (!text.empty()) kept.emplace_back(std::move(text));
    }
    if (!kept.empty()) out["requirements"] = std::move(kept);
  }
  return out;
}

}  // namespace

std::size_t photo_limit(const Json& ai_config) {
  const double limit = json_to_number(member(ai_config, "photoLimit"));
  if (!std::isfinite(limit)) return 3;
  return static_cast<std::size_t>(std::clamp(std::round(limit), 3.0, double(kMaxPhotoLimit)));
}

Result<JsonObject> build_listing_input(const Json& entry) {
  std::string link = normalize_buy_url(entry);
  if (link.empty()) return std::unexpected(std::string(kBadListingLink));

  JsonObject input;
  std::string domain = link_domain(link);
  input["url"] = std::move(link);
  input["domain"] = std::move(domain);
  if (entry.is_object()) {
    if (const Json* given = entry.get_object().if_contains("photoTS")) {
      if (std::optional<Json> time = photo_time(*given)) input["photoTS"] = std::move(*time);
    }
  }
  input["title"] = cut(member(entry, "title"), 500);
  input["price"] = number_or_null(member(entry, "price"));
  input["currency"] = cut(member(entry, "currency"), 8);
  input["description"] = cut(member(entry, "description"), 4000);
  input["photoUrls"] = photo_links(member(entry, "photoUrls"), kMaxPhotoLimit);
  input["seller"] = seller_of(entry);
  input["aiPreferences"] = preferences_of(entry);
  input["sellerProfileAvailable"] = false;
  if (auto reference = reference_of(entry)) input["reference"] = std::move(*reference);
  if (std::string excluded = cut_and_trim(member(entry, "excludedKeywords"), 600); !excluded.empty()) {
    input["excludedKeywords"] = std::move(excluded);
  }
  if (auto search = search_of(entry)) input["search"] = std::move(*search);
  const Json& source = member(entry, "source");
  if (source.is_string() && source.get_string() == "collector") {
    input["source"] = "collector";
  } else if (source.is_string() && source.get_string() == "orvane-server") {
    static const Regex id_form = Regex::fixed("(?i)^[0-9a-f-]{36}$");
    const Json& link_search = member(entry, "linkSearchId");
    if (link_search.is_string() && id_form.test_or_abort(link_search.get_string())) {
      input["source"] = "orvane-server";
      input["linkSearchId"] = link_search;
    }
  }
  return input;
}

JsonObject with_ai_config(const JsonObject& listing, const Json& ai_config) {
  const std::size_t limit = photo_limit(ai_config);
  std::string prompt = cut_and_trim(member(ai_config, "userPrompt"), kMaxUserPromptChars);
  JsonObject input;
  input.reserve(listing.size() + 2);
  for (const auto& [key, value] : listing) {
    if (key == "photoUrls") {
      // The links were kept in order up to the greatest limit: the first `limit` are those this one keeps.
      const JsonArray& links = value.as_array();
      input[key] = JsonArray(links.begin(), links.begin() + std::min(limit, links.size()));
      if (limit != 3) input["photoLimit"] = limit;
      continue;
    }
    input[key] = value;
    if (key == "sellerProfileAvailable" && !prompt.empty()) input["userPrompt"] = std::move(prompt);
  }
  return input;
}

Result<JsonObject> build_analysis_input(const Json& entry, const Json& ai_config) {
  Result<JsonObject> listing = build_listing_input(entry);
  if (!listing) return listing;
  return with_ai_config(*listing, ai_config);
}

}  // namespace kr
