// The purchase rules applied to one freshly analysed listing: whether an automatic purchase may go ahead,
// and the French reason of the rule that decided.
//
// Traps: the rules are tested in a fixed order and the first that fails decides; the score member is
// present only for the rules that judge the verdict itself (none for the price rules); pure, never fails.
// The rules that read neither the verdict nor the time are functions of their own: the run's guards and
// the arming of a purchase apply the very same tests.
#pragma once

#include "base/js.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

// An analysis older than this is not acted upon.
inline constexpr double kFreshVerdictMs = 120000;

inline constexpr std::string_view kNotTicked = "Achat automatique non coché pour cette alerte.";
inline constexpr std::string_view kSwitchedOff = "L’achat automatique est coupé : rien n’est acheté.";

// {state, reason[, score][, mode]}: state "disabled", "rejected" or "awaiting_checkout".
JsonObject decide_autobuy(const Json& entry, const Json& analysis, const Json& config, std::uint64_t now_ms);

// (100 - riskScore) / 10 for an integral risk score from 0 to 100; none otherwise.
std::optional<double> score_from_risk(const Json& risk_score);
// Automatic purchase ticked for the listing's alert (the other switch is autobuy_real_mode).
bool autobuy_ticked(const Json& entry);
// The seller figures the verdict saw, else those the listing carried (all the arming can know of).
Json seller_to_check(const Json& entry, const Json& analysis);
// The entry's price when it is a number above 0 and its currency exactly "EUR".
std::optional<double> price_in_euros(const Json& entry);
// Why a price in euros is refused by the maximum per purchase: a maxTotal above 0 that it does not exceed
// is needed; none when it passes.
std::optional<std::string> over_maximum_reason(double price, const Json& config);

}  // namespace kr
