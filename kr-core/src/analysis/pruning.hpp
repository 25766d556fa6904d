// Keeps keyed records (link -> record with its time in "at") to the n newest, rewritten newest first.
//
// Traps: "at" is read by json_to_number, so a record without it counts as time 0; an "at" that reads as NaN
// (a word, an object) counts as older than every number, so the order stays total.
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <string_view>

namespace kr {

inline constexpr std::size_t kKeptAnalysisResults = 200;

// The n records with the greatest "at", greatest first; records with equal "at" keep their stored order.
JsonObject prune_newest_by_at(JsonObject records, std::size_t n);

// prune_newest_by_at, then as many of the newest as fit in max_bytes of JSON text, braces included.
JsonObject prune_newest_to_fit(JsonObject records, std::size_t n, std::size_t max_bytes);

// Sets `key` of a storage.set patch (in its place when the patch holds it already) to the newest of
// `records`: at most n, and no more than the call carrying the whole patch leaves room for.
void set_pruned_records(JsonObject& patch, std::string_view key, JsonObject records, std::size_t n);

// set_pruned_records of aiResults, at most kKeptAnalysisResults. Results each carry their listing's whole
// input, so the count alone cannot keep that call in bounds.
void set_pruned_results(JsonObject& patch, JsonObject results);

// A storage.set call carrying the patch fits a frame.
bool storage_set_fits(const JsonObject& patch);

}  // namespace kr
