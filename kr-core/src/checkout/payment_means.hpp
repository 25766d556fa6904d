// The user's payment means as the marketplace shows them (the saved-card list, or the payment section of a
// built checkout), turned into a short list of options, and the vintedPayment record the extension reads.
// Only saved cards can be paid automatically; Google Pay and other means are listed as not automatable.
#pragma once

#include "base/js.hpp"
#include "base/text.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

struct PaymentOption {
  std::string key;   // "card:<id>", "google_pay" or "method:<code>"
  std::string kind;  // "card", "google_pay" or "other"
  std::string label;
  bool automatable = false;
  std::optional<std::string> card_id;
};

struct PaymentMeans {
  std::vector<PaymentOption> options;  // at most 10 cards, then at most 10 other means
  std::optional<std::string> selected;
};

// {"cards": [...]} (a saved-card list) or a checkout's payment_method component; anything else gives none.
PaymentMeans list_payment_means(const Json& value);
// The card objects of a saved-card answer, searched depth first through the usual wrapper names.
std::optional<JsonArray> find_card_array(const Json& value);
std::string method_key(std::string_view code);
// {key, kind, label, automatable[, cardId]}
JsonObject payment_option_record(const PaymentOption& option);
bool is_card_id(std::string_view text);

// Writes vintedPayment with source "checkout"; a failed write is ignored.
boost::asio::awaitable<void> save_checkout_payment_options(BrowserRelay& relay, const Clock& clock,
                                                           const PaymentMeans& means,
                                                           std::optional<std::string> used, std::string note);
// The vintedPayment record written from the saved-card list: the new options, then the previous record's
// options that are not cards; the previous selection only when still offered; the previous "used" as is.
JsonObject settings_payment_record(std::uint64_t now_ms, const PaymentMeans& means, const Json& previous);

}  // namespace kr
