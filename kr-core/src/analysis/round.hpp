// One analysis round: a queue entry in state "processing" carried to its stored result. Calls the
// provider, builds the AnalysisResult, accounts tokens and cost, stores the result and takes the entry out
// of the queue, hands the result to the automatic purchase and sends "ai_result".
//
// Traps: the settings lock is taken twice (accounting, final store) and never held across the provider
// call, the purchase run or the notify. A result that could not be stored is never handed to the
// automatic purchase, but the listing's armed purchase is held across the store and released at the
// round's end whatever happened. The round never fails: storage failures are ignored at their step.
#pragma once

#include "ai/providers.hpp"
#include "ai/state.hpp"
#include "analysis/provider_call.hpp"
#include "base/js.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>
#include <string_view>

namespace kr {

inline constexpr std::string_view kAutoBuyUnavailable = "Décision autobuy indisponible. Aucun achat lancé.";

struct AnalysisJob {
  AiSetup setup;
  Json entry;      // the queue entry as the worker stored it (state "processing")
  Json ai_config;  // as read when the analysis started
  std::shared_ptr<AiModuleState> state;
};

boost::asio::awaitable<void> run_analysis_round(AnalysisJob job);

// The AnalysisResult for an outcome: "done" with the verdict, or "error" with its message (durationMs is
// added by the round).
JsonObject analysis_result(const AnalysisOutcome& outcome, const Json& entry, const AiSetup& setup,
                           std::uint64_t now_ms);
// Copies of the queue's entries whose url is not the link.
JsonArray remove_queue_entry(const Json& queue, std::string_view link);
// Milliseconds from start to end; 0 when the clock stepped back.
std::uint64_t elapsed_ms(std::uint64_t start_ms, std::uint64_t end_ms);

}  // namespace kr
