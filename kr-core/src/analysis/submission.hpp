// The AI side of analysis.submit: answers at once (bad link, AI off, over the purchase budget, a fresh
// stored result, already queued, queue full) or appends one entry to aiQueue, then starts the worker.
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
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::size_t kMaxQueuedAnalyses = 20;
inline constexpr std::uint64_t kResultFreshMs = 86'400'000;
inline constexpr std::string_view kQueueFull = "File IA pleine (20). Réessaie plus tard.";

// A purchase trace copies members of the listing into its context, two levels down, and is refused past
// kMaxStoredDepth; the listing, whose members sit one level down, may therefore nest one level less.
inline constexpr std::size_t kMaxListingDepth = kMaxStoredDepth - 1;
// aiQueue holds up to twenty entries and travels in one storage frame with aiResults: at a thirty-second of
// the frame each, a full queue leaves over a third of it to the results, and a listing whose every text
// fills its cut stays well below.
inline constexpr std::size_t kMaxQueueEntryBytes = kMaxBrowserFrameJson / 32;
inline constexpr std::string_view kListingTooDeep =
    "Analyse non enregistrée : annonce trop imbriquée (63 niveaux au plus)";
inline constexpr std::string_view kListingTooLarge =
    "Analyse non enregistrée : annonce trop volumineuse pour la file IA (32 Ko au plus)";

// ["criteria-v8", input] for gemini, ["criteria-v8", input, provider id] for the others, as compact JSON.
std::string criteria_fingerprint(const JsonObject& input, const AiSetup& setup);

// The door of analysis.submit, before anything is armed, queued or stored: kListingTooDeep or
// kListingTooLarge for a listing that some path storing part of it could not carry. A bad link passes, for
// request_ai_analysis to refuse.
Result<void> admit_listing(const Json& entry);

// The reply of analysis.submit: {ok: true[, skipped|cached|pending: true]} or {ok: false, error}.
boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state, Json entry,
                                                       bool manual);

}  // namespace kr
