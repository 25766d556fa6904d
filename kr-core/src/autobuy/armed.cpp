#include "autobuy/armed.hpp"

#include "autobuy/cancel.hpp"
#include "autobuy/cancel_request.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/skips.hpp"

#include <boost/asio/this_coro.hpp>

#include <variant>

namespace kr {

namespace {

boost::asio::awaitable<CheckoutOutcome> prepare(Json entry, PurchaseLimits limits,
                                                CheckoutServices services) {
  co_return co_await prepare_checkout(services, entry, limits);
}

boost::asio::awaitable<CheckoutOutcome> prepare_recorded(Json entry, PurchaseLimits limits,
                                                         CheckoutServices services,
                                                         ArmedRecording recording) {
  auto recorder = std::make_shared<LedgerRegistry>(recording.state, recording.link, recording.holder);
  services.registry = recorder;
  CheckoutOutcome outcome = co_await prepare_checkout(services, entry, limits);
  if (recorder->failed()) {
    const auto executor = co_await boost::asio::this_coro::executor;
    release_armed_serial(recording.state, executor, recording.link, recording.serial, recording.entry,
                         kCheckoutNotRecorded);
  }
  co_return outcome;
}

boost::asio::awaitable<void> cancel_task(std::shared_ptr<AutoBuyState> state, CancelOrder order,
                                         CheckoutHolder holder) {
  co_await withdraw_purchase(*state, std::move(order.purchase_id), Json(std::move(order.info)),
                             WithdrawalClaim::of(holder));
}

boost::asio::awaitable<void> armed_cancel_task(std::shared_ptr<AutoBuyState> state, std::string link,
                                               Json entry, std::string reason,
                                               TaskHandle<CheckoutOutcome> armed, CheckoutHolder holder) {
  TaskResult<CheckoutOutcome> outcome = co_await armed.wait();
  const auto executor = co_await boost::asio::this_coro::executor;
  // Ended without an outcome: whatever checkout it holds is withdrawn.
  if (!outcome) {
    withdraw_held(state, executor, holder, reason);
    co_return;
  }
  start_cancel(state, executor, *outcome, link, entry, reason, holder);
}

void release_taken(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                   std::string_view link, const Json& entry, std::string_view reason, ArmedPurchase armed) {
  state->background.add(
      spawn(executor, armed_cancel_task(state, std::string(link), entry, std::string(reason),
                                        std::move(armed.task), armed.holder)));
}

}  // namespace

TaskHandle<CheckoutOutcome> armed_purchase_task(const boost::asio::any_io_executor& executor, Json entry,
                                                PurchaseLimits limits, CheckoutServices services) {
  limits.test = false;
  return spawn(executor, prepare(std::move(entry), std::move(limits), std::move(services)));
}

TaskHandle<CheckoutOutcome> armed_purchase_task(const boost::asio::any_io_executor& executor, Json entry,
                                                PurchaseLimits limits, CheckoutServices services,
                                                ArmedRecording recording) {
  limits.test = false;
  return spawn(executor, prepare_recorded(std::move(entry), std::move(limits), std::move(services),
                                          std::move(recording)));
}

std::optional<ArmedPurchase> take_armed_purchase(AutoBuyState& state, std::string_view link,
                                                 std::optional<std::uint64_t> serial,
                                                 std::optional<ArmedOwner> owner) {
  std::lock_guard lock(state.armed_lock);
  auto found = state.armed.find(std::string(link));
  if (found == state.armed.end()) return std::nullopt;
  if ((serial && found->second.serial != *serial) || (owner && found->second.owner != *owner))
    return std::nullopt;
  ArmedPurchase armed = std::move(found->second);
  state.armed.erase(found);
  return armed;
}

void release_armed_purchase(const std::shared_ptr<AutoBuyState>& state,
                            const boost::asio::any_io_executor& executor, std::string_view link,
                            const Json& entry, std::string_view reason) {
  std::optional<ArmedPurchase> armed = take_armed_purchase(*state, link);
  if (armed) release_taken(state, executor, link, entry, reason, std::move(*armed));
}

void release_armed_serial(const std::shared_ptr<AutoBuyState>& state,
                          const boost::asio::any_io_executor& executor, std::string_view link,
                          std::uint64_t serial, const Json& entry, std::string_view reason,
                          std::optional<ArmedOwner> owner) {
  std::optional<ArmedPurchase> armed = take_armed_purchase(*state, link, serial, owner);
  if (armed) release_taken(state, executor, link, entry, reason, std::move(*armed));
}

std::optional<std::uint64_t> armed_serial(AutoBuyState& state, std::string_view link,
                                          std::optional<ArmedOwner> owner) {
  std::lock_guard lock(state.armed_lock);
  auto found = state.armed.find(std::string(link));
  if (found == state.armed.end() || (owner && found->second.owner != *owner)) return std::nullopt;
  return found->second.serial;
}

void hand_armed_over(AutoBuyState& state, std::string_view link, ArmedOwner to,
                     std::optional<ArmedOwner> from) {
  std::lock_guard lock(state.armed_lock);
  auto found = state.armed.find(std::string(link));
  if (found == state.armed.end() || (from && found->second.owner != *from)) return;
  found->second.owner = to;
}

RunPurchaseHold::RunPurchaseHold(AutoBuyState& state, std::string link, double price) : state_(state) {
  std::lock_guard lock(state_.armed_lock);
  state_.run_purchase = RunPurchase{std::move(link), price};
}

RunPurchaseHold::~RunPurchaseHold() {
  std::lock_guard lock(state_.armed_lock);
  state_.run_purchase.reset();
  ++state_.run_purchases_ended;
}

std::optional<CancelOrder> cancel_order(const CheckoutOutcome& outcome, std::string_view link,
                                        const Json& entry, std::string_view reason) {
  if (const auto* prepared = std::get_if<PreparedCheckout>(&outcome))
    return CancelOrder{prepared->purchase_id, withdrawal_info(Json(prepared->domain), link, entry, reason)};
  const auto& final = std::get<FinalOutcome>(outcome);
  const Json* id = final.result.if_contains("purchaseId");
  if (final.test || id == nullptr || !id->is_string()) return std::nullopt;
  Json domain = final.domain ? Json(*final.domain) : member(entry, "domain");
  return CancelOrder{std::string(id->get_string()), withdrawal_info(std::move(domain), link, entry, reason)};
}

void start_cancel(const std::shared_ptr<AutoBuyState>& state, const boost::asio::any_io_executor& executor,
                  const CheckoutOutcome& outcome, std::string_view link, const Json& entry,
                  std::string_view reason, CheckoutHolder holder) {
  std::optional<CancelOrder> order = cancel_order(outcome, link, entry, reason);
  if (!order) return;
  state->background.add(spawn(executor, cancel_task(state, std::move(*order), holder)));
}

boost::asio::awaitable<Result<void>> skip_autobuy(std::shared_ptr<AutoBuyState> state, std::string link,
                                                  const Json& entry, std::uint64_t now, std::string reason) {
  const auto executor = co_await boost::asio::this_coro::executor;
  release_armed_purchase(state, executor, link, entry, reason);
  co_return co_await record_autobuy_skip(*state->relay, std::move(link), std::move(reason), now);
}

}  // namespace kr
