/*
 * Reads the marketplace's checkout-build answer into a CheckoutReading. read_checkout checks the
 * id, checksum and response code first, then a positive EUR amount, then the user's maximum and
 * payments_available. It fills checksum and id only on the total_verified path. Each
 * anonymous-namespace helper turns one JSON member into a value or none. within_maximum and
 * over_maximum_text share the same test of a usable maximum.
 */
#include "checkout/checkout_reading.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "checkout/purchase_limits.hpp"

#include <charconv>
#include <cmath>

namespace kr {

namespace {

std::optional<std::string> checkout_id(const Json& id) {
  // A numeric id must be a positive integer by json_integer. For example, 12345 gives "12345", and
  // 0 or -3 gives none.
  if (id.is_number()) {
    const auto integer = json_integer(id);
    if (integer && *integer > 0) return integer_text(*integer);
    return std::nullopt;
  }
  if (!id.is_string()) return std::nullopt;
  const std::string_view text = id.get_string();
  // Length is checked before trimming, so surrounding white space counts toward the 128-character
  // limit.
  if (!fits_checkout_id(text)) return std::nullopt;
  const std::string_view trimmed = trim_white_space(text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::optional<std::string> checksum_of(const Json& checksum) {
  if (!checksum.is_string()) return std::nullopt;
  const std::string_view text = checksum.get_string();
  // Texts over 8192 bytes or made only of white space are refused. The untrimmed text is what is
  // kept.
  if (text.size() > 8192 || trim_white_space(text).empty()) return std::nullopt;
  return std::string(text);
}

std::optional<double> amount_of(const Json& amount) {
  if (amount.is_number()) return finite_number(amount);
  if (!amount.is_string()) return std::nullopt;
  static const Regex decimal = Regex::fixed(R"(^[0-9]+(\.[0-9]{1,2})?$)");
  // Decimal commas become points first, so "12,50" reads as 12.5. With no sign and at most two
  // decimals, "12.345" and "-1" both fail.
  const std::string point = decimal_comma_to_point(amount.get_string());
  const std::string_view trimmed = trim_white_space(point);
  if (!decimal.test_or_abort(trimmed)) return std::nullopt;
  double value = 0;
  const auto parsed = std::from_chars(trimmed.data(), trimmed.data() + trimmed.size(), value);
  // A digit run too long for a double fails here rather than giving a wrong value.
  if (parsed.ec != std::errc{} || !std::isfinite(value)) return std::nullopt;
  return value;
}

}  // namespace

bool fits_checkout_id(std::string_view text) {
  // A text of at most 128 bytes has at most 128 code points. Longer texts are counted code point
  // by code point, stopping at the 129th.
  if (text.size() <= kMaxCheckoutIdChars) return true;
  std::size_t chars = 0;
  for (std::size_t pos = 0; pos < text.size();) {
    next_code_point(text, pos);
    if (++chars > kMaxCheckoutIdChars) return false;
  }
  return true;
}

CheckoutReading read_checkout(const Json& response, std::optional<double> maximum) {
  const Json& checkout = member(response, "checkout");
  const Json& button = member(member(checkout, "components"), "pay_button_v2");
  const Json& price = member(member(button, "total"), "price");

  CheckoutReading reading;
  const auto id = checkout_id(member(checkout, "id"));
  const auto checksum = checksum_of(member(checkout, "checksum"));
  const auto code = finite_number(member(response, "code"));
  // The response code must be present, finite and exactly 0.
  if (!id || !checksum || !code || *code != 0) {
    reading.state = "blocked";
    reading.reason = "Checkout incomplet.";
    return reading;
  }
  const auto amount = amount_of(member(price, "amount"));
  const Json& currency = member(price, "currency_code");
  // A zero or negative total is blocked like a non-EUR currency.
  if (!amount || *amount <= 0 || !currency.is_string() || currency.get_string() != "EUR") {
    reading.state = "blocked";
    reading.reason = "Total non vérifié.";
    return reading;
  }
  // The total is kept in the blocked and rejected readings below as well, so the caller can show
  // it.
  reading.total = *amount;
  if (within_maximum(*amount, maximum)) {
    const Json& available = member(button, "payments_available");
    // Only JSON true counts; a truthy string does not.
    if (available.is_bool() && available.get_bool()) {
      reading.state = "total_verified";
      reading.reason = "Total avec frais vérifié dans le budget.";
      reading.checksum = checksum;
      reading.id = id;
    } else {
      reading.state = "blocked";
      reading.reason = "Paiement indisponible.";
    }
    return reading;
  }
  reading.state = "rejected";
  reading.reason = over_maximum_text(*amount, maximum);
  return reading;
}

bool within_maximum(double total, std::optional<double> maximum) {
  // A missing, non-finite, zero or negative maximum allows no total.
  return maximum && std::isfinite(*maximum) && *maximum > 0 && round2(total) <= round2(*maximum);
}

std::string over_maximum_text(double total, std::optional<double> maximum) {
  const bool usable_maximum = maximum && std::isfinite(*maximum) && *maximum > 0;
  return "Total avec frais (" + format_euros(total) + " €) au-dessus de ton maximum par achat (" +
         (usable_maximum ? format_euros(*maximum) : std::string("?")) + " €).";
}

std::optional<std::string> verified_checksum(const std::optional<std::string>& checksum,
                                             std::string_view state) {
  // A checksum leaves only with a verified reading; any other state gives none.
  if (state != "total_verified") return std::nullopt;
  return checksum;
}

}  // namespace kr
