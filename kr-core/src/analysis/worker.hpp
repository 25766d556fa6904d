// The background worker of the AI queue. One pass starts at most one pending entry: it marks it
// "processing", counts it against the day's limit, pushes aiAfter 1.5 s ahead and runs its analysis round.
// It does not loop: when work is left it schedules one wake-up that runs the next pass no earlier than
// aiAfter and at least one second later.
//
// Traps: at most one pass runs in the process (a pass started meanwhile ends at once and touches nothing);
// at most one wake-up is pending. The settings lock is held only around the pass's read-modify-write, never
// across the round. The first pass of a process marks entries left "processing" by an earlier process.
// Every pass has the automatic purchase settle its armed purchases against the queue it leaves, and tells it
// when it stops with listings left that nothing will judge before the next submission or drain.
#pragma once

#include "ai/state.hpp"
#include "base/js.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <memory>

namespace kr {

inline constexpr std::uint64_t kAnalysisSpacingMs = 1'500;
inline constexpr std::uint64_t kMinWakeUpMs = 1'000;
inline constexpr std::uint64_t kMaxWakeUpMs = 2'147'483'647;

inline constexpr std::string_view kAnalysisInterrupted =
    "Analyse interrompue. Pas de nouvel appel automatique.";
inline constexpr std::string_view kAnalysisStarted = "Analyse des photos en cours…";

// One pass.
boost::asio::awaitable<void> ai_queue_worker(std::shared_ptr<AiModuleState> state);
// Starts a pass as a task nobody waits for; its handle joins the state's background tasks.
void start_ai_queue_worker(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<AiModuleState> state);

struct WakeUpTimer {
  std::uint64_t delay_ms = kMinWakeUpMs;
  std::shared_ptr<AiModuleState> state;
};

void schedule_ai_wakeup(const boost::asio::any_io_executor& executor, AiModuleState& state,
                        WakeUpTimer timer);
boost::asio::awaitable<void> ai_wakeup_task(WakeUpTimer timer);

// The wait until aiAfter from now: at least 1 s, at most about 24.8 days; the clock is compared signed.
std::uint64_t wakeup_delay_ms(const Json& ai_after, std::uint64_t now_ms);

}  // namespace kr
