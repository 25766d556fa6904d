/*
 * Reads the user's saved-card choice into a checked {key, label}, turns paymentDefault and
 * paymentFallback into an ordered list of offered automatable options, and phrases the one-line
 * payment notice. resolve_payment_choice calls chosen_keys, then offered_automatable_option for
 * each key. payment_notice takes that result together with the same purchase rules.
 */
#include "checkout/card_choice.hpp"

#include "base/regex.hpp"
#include "checkout/redact.hpp"

namespace kr {

ChosenCardReading saved_card_option(const Json& value) {
  static const Regex card_key = Regex::fixed("^card:[A-Za-z0-9_-]{1,40}$");
  // Null or an empty string means nothing was chosen: the default reading has no card and is not
  // refused.
  if (value.is_null() || (value.is_string() && value.get_string().empty())) return {};
  const std::string key = json_text(member(value, "key"));
  // The key must be "card:" followed by 1 to 40 letters, digits, "_" or "-". For example,
  // "card:ab_1" passes, while "card:" or "paypal" is refused.
  if (!card_key.test_or_abort(key)) return {.refused = true, .card = std::nullopt};
  const Json& label = member(value, "label");
  // A missing or falsy label falls back to the generic text. Either text is then redacted to at
  // most 40 characters.
  const std::string source = json_truthy(label) ? json_text(label) : std::string("Carte enregistrée");
  JsonObject card;
  card["key"] = key;
  card["label"] = redact_text(source, 40);
  return {.refused = false, .card = std::move(card)};
}

std::vector<std::string> chosen_keys(const Json& payment_default, const Json& payment_fallback) {
  std::vector<std::string> keys;
  for (const Json* choice : {&payment_default, &payment_fallback}) {
    const Json& key = member(*choice, "key");
    // A non-object choice adds nothing. Default comes before fallback, so the same key in both
    // gives two entries.
    if (choice->is_object() && key.is_string() && !key.get_string().empty())
      keys.emplace_back(key.get_string());
  }
  return keys;
}

std::optional<PaymentOption> offered_automatable_option(const std::vector<PaymentOption>& options,
                                                        std::string_view key) {
  for (const PaymentOption& option : options) {
    // A matching key on a non-automatable option is skipped, and the search goes on to later
    // options.
    if (option.key == key && option.automatable) return option;
  }
  return std::nullopt;
}

std::vector<PaymentOption> resolve_payment_choice(const PaymentMeans& means, const Json& purchase_rules) {
  std::vector<PaymentOption> candidates;
  const std::vector<std::string> keys =
      chosen_keys(member(purchase_rules, "paymentDefault"), member(purchase_rules, "paymentFallback"));
  if (keys.empty()) {
    // A checkout Google Pay would block goes to the first saved card when the user chose none.
    if (means.selected == "google_pay") {
      for (const PaymentOption& option : means.options) {
        if (option.kind == "card") {
          candidates.push_back(option);
          break;
        }
      }
    }
    return candidates;
  }
  // Key order is kept. Keys not offered or not automatable are dropped, so 0, 1 or 2 candidates
  // remain.
  for (const std::string& key : keys) {
    if (auto option = offered_automatable_option(means.options, key))
      candidates.push_back(std::move(*option));
  }
  return candidates;
}

std::string payment_notice(const PaymentMeans& means, const std::vector<PaymentOption>& candidates,
                           const Json& purchase_rules) {
  if (!candidates.empty()) {
    const PaymentOption& first = candidates.front();
    // A missing selection also differs from the first key, so it is announced as a switch.
    if (means.selected != first.key) return "Paiement : bascule prévue vers " + first.label + ".";
    return "Paiement : " + first.label + " (déjà sélectionnée).";
  }
  // A choice was stored but matched no offered automatable option.
  if (json_truthy(member(purchase_rules, "paymentDefault")) ||
      json_truthy(member(purchase_rules, "paymentFallback")))
    return "Paiement : le moyen choisi n\u2019est plus proposé, Vinted garde le sien.";
  if (means.selected == "google_pay")
    return "Paiement : Google Pay est sélectionné et demandera ton intervention.";
  // The selected option's label is named. A selection matching no option gives an empty notice.
  if (means.selected) {
    for (const PaymentOption& option : means.options) {
      if (option.key == *means.selected) return "Paiement : " + option.label + ".";
    }
  }
  return {};
}

}  // namespace kr
