#include "analysis/worker.hpp"

#include "analysis/accounting.hpp"
#include "analysis/pruning.hpp"
#include "analysis/round.hpp"
#include "analysis/rules.hpp"
#include "base/async/task.hpp"
#include "base/text.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <cmath>
#include <optional>

namespace kr {

namespace {

JsonObject state_record(std::string_view state, std::uint64_t now, std::string_view message) {
  JsonObject record;
  record["state"] = state;
  record["at"] = now;
  record["message"] = message;
  return record;
}

JsonObject queue_patch(const JsonArray& queue, const JsonObject& results) {
  JsonObject patch;
  patch["aiQueue"] = queue;
  set_pruned_results(patch, results);
  return patch;
}

// Steps under the settings lock; the job to run when an analysis was started.
boost::asio::awaitable<std::optional<AnalysisJob>> locked_phase(
    const std::shared_ptr<AiModuleState>& shared) {
  AiModuleState& state = *shared;
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return std::nullopt;
  const std::uint64_t now = state.clock->now_ms();
  JsonArray queue = queue_or_empty(member(*values, "aiQueue"));
  JsonObject results = results_or_empty(member(*values, "aiResults"));

  if (!state.first_pass_done.exchange(true)) {
    for (const Json& entry : queue) {
      if (!is_text(member(entry, "state"), "processing")) continue;
      results[json_text(member(entry, "url"))] = state_record("error", now, kAnalysisInterrupted);
    }
    auto interrupted = [](const Json& entry) { return is_text(member(entry, "state"), "processing"); };
    queue.erase(std::remove_if(queue.begin(), queue.end(), interrupted), queue.end());
    JsonObject patch = queue_patch(queue, results);
    if (!co_await state.relay->storage_set(std::move(patch))) co_return std::nullopt;
  }

  const Json& ai_config = member(*values, "aiConfig");
  if (!ai_ready(*state.secrets, ai_config)) co_return std::nullopt;
  if (json_to_number(member(*values, "aiAfter")) > static_cast<double>(now)) co_return std::nullopt;

  const Json& autobuy_config = member(*values, "autoBuyConfig");
  const bool some_over_budget = std::any_of(queue.begin(), queue.end(), [&](const Json& entry) {
    return is_text(member(entry, "state"), "pending") && over_autobuy_budget(entry, false, autobuy_config);
  });
  if (some_over_budget) {
    for (const Json& entry : queue) {
      if (is_text(member(entry, "state"), "pending") && over_autobuy_budget(entry, false, autobuy_config)) {
        results[json_text(member(entry, "url"))] = mark_over_budget(autobuy_config, now);
      }
    }
    drop_over_budget_entries(queue, autobuy_config);
    JsonObject patch = queue_patch(queue, results);
    if (!co_await state.relay->storage_set(std::move(patch))) co_return std::nullopt;
  }

  const std::string today = utc_day_key(static_cast<std::int64_t>(now));
  JsonObject usage = ai_usage_today(member(*values, "aiUsage"), today);
  const double count = json_to_number(member(usage, "count"));
  const double limit = json_to_number(member(ai_config, "dailyLimit"));
  if (count >= limit) {
    JsonObject patch;
    patch["aiStatus"] = kAiLimitReached;
    co_await state.relay->storage_set(std::move(patch));
    co_return std::nullopt;
  }

  Json* entry = first_pending_entry(queue);
  if (entry == nullptr) co_return std::nullopt;
  entry->as_object()["state"] = "processing";
  Json job_entry = *entry;
  usage["count"] = number_value(count + 1);
  JsonObject total = usage_total_or_new(member(*values, "aiUsageTotal"), today);
  const double total_count = json_to_number(member(total, "count"));
  total["count"] = number_value(std::isfinite(total_count) ? total_count + 1 : 1);
  results[json_text(member(job_entry, "url"))] = state_record("processing", now, kAnalysisStarted);

  JsonObject patch;
  patch["aiQueue"] = std::move(queue);
  patch["aiUsage"] = std::move(usage);
  patch["aiUsageTotal"] = std::move(total);
  patch["aiAfter"] = now + kAnalysisSpacingMs;
  set_pruned_results(patch, std::move(results));
  if (!co_await state.relay->storage_set(std::move(patch))) co_return std::nullopt;

  co_return AnalysisJob{resolve_ai_setup(*state.secrets, ai_config), std::move(job_entry), ai_config, shared};
}

// Whether the day's count leaves room, judged on a new reading of the clock.
bool room_today(const JsonObject& values, std::uint64_t now) {
  const Json& usage = member(values, "aiUsage");
  if (!is_text(member(usage, "day"), utc_day_key(static_cast<std::int64_t>(now)))) return true;
  return json_to_number(member(usage, "count")) <
         json_to_number(member(member(values, "aiConfig"), "dailyLimit"));
}

// No wake-up will come back for what waits, unless a pass or a wake-up is under way already.
boost::asio::awaitable<void> worker_stops(const std::shared_ptr<AiModuleState>& shared) {
  if (shared->worker_running.load() || shared->wake_up_pending.load()) co_return;
  if (std::shared_ptr<AutoBuyHook> hook = shared->hook()) co_await hook->worker_stopped();
}

boost::asio::awaitable<void> follow_up(const std::shared_ptr<AiModuleState>& shared) {
  AiModuleState& state = *shared;
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) {
    co_await worker_stops(shared);
    co_return;
  }
  const bool room = room_today(*values, state.clock->now_ms());
  JsonArray queue = queue_or_empty(member(*values, "aiQueue"));
  if (first_pending_entry(queue) == nullptr) co_return;
  if (!room || !ai_ready(*state.secrets, member(*values, "aiConfig"))) {
    co_await worker_stops(shared);
    co_return;
  }
  if (state.wake_up_pending.exchange(true)) co_return;
  const std::uint64_t delay = wakeup_delay_ms(member(*values, "aiAfter"), state.clock->now_ms());
  // No temporary may share a full expression with co_await: GCC 12 destroys such temporaries twice.
  const auto executor = co_await boost::asio::this_coro::executor;
  schedule_ai_wakeup(executor, state, WakeUpTimer{delay, shared});
}

}  // namespace

std::uint64_t wakeup_delay_ms(const Json& ai_after, std::uint64_t now_ms) {
  // A signed difference: a clock ahead of aiAfter, or one that stepped back, gives the shortest wait
  // rather than an unsigned wrap-around.
  const double after = json_to_number(ai_after);
  const double delay = (std::isnan(after) ? 0.0 : std::trunc(after)) - static_cast<double>(now_ms);
  if (!(delay > static_cast<double>(kMinWakeUpMs))) return kMinWakeUpMs;
  if (delay >= static_cast<double>(kMaxWakeUpMs)) return kMaxWakeUpMs;
  return static_cast<std::uint64_t>(delay);
}

boost::asio::awaitable<void> ai_queue_worker(std::shared_ptr<AiModuleState> state) {
  if (state->worker_running.exchange(true)) co_return;
  std::optional<AnalysisJob> job = co_await locked_phase(state);
  // The pass may have dropped entries, or found a pause or the day's analyses used up.
  if (std::shared_ptr<AutoBuyHook> hook = state->hook()) co_await hook->settle_armed();
  if (job) {
    // Named first, for the same reason as in follow_up.
    auto round = run_analysis_round(std::move(*job));
    co_await std::move(round);
  }
  state->worker_running.store(false);
  co_await follow_up(state);
}

void start_ai_queue_worker(const boost::asio::any_io_executor& executor,
                           std::shared_ptr<AiModuleState> state) {
  AiModuleState& target = *state;
  target.background.add(spawn(executor, ai_queue_worker(std::move(state))));
}

void schedule_ai_wakeup(const boost::asio::any_io_executor& executor, AiModuleState& state,
                        WakeUpTimer timer) {
  state.background.add(spawn(executor, ai_wakeup_task(std::move(timer))));
}

boost::asio::awaitable<void> ai_wakeup_task(WakeUpTimer timer) {
  co_await timer.state->sleeper->sleep_ms(timer.delay_ms);
  timer.state->wake_up_pending.store(false);
  auto pass = ai_queue_worker(std::move(timer.state));
  co_await std::move(pass);
}

}  // namespace kr
