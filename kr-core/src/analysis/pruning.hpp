// Keeps keyed records (link -> record with its time in "at") to the n newest, rewritten newest first.
//
// Traps: "at" is read by json_to_number, so a record without it counts as time 0; an "at" that reads as NaN
// (a word, an object) counts as older than every number, so the order stays total. Stored records may
// carry a date a wrong clock wrote: a writer that gives its view never loses the record it writes to them.
#pragma once

#include "base/js.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kr {

inline constexpr std::size_t kKeptAnalysisResults = 200;

// How the writer of one record sees the records it prunes: a date after `now` counts as now, and the record
// under `kept` comes before every other.
struct PruningWriter {
  std::uint64_t now = 0;
  std::string_view kept;
};

// The n records with the greatest "at", greatest first; records with equal "at" keep their stored order.
JsonObject prune_newest_by_at(JsonObject records, std::size_t n,
                              std::optional<PruningWriter> writer = std::nullopt);

// prune_newest_by_at, then as many of the newest as fit in max_bytes of JSON text, braces included.
JsonObject prune_newest_to_fit(JsonObject records, std::size_t n, std::size_t max_bytes,
                               std::optional<PruningWriter> writer = std::nullopt);

// Sets `key` of a storage.set patch (in its place when the patch holds it already) to the newest of
// `records`: at most n, and no more than the call carrying the whole patch leaves room for.
void set_pruned_records(JsonObject& patch, std::string_view key, JsonObject records, std::size_t n,
                        std::optional<PruningWriter> writer = std::nullopt);

// set_pruned_records of aiResults, at most kKeptAnalysisResults. Results each carry their listing's whole
// input, so the count alone cannot keep that call in bounds.
void set_pruned_results(JsonObject& patch, JsonObject results);

// A storage.set call carrying the patch fits a frame.
bool storage_set_fits(const JsonObject& patch);

}  // namespace kr
