// Keeps keyed records (link -> record with its time in "at") to the n newest, rewritten newest first.
//
// Traps: "at" is read by json_to_number, so a record without it counts as time 0; an "at" that reads as NaN
// (a word, an object) counts as older than every number, so the order stays total.
#pragma once

#include "base/js.hpp"

#include <cstddef>

namespace kr {

inline constexpr std::size_t kKeptAnalysisResults = 200;

// The n records with the greatest "at", greatest first; records with equal "at" keep their stored order.
JsonObject prune_newest_by_at(JsonObject records, std::size_t n);

}  // namespace kr
