// The tests an automatic purchase passes before its rules are applied: the alert still linked to the
// maker's feed, an active alert with the same AI preferences, a fresh enough listing, and the seller figures
// to check. The run and the arming of a purchase apply the same ones.
//
// Traps: the feed link wants the JSON value true for "enabled" and an exact JSON match of the search id
// (5, 5.0 and "5" all differ); the watchlist match compares preferences loosely after mapping the empty
// values (null, false, 0, "") to false. None of these fails: an odd setting only makes a test pass or fail.
#pragma once

#include "base/js.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr double kDefaultFreshSeconds = 1200;
// The run's default for a freshMinutes never stored.
inline constexpr int kStoredFreshMinutesDefault = 20;
inline constexpr std::string_view kStaleListing = "Annonce trop ancienne ou sans date de mise en ligne.";

// A guard that refuses: the reason of the skip, or a silent stop (a listing of another source while the
// extension is not running).
struct GuardRefusal {
  bool silent = false;
  std::string reason;
};

// The settings the run reads, with its defaults: the arming reads the same ones.
JsonObject purchase_settings_defaults();

// The run's guards that read only the settings and the listing, in the run's order: the feed link or the
// collector bridge by source, automatic purchase ticked and switched on, a matching active alert.
std::optional<GuardRefusal> listing_guard_refusal(const Json& settings, const Json& entry);

// The given seller record, or {stars, reviews} copied from the entry.
Json seller_reputation(const std::optional<Json>& seller, const Json& entry);
// Always true unless settings.onlyFresh; then photoTS (seconds) must lie within the freshness window.
bool is_fresh_listing(const Json& settings, const Json& photo_ts, std::uint64_t now_ms);
bool alert_linked_to_feed(const Json& settings, const Json& entry);
// An enabled watchlist with automatic purchase on whose requireNew, noDefects and text match the entry's.
bool alert_matches_watchlists(const Json& watchlists, const Json& entry);
// A state in which money may have moved or a purchase request stands on the marketplace.
bool is_open_purchase_state(const Json& state);
// autoBuyResults holds a record in such a state for the link's item, under this link or under another one
// (the slug follows the title, which the seller may edit).
bool item_purchase_open(const JsonObject& results, std::string_view link);
// What a decision record keeps of its analysis's fingerprint: the fingerprint repeats the listing's whole
// input, and 200 records of long listings would outgrow the frame that carries them.
std::string fingerprint_digest(std::string_view fingerprint);
// The same analysis (by its fingerprint, or its digest) already decided for this link, or
// item_purchase_open.
bool already_handled(const JsonObject& results, const std::string& link, std::string_view fingerprint);

}  // namespace kr
