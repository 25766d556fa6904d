// The seller record derived from an item, the item's availability, and the seller check against the
// user's minimums.
#pragma once

#include "base/js.hpp"

#include <optional>
#include <string>

namespace kr {

std::optional<Json> seller_from_item(const Json& item);
bool item_unavailable(const Json& item);
// None when the seller passes; otherwise the French sentence of the first rule that refuses.
std::optional<std::string> check_seller(const Json& seller, const Json& purchase_settings);

}  // namespace kr
