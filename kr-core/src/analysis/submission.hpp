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

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::size_t kMaxQueuedAnalyses = 20;
inline constexpr std::uint64_t kResultFreshMs = 86'400'000;
inline constexpr std::string_view kQueueFull = "File IA pleine (20). Réessaie plus tard.";

// ["criteria-v8", input] for gemini, ["criteria-v8", input, provider id] for the others, as compact JSON.
std::string criteria_fingerprint(const JsonObject& input, const AiSetup& setup);

// The reply of analysis.submit: {ok: true[, skipped|cached|pending: true]} or {ok: false, error}.
boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state, Json entry,
                                                       bool manual);

}  // namespace kr
