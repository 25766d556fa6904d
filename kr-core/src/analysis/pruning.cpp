/*
 * Orders keyed records by their "at" time, newest first, and trims them to a count and then to a
 * byte size of JSON text. This lets a storage.set call carrying them fit a browser frame.
 * prune_newest_by_at ranks, prune_newest_to_fit cuts the ranked list by size, and
 * set_pruned_records works out the room left by the rest of the patch and by the call envelope.
 */
#include "analysis/pruning.hpp"

#include "ports/browser_relay.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace kr {

// ranked points into records, which stays unchanged until values are moved out below. With a
// writer, the kept key ranks as infinity and any future date is lowered to now, so a record
// stamped by a wrong clock cannot push out the one being written.
JsonObject prune_newest_by_at(JsonObject records, std::size_t n, std::optional<PruningWriter> writer) {
  struct Ranked {
    double at;
    boost::json::key_value_pair* record;
  };
  std::vector<Ranked> ranked;
  ranked.reserve(records.size());
  for (auto& item : records) {
    double at = json_to_number(member(item.value(), "at"));
    if (writer) {
      if (item.key() == writer->kept) {
        at = std::numeric_limits<double>::infinity();
      } else if (at > static_cast<double>(writer->now)) {
        at = static_cast<double>(writer->now);
      }
    }
    ranked.push_back({at, &item});
  }
  // NaN compares false both ways, which would leave the sort without a strict weak order.
  std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) {
    if (std::isnan(a.at)) return false;
    if (std::isnan(b.at)) return true;
    return a.at > b.at;
  });
  const std::size_t kept = std::min(n, ranked.size());
  JsonObject out(records.storage());
  out.reserve(kept);
  for (std::size_t i = 0; i < kept; ++i) {
    out.emplace(ranked[i].record->key(), std::move(ranked[i].record->value()));
  }
  return out;
}

namespace {

std::size_t text_size(const Json& value) {
  return write_json(value).size();
}

// What a storage.set call adds around its patch, with the longest call id.
std::size_t storage_set_envelope_size() {
  // Computed once: the call text with an empty patch, minus the 2 characters of that empty patch,
  // so that adding text_size(patch) gives the full call size.
  static const std::size_t size = text_size(JsonObject{{"id", "h18446744073709551615"},
                                                       {"op", "storage.set"},
                                                       {"data", JsonObject{{"patch", JsonObject{}}}}}) -
                                  text_size(JsonObject{});
  return size;
}

}  // namespace

JsonObject prune_newest_to_fit(JsonObject records, std::size_t n, std::size_t max_bytes,
                               std::optional<PruningWriter> writer) {
  JsonObject newest = prune_newest_by_at(std::move(records), n, writer);
  std::size_t size = text_size(JsonObject{});
  std::size_t fitting = 0;
  for (const auto& item : newest) {
    // Counts what each record adds to the object text: a comma after the first, the quoted key,
    // the colon and the value. Key "a" with value 1 adds 5, giving {"a":1} of 7 characters. The
    // first record that does not fit ends the count, so only a prefix of the newest is kept.
    const std::size_t more =
        (fitting > 0 ? 1 : 0) + text_size(Json(item.key())) + 1 + text_size(item.value());
    if (size + more > max_bytes) break;
    size += more;
    ++fitting;
  }
  if (fitting == newest.size()) return newest;
  JsonObject out(newest.storage());
  out.reserve(fitting);
  for (auto& item : newest) {
    if (out.size() == fitting) break;
    out.emplace(item.key(), std::move(item.value()));
  }
  return out;
}

void set_pruned_records(JsonObject& patch, std::string_view key, JsonObject records, std::size_t n,
                        std::optional<PruningWriter> writer) {
  // The empty placeholder puts the key into the measured patch and keeps its place. Its 2 braces,
  // counted in used, are added back because prune_newest_to_fit counts them itself. When the rest
  // of the patch already fills the frame, room is 0 and the records come back empty.
  patch[key] = JsonObject{};
  const std::size_t used = storage_set_envelope_size() + text_size(patch);
  const std::size_t room =
      kMaxBrowserFrameJson > used ? kMaxBrowserFrameJson - used + text_size(JsonObject{}) : 0;
  patch[key] = prune_newest_to_fit(std::move(records), n, room, writer);
}

void set_pruned_results(JsonObject& patch, JsonObject results) {
  set_pruned_records(patch, "aiResults", std::move(results), kKeptAnalysisResults);
}

bool storage_set_fits(const JsonObject& patch) {
  return storage_set_envelope_size() + text_size(patch) <= kMaxBrowserFrameJson;
}

}  // namespace kr
