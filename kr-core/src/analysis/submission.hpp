// The AI side of analysis.submit: answers at once (bad link, AI off, over the purchase budget, a fresh
// stored result, already queued, queue full by count or by size) or appends one entry to aiQueue, then
// starts the worker.
//
// Traps: the whole read-modify-write runs under the settings lock, so the queue count and the
// already-queued test are exact; the link is checked before the lock. The fingerprint ties a queued entry,
// its result and the cache together: it changes with the listing, the criteria and the provider, not with
// the model.
#pragma once

#include "ai/providers.hpp"
#include "ai/state.hpp"
#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::size_t kMaxQueuedAnalyses = 20;
inline constexpr std::uint64_t kResultFreshMs = 86'400'000;
inline constexpr std::string_view kQueueFull = "File IA pleine (20). Réessaie plus tard.";

// A purchase trace copies members of the listing into its context, two levels down, and is refused past
// kMaxStoredDepth; the listing, whose members sit one level down, may therefore nest one level less.
inline constexpr std::size_t kMaxListingDepth = kMaxStoredDepth - 1;
// An entry of aiQueue holds its listing twice, as the input and escaped again in its fingerprint, and is
// carried whole in single frames besides the queue (the ai_result event, with its result that repeats the
// fingerprint). At an eighth of the frame it stays well within each. A listing whose every text fills its
// cut with the characters that escape the most stays below it with links of a usual length, whatever the
// user's prompt: only links of unusual length reach it.
inline constexpr std::size_t kMaxQueueEntryBytes = kMaxBrowserFrameJson / 8;
// aiQueue travels in one storage frame with aiResults, which are pruned to the room the queue leaves: the
// queue takes at most half of the frame, whatever its count.
inline constexpr std::size_t kMaxQueueBytes = kMaxBrowserFrameJson / 2;
inline constexpr std::string_view kListingTooDeep =
    "Analyse non enregistrée : annonce trop imbriquée (63 niveaux au plus)";
inline constexpr std::string_view kListingTooLarge =
    "Analyse non enregistrée : annonce trop volumineuse pour la file IA (128 Ko au plus)";

// The longest pause of the queue that still lets a listing be armed: a provider's pause beyond it would
// leave the purchase request open on the marketplace while nothing judges the listing.
inline constexpr std::uint64_t kArmingPauseBoundMs = 10'000;

// What the queueing answers a listing, judged on the AI settings as read.
enum class QueueAnswer { kAiOff, kOverBudget, kCached, kPending, kOtherCriteria, kFull, kQueued };

// The answer, with the listing's link, its fingerprint and, for kQueued and kFull, the entry that would
// join the queue.
struct QueuePlan {
  QueueAnswer answer = QueueAnswer::kAiOff;
  std::string link;
  std::string fingerprint;
  JsonObject entry;
};
QueuePlan plan_queueing(const JsonObject& values, SecretStore& secrets, const JsonObject& listing,
                        bool manual, std::uint64_t now);

// Whether the worker starts soon an analysis that has `pending_ahead` pending entries before it in the
// queue: the day's analyses left cover those and this one, and no pause lasts beyond kArmingPauseBoundMs.
// Whether the AI is ready is the queueing's to say.
bool worker_starts_soon(const JsonObject& values, std::size_t pending_ahead, std::uint64_t now);
// The queue's entry of the link while the worker judges it or starts judging it soon, or nullptr.
const Json* entry_judged_soon(const JsonObject& values, std::string_view link, std::uint64_t now);
// What those two read: aiConfig, aiQueue, aiUsage and aiAfter, with their defaults.
JsonObject worker_outlook_defaults();

// The fingerprint under which the listing would be queued for an analysis the worker can start soon (the
// AI ready, and worker_starts_soon behind every entry that waits), or none.
std::optional<std::string> judged_soon_as(const JsonObject& values, SecretStore& secrets,
                                          const JsonObject& listing, bool manual, std::uint64_t now);
// judged_soon_as on the AI settings read now, outside the settings lock; none when they cannot be read.
boost::asio::awaitable<std::optional<std::string>> queue_outlook(std::shared_ptr<AiModuleState> state,
                                                                 const JsonObject& listing, bool manual);

// ["criteria-v8", input] for gemini, ["criteria-v8", input, provider id] for the others, as compact JSON.
std::string criteria_fingerprint(const JsonObject& input, const AiSetup& setup);

// The entry aiQueue holds: the input with its fingerprint, state "pending" and, for a manual submission,
// manual true.
JsonObject queue_entry(JsonObject input, std::string fingerprint, bool manual);

// The door of analysis.submit, before anything is armed, queued or stored: kListingTooDeep for an entry
// that some path storing part of it could not carry, kListingTooLarge for a listing input (of that entry,
// build_listing_input) whose queue entry could outgrow kMaxQueueEntryBytes under any AI settings. A bad
// link passes, for request_ai_analysis to refuse.
Result<void> admit_listing(const Json& entry, const Result<JsonObject>& listing);

// The reply of analysis.submit for a listing input (or its error, a bad link): {ok: true[,
// skipped|cached|pending: true]} or {ok: false, error}.
boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state,
                                                       Result<JsonObject> listing, bool manual);

}  // namespace kr
