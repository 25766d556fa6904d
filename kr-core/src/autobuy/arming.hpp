// The arming of a purchase when a listing is submitted for analysis: when the listing could end in an
// automatic purchase, its checkout starts being prepared at once, while the AI judges it; when no analysis
// will follow after all, what this submission armed is released again.
//
// Traps: arming fails silently (a failed read or a refusing test only means nothing is armed). It takes
// neither the settings lock nor the run lock. Every guard of the run and every purchase rule that reads
// only the listing, the settings and the day's usage (alert, freshness, price in euros and maximum, the
// listing's seller figures, daily count and budget, an item already bought) is the run's own function, so
// nothing is armed that the run would refuse on what is known at arming; the verdict's rules cannot be
// known yet. Two submissions of one listing arm it once, and only the one that armed it may release it.
#pragma once

#include "autobuy/state.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kr {

inline constexpr std::string_view kNotAnalysed = "L’IA n’a pas pu analyser l’annonce.";

// The buy link this submission armed, or none.
boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, bool manual);

// After the queueing answered: an error, a reply without ok true, or a cached or skipped answer means no
// analysis will follow, and the purchase this submission armed is released.
boost::asio::awaitable<void> release_if_not_analysed(std::shared_ptr<AutoBuyState> state,
                                                     const std::optional<std::string>& armed_link,
                                                     const Json& entry, const Result<JsonObject>& reply);

}  // namespace kr
