// The purchase rules applied to one freshly analysed listing: whether an automatic purchase may go ahead,
// and the French reason of the rule that decided.
//
// Traps: the rules are tested in a fixed order and the first that fails decides; the score member is
// present only for the rules that judge the verdict itself (none for the price rules); pure, never fails.
#pragma once

#include "base/js.hpp"

#include <cstdint>
#include <optional>

namespace kr {

// An analysis older than this is not acted upon.
inline constexpr double kFreshVerdictMs = 120000;

// {state, reason[, score][, mode]}: state "disabled", "rejected" or "awaiting_checkout".
JsonObject decide_autobuy(const Json& entry, const Json& analysis, const Json& config, std::uint64_t now_ms);

// (100 - riskScore) / 10 for an integral risk score from 0 to 100; none otherwise.
std::optional<double> score_from_risk(const Json& risk_score);
// The entry's price when it is a number above 0 and its currency exactly "EUR".
std::optional<double> price_in_euros(const Json& entry);

}  // namespace kr
