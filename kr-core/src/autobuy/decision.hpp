// The purchase rules applied to one freshly analysed listing: whether an automatic purchase may go ahead,
// and the French reason of the rule that decided.
//
// Traps: the rules are tested in a fixed order and the first that fails decides; the score member is
// present only for the rules that judge the verdict itself (none for the price rules); pure, never fails.
// The run decides with decide_purchase; the arming of a purchase asks the same function about the best
// verdict the AI could give, so that nothing is armed that the run would refuse on what is known then.
#pragma once

#include "autobuy/usage.hpp"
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

// The run's decision on a listing past its guards: decide_autobuy, then the listing's freshness (whatever
// the rules said) and, for a listing they would buy, the day's count and budget.
JsonObject decide_purchase(const Json& settings, const Json& entry, const Json& analysis,
                           const AutoBuyUsage& usage, std::uint64_t now_ms);
// The verdict that every rule reading the verdict lets through, at now_ms: done, fresh, at the listing's
// price, risk 0, criteria and reference confirmed, by a primary model. It brings no seller record, so the
// listing's own seller figures are judged.
Json best_verdict(const Json& entry, std::uint64_t now_ms);

// (100 - riskScore) / 10 for an integral risk score from 0 to 100; none otherwise.
std::optional<double> score_from_risk(const Json& risk_score);
// Automatic purchase ticked for the listing's alert (the other switch is autobuy_real_mode).
bool autobuy_ticked(const Json& entry);
// The entry's price when it is a number above 0 and its currency exactly "EUR".
std::optional<double> price_in_euros(const Json& entry);

}  // namespace kr
