// The analysis input: the normalised, size-limited copy of one submitted listing that the AI judges. The
// submission appends fingerprint, state and manual to it and queues it; every later step reads the listing
// from that copy only. Its compact JSON text is part of the criteria fingerprint, so member order, cuts and
// number forms decide when two submissions count as the same analysis.
//
// Traps: cuts count Unicode scalar values; booleans are taken only when they are JSON booleans; a price
// given as text is null, not a number; photoTS is carried only as a time (a scalar, a text no longer than
// kMaxPhotoTimeChars), otherwise it is left out as if absent.
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <string_view>

namespace kr {

inline constexpr std::string_view kBadListingLink = "Lien Vinted invalide.";
// A date written out in full, offset and fractions included, is well within this.
inline constexpr std::size_t kMaxPhotoTimeChars = 64;

inline constexpr std::size_t kMaxPhotoLimit = 8;
inline constexpr std::size_t kMaxUserPromptChars = 1000;

// The photo limit of aiConfig: 3 to kMaxPhotoLimit, 3 when unset or unreadable.
std::size_t photo_limit(const Json& ai_config);

// The listing's part of the input, which no aiConfig changes but for its photo count: photo links up to
// kMaxPhotoLimit, no photoLimit or userPrompt member. Or kBadListingLink when the entry gives no purchase
// link. analysis.submit builds it once: the arming judges the listing the queue will hold from it.
Result<JsonObject> build_listing_input(const Json& entry);
// The input of a listing input under aiConfig: its photo links cut to the photo limit, photoLimit and
// userPrompt in their places.
JsonObject with_ai_config(const JsonObject& listing, const Json& ai_config);

// Both of the above.
Result<JsonObject> build_analysis_input(const Json& entry, const Json& ai_config);

}  // namespace kr
