#include "analysis/submission.hpp"

#include "analysis/input.hpp"
#include "analysis/prompt.hpp"
#include "analysis/pruning.hpp"
#include "analysis/rules.hpp"
#include "analysis/worker.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>

namespace kr {

namespace {

constexpr std::string_view kBadCaptureLink = "Lien de capture invalide.";
constexpr std::string_view kAiOff = "Active l’IA dans Réglages.";
constexpr std::string_view kOtherCriteriaQueued =
    "Une analyse de cette annonce est déjà en cours avec d’autres critères. Réessaie ensuite.";

JsonObject refused(std::string_view error) {
  return JsonObject{{"ok", false}, {"error", error}};
}

JsonObject accepted(std::string_view flag = {}) {
  JsonObject reply{{"ok", true}};
  if (!flag.empty()) reply[flag] = true;
  return reply;
}

JsonObject not_stored(std::string_view error) {
  return refused("Analyse non enregistrée : " + std::string(error));
}

bool equals_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

bool fresh_result(const Json& stored, const std::string& model, const std::string& fingerprint,
                  std::uint64_t now) {
  if (!equals_text(member(stored, "state"), "done")) return false;
  // A fallback's verdict answers for the model it stood in for.
  if (!equals_text(member(stored, "model"), model) && !equals_text(member(stored, "fallbackFrom"), model))
    return false;
  if (!equals_text(member(stored, "fingerprint"), fingerprint)) return false;
  return static_cast<double>(now) - json_to_number(member(stored, "at")) <
         static_cast<double>(kResultFreshMs);
}

JsonObject queued_record(std::string_view state, std::uint64_t now, std::string_view message) {
  return JsonObject{{"state", state}, {"at", now}, {"message", message}};
}

// Steps under the settings lock.
boost::asio::awaitable<JsonObject> queue_listing(AiModuleState& state, const Json& entry, bool manual) {
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return not_stored(values.error());
  const Json& ai_config = member(*values, "aiConfig");
  if (!ai_ready(*state.secrets, ai_config)) co_return refused(kAiOff);

  auto built = build_analysis_input(entry, ai_config);
  if (!built) co_return refused(kBadCaptureLink);
  JsonObject& input = *built;
  const std::string link = json_text(member(input, "url"));
  JsonObject results = results_or_empty(member(*values, "aiResults"));
  const std::uint64_t now = state.clock->now_ms();

  const Json& autobuy_config = member(*values, "autoBuyConfig");
  if (over_autobuy_budget(input, manual, autobuy_config)) {
    results[link] = mark_over_budget(autobuy_config, now);
    JsonObject patch;
    set_pruned_results(patch, std::move(results));
    auto stored = co_await state.relay->storage_set(std::move(patch));
    co_return stored ? accepted("skipped") : not_stored(stored.error());
  }

  const AiSetup setup = resolve_ai_setup(*state.secrets, ai_config);
  std::string fingerprint = criteria_fingerprint(input, setup);
  if (const Json* stored = results.if_contains(link);
      stored && fresh_result(*stored, setup.model, fingerprint, now)) {
    co_return accepted("cached");
  }

  JsonArray queue = queue_or_empty(member(*values, "aiQueue"));
  bool link_queued = false;
  for (const Json& queued : queue) {
    if (!equals_text(member(queued, "url"), link)) continue;
    link_queued = true;
    if (equals_text(member(queued, "fingerprint"), fingerprint)) co_return accepted("pending");
  }
  if (link_queued) co_return refused(kOtherCriteriaQueued);

  if (queue.size() >= kMaxQueuedAnalyses) {
    results[link] = queued_record("error", now, kQueueFull);
    JsonObject patch;
    patch["aiResults"] = JsonObject{};
    patch["aiStatus"] = kQueueFull;
    set_pruned_results(patch, std::move(results));
    auto stored = co_await state.relay->storage_set(std::move(patch));
    co_return stored ? refused(kQueueFull) : not_stored(stored.error());
  }

  // The entry has to come back through a storage answer, some levels further down than it came in.
  if (nested_deeper_than(input, kMaxStoredDepth)) co_return not_stored(kNestedTooDeep);
  input["fingerprint"] = std::move(fingerprint);
  input["state"] = "pending";
  if (manual) input["manual"] = true;
  queue.emplace_back(std::move(input));
  results[link] = queued_record("pending", now, "Analyse en attente");
  JsonObject patch;
  patch["aiQueue"] = std::move(queue);
  set_pruned_results(patch, std::move(results));
  auto stored = co_await state.relay->storage_set(std::move(patch));
  co_return stored ? accepted() : not_stored(stored.error());
}

}  // namespace

std::string criteria_fingerprint(const JsonObject& input, const AiSetup& setup) {
  JsonArray parts{kPromptVersion, input};
  if (setup.provider->id != "gemini") parts.emplace_back(setup.provider->id);
  return write_json(parts);
}

Result<void> admit_listing(const Json& entry) {
  if (nested_deeper_than(entry, kMaxListingDepth)) return std::unexpected(std::string(kListingTooDeep));
  // Measured as queued under the settings that keep the most of a listing: eight photos, the longest
  // provider id in the fingerprint, the manual flag. The user's prompt comes on top, alike for every listing.
  Result<JsonObject> input = build_analysis_input(entry, JsonObject{{"photoLimit", 8}});
  if (!input) return {};
  const auto longest_id = std::ranges::max_element(
      kProviders, {}, [](const ProviderInfo& provider) { return provider.id.size(); });
  AiSetup setup;
  setup.provider = &*longest_id;
  std::string fingerprint = criteria_fingerprint(*input, setup);
  (*input)["fingerprint"] = std::move(fingerprint);
  (*input)["state"] = "pending";
  (*input)["manual"] = true;
  if (write_json(*input).size() > kMaxQueueEntryBytes) return std::unexpected(std::string(kListingTooLarge));
  return {};
}

boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state, Json entry,
                                                       bool manual) {
  // The link is the input's only refusal: checked alone, before the lock, the input is built once.
  if (normalize_buy_url(entry).empty()) co_return refused(kBadCaptureLink);
  JsonObject reply = co_await queue_listing(*state, entry, manual);
  if (const Json& ok = reply["ok"]; ok.is_bool() && ok.get_bool()) {
    // Not in one expression with co_await: GCC 12 would destroy the moved handle twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    start_ai_queue_worker(executor, std::move(state));
  }
  co_return reply;
}

}  // namespace kr
