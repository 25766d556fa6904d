/*
 * Judges marketplace listings against a watchlist alert and returns a JSON verdict for each:
 * either {ok: true} or {ok: false, code, reason}, with the reason in French. read_alert pulls
 * everything the checks need from the watchlist into an Alert once. judge then applies the checks
 * in a fixed order: keywords, excluded terms, currency, price, and then brand, size and condition
 * only when attributes is set. prefilter_check runs judge over the first `limit` listings of a
 * batch, and prefilter_listing judges a single listing. Brand and size are compared in their
 * compact_text forms on both sides.
 */
#include "listing/prefilter.hpp"

#include "base/substring_search.hpp"
#include "base/text.hpp"
#include "listing/excluded_words.hpp"
#include "listing/item_page.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <cmath>

namespace kr {
namespace {

// Caps passed to keyword_list on how many brand and size entries are read from the watchlist.
constexpr std::size_t kMaxBrandFilters = 10;
constexpr std::size_t kMaxSizeFilters = 15;

// The accepted condition ids are 1, 2, 3, 4 and 6, so 5 is rejected. Because the test is on a
// double, a value such as 2.5 is rejected too.
bool is_condition_id(double value) {
  return value == 1 || value == 2 || value == 3 || value == 4 || value == 6;
}

std::vector<std::string> compact_all(const std::vector<std::string>& texts) {
  std::vector<std::string> out;
  out.reserve(texts.size());
  for (const auto& text : texts) out.push_back(compact_text(text));
  return out;
}

// Compacts the text once and looks for an exact match among entries that are already compact.
bool has_compact(const std::vector<std::string>& compacts, std::string_view text) {
  const std::string compact = compact_text(text);
  return std::ranges::find(compacts, compact) != compacts.end();
}

// A label matches when its whole compact form, or the compact form of any piece split on ',', '/'
// or '|', equals a filter entry. For "M / 38", the parts are the whole label plus "M" and "38",
// each compacted. Empty pieces are dropped, so "S,,M" adds only two pieces.
bool label_matches_compacts(std::string_view label, const std::vector<std::string>& compacts) {
  std::vector<std::string> parts;
  if (auto whole = compact_text(label); !whole.empty()) parts.push_back(std::move(whole));
  std::size_t begin = 0;
  while (true) {
    // When no separator is left, substr with npos takes the rest of the label.
    const std::size_t end = label.find_first_of(",/|", begin);
    if (auto piece = compact_text(label.substr(begin, end == std::string_view::npos ? end : end - begin));
        !piece.empty())
      parts.push_back(std::move(piece));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  for (const auto& entry : compacts)
    if (std::ranges::find(parts, entry) != parts.end()) return true;
  return false;
}

// Wraps text in French guillemets with inner spaces. It is used to quote terms in reasons.
std::string quoted(std::string_view text) {
  return "\u00AB " + std::string(text) + " \u00BB";
}

Json fail(std::string_view code, std::string reason) {
  JsonObject verdict;
  verdict["ok"] = false;
  verdict["code"] = code;
  verdict["reason"] = std::move(reason);
  return verdict;
}

Json pass() {
  JsonObject verdict;
  verdict["ok"] = true;
  return verdict;
}

// Everything a verdict needs from the alert. It depends on the alert alone, so a batch reads it once and
// every listing is judged exactly as if it had been read for that listing.
struct Alert {
  // When this is false, read_alert returns early and leaves every other field at its default.
  // judge rejects before reading any of them.
  bool has_keywords = false;
  std::vector<std::vector<SubstringSearch>> alternatives;
  std::vector<ExcludedTerm> excluded;
  std::string currency;
  std::optional<double> price_min;
  std::optional<double> price_max;
  std::vector<std::string> brands;  // compact forms
  std::vector<std::string> sizes;   // compact forms
  std::vector<int> status_ids;
};

Alert read_alert(const Json& watchlist) {
  Alert alert;
  const std::string keywords = json_text(member(watchlist, "keywords"));
  alert.has_keywords = !trim_white_space(keywords).empty();
  if (!alert.has_keywords) return alert;
  // Each '/'-separated alternative becomes a list of word searches. A title passes when every word
  // of at least one alternative occurs in it.
  for (const auto& words : keyword_alternatives(keywords)) {
    auto& searches = alert.alternatives.emplace_back();
    for (const auto& word : words) searches.emplace_back(word);
  }
  alert.excluded = prepare_excluded_terms(excluded_keywords(watchlist));
  alert.currency = expected_currency(watchlist);
  alert.price_min = positive_number(member(watchlist, "priceMin"));
  alert.price_max = positive_number(member(watchlist, "priceMax"));
  alert.brands = compact_all(keyword_list(member(watchlist, "brandNames"), kMaxBrandFilters));
  alert.sizes = compact_all(keyword_list(member(watchlist, "sizeLabels"), kMaxSizeFilters));
  alert.status_ids = status_id_filter(watchlist);
  return alert;
}

bool title_has_keywords(const Json& listing, const Alert& alert) {
  // The title is folded with fold_text, the same way keyword_alternatives folds the keywords, so
  // both sides are compared in folded form.
  const std::string title = fold_text(json_text(member(listing, "title")));
  return std::ranges::any_of(alert.alternatives, [&](const std::vector<SubstringSearch>& words) {
    return std::ranges::all_of(words, [&](const SubstringSearch& word) { return word.occurs_in(title); });
  });
}

std::optional<int> listing_status_id(const Json& listing) {
  // A statusId is used only when it is a known condition id. Otherwise the status text is tried,
  // then the statusHint text.
  if (auto id = json_integer(member(listing, "statusId")); id && is_condition_id(static_cast<double>(*id)))
    return static_cast<int>(*id);
  if (auto id = status_from_text(listing)) return id;
  return status_from_hint(listing);
}

Result<Json> judge(const Json& listing, const Alert& alert, bool attributes) {
  // Checks run in order and the first failure returns. Price is never checked for a listing that
  // already failed on keywords.
  if (!alert.has_keywords) return fail("no_keywords", "alerte sans mot-clé");
  if (!title_has_keywords(listing, alert)) return fail("keywords", "mots-clés absents du titre");

  const Json& description = member(listing, "description");
  // The description is left out when it is not truthy. Without it, excluded terms are searched in
  // the title alone.
  const std::string text = json_text(member(listing, "title")) + "\n|\n" +
                           (json_truthy(description) ? json_text(description) : std::string());
  auto term = match_excluded_terms(text, alert.excluded);
  // A matching error aborts the verdict instead of counting as no exclusion. An empty term means
  // nothing matched.
  if (!term) return std::unexpected(term.error());
  if (!term->empty()) return fail("excluded", "mot exclu " + quoted(*term));

  const Json& currency = member(listing, "currency");
  // A currency that is missing, not a string, or different from the expected one fails. A missing
  // currency is named "inconnue".
  if (const auto* text_currency = currency.if_string(); !text_currency || *text_currency != alert.currency) {
    const std::string named = json_truthy(currency) ? json_text(currency) : std::string("inconnue");
    return fail("currency", "devise " + named + " au lieu de " + alert.currency);
  }

  // The bounds are inclusive. With priceMin 20, a price of 20 passes and 19.99 fails.
  const double price = json_to_number(member(listing, "price"));
  if (alert.price_min && price < *alert.price_min)
    return fail("price_min",
                "prix " + number_text(price) + " sous le minimum (" + number_text(*alert.price_min) + ")");
  if (alert.price_max && price > *alert.price_max)
    return fail("price_max", "prix " + number_text(price) + " au-dessus du budget (" +
                                 number_text(*alert.price_max) + ")");

  if (!attributes) return pass();

  // The brand filter applies only when both the filter and the listing's brand are non-empty. A
  // listing with no brand passes.
  if (const Json& brand = member(listing, "brand"); !alert.brands.empty() && json_truthy(brand)) {
    const std::string b(trim_white_space(json_text(brand)));
    if (!b.empty() && !has_compact(alert.brands, b))
      return fail("brand", "marque " + quoted(b) + " hors filtre");
  }
  if (const Json& size = member(listing, "size"); !alert.sizes.empty() && json_truthy(size)) {
    const std::string s(trim_white_space(json_text(size)));
    if (!s.empty() && !label_matches_compacts(s, alert.sizes))
      return fail("size", "taille " + quoted(s) + " hors filtre");
  }
  // A listing whose condition cannot be determined passes. A known condition that is not in the
  // filter fails.
  if (!alert.status_ids.empty()) {
    if (auto id = listing_status_id(listing);
        id && std::ranges::find(alert.status_ids, *id) == alert.status_ids.end())
      return fail("status", "état " + quoted(condition_display_label(*id)) + " hors filtre");
  }
  return pass();
}

}  // namespace

Result<JsonArray> prefilter_check(const JsonArray& listings, std::size_t limit, const Json& request_data,
                                  bool attributes) {
  const Alert alert = read_alert(member(request_data, "watchlist"));
  // Listings beyond the limit get no verdict. If any judge call errors, the verdicts gathered so
  // far are discarded.
  const std::size_t count = std::min(listings.size(), limit);
  JsonArray verdicts;
  verdicts.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    auto verdict = judge(listings[i], alert, attributes);
    if (!verdict) return std::unexpected(verdict.error());
    verdicts.push_back(std::move(*verdict));
  }
  return verdicts;
}

Result<Json> prefilter_listing(const Json& listing, const Json& watchlist, bool attributes) {
  return judge(listing, read_alert(watchlist), attributes);
}

// Splits on '/', folds each alternative, and then splits it into words on white-space code points.
// For example, "nike air / adidas" gives [[nike, air], [adidas]] in folded form. Alternatives with
// no words are dropped, so "a//b" gives two.
std::vector<std::vector<std::string>> keyword_alternatives(std::string_view keywords) {
  std::vector<std::vector<std::string>> alternatives;
  std::size_t begin = 0;
  while (true) {
    const std::size_t end = keywords.find('/', begin);
    const std::string folded =
        fold_text(keywords.substr(begin, end == std::string_view::npos ? end : end - begin));
    std::vector<std::string> words;
    std::size_t pos = 0;
    std::size_t word_start = std::string::npos;
    while (pos < folded.size()) {
      const std::size_t start = pos;
      // next_code_point advances pos past a whole code point, so multi-byte characters are never
      // cut.
      const bool space = is_white_space(next_code_point(folded, pos));
      if (space && word_start != std::string::npos) {
        words.push_back(folded.substr(word_start, start - word_start));
        word_start = std::string::npos;
      } else if (!space && word_start == std::string::npos) {
        word_start = start;
      }
    }
    // Flushes the last word when the text does not end in white space.
    if (word_start != std::string::npos) words.push_back(folded.substr(word_start));
    if (!words.empty()) alternatives.push_back(std::move(words));
    if (end == std::string_view::npos) break;
    begin = end + 1;
  }
  return alternatives;
}

// This public wrapper compacts the whole list on every call, while judge uses the lists already
// compacted in Alert.
bool list_has_compact(const std::vector<std::string>& list, std::string_view text) {
  return has_compact(compact_all(list), text);
}

bool label_matches_filter(std::string_view label, const std::vector<std::string>& filter) {
  return label_matches_compacts(label, compact_all(filter));
}

std::vector<int> status_id_filter(const Json& watchlist) {
  std::vector<int> ids;
  // A missing or non-array statusIds gives an empty list, which judge treats as no condition
  // filter.
  const auto* array = member(watchlist, "statusIds").if_array();
  if (!array) return ids;
  for (const auto& element : *array) {
    const double value = json_to_number(element);
    if (!is_condition_id(value)) continue;
    const int id = static_cast<int>(value);
    // Duplicates are dropped, and first-seen order is kept.
    if (std::ranges::find(ids, id) == ids.end()) ids.push_back(id);
  }
  return ids;
}

std::optional<int> status_from_text(const Json& listing) {
  return condition_status_id(json_text(member(listing, "status")));
}

std::optional<int> status_from_hint(const Json& listing) {
  return condition_status_id(json_text(member(listing, "statusHint")));
}

}  // namespace kr
