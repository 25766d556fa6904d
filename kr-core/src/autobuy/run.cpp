#include "autobuy/run.hpp"

#include "analysis/pruning.hpp"
#include "analysis/round.hpp"
#include "analysis/rules.hpp"
#include "autobuy/armed.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/decision.hpp"
#include "autobuy/guards.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/purchase_end.hpp"
#include "autobuy/spending.hpp"
#include "autobuy/usage.hpp"
#include "checkout/checkout_reading.hpp"
#include "checkout/completion.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

#include <string_view>
#include <utility>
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
  CheckoutHolder holder = 0;               // what holds its checkouts in the ledger
};

// The link's armed purchase, taken out of the table, and its preparation's outcome once it ended; the
// steps it traced are added to `steps`.
asio::awaitable<TakenArmed> take_armed(AutoBuyState& state, const std::string& link, JsonArray& steps) {
  std::optional<ArmedPurchase> armed = take_armed_purchase(state, link);
  if (!armed) co_return TakenArmed{};
  TaskResult<CheckoutOutcome> outcome = co_await armed->task.wait();
  if (!outcome) co_return TakenArmed{true, std::nullopt, armed->holder};
  for (Json& step : armed->trace->steps()) steps.push_back(std::move(step));
  co_return TakenArmed{true, std::move(*outcome), armed->holder};
}

struct CheckoutContext {
  std::shared_ptr<AutoBuyState> state;
  asio::any_io_executor executor;
  const std::string& link;
  const Json& entry;
  const CheckoutServices& services;
  const PurchaseLimits& limits;
  UsageSpendRecorder& spend;
  CheckoutHolder holder;
};

// A payment that the marketplace refused for sure, charging nothing: the request it leaves open is withdrawn.
bool refused_without_charge(const StepResult& result) {
  return result_state(result) == "failed" && json_truthy(member(Json(result), "notCharged"));
}

PaymentEnd payment_end(const StepResult& result) {
  if (refused_without_charge(result)) return PaymentEnd::kNotCharged;
  return result_state(result) == "paid" ? PaymentEnd::kPaid : PaymentEnd::kUnknown;
}

void withdraw(const CheckoutContext& c, const CheckoutOutcome& outcome, const StepResult& result) {
  start_cancel(c.state, c.executor, outcome, c.link, c.entry, result_reason(result), c.holder);
}

// Pays a ready checkout, or refuses it; a checkout left unpaid without any payment attempt, or after a
// payment refused without charge, is withdrawn. After any other payment attempt the ledger never lets it
// be withdrawn (an unsure payment may have been charged); its record, marked before the payment left,
// stays until the purchase is told.
asio::awaitable<StepResult> pay_or_withdraw(const CheckoutContext& c, CheckoutOutcome outcome, bool armed) {
  const PreparedCheckout& checkout = std::get<PreparedCheckout>(outcome);
  if (armed) {
    if (std::optional<StepResult> refusal = fresh_limits_refusal(checkout, c.limits)) {
      withdraw(c, outcome, *refusal);
      co_return std::move(*refusal);
    }
  }
  StepResult result = co_await complete_purchase(checkout, c.limits, c.services, &c.spend);
  // The payment is only ever sent after the spending reached storage.
  if (c.spend.recorded())
    co_await c.state->ledger.payment_ended(checkout.purchase_id, c.holder, payment_end(result));
  if (!c.spend.recorded() || refused_without_charge(result)) withdraw(c, outcome, result);
  co_return result;
}

asio::awaitable<StepResult> run_checkout(const CheckoutContext& c, TakenArmed armed) {
  // A preparation that ended without an outcome may have opened a request: what it holds is withdrawn, and
  // no second one is opened.
  if (armed.found && !armed.outcome) {
    withdraw_held(c.state, c.executor, armed.holder, kPreparationInterrupted);
    co_return state_and_reason("failed", std::string(kPreparationInterrupted));
  }
  std::optional<CheckoutOutcome> outcome = std::move(armed.outcome);
  if (!outcome) outcome = co_await prepare_checkout(c.services, c.entry, c.limits);
  if (std::holds_alternative<PreparedCheckout>(*outcome)) {
    StepResult paid = co_await pay_or_withdraw(c, std::move(*outcome), armed.found);
    co_return paid;
  }
  StepResult result = std::get<FinalOutcome>(*outcome).result;
  withdraw(c, *outcome, result);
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

}  // namespace

namespace {

// One run's values, from the settings it read.
struct Run {
  Run(std::shared_ptr<AutoBuyState> s, asio::any_io_executor ex, const Json& e, const Json& r,
      const std::string& l, JsonObject read)
      : state(std::move(s)),
        executor(std::move(ex)),
        entry(e),
        result(r),
        link(l),
        settings(std::move(read)),
        config(settings["autoBuyConfig"]),
        results(object_or_empty(settings["autoBuyResults"])),
        now(state->clock->now_ms()),
        title(first_chars(json_text(member(entry, "title")), kTitleChars)),
        usage(std::make_shared<UsageCell>(todays_usage(settings, now))),
        writer{now, link} {
    if (const Json& value = member(entry, "source"); value.is_string()) source = value.get_string();
  }

  std::shared_ptr<AutoBuyState> state;
  asio::any_io_executor executor;
  const Json& entry;
  const Json& result;
  const std::string& link;
  JsonObject settings;
  const Json config;
  JsonObject results;
  const std::uint64_t now;
  const std::string title;
  std::shared_ptr<UsageCell> usage;
  const PruningWriter writer;
  std::string source;
  std::string fingerprint;  // once the guards have passed
};

// The guards, then the test for a listing already handled: how the run ends when one stops it.
asio::awaitable<std::optional<AutoBuyRunEnd>> stopped_early(Run& run) {
  if (std::optional<GuardRefusal> refusal = guard_refusal(run.settings, run.entry, run.result)) {
    if (refusal->silent) co_return AutoBuyRunEnd{};
    Result<void> skipped =
        co_await skip_autobuy(run.state, run.link, run.entry, run.now, std::move(refusal->reason));
    co_return AutoBuyRunEnd{std::move(skipped)};
  }
  run.fingerprint = member(run.result, "fingerprint").get_string();
  if (!already_handled(run.results, run.link, run.fingerprint)) co_return std::nullopt;
  release_armed_purchase(run.state, run.executor, run.link, run.entry, "Annonce déjà traitée.");
  co_return AutoBuyRunEnd{};
}

// What a purchase's checkout ended with: the outcome, the final trace entry, and the checkout whose record
// carries the mark when a payment may have left.
struct CheckoutEnd {
  JsonObject outcome;
  std::optional<JsonObject> attempt;
  std::optional<std::string> marked_checkout;
};

// The final record, then the purchase told. Unstored, it is told by a later start, from the record of its
// checkout when a payment may have left (its result still says "in_progress").
asio::awaitable<AutoBuyRunEnd> finish(Run& run, CheckoutEnd end, bool checkout_ran) {
  run.results[run.link] = with_record_members(end.outcome, run.now, run.fingerprint, run.title, run.link);
  JsonObject patch = results_patch(std::move(run.results), run.usage->get(), true, run.writer);
  Result<void> stored = co_await run.state->relay->storage_set(std::move(patch));
  if (stored)
    co_await tell_purchase(*run.state, run.entry, end.outcome, end.attempt, std::move(end.marked_checkout));
  co_return AutoBuyRunEnd{std::move(stored), checkout_ran};
}

asio::awaitable<AutoBuyRunEnd> refuse(Run& run, JsonObject decision) {
  release_armed_purchase(run.state, run.executor, run.link, run.entry, json_text(decision["reason"]));
  // No temporary may share a full expression with co_await: GCC 12 destroys such temporaries twice.
  CheckoutEnd refused{std::move(decision), std::nullopt, std::nullopt};
  co_return co_await finish(run, std::move(refused), false);
}

// The in-progress record and the first trace entry: nothing is bought unless both are stored.
asio::awaitable<Result<void>> store_start(Run& run, const TraceEntryCell& cell) {
  run.results[run.link] = in_progress_record(run.now, run.fingerprint, run.title, run.link);
  JsonObject progress = results_patch(run.results, run.usage->get(), false, run.writer);
  if (Result<void> stored = co_await run.state->relay->storage_set(std::move(progress)); !stored)
    co_return stored;
  const JsonObject first_version = cell.copy();
  co_return co_await append_autobuy_trace(*run.state->relay, first_version);
}

// The checkout and its payment, the spending settled, the final trace entry stored.
asio::awaitable<CheckoutEnd> checkout(Run& run, JsonObject decision,
                                      const std::shared_ptr<TraceEntryCell>& cell) {
  AutoBuyState& state = *run.state;
  JsonArray armed_steps;
  TakenArmed armed = co_await take_armed(state, run.link, armed_steps);
  auto trace = std::make_shared<PurchaseTrace>(std::make_shared<StoredTraceRecorder>(state.relay, cell),
                                               std::move(armed_steps));
  UsageSpendRecorder spend(state.relay, run.usage);
  // The armed purchase's checkouts are the run's from now on.
  const CheckoutHolder holder = armed.holder != 0 ? armed.holder : state.ledger.new_holder();
  auto registry = std::make_shared<LedgerRegistry>(run.state, run.link, holder);
  const CheckoutServices services{state.relay, state.clock, read_browser_info(state), trace, registry};
  PurchaseLimits limits = budget_limits(run.config, run.usage->get().spent);
  limits.verify_delay_ms = static_cast<std::uint64_t>(state.waits.verify.count());
  const CheckoutContext context{run.state, run.executor, run.link, run.entry,
                                services,  limits,       spend,    holder};
  const StepResult result = co_await run_checkout(context, std::move(armed));

  JsonObject outcome = extended(std::move(decision), result);
  settle_spending(outcome, spend, *run.usage);
  // Checkout reasons quote relay and marketplace texts.
  outcome.insert_or_assign("reason", redact_text(result_reason(outcome), kReasonChars));
  JsonObject attempt = cell->final_entry(trace->steps(), result_state(outcome), result_reason(outcome));
  co_await append_autobuy_trace(*state.relay, attempt);
  co_return CheckoutEnd{std::move(outcome), std::move(attempt), registry->marked_checkout()};
}

asio::awaitable<AutoBuyRunEnd> purchase(Run& run, JsonObject decision) {
  run.usage->count_started_purchase();
  // An arming that read the settings before this purchase was stored still sees it.
  const RunPurchaseHold held(*run.state, run.link, finite_number(member(run.entry, "price")).value_or(0));
  auto cell = std::make_shared<TraceEntryCell>(
      first_trace_entry(run.now, run.link, run.title, run.entry, run.source, decision, run.config));
  if (Result<void> started = co_await store_start(run, *cell); !started)
    co_return AutoBuyRunEnd{std::move(started)};
  CheckoutEnd ended = co_await checkout(run, std::move(decision), cell);
  co_return co_await finish(run, std::move(ended), true);
}

asio::awaitable<AutoBuyRunEnd> locked_run(std::shared_ptr<AutoBuyState> state, const Json& entry,
                                          const Json& result, const std::string& link) {
  Result<JsonObject> settings = co_await state->relay->storage_get(purchase_settings_defaults());
  if (!settings) co_return AutoBuyRunEnd{std::unexpected(std::move(settings.error()))};
  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  Run run(std::move(state), executor, entry, result, link, std::move(*settings));
  if (std::optional<AutoBuyRunEnd> stopped = co_await stopped_early(run)) co_return std::move(*stopped);
  JsonObject decision = decide_purchase(Json(run.settings), entry, result, run.usage->get(), run.now);
  if (!is_text(decision["state"], "awaiting_checkout")) co_return co_await refuse(run, std::move(decision));
  co_return co_await purchase(run, std::move(decision));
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
