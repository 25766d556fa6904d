#include "checkout/test_checkout.hpp"

#include "base/regex.hpp"
#include "base/url.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/preparation.hpp"
#include "checkout/purchase_limits.hpp"
#include "checkout/purchase_trace.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <cstdlib>

namespace kr {

namespace {

constexpr double kDefaultTestMaximum = 500;
constexpr std::size_t kReasonLimit = 300;

JsonObject link_refused() {
  JsonObject reply;
  reply["ok"] = false;
  reply["error"] = "Colle l\u2019adresse d\u2019une annonce " + std::string(kDefaultDomain) +
                   " (\u2026/items/123456\u2026).";
  return reply;
}

// The test address for a link on the French site, or none.
std::optional<std::string> test_address(std::string_view link) {
  static const Regex french_host = Regex::fixed("(^|\\.)" + Regex::escape(kDefaultDomain) + "$");
  const std::optional<std::string> item_id = item_id_from_url(link);
  // The id goes into an address: ASCII digits only.
  if (!item_id || !std::ranges::all_of(*item_id, [](char c) { return c >= '0' && c <= '9'; }))
    return std::nullopt;
  const std::optional<Url> url = parse_url(link);
  if (!url || !url->host || !french_host.test_or_abort(*url->host)) return std::nullopt;
  return site_base(kDefaultDomain) + "/items/" + *item_id;
}

double test_maximum(const Json& config) {
  const auto maximum = finite_number(member(config, "maxTotal"));
  return maximum && *maximum > 0 ? *maximum : kDefaultTestMaximum;
}

}  // namespace

boost::asio::awaitable<JsonObject> run_checkout(AutoBuyState& state, std::string link) {
  const std::optional<std::string> url = test_address(link);
  if (!url) co_return link_refused();

  const AsyncMutex::Guard guard = co_await state.run_lock.lock();
  BrowserRelay& relay = *state.relay;

  JsonObject defaults;
  defaults["autoBuyConfig"] = JsonObject{};
  Json config = nullptr;
  if (auto values = co_await relay.storage_get(std::move(defaults))) {
    if (const Json* stored = values->if_contains("autoBuyConfig")) config = *stored;
  }
  const double maximum = test_maximum(config);
  const std::uint64_t at = state.clock->now_ms();

  JsonObject context;
  context["source"] = "test";
  context["maxTotal"] = number_value(maximum);
  JsonObject entry;
  entry["at"] = at;
  entry["url"] = *url;
  entry["title"] = kTestTraceTitle;
  entry["state"] = "in_progress";
  entry["test"] = true;
  entry["steps"] = JsonArray{};
  entry["context"] = std::move(context);
  auto cell = std::make_shared<TraceEntryCell>(std::move(entry));

  JsonObject progress;
  progress["at"] = at;
  progress["url"] = *url;
  progress["state"] = "in_progress";
  progress["reason"] = "Test en cours\u2026";
  JsonObject progress_patch;
  progress_patch["autoBuyTest"] = std::move(progress);
  co_await relay.storage_set(std::move(progress_patch));
  co_await append_autobuy_trace(relay, cell->copy());

  auto trace = std::make_shared<PurchaseTrace>(std::make_shared<StoredTraceRecorder>(state.relay, cell));
  CheckoutServices services{state.relay, state.clock, read_browser_info(state), trace};
  PurchaseLimits limits = read_budget_limits(config);
  limits.max_total = maximum;
  limits.test = true;
  JsonObject listing;
  listing["url"] = *url;
  listing["domain"] = kDefaultDomain;
  CheckoutOutcome outcome = co_await prepare_checkout(services, listing, limits);
  // A test never reaches a payable checkout.
  if (!std::holds_alternative<FinalOutcome>(outcome)) std::abort();
  const StepResult& result = std::get<FinalOutcome>(outcome).result;

  static const Regex names_conversation = Regex::fixed("(?i)conversation Vinted");
  std::string reason = result_reason(result);
  if (trace->has_step("conversation") && !names_conversation.test_or_abort(reason))
    reason += " Une conversation Vinted a pu être ouverte ; ce test ne lance pas de paiement.";
  // The reason quotes the marketplace's and the network's texts: it is kept redacted like any of them.
  reason = redact_text(reason, kReasonLimit);

  const std::string final_state = result_state(result);
  co_await append_autobuy_trace(relay, cell->final_entry(trace->steps(), final_state, reason));

  JsonObject status;
  status["at"] = at;
  status["url"] = *url;
  status["state"] = final_state;
  status["reason"] = reason;
  const Json* total = result.if_contains("total");
  status["total"] = total != nullptr ? *total : Json(nullptr);
  JsonObject final_patch;
  final_patch["autoBuyTest"] = status;
  co_await relay.storage_set(std::move(final_patch));

  JsonObject reply;
  reply["ok"] = true;
  for (auto& item : status) reply[item.key()] = std::move(item.value());
  co_return reply;
}

}  // namespace kr
