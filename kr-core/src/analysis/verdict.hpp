// The provider's answer for one listing checked member by member and rebuilt as a Verdict in a fixed
// order, with the product rules applied: a listing that does not sell the searched product cannot keep a
// favourable criteria verdict.
//
// Traps: texts compare byte for byte (composed accents); riskScore must be present (null is accepted);
// members the verdict does not list are never carried over.
#pragma once

#include "base/js.hpp"

#include <string_view>

namespace kr {

inline constexpr std::string_view kVerdictUnusable = "Réponse IA non exploitable.";
inline constexpr std::string_view kVerdictReferenceMissing =
    "Réponse IA non exploitable (comparaison à la photo de référence absente).";

Result<JsonObject> validate_verdict(const Json& answer, bool reference_compared, bool search_given);
// The first two texts of the member, each cut to 160 characters; refused unless it is an array of texts.
Result<JsonArray> short_text_list(const Json& answer, std::string_view name);

}  // namespace kr
