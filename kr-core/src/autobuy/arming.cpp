#include "autobuy/arming.hpp"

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
  defaults["onlyFresh"] = false;
  defaults["freshMinutes"] = kStoredFreshMinutesDefault;
  return defaults;
}

// Only the collector's and the maker's feed's listings are armed; the run's guards say whether theirs
// would go on.
bool armed_source(const Json& entry) {
  const Json& source = member(entry, "source");
  return is_text(source, "collector") || is_text(source, "orvane-server");
}

// The run's refusals that depend only on the listing, the settings and the day's usage: a purchase request
// the run would refuse is not opened, as the seller sees it.
bool run_would_refuse(const Json& settings, const Json& entry, const AutoBuyUsage& usage, std::uint64_t now) {
  if (listing_guard_refusal(settings, entry)) return true;
  if (!is_fresh_listing(settings, member(entry, "photoTS"), now)) return true;
  const std::optional<double> price = price_in_euros(entry);
  const Json& config = member(settings, "autoBuyConfig");
  if (!price || over_maximum_reason(*price, config)) return true;
  if (day_limit_reason(config, usage, *price)) return true;
  // The verdict's own seller record, which rarely comes, is not known yet.
  return check_seller(seller_to_check(entry, Json()), config).has_value();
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

  if (!armed_source(entry)) co_return std::nullopt;
  const std::uint64_t now = state->clock->now_ms();
  const AutoBuyUsage usage =
      read_daily_usage(member(settings, "autoBuyUsage"), utc_day_key(static_cast<std::int64_t>(now)));
  if (run_would_refuse(settings, entry, usage, now)) co_return std::nullopt;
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
