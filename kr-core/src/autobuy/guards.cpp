/*
 * Guards that an automatic purchase passes before its rules are applied, shared by the run and the
 * arming. listing_guard_refusal checks, in a fixed order, the feed link or collector bridge chosen
 * by the listing's source, the ticked and switched-on flags, and a matching active watchlist.
 * Other functions judge listing freshness from photoTS in seconds and supply the seller figures.
 * They also tell from autoBuyResults whether an item already has an open purchase, or whether the
 * same analysis was already decided, comparing stored fingerprints either raw or as their sha256
 * digest.
 */
#include "autobuy/guards.hpp"

#include "analysis/rules.hpp"
#include "autobuy/decision.hpp"
#include "base/sha256.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>
#include <string_view>

namespace kr {

// Every key the run reads is present, so a storage read returns these values for keys never
// stored. The freshMinutes default of 20 matches is_fresh_listing's fallback of 1200 seconds.
JsonObject purchase_settings_defaults() {
  JsonObject defaults;
  defaults["autoBuyConfig"] = JsonObject{};
  defaults["autoBuyResults"] = JsonObject{};
  defaults["autoBuyUsage"] = JsonObject{};
  defaults["onlyFresh"] = false;
  defaults["freshMinutes"] = kStoredFreshMinutesDefault;
  defaults["running"] = false;
  defaults["collectorBridge"] = JsonObject{};
  defaults["lcRunning"] = false;
  defaults["serverFeed"] = JsonObject{};
  defaults["watchlists"] = JsonArray{};
  return defaults;
}

Json seller_reputation(const std::optional<Json>& seller, const Json& entry) {
  if (seller) return *seller;
  JsonObject record;
  record["stars"] = member(entry, "stars");
  record["reviews"] = member(entry, "sellerReviews");
  return record;
}

// photoTS is in seconds: now_ms is integer-divided by 1000 first. A freshMinutes that
// json_to_number maps to 0 or less falls back to kDefaultFreshSeconds. Example: freshMinutes 5
// gives a 300 s window, and photoTS 1,000 at now_ms 1,250,500 (now 1,250 s) is 250 s old and
// fresh. A missing, zero or future photoTS is never fresh.
bool is_fresh_listing(const Json& settings, const Json& photo_ts, std::uint64_t now_ms) {
  if (!json_truthy(member(settings, "onlyFresh"))) return true;
  const double minutes = json_to_number(member(settings, "freshMinutes"));
  const double window = minutes > 0 ? 60 * minutes : kDefaultFreshSeconds;
  const std::optional<double> online = finite_number(photo_ts);
  if (!online || !(*online > 0)) return false;
  const double now_s = static_cast<double>(now_ms / 1000);
  return *online <= now_s && now_s - *online <= window;
}

bool alert_linked_to_feed(const Json& settings, const Json& entry) {
  const Json& feed = member(settings, "serverFeed");
  const Json& enabled = member(feed, "enabled");
  // Only the JSON boolean true enables the feed. A truthy 1 or "yes" leaves it off.
  if (!enabled.is_bool() || !enabled.get_bool()) return false;
  const Json& links = member(feed, "links");
  if (!links.is_array()) return false;
  const Json& search_id = member(entry, "linkSearchId");
  for (const Json& link : links.get_array()) {
    // Entries that are not objects, and links with a null or missing searchId, are skipped.
    if (!link.is_object()) continue;
    const Json* linked = link.get_object().if_contains("searchId");
    // Boost.JSON equality: integers of either sign form agree by value, an integer never equals a double.
    if (linked != nullptr && !linked->is_null() && *linked == search_id) return true;
  }
  return false;
}

namespace {

// Empty preference values all mean "not asked".
Json preference(const Json& value) {
  // A missing preference and one stored as false, 0 or "" therefore compare equal. For example, a
  // watchlist without a noDefects key matches an entry with noDefects false. Any other value is
  // returned unchanged.
  if (value.is_null()) return false;
  if (value.is_bool() && !value.get_bool()) return false;
  if (value.is_number() && json_to_number(value) == 0) return false;
  if (value.is_string() && value.get_string().empty()) return false;
  return value;
}

bool same_preferences(const Json& watched, const Json& wanted) {
  constexpr std::array<std::string_view, 3> kKeys{"requireNew", "noDefects", "text"};
  for (std::string_view key : kKeys) {
    // All three preferences must agree; the first difference ends the comparison.
    if (!json_loose_equal(preference(member(watched, key)), preference(member(wanted, key)))) return false;
  }
  return true;
}

}  // namespace

// A non-array watchlists never matches. A watchlist counts only when it is enabled and its own
// aiPreferences has autoBuy; the first one with the same three preferences is enough.
bool alert_matches_watchlists(const Json& watchlists, const Json& entry) {
  if (!watchlists.is_array()) return false;
  const Json& wanted = member(entry, "aiPreferences");
  for (const Json& watchlist : watchlists.get_array()) {
    if (!json_truthy(member(watchlist, "enabled"))) continue;
    const Json& preferences = member(watchlist, "aiPreferences");
    if (!json_truthy(member(preferences, "autoBuy"))) continue;
    if (same_preferences(preferences, wanted)) return true;
  }
  return false;
}

std::optional<GuardRefusal> listing_guard_refusal(const Json& settings, const Json& entry) {
  const Json& source = member(entry, "source");
  const std::string_view name = source.is_string() ? std::string_view(source.get_string()) : "";
  // The source picks the first check. For a collector listing, either the bridge's enabled flag or
  // lcRunning must be JSON true. Any other source needs running to be truthy, and otherwise stops
  // silently with no reason.
  if (name == "orvane-server") {
    if (!alert_linked_to_feed(settings, entry))
      return GuardRefusal{false, "Alerte Orvane plus reliée à ce Trevik : aucun achat."};
  } else if (name == "collector") {
    const Json& enabled = member(member(settings, "collectorBridge"), "enabled");
    const Json& running = member(settings, "lcRunning");
    if (!(enabled.is_bool() && enabled.get_bool()) && !(running.is_bool() && running.get_bool()))
      return GuardRefusal{false, "Pont du collecteur désactivé : aucun achat."};
  } else if (!json_truthy(member(settings, "running"))) {
    return GuardRefusal{true, {}};
  }
  if (!autobuy_ticked(entry)) return GuardRefusal{false, std::string(kNotTicked)};
  if (!autobuy_real_mode(member(settings, "autoBuyConfig")))
    return GuardRefusal{false, std::string(kSwitchedOff)};
  // Orvane-server alerts skip the watchlist match; the feed link checked above is their only alert
  // check.
  if (name != "orvane-server" && !alert_matches_watchlists(member(settings, "watchlists"), entry))
    return GuardRefusal{false,
                        "Aucune alerte active avec l’achat automatique et ces critères : rien n’est acheté."};
  return std::nullopt;
}

bool is_open_purchase_state(const Json& state) {
  constexpr std::array<std::string_view, 5> kOpenStates{"paid", "unknown", "preparing", "in_progress",
                                                        "needs_action"};
  // A non-string state, or a string outside the five listed, is not open.
  if (!state.is_string()) return false;
  return std::find(kOpenStates.begin(), kOpenStates.end(), std::string_view(state.get_string())) !=
         kOpenStates.end();
}

// Every record is scanned, not only the one stored under link, because same_item matches one item
// under different links.
bool item_purchase_open(const JsonObject& results, std::string_view link) {
  for (const auto& [key, record] : results) {
    if (same_item(link, key) && is_open_purchase_state(member(record, "state"))) return true;
  }
  return false;
}

std::string fingerprint_digest(std::string_view fingerprint) {
  return "sha256:" + sha256_hex(fingerprint);
}

namespace {

// Records stored before the digest hold the fingerprint itself.
bool same_analysis(const Json& recorded, std::string_view fingerprint) {
  if (!recorded.is_string()) return false;
  const std::string_view text = recorded.get_string();
  return text == fingerprint || text == fingerprint_digest(fingerprint);
}

}  // namespace

// A matching fingerprint under this exact link decides first. Otherwise an open purchase of the
// same item under any link also counts as handled.
bool already_handled(const JsonObject& results, const std::string& link, std::string_view fingerprint) {
  const Json* previous = results.if_contains(link);
  if (previous != nullptr && same_analysis(member(*previous, "fingerprint"), fingerprint)) return true;
  return item_purchase_open(results, link);
}

}  // namespace kr
