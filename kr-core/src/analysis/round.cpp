/*
 * Runs one analysis round for a queued listing. analyze_listing gives an outcome, and
 * analysis_result turns it into the stored record. Usage and cost are added for verdicts, and
 * store_result then removes the entry from the queue and writes the pruned results, resume time
 * and status line. Both storage writes happen under settings_lock, each after reading fresh
 * values. An auto-buy hook, when present, is held before the store and may run only on a stored
 * verdict; the extension is notified last.
 */
#include "analysis/round.hpp"

#include "analysis/accounting.hpp"
#include "analysis/prompt.hpp"
#include "analysis/pruning.hpp"
#include "analysis/rules.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <cmath>

namespace kr {

namespace {

constexpr std::string_view kUnreadableAnswer = "Réponse IA illisible ; aucun score affiché.";

// Unreadable outcomes always get their own text. A message containing the API key is replaced, and
// an empty one gets a generic text.
std::string failure_message(const AnalysisOutcome& outcome, const AiSetup& setup) {
  if (outcome.kind == AnalysisOutcome::Kind::kUnreadable) return std::string(kUnreadableAnswer);
  // A text that would show the key never reaches the user.
  if (!setup.api_key.empty() && outcome.message.find(setup.api_key) != std::string::npos) return "Erreur IA.";
  if (outcome.message.empty()) return "Analyse indisponible.";
  return outcome.message;
}

bool is_done(const JsonObject& result) {
  const Json& state = member(result, "state");
  return state.is_string() && state.get_string() == "done";
}

// A failed result shows its message; a done result names the overloaded model when a fallback
// answered.
std::string status_text(const JsonObject& result) {
  if (!is_done(result)) return json_text(member(result, "message"));
  const Json& fallback_from = member(result, "fallbackFrom");
  if (!fallback_from.is_string()) return "Dernière analyse terminée.";
  return std::string(fallback_from.get_string()) +
         " était saturé : dernière analyse faite par le modèle de secours " +
         json_text(member(result, "model")) + ".";
}

Json copy_or_null(const Json& entry, std::string_view name) {
  return member(entry, name);
}

// The read and the write both happen inside the lock, so rounds that take it apply their counts in
// turn. If the read fails, nothing is recorded.
boost::asio::awaitable<void> account_usage(AiModuleState& state, const AnalysisOutcome& outcome,
                                           std::optional<double> cost) {
  const std::string today = utc_day_key(static_cast<std::int64_t>(state.clock->now_ms()));
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return;
  JsonObject usage = ai_usage_today(member(*values, "aiUsage"), today);
  JsonObject total = usage_total_or_new(member(*values, "aiUsageTotal"), today);
  record_usage_cost(usage, outcome.input_tokens, outcome.output_tokens, cost);
  record_usage_cost(total, outcome.input_tokens, outcome.output_tokens, cost);
  JsonObject patch;
  patch["aiUsage"] = std::move(usage);
  patch["aiUsageTotal"] = std::move(total);
  co_await state.relay->storage_set(std::move(patch));
}

struct FinalStore {
  bool stored = false;
  bool notify = false;
};

boost::asio::awaitable<FinalStore> store_result(const AnalysisJob& job, const std::string& link,
                                                const JsonObject& result, std::uint64_t pause_ms) {
  AiModuleState& state = *job.state;
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return FinalStore{};
  // The entry leaves the queue on every outcome, errors included.
  JsonArray queue = remove_queue_entry(member(*values, "aiQueue"), link);
  JsonObject results = results_or_empty(member(*values, "aiResults"));
  results[link] = result;
  const Json& ai_config = member(*values, "aiConfig");
  const AiSetup now_setup = resolve_ai_setup(*state.secrets, ai_config);
  FinalStore outcome;
  // A notification needs a done result and a configuration that, at store time, is still enabled,
  // uses the job's provider and key, and asks for notifications.
  outcome.notify = is_done(result) && json_truthy(member(ai_config, "enabled")) &&
                   now_setup.provider->id == job.setup.provider->id &&
                   now_setup.api_key == job.setup.api_key && json_truthy(member(ai_config, "notify"));
  const double stored_after = json_to_number(member(*values, "aiAfter"));
  const double resume_at = static_cast<double>(state.clock->now_ms() + pause_ms);
  // aiAfter only moves forward: a later stored time is kept, and an unreadable one is replaced by
  // now plus the pause. With pause 0 it is at least now.
  const double after = std::isnan(stored_after) ? resume_at : std::max(stored_after, resume_at);
  JsonObject patch;
  patch["aiQueue"] = std::move(queue);
  // The placeholder keeps aiResults in the patch while the other keys are set. set_pruned_results
  // runs last so that its room accounts for aiQueue, aiAfter and aiStatus.
  patch["aiResults"] = JsonObject{};
  patch["aiAfter"] = number_value(after);
  patch["aiStatus"] = status_text(result);
  set_pruned_results(patch, std::move(results));
  auto stored = co_await state.relay->storage_set(std::move(patch));
  // stored is false both when the read failed and when the write failed, and either case keeps the
  // auto-buy hook from running.
  outcome.stored = stored.has_value();
  co_return outcome;
}

}  // namespace

// The difference is taken as signed, so a clock that went back gives 0: start 5000 and end 4000
// yield 0.
std::uint64_t elapsed_ms(std::uint64_t start_ms, std::uint64_t end_ms) {
  const std::int64_t difference = static_cast<std::int64_t>(end_ms) - static_cast<std::int64_t>(start_ms);
  return difference > 0 ? static_cast<std::uint64_t>(difference) : 0;
}

// Every entry whose url is a string equal to link is removed, duplicates included; entries without
// a url stay.
JsonArray remove_queue_entry(const Json& queue, std::string_view link) {
  JsonArray kept;
  if (!queue.is_array()) return kept;
  for (const Json& entry : queue.get_array()) {
    const Json& url = member(entry, "url");
    if (!url.is_string() || url.get_string() != link) kept.push_back(entry);
  }
  return kept;
}

JsonObject analysis_result(const AnalysisOutcome& outcome, const Json& entry, const AiSetup& setup,
                           std::uint64_t now_ms) {
  JsonObject result;
  // Failures store only state, at and message.
  if (outcome.kind != AnalysisOutcome::Kind::kVerdict) {
    result["state"] = "error";
    result["at"] = now_ms;
    result["message"] = failure_message(outcome, setup);
    return result;
  }
  result["state"] = "done";
  result["at"] = now_ms;
  result["price"] = copy_or_null(entry, "price");
  result["fingerprint"] = copy_or_null(entry, "fingerprint");
  result["aiPreferences"] = copy_or_null(entry, "aiPreferences");
  result["promptVersion"] = kPromptVersion;
  // Verdict members are copied last and overwrite any same-named entry field set above.
  for (const auto& item : outcome.verdict) result[item.key()] = item.value();
  return result;
}

boost::asio::awaitable<void> run_analysis_round(AnalysisJob job) {
  AiModuleState& state = *job.state;
  const std::uint64_t start = state.clock->now_ms();
  const std::string link = json_text(member(job.entry, "url"));

  const AnalysisOutcome outcome = co_await analyze_listing(state, job.entry, job.setup);
  JsonObject result = analysis_result(outcome, job.entry, job.setup, state.clock->now_ms());
  const std::uint64_t pause_ms = outcome.kind == AnalysisOutcome::Kind::kPausedFailure ? outcome.pause_ms : 0;

  if (outcome.kind == AnalysisOutcome::Kind::kVerdict) {
    const Json& model = member(result, "model");
    // Cost uses the model that actually answered, so a fallback's prices apply.
    const std::string answered = model.is_string() ? std::string(model.get_string()) : job.setup.model;
    const auto cost =
        analysis_cost(job.ai_config, job.setup, answered, outcome.input_tokens, outcome.output_tokens);
    co_await account_usage(state, outcome, cost);
  }

  // The duration covers the analysis and the usage accounting, not the final store.
  result["durationMs"] = elapsed_ms(start, state.clock->now_ms());
  const std::shared_ptr<AutoBuyHook> hook = state.hook();
  // The hook is held before the store and settled after the round on every path that reaches the
  // end.
  if (hook) hook->hold_armed(job.entry);
  const FinalStore store = co_await store_result(job, link, result, pause_ms);

  if (hook) {
    // A purchase must never start on a verdict that was not recorded.
    if (store.stored) {
      // The hook gets a copy because result is moved into the notification payload below.
      const Json stored_result = result;
      auto run = co_await hook->after_analysis(job.entry, stored_result);
      if (!run) {
        JsonObject patch;
        // A hook that could not run leaves a status text for the user.
        patch["autoBuyStatus"] = kAutoBuyUnavailable;
        co_await state.relay->storage_set(std::move(patch));
      }
    }
    co_await hook->round_ended(job.entry);
    co_await hook->settle_armed();
  }
  if (store.notify) {
    JsonObject payload;
    payload["entry"] = job.entry;
    payload["result"] = std::move(result);
    co_await state.relay->notify_extension(std::string("ai_result"), std::move(payload));
  }
}

}  // namespace kr
