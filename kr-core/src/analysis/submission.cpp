#include "analysis/submission.hpp"

#include "analysis/input.hpp"
#include "analysis/prompt.hpp"
#include "analysis/pruning.hpp"
#include "analysis/rules.hpp"
#include "analysis/worker.hpp"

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

// The queue with one more entry stays within its count and its share of the storage frame.
bool room_for(const JsonArray& queue, const JsonObject& entry) {
  if (queue.size() >= kMaxQueuedAnalyses) return false;
  return write_json(queue).size() + (queue.empty() ? 0 : 1) + write_json(entry).size() <= kMaxQueueBytes;
}

// Steps under the settings lock.
boost::asio::awaitable<JsonObject> queue_listing(AiModuleState& state, const JsonObject& listing,
                                                 bool manual) {
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return not_stored(values.error());
  const Json& ai_config = member(*values, "aiConfig");
  if (!ai_ready(*state.secrets, ai_config)) co_return refused(kAiOff);

  JsonObject input = with_ai_config(listing, ai_config);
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

  JsonObject queued = queue_entry(std::move(input), std::move(fingerprint), manual);
  if (!room_for(queue, queued)) {
    results[link] = queued_record("error", now, kQueueFull);
    JsonObject patch;
    patch["aiResults"] = JsonObject{};
    patch["aiStatus"] = kQueueFull;
    set_pruned_results(patch, std::move(results));
    auto stored = co_await state.relay->storage_set(std::move(patch));
    co_return stored ? refused(kQueueFull) : not_stored(stored.error());
  }

  queue.emplace_back(std::move(queued));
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

JsonObject queue_entry(JsonObject input, std::string fingerprint, bool manual) {
  input["fingerprint"] = std::move(fingerprint);
  input["state"] = "pending";
  if (manual) input["manual"] = true;
  return input;
}

Result<void> admit_listing(const Json& entry, const Result<JsonObject>& listing) {
  if (nested_deeper_than(entry, kMaxListingDepth)) return std::unexpected(std::string(kListingTooDeep));
  if (!listing) return {};
  // Measured as queued under the settings that keep the most of a listing: every photo, the longest
  // provider id in the fingerprint, the manual flag, and the longest user's prompt in the character that
  // escapes the most. The prompt is read only under the settings lock, long after this door.
  static const std::string longest_prompt(kMaxUserPromptChars, '\x01');
  const JsonObject input =
      with_ai_config(*listing, JsonObject{{"photoLimit", kMaxPhotoLimit}, {"userPrompt", longest_prompt}});
  const auto longest_id = std::ranges::max_element(
      kProviders, {}, [](const ProviderInfo& provider) { return provider.id.size(); });
  AiSetup setup;
  setup.provider = &*longest_id;
  std::string fingerprint = criteria_fingerprint(input, setup);
  if (write_json(queue_entry(input, std::move(fingerprint), true)).size() > kMaxQueueEntryBytes)
    return std::unexpected(std::string(kListingTooLarge));
  return {};
}

boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state,
                                                       Result<JsonObject> listing, bool manual) {
  // The link is the listing's only refusal: checked before the lock.
  if (!listing) co_return refused(kBadCaptureLink);
  JsonObject reply = co_await queue_listing(*state, *listing, manual);
  if (const Json& ok = reply["ok"]; ok.is_bool() && ok.get_bool()) {
    // Not in one expression with co_await: GCC 12 would destroy the moved handle twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    start_ai_queue_worker(executor, std::move(state));
  }
  co_return reply;
}

}  // namespace kr
