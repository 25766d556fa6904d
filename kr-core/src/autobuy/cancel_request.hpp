// The checks a request to withdraw an open purchase passes before anything is sent: a purchase id that can
// stand as one path segment, and a marketplace domain that agrees with the listing's link.
//
// Traps: the id is trimmed of Unicode white space first; "." and ".." are refused like a "/" would be, as
// either would change the path of the cancel request. The link's domain, when there is one, must equal the
// chosen domain byte for byte.
#pragma once

#include "base/js.hpp"
#include "checkout/checkout_reading.hpp"

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

// The id withdrawn is the checkout's own, so it has the checkout's bound.
inline constexpr std::size_t kMaxPurchaseIdChars = kMaxCheckoutIdChars;
inline constexpr std::string_view kBadPurchaseId = "Identifiant d'achat manquant.";
inline constexpr std::string_view kBadCancelDomain =
    "Domaine Vinted non autorisé ou incohérent : annulation non envoyée.";

// The info of an automatic withdrawal, in its order: domain, url, title, price and currency (the listing
// entry's, null when absent), why, source "auto".
JsonObject withdrawal_info(Json domain, std::string_view url, const Json& entry, std::string_view why);

// The trimmed id, or kBadPurchaseId.
Result<std::string> checked_purchase_id(std::string_view purchase_id);
// The marketplace domain of the purchase from info.domain, else info.url's host, else the French site; or
// kBadCancelDomain when it is not a marketplace domain or the link points elsewhere.
Result<std::string> cancel_domain(const Json& info);

}  // namespace kr
