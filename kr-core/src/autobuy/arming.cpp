#include "autobuy/arming.hpp"

#include "autobuy/armed.hpp"
#include "autobuy/decision.hpp"
#include "autobuy/guards.hpp"
#include "autobuy/usage.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

namespace kr {

namespace {

bool is_true(const Json& value) {
  return value.is_bool() && value.get_bool();
}
bool is_text(const Json& value, std::string_view text) {
  return value.is_string() && value.get_string() == text;
}

// Only the collector's and the maker's feed's listings are armed; the run's guards say whether theirs
// would go on.
bool armed_source(const Json& listing) {
  const Json& source = member(listing, "source");
  return is_text(source, "collector") || is_text(source, "orvane-server");
}

bool item_already_bought(const Json& results, const std::string& link) {
  return results.is_object() && item_purchase_open(results.as_object(), link);
}

}  // namespace

bool run_would_refuse(const Json& settings, const Json& listing, const std::string& link,
                      const AutoBuyUsage& usage, std::uint64_t now_ms) {
  if (!armed_source(listing) || listing_guard_refusal(settings, listing)) return true;
  if (item_already_bought(member(settings, "autoBuyResults"), link)) return true;
  const JsonObject decision =
      decide_purchase(settings, listing, best_verdict(listing, now_ms), usage, now_ms);
  return !is_text(member(decision, "state"), "awaiting_checkout");
}

boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, const JsonObject& listing,
                                                                bool manual) {
  if (manual) co_return std::nullopt;
  const std::string link = json_text(member(Json(listing), "url"));
  if (link.empty()) co_return std::nullopt;
  Result<JsonObject> read = co_await state->relay->storage_get(purchase_settings_defaults());
  if (!read) co_return std::nullopt;
  const Json settings(std::move(*read));
  const std::uint64_t now = state->clock->now_ms();
  const AutoBuyUsage usage =
      read_daily_usage(member(settings, "autoBuyUsage"), utc_day_key(static_cast<std::int64_t>(now)));
  if (run_would_refuse(settings, Json(listing), link, usage, now)) co_return std::nullopt;
  PurchaseLimits limits = budget_limits(member(settings, "autoBuyConfig"), usage.spent);

  const auto executor = co_await boost::asio::this_coro::executor;
  std::lock_guard lock(state->armed_lock);
  if (state->armed.contains(link)) co_return std::nullopt;
  auto trace = std::make_shared<PurchaseTrace>();
  CheckoutServices services{state->relay, state->clock, read_browser_info(*state), trace};
  TaskHandle<CheckoutOutcome> task =
      armed_purchase_task(executor, entry, std::move(limits), std::move(services));
  state->armed.emplace(link, ArmedPurchase{std::move(task), std::move(trace)});
  co_return link;
}

boost::asio::awaitable<void> release_if_not_analysed(std::shared_ptr<AutoBuyState> state,
                                                     const std::optional<std::string>& armed_link,
                                                     const Json& entry, const Result<JsonObject>& reply) {
  if (!armed_link) co_return;
  if (reply) {
    const Json answer(*reply);
    if (is_true(member(answer, "ok")) && !is_true(member(answer, "cached")) &&
        !is_true(member(answer, "skipped")))
      co_return;
  }
  const std::string link = normalize_buy_url(entry);
  if (link.empty()) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  release_armed_purchase(state, executor, link, entry, kNotAnalysed);
}

}  // namespace kr
