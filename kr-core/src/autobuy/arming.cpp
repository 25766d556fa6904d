#include "autobuy/arming.hpp"

#include "analysis/rules.hpp"
#include "autobuy/armed.hpp"
#include "autobuy/decision.hpp"
#include "autobuy/guards.hpp"
#include "autobuy/usage.hpp"
#include "listing/seller.hpp"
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

JsonObject arming_defaults() {
  JsonObject defaults;
  defaults["autoBuyConfig"] = JsonObject{};
  defaults["collectorBridge"] = JsonObject{};
  defaults["lcRunning"] = false;
  defaults["serverFeed"] = JsonObject{};
  defaults["watchlists"] = JsonArray{};
  defaults["autoBuyResults"] = JsonObject{};
  defaults["autoBuyUsage"] = JsonObject{};
  return defaults;
}

bool source_allows(const Json& settings, const Json& entry) {
  const Json& source = member(entry, "source");
  if (is_text(source, "collector"))
    return is_true(member(member(settings, "collectorBridge"), "enabled")) ||
           is_true(member(settings, "lcRunning"));
  if (is_text(source, "orvane-server")) return alert_linked_to_feed(settings, entry);
  return false;
}

bool price_within_maximum(const Json& config, const Json& entry) {
  const std::optional<double> max_total = finite_number(member(config, "maxTotal"));
  const std::optional<double> price = finite_number(member(entry, "price"));
  return !max_total || !price || *price <= *max_total;
}

bool seller_accepted(const Json& config, const Json& entry) {
  std::optional<Json> seller;
  for (const Json* candidate : {&member(entry, "sellerInfo"), &member(entry, "seller")}) {
    if (json_truthy(*candidate)) {
      seller = *candidate;
      break;
    }
  }
  return !check_seller(seller_reputation(seller, entry), config);
}

// The run pays only a price in euros within the day's budget: a purchase request it would refuse is not
// opened, as the seller sees it.
bool within_day_budget_at_arming(const Json& config, const Json& entry, double spent) {
  const std::optional<double> price = price_in_euros(entry);
  if (!price) return false;
  const std::optional<double> budget = finite_number(member(config, "dailyBudget"));
  return !budget || !exceeds_daily_budget(*budget, spent, *price);
}

bool item_already_bought(const Json& results, const std::string& link) {
  return results.is_object() && item_purchase_open(results.as_object(), link);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> arm_purchase(std::shared_ptr<AutoBuyState> state,
                                                                const Json& entry, bool manual) {
  if (manual) co_return std::nullopt;
  std::string link = normalize_buy_url(entry);
  if (link.empty()) co_return std::nullopt;
  JsonObject defaults = arming_defaults();
  Result<JsonObject> read = co_await state->relay->storage_get(std::move(defaults));
  if (!read) co_return std::nullopt;
  const Json settings(std::move(*read));
  const Json& config = member(settings, "autoBuyConfig");

  if (!source_allows(settings, entry)) co_return std::nullopt;
  if (!json_truthy(member(member(entry, "aiPreferences"), "autoBuy"))) co_return std::nullopt;
  if (!autobuy_real_mode(config)) co_return std::nullopt;
  const std::uint64_t now = state->clock->now_ms();
  const AutoBuyUsage usage =
      read_daily_usage(member(settings, "autoBuyUsage"), utc_day_key(static_cast<std::int64_t>(now)));
  if (daily_limit_reached(config, usage.count)) co_return std::nullopt;
  if (!price_within_maximum(config, entry)) co_return std::nullopt;
  if (!within_day_budget_at_arming(config, entry, usage.spent)) co_return std::nullopt;
  if (!seller_accepted(config, entry)) co_return std::nullopt;
  if (item_already_bought(member(settings, "autoBuyResults"), link)) co_return std::nullopt;
  PurchaseLimits limits = budget_limits(config, usage.spent);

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
