#include "autobuy/open_checkouts.hpp"

#include "analysis/pruning.hpp"
#include "autobuy/cancel.hpp"

#include <boost/asio/this_coro.hpp>

#include <vector>

namespace kr {

namespace {

// The stored records, read under the key's lock; none when the storage cannot be read.
boost::asio::awaitable<Result<JsonObject>> read_records(AutoBuyState& state) {
  JsonObject defaults;
  defaults[kOpenCheckoutsKey] = JsonObject{};
  Result<JsonObject> read = co_await state.relay->storage_get(Json(std::move(defaults)));
  if (!read) co_return std::unexpected(std::move(read.error()));
  co_return object_or_empty(member(Json(std::move(*read)), kOpenCheckoutsKey));
}

boost::asio::awaitable<Result<void>> write_records(AutoBuyState& state, JsonObject records) {
  JsonObject patch;
  patch[kOpenCheckoutsKey] = prune_newest_by_at(std::move(records), kKeptOpenCheckouts);
  co_return co_await state.relay->storage_set(Json(std::move(patch)));
}

// A record's withdrawal; a record of an earlier process is forgotten whatever the answer (the user is told
// of a failure), one of this process only once withdrawn (by cancel_purchase itself).
boost::asio::awaitable<void> withdraw_task(std::shared_ptr<AutoBuyState> state, std::string purchase_id,
                                           Json record, std::string why, bool forget_anyway) {
  JsonObject info;
  info["domain"] = member(record, "domain");
  info["url"] = member(record, "url");
  info["title"] = nullptr;
  info["price"] = nullptr;
  info["currency"] = nullptr;
  info["why"] = std::move(why);
  info["source"] = "auto";
  co_await cancel_purchase(*state, purchase_id, Json(std::move(info)));
  if (forget_anyway) co_await forget_open_checkout(*state, std::move(purchase_id));
}

boost::asio::awaitable<void> forget_task(std::shared_ptr<AutoBuyState> state, std::string purchase_id) {
  co_await forget_open_checkout(*state, std::move(purchase_id));
}

}  // namespace

boost::asio::awaitable<Result<void>> record_open_checkout(std::shared_ptr<AutoBuyState> state,
                                                          std::string purchase_id, std::string domain,
                                                          std::string link) {
  const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
  state->own_checkouts.insert(purchase_id);
  Result<JsonObject> records = co_await read_records(*state);
  if (!records) co_return std::unexpected(std::move(records.error()));
  JsonObject record;
  record["id"] = purchase_id;
  record["domain"] = std::move(domain);
  record["url"] = std::move(link);
  record["at"] = state->clock->now_ms();
  (*records)[purchase_id] = std::move(record);
  co_return co_await write_records(*state, std::move(*records));
}

boost::asio::awaitable<void> forget_open_checkout(AutoBuyState& state, std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await state.open_checkouts_lock.lock();
  Result<JsonObject> records = co_await read_records(state);
  if (!records || !records->contains(purchase_id)) co_return;
  records->erase(purchase_id);
  co_await write_records(state, std::move(*records));
}

bool payment_may_have_left(const Json& record) {
  return json_truthy(member(record, kPaymentSentMember));
}

boost::asio::awaitable<Result<void>> mark_payment_sent(AutoBuyState& state, std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await state.open_checkouts_lock.lock();
  Result<JsonObject> records = co_await read_records(state);
  if (!records) co_return std::unexpected(std::move(records.error()));
  Json* record = records->if_contains(purchase_id);
  if (record == nullptr) co_return Result<void>();
  if (!record->is_object()) *record = JsonObject{{"id", purchase_id}};
  record->as_object()[kPaymentSentMember] = true;
  co_return co_await write_records(state, std::move(*records));
}

boost::asio::awaitable<Result<void>> OpenCheckoutRecorder::paying(std::string purchase_id) {
  co_return co_await mark_payment_sent(*state_, std::move(purchase_id));
}

boost::asio::awaitable<void> OpenCheckoutRecorder::opened(std::string purchase_id, std::string domain) {
  Result<void> stored =
      co_await record_open_checkout(state_, std::move(purchase_id), std::move(domain), link_);
  if (!stored) failed_ = true;
}

boost::asio::awaitable<void> withdraw_left_checkouts(std::shared_ptr<AutoBuyState> state) {
  if (state->left_checkouts_swept) co_return;
  Result<JsonObject> records;
  {
    const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
    if (state->left_checkouts_swept) co_return;
    records = co_await read_records(*state);
    // Tried again at the next pass when the storage could not be read.
    if (!records) co_return;
    state->left_checkouts_swept = true;
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& [id, record] : *records) {
    const std::string purchase_id(id);
    if (state->own_checkouts.contains(purchase_id)) continue;
    if (payment_may_have_left(record)) {
      state->background.add(spawn(executor, forget_task(state, purchase_id)));
      continue;
    }
    state->background.add(
        spawn(executor, withdraw_task(state, purchase_id, record, std::string(kLeftByEarlierStart), true)));
  }
}

boost::asio::awaitable<void> withdraw_recorded(std::shared_ptr<AutoBuyState> state, std::string link,
                                               std::string reason) {
  Result<JsonObject> records;
  {
    const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
    records = co_await read_records(*state);
  }
  if (!records) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& [id, record] : *records) {
    const std::string purchase_id(id);
    if (!state->own_checkouts.contains(purchase_id) || json_text(member(record, "url")) != link) continue;
    if (payment_may_have_left(record)) {
      state->background.add(spawn(executor, forget_task(state, purchase_id)));
      continue;
    }
    state->background.add(spawn(executor, withdraw_task(state, purchase_id, record, reason, false)));
  }
}

}  // namespace kr
