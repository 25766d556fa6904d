/*
 * Decides and records what becomes of a listing submitted for AI analysis. plan_queueing judges
 * the listing against the AI state read in one storage_get and writes nothing. queue_listing runs
 * it under the settings lock and turns the answer into a reply; for over budget, full and queued
 * it also stores one patch of aiResults and, when queued, aiQueue. request_ai_analysis refuses a
 * bad link before taking the lock and starts the worker after any ok reply. judged_soon_as and
 * queue_outlook reuse the plan outside the lock to tell whether the worker would judge the listing
 * soon.
 */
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

// The flag names one extra member set to true, e.g. accepted("cached") gives {ok: true, cached:
// true}.
JsonObject accepted(std::string_view flag = {}) {
  JsonObject reply{{"ok", true}};
  if (!flag.empty()) reply[flag] = true;
  return reply;
}

JsonObject not_stored(std::string_view error) {
  return refused("Analyse non enregistrée : " + std::string(error));
}

// A stored result is reused only when it is done, is for this model, has the same fingerprint and
// is less than kResultFreshMs old. Example: at = now - 3,600,000 is fresh; at = now - 86,400,000
// is not. The difference is taken in double, so an at later than now counts as fresh.
bool fresh_result(const Json& stored, const std::string& model, const std::string& fingerprint,
                  std::uint64_t now) {
  if (!is_text(member(stored, "state"), "done")) return false;
  // A fallback's verdict answers for the model it stood in for.
  if (!is_text(member(stored, "model"), model) && !is_text(member(stored, "fallbackFrom"), model))
    return false;
  if (!is_text(member(stored, "fingerprint"), fingerprint)) return false;
  return static_cast<double>(now) - json_to_number(member(stored, "at")) <
         static_cast<double>(kResultFreshMs);
}

JsonObject queued_record(std::string_view state, std::uint64_t now, std::string_view message) {
  return JsonObject{{"state", state}, {"at", now}, {"message", message}};
}

// The queue with one more entry stays within its count and its share of the storage frame.
bool room_for(const JsonArray& queue, const JsonObject& entry) {
  // Adding an element turns "[a]" into "[a,b]", so the new size is the queue's JSON, one comma
  // when it already holds an entry, and the entry. Example: a 500-byte queue and a 300-byte entry
  // need 801 bytes within kMaxQueueBytes.
  if (queue.size() >= kMaxQueuedAnalyses) return false;
  return write_json(queue).size() + (queue.empty() ? 0 : 1) + write_json(entry).size() <= kMaxQueueBytes;
}

// The caller's reply is returned only after a successful write; otherwise the reply becomes a
// refusal that carries the storage error.
boost::asio::awaitable<JsonObject> store_patch(AiModuleState& state, JsonObject patch, JsonObject reply) {
  auto stored = co_await state.relay->storage_set(std::move(patch));
  co_return stored ? std::move(reply) : not_stored(stored.error());
}

// Steps under the settings lock.
boost::asio::awaitable<JsonObject> queue_listing(AiModuleState& state, const JsonObject& listing,
                                                 bool manual) {
  // The guard lives until the coroutine returns, so the read, the plan and the write happen with
  // no other submission in between. Two submissions of one link therefore cannot both pass the
  // count and already-queued tests.
  auto guard = co_await state.settings_lock.lock();
  auto values = co_await state.relay->storage_get(ai_state_defaults());
  if (!values) co_return not_stored(values.error());
  const std::uint64_t now = state.clock->now_ms();
  QueuePlan plan = plan_queueing(*values, *state.secrets, listing, manual, now);
  // Taken from what was read: nothing reads them there after the plan.
  Json& stored_results = (*values)["aiResults"];
  JsonObject results = stored_results.is_object() ? std::move(stored_results.get_object()) : JsonObject{};
  JsonObject patch;
  switch (plan.answer) {
    // These four answers write nothing.
    case QueueAnswer::kAiOff:
      co_return refused(kAiOff);
    case QueueAnswer::kCached:
      co_return accepted("cached");
    case QueueAnswer::kPending:
      co_return accepted("pending");
    case QueueAnswer::kOtherCriteria:
      co_return refused(kOtherCriteriaQueued);
    // The skipped record lets the listing show why no analysis runs. The reply says skipped unless
    // the write fails.
    case QueueAnswer::kOverBudget:
      results[plan.link] = mark_over_budget(member(*values, "autoBuyConfig"), now);
      set_pruned_results(patch, std::move(results));
      co_return co_await store_patch(state, std::move(patch), accepted("skipped"));
    // The error record and aiStatus are stored so the full queue is visible. The reply refuses
    // either way, carrying the storage error instead when the write fails.
    case QueueAnswer::kFull:
      results[plan.link] = queued_record("error", now, kQueueFull);
      patch["aiResults"] = JsonObject{};
      patch["aiStatus"] = kQueueFull;
      set_pruned_results(patch, std::move(results));
      co_return co_await store_patch(state, std::move(patch), refused(kQueueFull));
    case QueueAnswer::kQueued:
      break;
  }
  Json& stored_queue = (*values)["aiQueue"];
  JsonArray queue = stored_queue.is_array() ? std::move(stored_queue.get_array()) : JsonArray{};
  queue.emplace_back(std::move(plan.entry));
  results[plan.link] = queued_record("pending", now, "Analyse en attente");
  patch["aiQueue"] = std::move(queue);
  set_pruned_results(patch, std::move(results));
  co_return co_await store_patch(state, std::move(patch), accepted());
}

}  // namespace

// The tests run in a fixed order and the first one that applies decides the answer: AI not ready
// (the default answer), over budget, fresh cached result, already queued, then room in the queue.
// The link is read after with_ai_config, from the input the entry would hold.
QueuePlan plan_queueing(const JsonObject& values, SecretStore& secrets, const JsonObject& listing,
                        bool manual, std::uint64_t now) {
  QueuePlan plan;
  const Json& ai_config = member(values, "aiConfig");
  if (!ai_ready(secrets, ai_config)) return plan;

  JsonObject input = with_ai_config(listing, ai_config);
  plan.link = json_text(member(input, "url"));
  if (over_autobuy_budget(input, manual, member(values, "autoBuyConfig"))) {
    plan.answer = QueueAnswer::kOverBudget;
    return plan;
  }

  // Read in place: the results and the queue are copied only by a queueing that writes them.
  const AiSetup setup = resolve_ai_setup(secrets, ai_config);
  plan.fingerprint = criteria_fingerprint(input, setup);
  if (const Json& results = member(values, "aiResults"); results.is_object()) {
    const Json* stored = results.get_object().if_contains(plan.link);
    if (stored && fresh_result(*stored, setup.model, plan.fingerprint, now)) {
      plan.answer = QueueAnswer::kCached;
      return plan;
    }
  }

  // A static empty list lets the reference below stay valid when aiQueue is not an array, without
  // copying the stored queue.
  static const JsonArray kNoQueue;
  const Json& stored_queue = member(values, "aiQueue");
  const JsonArray& queue = stored_queue.is_array() ? stored_queue.get_array() : kNoQueue;
  bool link_queued = false;
  // The whole queue is scanned: an entry of the link with the same fingerprint answers pending
  // even when an earlier entry of that link has other criteria. kOtherCriteria is given only when
  // no entry matches.
  for (const Json& queued : queue) {
    if (!is_text(member(queued, "url"), plan.link)) continue;
    link_queued = true;
    if (is_text(member(queued, "fingerprint"), plan.fingerprint)) {
      plan.answer = QueueAnswer::kPending;
      return plan;
    }
  }
  if (link_queued) {
    plan.answer = QueueAnswer::kOtherCriteria;
    return plan;
  }

  // The entry is built before the room test, so a kFull plan carries it too.
  plan.entry = queue_entry(std::move(input), plan.fingerprint, manual);
  plan.answer = room_for(queue, plan.entry) ? QueueAnswer::kQueued : QueueAnswer::kFull;
  return plan;
}

// Example: 8 analyses today, 2 pending ahead and dailyLimit 10 give 10 ≥ 10, so false. An aiAfter
// of exactly now plus kArmingPauseBoundMs still passes.
bool worker_starts_soon(const JsonObject& values, std::size_t pending_ahead, std::uint64_t now) {
  // The worker's own tests: the day's analyses and the pause before the next one.
  const JsonObject usage =
      ai_usage_today(member(values, "aiUsage"), utc_day_key(static_cast<std::int64_t>(now)));
  const double count = json_to_number(member(usage, "count")) + static_cast<double>(pending_ahead);
  if (count >= json_to_number(member(member(values, "aiConfig"), "dailyLimit"))) return false;
  return !(json_to_number(member(values, "aiAfter")) > static_cast<double>(now + kArmingPauseBoundMs));
}

// Walks the queue, counting the pending entries ahead; processing entries are not counted, since
// the bool adds 0. The first pending or processing entry of the link decides: a processing one is
// returned at once, a pending one only when the worker starts soon behind the entries counted.
// Entries in other states are passed over.
const Json* entry_judged_soon(const JsonObject& values, std::string_view link, std::uint64_t now) {
  const Json& queue = member(values, "aiQueue");
  if (!queue.is_array()) return nullptr;
  std::size_t pending_ahead = 0;
  for (const Json& entry : queue.get_array()) {
    const bool pending = is_text(member(entry, "state"), "pending");
    const bool processing = is_text(member(entry, "state"), "processing");
    if ((pending || processing) && is_text(member(entry, "url"), link)) {
      return processing || worker_starts_soon(values, pending_ahead, now) ? &entry : nullptr;
    }
    pending_ahead += pending;
  }
  return nullptr;
}

// Only these four are read, so the outlook's storage_get fetches less than the full AI state.
JsonObject worker_outlook_defaults() {
  const JsonObject all = ai_state_defaults();
  JsonObject defaults;
  for (std::string_view name : {"aiConfig", "aiQueue", "aiUsage", "aiAfter"}) defaults[name] = all.at(name);
  return defaults;
}

// Only a kQueued answer qualifies, so a cached, already queued, full or over-budget listing gives
// none. A new entry goes to the end, hence every pending entry is counted.
std::optional<std::string> judged_soon_as(const JsonObject& values, SecretStore& secrets,
                                          const JsonObject& listing, bool manual, std::uint64_t now) {
  const QueuePlan plan = plan_queueing(values, secrets, listing, manual, now);
  if (plan.answer != QueueAnswer::kQueued) return std::nullopt;
  // It joins the queue behind every entry that waits there.
  const Json& queue = member(values, "aiQueue");
  std::size_t pending = 0;
  if (queue.is_array()) {
    pending = static_cast<std::size_t>(std::ranges::count_if(
        queue.get_array(), [](const Json& entry) { return is_text(member(entry, "state"), "pending"); }));
  }
  if (!worker_starts_soon(values, pending, now)) return std::nullopt;
  return plan.fingerprint;
}

// No lock is taken, so the queue can change before the listing is actually queued. A failed read
// gives none.
boost::asio::awaitable<std::optional<std::string>> queue_outlook(std::shared_ptr<AiModuleState> state,
                                                                 const JsonObject& listing, bool manual) {
  auto values = co_await state->relay->storage_get(ai_state_defaults());
  if (!values) co_return std::nullopt;
  co_return judged_soon_as(*values, *state->secrets, listing, manual, state->clock->now_ms());
}

// The model never enters the fingerprint, so a model change keeps it; fresh_result checks the
// model on its own. Gemini omits its id, so its fingerprint has two parts.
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

// Depth is checked on the raw entry first, even when the listing input failed. A bad link then
// passes here and is refused by request_ai_analysis.
Result<void> admit_listing(const Json& entry, const Result<JsonObject>& listing) {
  if (nested_deeper_than(entry, kMaxListingDepth)) return std::unexpected(std::string(kListingTooDeep));
  if (!listing) return {};
  // Measured as queued under the settings that keep the most of a listing: every photo, the longest
  // provider id in the fingerprint, the manual flag, and the longest user's prompt in the character that
  // escapes the most. The prompt is read only under the settings lock, long after this door.
  static const std::string longest_prompt(kMaxUserPromptChars, '\x01');
  const JsonObject input =
      with_ai_config(*listing, JsonObject{{"photoLimit", kMaxPhotoLimit}, {"userPrompt", longest_prompt}});
  // The setup holds only the provider with the longest id; criteria_fingerprint reads nothing else
  // from it.
  const auto longest_id = std::ranges::max_element(
      kProviders, {}, [](const ProviderInfo& provider) { return provider.id.size(); });
  AiSetup setup;
  setup.provider = &*longest_id;
  std::string fingerprint = criteria_fingerprint(input, setup);
  // Measured with manual true, the flag that adds a member.
  if (write_json(queue_entry(input, std::move(fingerprint), true)).size() > kMaxQueueEntryBytes)
    return std::unexpected(std::string(kListingTooLarge));
  return {};
}

boost::asio::awaitable<JsonObject> request_ai_analysis(std::shared_ptr<AiModuleState> state,
                                                       Result<JsonObject> listing, bool manual) {
  // The link is the listing's only refusal: checked before the lock.
  if (!listing) co_return refused(kBadCaptureLink);
  JsonObject reply = co_await queue_listing(*state, *listing, manual);
  // Any ok reply starts the worker, including cached, pending and skipped ones.
  if (const Json& ok = reply["ok"]; ok.is_bool() && ok.get_bool()) {
    // Not in one expression with co_await: GCC 12 would destroy the moved handle twice.
    const auto executor = co_await boost::asio::this_coro::executor;
    start_ai_queue_worker(executor, std::move(state));
  }
  co_return reply;
}

}  // namespace kr
