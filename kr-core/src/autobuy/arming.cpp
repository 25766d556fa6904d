#include "autobuy/arming.hpp"

#include "analysis/submission.hpp"
#include "autobuy/armed.hpp"
#include "autobuy/decision.hpp"
#include "autobuy/guards.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/usage.hpp"
#include "base/async/wait.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

#include <chrono>
#include <utility>
#include <vector>

namespace kr {

namespace {

// Only the collector's and the maker's feed's listings are armed; the run's guards say whether theirs
// would go on.
bool armed_source(const Json& listing) {
  const Json& source = member(listing, "source");
  return is_text(source, "collector") || is_text(source, "orvane-server");
}

// What a withdrawal tells of the listing, kept while it is armed.
Json withdrawal_details(const Json& listing) {
  JsonObject details;
  for (std::string_view name : {"title", "price", "currency", "domain"}) {
    if (const Json& value = member(listing, name); !value.is_null()) details[name] = value;
  }
  return details;
}

struct Waiting {
  std::string link;
  std::uint64_t serial;
  Json details;
};

// The armed purchases the queue answers for, as they stand.
std::vector<Waiting> queue_owned(AutoBuyState& state) {
  std::vector<Waiting> waiting;
  std::lock_guard lock(state.armed_lock);
  for (const auto& [link, armed] : state.armed) {
    if (armed.owner == ArmedOwner::kQueue) waiting.push_back(Waiting{link, armed.serial, armed.details});
  }
  return waiting;
}

// One settling of what the queue answers for; false when the storage could not be read.
boost::asio::awaitable<bool> settle_once(std::shared_ptr<AutoBuyState> state) {
  const std::vector<Waiting> waiting = queue_owned(*state);
  if (waiting.empty()) co_return true;
  // Read after the snapshot: an entry handed to the queue before it was taken stands in what is read.
  JsonObject defaults = purchase_settings_defaults();
  for (const auto& item : worker_outlook_defaults()) defaults[item.key()] = item.value();
  Result<JsonObject> read = co_await state->relay->storage_get(std::move(defaults));
  if (!read) co_return false;
  const Json settings(std::move(*read));
  const std::uint64_t now = state->clock->now_ms();
  const AutoBuyUsage usage = todays_usage(settings.get_object(), now);
  const auto executor = co_await boost::asio::this_coro::executor;
  for (const Waiting& armed : waiting) {
    const Json* queued = entry_judged_soon(settings.get_object(), armed.link, now);
    std::optional<std::string> reason = queued == nullptr
                                            ? std::optional<std::string>(std::string(kNotAnalysed))
                                            : run_refusal(settings, *queued, armed.link, usage, now);
    if (!reason) continue;
    // A round may have taken it over since the snapshot: then it is the round's to settle.
    release_armed_serial(state, executor, armed.link, armed.serial, queued ? *queued : armed.details, *reason,
                         ArmedOwner::kQueue);
  }
  co_return true;
}

// Every armed purchase the queue answers for, released with `reason`.
void release_queue_owned(const std::shared_ptr<AutoBuyState>& state,
                         const boost::asio::any_io_executor& executor, std::string_view reason) {
  for (const Waiting& armed : queue_owned(*state)) {
    release_armed_serial(state, executor, armed.link, armed.serial, armed.details, reason,
                         ArmedOwner::kQueue);
  }
}

// After a failed read: a few more tries, apart, so that a pause gives nothing more time to stay open. When
// none of them could read, what the queue answers for is withdrawn: nothing stays open that cannot be
// judged.
boost::asio::awaitable<void> settle_again(std::shared_ptr<AutoBuyState> state) {
  bool settled = false;
  for (const std::chrono::milliseconds delay : state->waits.settle_retries) {
    co_await wait_for(delay);
    settled = co_await settle_once(state);
    if (settled) break;
  }
  if (!settled) release_queue_owned(state, co_await boost::asio::this_coro::executor, kSettingsUnreadable);
  state->settle_retry_pending = false;
}

}  // namespace

std::optional<std::string> run_refusal(const Json& settings, const Json& listing, const std::string& link,
                                       const AutoBuyUsage& usage, std::uint64_t now_ms) {
  if (!armed_source(listing)) return std::string(kNotAnalysed);
  if (std::optional<GuardRefusal> refusal = listing_guard_refusal(settings, listing))
    return refusal->silent ? std::string(kNotAnalysed) : std::move(refusal->reason);
  const Json& results = member(settings, "autoBuyResults");
  if (results.is_object() && item_purchase_open(results.as_object(), link)) return "Annonce déjà traitée.";
  const JsonObject decision =
      decide_purchase(settings, listing, best_verdict(listing, now_ms), usage, now_ms);
  if (is_text(member(decision, "state"), "awaiting_checkout")) return std::nullopt;
  return json_text(member(decision, "reason"));
}

bool run_would_refuse(const Json& settings, const Json& listing, const std::string& link,
                      const AutoBuyUsage& usage, std::uint64_t now_ms) {
  return run_refusal(settings, listing, link, usage, now_ms).has_value();
}

boost::asio::awaitable<std::optional<std::string>> QueueOutlook::queued_as() const {
  if (ask_) co_return co_await ask_();
  co_return known_;
}

boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, const JsonObject& listing,
                                                                bool manual, QueueOutlook outlook) {
  if (manual) co_return std::nullopt;
  // One copy of the listing for every test below: it may be large.
  const Json listing_value(listing);
  const std::string link = json_text(member(listing_value, "url"));
  if (link.empty()) co_return std::nullopt;
  std::uint64_t run_purchases_ended = 0;
  {
    std::lock_guard lock(state->armed_lock);
    run_purchases_ended = state->run_purchases_ended;
  }
  Result<JsonObject> read = co_await state->relay->storage_get(purchase_settings_defaults());
  if (!read) co_return std::nullopt;
  const Json settings(std::move(*read));
  const std::uint64_t now = state->clock->now_ms();
  const AutoBuyUsage usage = todays_usage(settings.get_object(), now);
  if (run_would_refuse(settings, listing_value, link, usage, now)) co_return std::nullopt;
  const std::optional<std::string> queued_as = co_await outlook.queued_as();
  if (!queued_as) co_return std::nullopt;
  const Json& results = member(settings, "autoBuyResults");
  if (results.is_object() && already_handled(results.as_object(), link, *queued_as)) co_return std::nullopt;
  const Json& config = member(settings, "autoBuyConfig");
  const double price = finite_number(member(listing_value, "price")).value_or(0);
  // Last before the table's lock: no checkout is recorded between this look and the arming.
  if (co_await open_checkouts_refuse_arming(state, link)) co_return std::nullopt;

  const auto executor = co_await boost::asio::this_coro::executor;
  std::lock_guard lock(state->armed_lock);
  // What a run ended since the read may be missing from it.
  if (state->run_purchases_ended != run_purchases_ended) co_return std::nullopt;
  // One armed purchase per item, and the day's count and budget hold the armed ones and the run's too.
  AutoBuyUsage with_armed = usage;
  double armed_spending = 0;
  for (const auto& [armed_link, armed] : state->armed) {
    if (same_item(link, armed_link)) co_return std::nullopt;
    ++with_armed.count;
    armed_spending += armed.price;
  }
  // Until the run takes it out of the table, its purchase is counted there.
  if (const std::optional<RunPurchase>& run = state->run_purchase; run && !state->armed.contains(run->link)) {
    if (same_item(link, run->link)) co_return std::nullopt;
    ++with_armed.count;
    armed_spending += run->price;
  }
  with_armed.spent = round_cents(usage.spent + armed_spending);
  if (day_limit_reason(config, with_armed, price)) co_return std::nullopt;

  PurchaseLimits limits = budget_limits(config, with_armed.spent);
  auto trace = std::make_shared<PurchaseTrace>();
  CheckoutServices services{state->relay, state->clock, read_browser_info(*state), trace};
  const std::uint64_t serial = ++state->armed_serials;
  Json details = withdrawal_details(listing_value);
  const CheckoutHolder holder = state->ledger.new_holder();
  TaskHandle<CheckoutOutcome> task =
      armed_purchase_task(executor, entry, std::move(limits), std::move(services),
                          ArmedRecording{state, link, serial, details, holder});
  state->armed.emplace(link, ArmedPurchase{std::move(task), std::move(trace), serial, ArmedOwner::kSubmission,
                                           price, std::move(details), holder});
  co_return link;
}

boost::asio::awaitable<void> settle_submission(std::shared_ptr<AutoBuyState> state,
                                               const std::optional<std::string>& armed_link,
                                               const Json& entry, const Result<JsonObject>& reply) {
  if (armed_link) {
    bool analysed = false;
    if (reply) {
      const Json answer(*reply);
      analysed = is_true(member(answer, "ok")) && !is_true(member(answer, "cached")) &&
                 !is_true(member(answer, "skipped"));
    }
    if (analysed) {
      hand_armed_over(*state, *armed_link, ArmedOwner::kQueue, ArmedOwner::kSubmission);
    } else if (const std::string link = normalize_buy_url(entry); !link.empty()) {
      const auto executor = co_await boost::asio::this_coro::executor;
      release_armed_purchase(state, executor, link, entry, kNotAnalysed);
    }
  }
  co_await settle_armed_purchases(state);
}

boost::asio::awaitable<void> release_queued_armed(std::shared_ptr<AutoBuyState> state) {
  release_queue_owned(state, co_await boost::asio::this_coro::executor, kNotAnalysed);
}

boost::asio::awaitable<void> settle_armed_purchases(std::shared_ptr<AutoBuyState> state) {
  if (co_await settle_once(state) || state->settle_retry_pending) co_return;
  state->settle_retry_pending = true;
  const auto executor = co_await boost::asio::this_coro::executor;
  state->background.add(spawn(executor, settle_again(std::move(state))));
}

}  // namespace kr
