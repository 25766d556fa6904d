/*
 * Turns the marketplace's payment data into a short list of options without duplicates, and builds
 * the vintedPayment storage record from that list. list_payment_means reads the saved cards first
 * and the other pay-in methods second, then picks the selected key only among options already
 * listed. Labels come from loosely named fields, each tried in a fixed order of alternative names.
 * Both record writers turn options into records through payment_option_record; the settings writer
 * also merges in the previous record.
 */
#include "checkout/payment_means.hpp"

#include "base/regex.hpp"
#include "checkout/redact.hpp"

#include <unicode/uchar.h>

#include <algorithm>

namespace kr {

namespace {

// Caps each source array: position counts every entry, skipped ones included, so nothing after the
// tenth entry is ever read.
constexpr std::size_t kMaxListed = 10;

// A regex test that cannot run counts as no match.
bool matches(const Regex& pattern, std::string_view text) {
  const auto found = pattern.test(text);
  return found && *found;
}

bool is_google(std::string_view text) {
  static const Regex r = Regex::fixed("(?i)google");
  return matches(r, text);
}

bool listed(const std::vector<PaymentOption>& options, std::string_view key) {
  return std::ranges::any_of(options, [&](const PaymentOption& o) { return o.key == key; });
}

// Names are tried in order, so "id" wins over "card_id" and "public_id" when several are set.
const Json& first_not_null(const Json& value, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) {
    if (const Json& m = member(value, name); !m.is_null()) return m;
  }
  return member(Json(), "");
}

// Only non-blank strings with no run of six or more digits qualify, so text that may carry a full
// card number is passed over; a regex error also skips the field.
std::optional<std::string> label_candidate(const Json& card) {
  static const Regex six_digits = Regex::fixed(R"(\d{6,})");
  for (const std::string_view name : {"display_name", "title", "name", "label"}) {
    const Json& m = member(card, name);
    if (!m.is_string()) continue;
    const std::string_view text = m.get_string();
    if (trim_white_space(text).empty()) continue;
    const auto digits = six_digits.test(text);
    if (!digits || *digits) continue;
    return std::string(text);
  }
  return std::nullopt;
}

// Accepts 2 to 20 ASCII letters or spaces after trimming, then makes the first letter upper case
// and the rest lower case: " VISA " gives "Visa" and "master Card" gives "Master card".
std::optional<std::string> brand_of(const Json& card) {
  static const Regex brand = Regex::fixed("^[A-Za-z ]{2,20}$");
  for (const std::string_view name : {"brand", "card_brand", "network", "scheme", "type"}) {
    const Json& m = member(card, name);
    if (!m.is_string()) continue;
    std::string trimmed(trim_white_space(m.get_string()));
    if (!brand.test_or_abort(trimmed)) continue;
    for (std::size_t i = 0; i < trimmed.size(); ++i) {
      const char c = trimmed[i];
      if (i == 0 && c >= 'a' && c <= 'z') trimmed[i] = static_cast<char>(c - 'a' + 'A');
      if (i > 0 && c >= 'A' && c <= 'Z') trimmed[i] = static_cast<char>(c - 'A' + 'a');
    }
    return trimmed;
  }
  return std::nullopt;
}

// Takes the last four digits that are followed only by non-digits: "**** 1234" gives "1234" and
// "4242-" gives "4242". Number values are read through json_text too, and a field with no
// four-digit tail falls through to the next name.
std::optional<std::string> last_four_of(const Json& card) {
  static const Regex last_four = Regex::fixed(R"((\d{4})\D*$)");
  for (const std::string_view name : {"last4", "last_4", "last_four", "last_digits",
                                      "card_number_last_digits", "masked_number", "card_number", "number"}) {
    const Json& m = member(card, name);
    if (!m.is_string() && !m.is_number()) continue;
    const std::string text = json_text(m);
    const auto found = last_four.find(text);
    if (found && *found) return std::string((*found)->group(text, 1));
  }
  return std::nullopt;
}

// Label priority: brand (or "Carte") with masked dots and the last four, such as "Visa •••• 1234";
// then a redacted label field; then the brand or "Carte enregistrée" with the card's position,
// such as "Carte enregistrée 3". A card whose id fails is_card_id is dropped, and a repeated key
// keeps the first card. Every card is automatable.
void add_cards(const Json& cards, std::vector<PaymentOption>& options) {
  if (!cards.is_array()) return;
  std::size_t position = 0;
  for (const Json& card : cards.get_array()) {
    if (++position > kMaxListed) break;
    const std::string id = json_text(first_not_null(card, {"id", "card_id", "public_id"}));
    if (!is_card_id(id)) continue;
    const std::optional<std::string> brand = brand_of(card);
    std::string label;
    if (const auto four = last_four_of(card)) {
      label = brand.value_or("Carte") + " \u2022\u2022\u2022\u2022 " + *four;
    } else if (const auto candidate = label_candidate(card)) {
      label = redact_text(*candidate, 40);
    } else {
      label = first_chars(brand.value_or("Carte enregistrée") + " " + std::to_string(position), 40);
    }
    PaymentOption option{"card:" + id, "card", std::move(label), true, id};
    if (!listed(options, option.key)) options.push_back(std::move(option));
  }
}

// Skips falsy entries, entries with enabled set to false, and card methods (payment_method "card"
// or a code containing credit_card in any case), because cards come only from add_cards. The code
// is "code" when truthy, else payment_method. Anything mentioning google becomes the single
// google_pay option. No option added here is automatable.
void add_other_means(const Json& methods, std::vector<PaymentOption>& options) {
  static const Regex credit_card = Regex::fixed("(?i)credit_card");
  if (!methods.is_array()) return;
  std::size_t position = 0;
  for (const Json& method : methods.get_array()) {
    if (++position > kMaxListed) break;
    if (!json_truthy(method)) continue;
    if (const Json& enabled = member(method, "enabled"); enabled.is_bool() && !enabled.get_bool()) continue;
    const Json& payment_method = member(method, "payment_method");
    const std::string code =
        json_text(json_truthy(member(method, "code")) ? member(method, "code") : payment_method);
    if ((payment_method.is_string() && payment_method.get_string() == "card") || matches(credit_card, code))
      continue;
    PaymentOption option;
    if (is_google(code) || is_google(json_text(payment_method))) {
      option = PaymentOption{"google_pay", "google_pay", "Google Pay", false, std::nullopt};
    } else {
      option.key = method_key(code);
      // A code with no ASCII letter, digit or underscore leaves only the prefix, which names no
      // means.
      if (option.key == "method:") continue;
      // "APPLE_PAY" becomes "apple pay" here and is then redacted to at most 30 characters.
      std::string shown = lower_case(code);
      std::ranges::replace(shown, '_', ' ');
      shown = redact_text(shown, 30);
      if (shown.empty()) {
        shown = "Autre moyen";
      } else {
        // The first character upper-cased.
        std::size_t pos = 0;
        // Upper-cases the first code point through ICU so a non-ASCII first letter changes too:
        // "apple pay" becomes "Apple pay".
        const char32_t first = next_code_point(shown, pos);
        std::string head;
        append_utf8(head, static_cast<char32_t>(u_toupper(static_cast<UChar32>(first))));
        shown = head + shown.substr(pos);
      }
      option.kind = "other";
      option.label = std::move(shown);
      option.automatable = false;
    }
    if (!listed(options, option.key)) options.push_back(std::move(option));
  }
}

// The card id is the first non-null of four places. Google is checked first, so it wins over a
// card id. Card and method keys are returned only when already listed, so the selection never
// names an option missing from the list.
std::optional<std::string> selected_key(const Json& value, const std::vector<PaymentOption>& options) {
  const Json& spm = member(value, "selected_payment_method");
  const Json& pim = member(spm, "pay_in_method");
  const Json* card_id = nullptr;
  for (const Json* candidate :
       {&member(member(spm, "card"), "id"), &member(spm, "card_id"),
        &member(member(spm, "payment_method"), "card_id"), &member(value, "selected_card_id")}) {
    if (!candidate->is_null()) {
      card_id = candidate;
      break;
    }
  }
  std::string type;
  for (const std::string_view name : {"type", "payment_type", "code"}) {
    if (json_truthy(member(value, name))) {
      type = json_text(member(value, name));
      break;
    }
  }
  // Joins code and payment_method so that "google" in either one matches.
  if (is_google(json_text(member(pim, "code")) + json_text(member(pim, "payment_method"))) || is_google(type))
    return "google_pay";
  if (card_id != nullptr) {
    const std::string key = "card:" + json_text(*card_id);
    if (listed(options, key)) return key;
  }
  if (json_truthy(member(pim, "code"))) {
    const std::string key = method_key(json_text(member(pim, "code")));
    if (listed(options, key)) return key;
  }
  return std::nullopt;
}

}  // namespace

// One to 40 ASCII letters, digits, underscores or hyphens; empty text fails.
bool is_card_id(std::string_view text) {
  static const Regex r = Regex::fixed("^[A-Za-z0-9_-]{1,40}$");
  return r.test_or_abort(text);
}

// Cards must be added before other means, since selected_key only accepts keys already in the
// list.
PaymentMeans list_payment_means(const Json& value) {
  PaymentMeans means;
  if (!value.is_object()) return means;
  add_cards(member(value, "cards"), means.options);
  add_other_means(member(value, "pay_in_methods"), means.options);
  means.selected = selected_key(value, means.options);
  return means;
}

// A top-level array is returned as is. Otherwise names are tried in order, and an object under a
// name is searched fully before the next name, so a "cards" array nested in "data" beats a later
// "result" array.
std::optional<JsonArray> find_card_array(const Json& value) {
  if (value.is_array()) return value.get_array();
  if (!value.is_object()) return std::nullopt;
  for (const std::string_view name : {"cards", "credit_cards", "payment_cards", "items", "data", "result"}) {
    const Json& m = member(value, name);
    if (m.is_array()) return m.get_array();
    if (m.is_object()) {
      if (auto found = find_card_array(m)) return found;
    }
  }
  return std::nullopt;
}

// Keeps lower-cased ASCII letters, digits and underscores, at most 30 of them, and drops the rest:
// "Apple-Pay" gives "method:applepay".
std::string method_key(std::string_view code) {
  std::string key = "method:";
  std::size_t kept = 0;
  for (const char c : code) {
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if ((lower >= 'a' && lower <= 'z') || (lower >= '0' && lower <= '9') || lower == '_') {
      key += lower;
      if (++kept == 30) break;
    }
  }
  return key;
}

JsonObject payment_option_record(const PaymentOption& option) {
  JsonObject record;
  record["key"] = option.key;
  record["kind"] = option.kind;
  record["label"] = option.label;
  record["automatable"] = option.automatable;
  if (option.card_id) record["cardId"] = *option.card_id;
  return record;
}

boost::asio::awaitable<void> save_checkout_payment_options(BrowserRelay& relay, const Clock& clock,
                                                           const PaymentMeans& means,
                                                           std::optional<std::string> used,
                                                           std::string note) {
  JsonObject record;
  record["at"] = clock.now_ms();
  record["source"] = "checkout";
  // Absent values are written as JSON null rather than left out.
  record["selected"] = means.selected ? Json(*means.selected) : Json(nullptr);
  record["used"] = used ? Json(*used) : Json(nullptr);
  record["note"] = std::move(note);
  JsonArray options;
  for (const PaymentOption& option : means.options) options.emplace_back(payment_option_record(option));
  record["options"] = std::move(options);
  JsonObject patch;
  patch["vintedPayment"] = std::move(record);
  // The patch replaces the whole vintedPayment value, options included.
  co_await relay.storage_set(std::move(patch));
}

JsonObject settings_payment_record(std::uint64_t now_ms, const PaymentMeans& means, const Json& previous) {
  JsonArray options;
  for (const PaymentOption& option : means.options) options.emplace_back(payment_option_record(option));
  // Previous cards are dropped in favour of the fresh list, while previous non-card entries are
  // carried forward after the new options.
  if (const Json& kept = member(previous, "options"); kept.is_array()) {
    for (const Json& option : kept.get_array()) {
      const Json& kind = member(option, "kind");
      if (!(kind.is_string() && kind.get_string() == "card")) options.push_back(option);
    }
  }
  Json selected = nullptr;
  if (const Json& before = member(previous, "selected"); before.is_string()) {
    const bool offered = std::ranges::any_of(options, [&](const Json& o) {
      const Json& key = member(o, "key");
      return key.is_string() && key.get_string() == before.get_string();
    });
    // The previous selection is kept only if some merged option still has that key; otherwise it
    // is null.
    if (offered) selected = before;
  }
  JsonObject record;
  record["at"] = now_ms;
  record["source"] = "settings";
  record["selected"] = std::move(selected);
  record["used"] = member(previous, "used");
  record["note"] = "";
  record["options"] = std::move(options);
  return record;
}

}  // namespace kr
