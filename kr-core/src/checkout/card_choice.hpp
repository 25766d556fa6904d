// Which saved card a purchase pays with: the stored form of the user's choice (ChosenCard), the ordered
// payment candidates among the means a checkout offers, and the one-line notice naming the means used.
#pragma once

#include "base/js.hpp"
#include "checkout/payment_means.hpp"

#include <optional>
#include <string>
#include <vector>

namespace kr {

// saved_card_option: none (nothing chosen), the normalised {key, label}, or refused (not a saved card).
struct ChosenCardReading {
  bool refused = false;
  std::optional<JsonObject> card;
};
ChosenCardReading saved_card_option(const Json& value);

// The keys of paymentDefault then paymentFallback, when each is an object with a non-empty text key.
std::vector<std::string> chosen_keys(const Json& payment_default, const Json& payment_fallback);
std::optional<PaymentOption> offered_automatable_option(const std::vector<PaymentOption>& options,
                                                        std::string_view key);
// 0, 1 or 2 candidates, the first to be paid with first.
std::vector<PaymentOption> resolve_payment_choice(const PaymentMeans& means, const Json& purchase_rules);
std::string payment_notice(const PaymentMeans& means, const std::vector<PaymentOption>& candidates,
                           const Json& purchase_rules);

}  // namespace kr
