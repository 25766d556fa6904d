#include "autobuy/run.hpp"

#include "analysis/pruning.hpp"
#include "analysis/round.hpp"
#include "analysis/rules.hpp"
#include "autobuy/armed.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/decision.hpp"
#include "autobuy/guards.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/spending.hpp"
#include "autobuy/usage.hpp"
#include "checkout/checkout_reading.hpp"
#include "checkout/completion.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

#include <set>
#include <string_view>
#include <variant>

namespace kr {

namespace {

namespace asio = boost::asio;

constexpr std::size_t kTitleChars = 200;
constexpr std::size_t kTraceTitleChars = 120;
constexpr std::size_t kReasonChars = 300;

// The first guard that refuses: a skip with its reason, or a silent stop.
std::optional<GuardRefusal> guard_refusal(const JsonObject& settings, const Json& entry, const Json& result) {
  if (std::optional<GuardRefusal> refusal = listing_guard_refusal(Json(settings), entry)) return refusal;
  const Json& fingerprint = member(result, "fingerprint");
  if (!fingerprint.is_string() || fingerprint.get_string().empty())
    return GuardRefusal{false, "Avis de l’IA incomplet : rien n’est acheté."};
  return std::nullopt;
}

JsonObject state_and_reason(std::string_view state, std::string reason) {
  JsonObject object;
  object["state"] = state;
  object["reason"] = std::move(reason);
  return object;
}

// The queue's entry carries the seller's figures only in its seller record; an entry that has them at its
// top level is traced with those.
Json seller_figure(const Json& entry, std::string_view top_level, std::string_view in_seller) {
  if (entry.is_object() && entry.get_object().contains(top_level)) return member(entry, top_level);
  return member(member(entry, "seller"), in_seller);
}

JsonObject first_trace_entry(std::uint64_t now, const std::string& link, const std::string& title,
                             const Json& entry, std::string_view source, const JsonObject& decision,
                             const Json& config) {
  JsonObject context;
  context["source"] = redact_text(source.empty() ? std::string_view("local") : source, 20);
  const Json* score = decision.if_contains("score");
  context["score"] = score != nullptr ? *score : Json(nullptr);
  context["sellerStars"] = seller_figure(entry, "stars", "stars");
  context["sellerReviews"] = seller_figure(entry, "sellerReviews", "reviews");
  context["maxTotal"] = member(config, "maxTotal");
  JsonObject trace;
  trace["at"] = now;
  trace["url"] = link;
  trace["title"] = first_chars(title, kTraceTitleChars);
  trace["price"] = member(entry, "price");
  trace["state"] = "in_progress";
  trace["steps"] = JsonArray{};
  trace["context"] = std::move(context);
  return trace;
}

JsonObject with_record_members(JsonObject record, std::uint64_t now, std::string_view fingerprint,
                               const std::string& title, const std::string& link) {
  record = insert_key(std::move(record), "at", Json(now));
  record = insert_key(std::move(record), "fingerprint", Json(fingerprint_digest(fingerprint)));
  record = insert_key(std::move(record), "title", Json(title));
  record = insert_key(std::move(record), "mode", Json("real"));
  return insert_key(std::move(record), "url", Json(link));
}

JsonObject in_progress_record(std::uint64_t now, std::string_view fingerprint, const std::string& title,
                              const std::string& link) {
  return with_record_members(state_and_reason("in_progress", "Achat en cours…"), now, fingerprint, title,
                             link);
}

// The decision with every member of the checkout's result set on it, in the result's order.
JsonObject extended(JsonObject decision, const StepResult& result) {
  for (const auto& item : result) decision = insert_key(std::move(decision), item.key(), item.value());
  return decision;
}

// autoBuyResults stays within what its storage.set call leaves room for, dropping the oldest records: the
// in-progress write keeps them all, as read, while they fit; the final write keeps the kKeptResults newest.
// The run's own record is never the one dropped, whatever dates a wrong clock left on the others: without
// it the listing would be bought again.
JsonObject results_patch(JsonObject results, const AutoBuyUsage& usage, bool final_write,
                         const PruningWriter& writer) {
  JsonObject patch;
  patch["autoBuyResults"] = JsonObject{};
  patch["autoBuyUsage"] = usage_record(usage);
  if (final_write) {
    set_pruned_records(patch, "autoBuyResults", std::move(results), kKeptResults, writer);
    return patch;
  }
  patch["autoBuyResults"] = results;
  if (storage_set_fits(patch)) return patch;
  const std::size_t all = results.size();
  set_pruned_records(patch, "autoBuyResults", std::move(results), all, writer);
  return patch;
}

// A checkout prepared in advance, checked against the limits of now: the maximum per purchase and what
// is left of the day's budget may have changed since it was armed.
std::optional<StepResult> fresh_limits_refusal(const PreparedCheckout& checkout,
                                               const PurchaseLimits& limits) {
  if (!within_maximum(checkout.total, limits.max_total)) {
    return with_total_and_purchase_id(
        state_and_reason("rejected", over_maximum_text(checkout.total, limits.max_total)), checkout,
        checkout.total);
  }
  if (std::optional<std::string> over = day_budget_refusal(limits, checkout.total))
    return with_total_and_purchase_id(state_and_reason("daily_limit", *over), checkout, checkout.total);
  return std::nullopt;
}

// What the run found of the link's armed purchase, once taken out of the table and its preparation ended.
struct TakenArmed {
  bool found = false;
  std::optional<CheckoutOutcome> outcome;  // none when its task ended without one
  std::set<std::string> recorded;          // the ids of the checkouts its preparation recorded
};

// The link's armed purchase, taken out of the table, and its preparation's outcome once it ended; the
// steps it traced are added to `steps`.
asio::awaitable<TakenArmed> take_armed(AutoBuyState& state, const std::string& link, JsonArray& steps) {
  std::optional<ArmedPurchase> armed = take_armed_purchase(state, link);
  if (!armed) co_return TakenArmed{};
  TaskResult<CheckoutOutcome> outcome = co_await armed->task.wait();
  if (!outcome) co_return TakenArmed{true, std::nullopt, *armed->recorded};
  for (Json& step : armed->trace->steps()) steps.push_back(std::move(step));
  co_return TakenArmed{true, std::move(*outcome), {}};
}

struct CheckoutContext {
  std::shared_ptr<AutoBuyState> state;
  asio::any_io_executor executor;
  const std::string& link;
  const Json& entry;
  const CheckoutServices& services;
  const PurchaseLimits& limits;
  UsageSpendRecorder& spend;
};

// A payment that the marketplace refused for sure, charging nothing: the request it leaves open is withdrawn.
bool refused_without_charge(const StepResult& result) {
  return result_state(result) == "failed" && json_truthy(member(Json(result), "notCharged"));
}

// Pays a ready checkout, or refuses it; a checkout left unpaid without any payment attempt, or after a
// payment refused without charge, is withdrawn. After any other payment attempt it is never withdrawn (an
// unsure payment may have been charged), and its record for a later start is dropped; that record was
// marked before the payment left, so no start withdraws it should dropping it fail.
asio::awaitable<StepResult> pay_or_withdraw(const CheckoutContext& c, CheckoutOutcome outcome, bool armed) {
  const PreparedCheckout& checkout = std::get<PreparedCheckout>(outcome);
  if (armed) {
    if (std::optional<StepResult> refusal = fresh_limits_refusal(checkout, c.limits)) {
      start_cancel(c.state, c.executor, outcome, c.link, c.entry, result_reason(*refusal));
      co_return std::move(*refusal);
    }
  }
  StepResult result = co_await complete_purchase(checkout, c.limits, c.services, &c.spend);
  // The payment is only ever sent after the spending reached storage.
  if (!c.spend.recorded() || refused_without_charge(result)) {
    start_cancel(c.state, c.executor, outcome, c.link, c.entry, result_reason(result));
  } else {
    co_await forget_open_checkout(*c.state, checkout.purchase_id);
  }
  co_return result;
}

asio::awaitable<StepResult> run_checkout(const CheckoutContext& c, TakenArmed armed) {
  const bool was_armed = armed.found;
  // A preparation that ended without an outcome may have opened a request: it is withdrawn from its record,
  // and no second one is opened.
  if (armed.found && !armed.outcome) {
    co_await withdraw_recorded(c.state, std::move(armed.recorded), std::string(kPreparationInterrupted));
    co_return state_and_reason("failed", std::string(kPreparationInterrupted));
  }
  std::optional<CheckoutOutcome> outcome_slot = std::move(armed.outcome);
  if (!outcome_slot) outcome_slot = co_await prepare_checkout(c.services, c.entry, c.limits);
  CheckoutOutcome outcome = std::move(*outcome_slot);
  if (std::holds_alternative<PreparedCheckout>(outcome)) {
    StepResult paid = co_await pay_or_withdraw(c, std::move(outcome), was_armed);
    co_return paid;
  }
  StepResult result = std::get<FinalOutcome>(outcome).result;
  start_cancel(c.state, c.executor, outcome, c.link, c.entry, result_reason(result));
  co_return result;
}

// Gives the purchase back unless a charge may have happened; an unanswered payment becomes "unknown".
void settle_spending(JsonObject& outcome, const UsageSpendRecorder& spend, UsageCell& usage) {
  const bool not_charged = json_truthy(member(Json(outcome), "notCharged"));
  if (!spend.recorded() || not_charged) {
    usage.give_back(spend.last_amount());
    return;
  }
  if (result_state(outcome) == "failed") {
    outcome.insert_or_assign("state", "unknown");
    outcome.insert_or_assign("reason", "Résultat du paiement incertain : " + result_reason(outcome) +
                                           " Vérifie Vinted avant tout nouvel essai.");
  }
}

// The event for a final state, and whether its payload carries the attempt.
struct BuyEvent {
  std::string_view name;
  bool with_attempt = false;
};

std::optional<BuyEvent> buy_event(std::string_view state, bool has_attempt) {
  if (state == "paid") return BuyEvent{"buy_success", false};
  if (state == "needs_action") return BuyEvent{"buy_action_required", false};
  if (!has_attempt) return std::nullopt;
  if (state == "failed" || state == "blocked") return BuyEvent{"buy_failed", true};
  if (state == "unknown" || state == "preparing") return BuyEvent{"buy_uncertain", true};
  return std::nullopt;
}

asio::awaitable<void> send_buy_event(BrowserRelay& relay, const Json& entry, const JsonObject& outcome,
                                     const std::optional<JsonObject>& attempt) {
  const std::optional<BuyEvent> event = buy_event(result_state(outcome), attempt.has_value());
  if (!event) co_return;
  std::string name(event->name);
  JsonObject payload = buy_event_payload(entry, outcome, attempt, event->with_attempt);
  co_await relay.notify_extension(std::move(name), std::move(payload));
}

}  // namespace

JsonObject buy_event_payload(const Json& entry, const JsonObject& outcome,
                             const std::optional<JsonObject>& attempt, bool with_attempt) {
  JsonObject payload;
  payload["entry"] = entry;
  payload["decision"] = outcome;
  if (with_attempt) payload["attempt"] = attempt ? Json(*attempt) : Json(nullptr);
  return payload;
}

namespace {

asio::awaitable<AutoBuyRunEnd> locked_run(std::shared_ptr<AutoBuyState> state, const Json& entry,
                                          const Json& result, const std::string& link) {
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  BrowserRelay& relay = *state->relay;

  JsonObject defaults = purchase_settings_defaults();
  Result<JsonObject> read = co_await relay.storage_get(std::move(defaults));
  if (!read) co_return AutoBuyRunEnd{std::unexpected(std::move(read.error()))};
  JsonObject& settings = *read;
  const Json config = settings["autoBuyConfig"];
  JsonObject results = object_or_empty(settings["autoBuyResults"]);
  const std::uint64_t now = state->clock->now_ms();
  const Json& source_value = member(entry, "source");
  const std::string source = source_value.is_string() ? std::string(source_value.get_string()) : "";

  if (std::optional<GuardRefusal> refusal = guard_refusal(settings, entry, result)) {
    if (refusal->silent) co_return AutoBuyRunEnd{};
    Result<void> skipped = co_await skip_autobuy(state, link, entry, now, std::move(refusal->reason));
    co_return AutoBuyRunEnd{std::move(skipped)};
  }
  const std::string fingerprint(member(result, "fingerprint").get_string());

  if (already_handled(results, link, fingerprint)) {
    release_armed_purchase(state, executor, link, entry, "Annonce déjà traitée.");
    co_return AutoBuyRunEnd{};
  }

  auto usage = std::make_shared<UsageCell>(todays_usage(settings, now));
  JsonObject decision = decide_purchase(Json(settings), entry, result, usage->get(), now);
  const std::string title = first_chars(json_text(member(entry, "title")), kTitleChars);

  const PruningWriter writer{now, link};
  std::optional<JsonObject> attempt;
  JsonObject outcome;
  bool checkout_ran = false;
  std::optional<RunPurchaseHold> held;
  if (!is_text(decision["state"], "awaiting_checkout")) {
    release_armed_purchase(state, executor, link, entry, json_text(decision["reason"]));
    outcome = std::move(decision);
  } else {
    usage->count_started_purchase();
    // An arming that read the settings before this purchase was stored still sees it.
    held.emplace(*state, link, finite_number(member(entry, "price")).value_or(0));
    auto cell = std::make_shared<TraceEntryCell>(
        first_trace_entry(now, link, title, entry, source, decision, config));
    results[link] = in_progress_record(now, fingerprint, title, link);
    JsonObject progress = results_patch(results, usage->get(), false, writer);
    if (Result<void> stored = co_await relay.storage_set(std::move(progress)); !stored)
      co_return AutoBuyRunEnd{std::move(stored)};
    const JsonObject first_version = cell->copy();
    if (Result<void> traced = co_await append_autobuy_trace(relay, first_version); !traced)
      co_return AutoBuyRunEnd{std::move(traced)};

    JsonArray armed_steps;
    TakenArmed armed = co_await take_armed(*state, link, armed_steps);
    auto trace = std::make_shared<PurchaseTrace>(std::make_shared<StoredTraceRecorder>(state->relay, cell),
                                                 std::move(armed_steps));
    UsageSpendRecorder spend(state->relay, usage);
    const CheckoutServices services{state->relay, state->clock, read_browser_info(*state), trace,
                                    std::make_shared<OpenCheckoutRecorder>(state, link)};
    PurchaseLimits limits = budget_limits(config, usage->get().spent);
    limits.verify_delay_ms = static_cast<std::uint64_t>(state->waits.verify.count());
    const CheckoutContext context{state, executor, link, entry, services, limits, spend};
    const StepResult checkout = co_await run_checkout(context, std::move(armed));
    checkout_ran = true;

    outcome = extended(std::move(decision), checkout);
    settle_spending(outcome, spend, *usage);
    // Checkout reasons quote relay and marketplace texts.
    outcome.insert_or_assign("reason", redact_text(result_reason(outcome), kReasonChars));
    attempt = cell->final_entry(trace->steps(), result_state(outcome), result_reason(outcome));
    co_await append_autobuy_trace(relay, *attempt);
  }

  results[link] = with_record_members(outcome, now, fingerprint, title, link);
  JsonObject final_patch = results_patch(std::move(results), usage->get(), true, writer);
  Result<void> stored = co_await relay.storage_set(std::move(final_patch));
  // After a checkout the extension hears of the purchase even when its record could not be stored.
  if (stored || checkout_ran) co_await send_buy_event(relay, entry, outcome, attempt);
  co_return AutoBuyRunEnd{std::move(stored), checkout_ran};
}

}  // namespace

asio::awaitable<AutoBuyRunEnd> autobuy_run(std::shared_ptr<AutoBuyState> state, const Json& entry,
                                           const Json& result) {
  const AsyncMutex::Guard guard = co_await state->run_lock.lock();
  const std::string link = normalize_buy_url(entry);
  if (link.empty()) co_return AutoBuyRunEnd{};
  // Whatever way the run ends, the armed purchase it found is taken or released; one armed later is not
  // this run's.
  const std::optional<std::uint64_t> armed = armed_serial(*state, link);
  AutoBuyRunEnd end = co_await locked_run(state, entry, result, link);
  if (armed) {
    const asio::any_io_executor executor = co_await asio::this_coro::executor;
    release_armed_serial(state, executor, link, *armed, entry, kAutoBuyUnavailable);
  }
  co_return end;
}

asio::awaitable<Result<void>> AutoBuyRunHook::after_analysis(const Json& entry, const Json& result) {
  AutoBuyRunEnd end = co_await autobuy_run(state_, entry, result);
  if (!end.status && end.checkout_ran) co_return Result<void>();
  co_return std::move(end.status);
}

// The worker's first pass of a process also withdraws what an earlier process left open.
asio::awaitable<void> AutoBuyRunHook::settle_armed() {
  co_await withdraw_left_checkouts(state_);
  co_await settle_armed_purchases(state_);
}

asio::awaitable<void> AutoBuyRunHook::worker_stopped() {
  co_await release_queued_armed(state_);
}

void AutoBuyRunHook::hold_armed(const Json& entry) {
  hand_armed_over(*state_, normalize_buy_url(entry), ArmedOwner::kRound);
}

asio::awaitable<void> AutoBuyRunHook::round_ended(const Json& entry) {
  const std::string link = normalize_buy_url(entry);
  const std::optional<std::uint64_t> held = armed_serial(*state_, link, ArmedOwner::kRound);
  if (!held) co_return;
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  release_armed_serial(state_, executor, link, *held, entry, kAutoBuyUnavailable);
}

}  // namespace kr
