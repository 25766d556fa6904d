// The arming of a purchase when a listing is submitted for analysis: when the listing could end in an
// automatic purchase, its checkout starts being prepared at once, while the AI judges it; when no analysis
// will follow after all, what this submission armed is released again.
//
// Traps: arming fails silently (a failed read or a refusing test only means nothing is armed). It takes
// neither the settings lock nor the run lock. It judges the listing as the queue holds it, the value the
// run will judge (the seller's figures in its seller record, booleans only as JSON booleans, a source kept
// only with a valid feed id), and it asks the run's own guards and decision, with the best verdict the AI
// could give: nothing is armed that the run would refuse on what is known at arming. The preparation
// itself works from the extension's entry, which may carry the page's session. Two submissions of one
// listing arm it once, and only the one that armed it may release it.
#pragma once

#include "autobuy/state.hpp"
#include "autobuy/usage.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <string>

namespace kr {

inline constexpr std::string_view kNotAnalysed = "L’IA n’a pas pu analyser l’annonce.";

// The run would refuse the listing (as the queue holds it, under its buy link) whatever the AI says: its
// source or its guards, an open purchase of the item, or its decision on the best verdict.
bool run_would_refuse(const Json& settings, const Json& listing, const std::string& link,
                      const AutoBuyUsage& usage, std::uint64_t now_ms);

// The buy link this submission armed, or none. `listing` is the listing input of `entry`
// (build_listing_input).
boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, const JsonObject& listing,
                                                                bool manual);

// After the queueing answered: an error, a reply without ok true, or a cached or skipped answer means no
// analysis will follow, and the purchase this submission armed is released.
boost::asio::awaitable<void> release_if_not_analysed(std::shared_ptr<AutoBuyState> state,
                                                     const std::optional<std::string>& armed_link,
                                                     const Json& entry, const Result<JsonObject>& reply);

}  // namespace kr
