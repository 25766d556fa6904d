// The reading of a built checkout: its id, checksum and total, checked against the currency, the user's
// maximum per purchase and whether the marketplace offers to pay it.
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// The longest checkout id read, in characters; a longer one could never be withdrawn either.
inline constexpr std::size_t kMaxCheckoutIdChars = 128;

// At most kMaxCheckoutIdChars characters.
bool fits_checkout_id(std::string_view text);

struct CheckoutReading {
  std::optional<double> total;
  std::string reason;
  std::optional<std::string> checksum;  // only in a "total_verified" reading
  std::optional<std::string> id;        // only in a "total_verified" reading
  std::string state;                    // "total_verified", "blocked" or "rejected"
};

CheckoutReading read_checkout(const Json& response, std::optional<double> maximum);
// A total the maximum per purchase allows: a positive maximum, compared in whole cents.
bool within_maximum(double total, std::optional<double> maximum);
// The refusal of a total above the maximum per purchase ("?" for a maximum that is not usable).
std::string over_maximum_text(double total, std::optional<double> maximum);
std::optional<std::string> verified_checksum(const std::optional<std::string>& checksum,
                                             std::string_view state);

}  // namespace kr
