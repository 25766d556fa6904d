#include "autobuy/open_checkouts.hpp"

#include "autobuy/cancel.hpp"
#include "autobuy/cancel_request.hpp"
#include "autobuy/interrupted_payments.hpp"
#include "listing/urls.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <mutex>
#include <set>
#include <vector>

namespace kr {

namespace {

// The stored records, read under the key's lock; none when the storage cannot be read.
boost::asio::awaitable<Result<JsonObject>> read_records(AutoBuyState& state) {
  JsonObject defaults;
  defaults[kOpenCheckoutsKey] = JsonObject{};
  Result<JsonObject> read = co_await state.relay->storage_get(Json(std::move(defaults)));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Moved out, not copied: an earlier version's key may hold thousands.
  Json* records = read->if_contains(kOpenCheckoutsKey);
  if (records == nullptr || !records->is_object()) co_return JsonObject{};
  co_return std::move(records->as_object());
}

boost::asio::awaitable<Result<void>> write_records(AutoBuyState& state, JsonObject records) {
  JsonObject patch;
  patch[kOpenCheckoutsKey] = std::move(records);
  co_return co_await state.relay->storage_set(Json(std::move(patch)));
}

// The JSON reader refuses numbers out of range: a number is finite.
std::optional<double> record_time(const Json& record) {
  const Json& at = member(record, "at");
  if (!at.is_number()) return std::nullopt;
  return json_to_number(at);
}

// A record's withdrawal; a record of an earlier process is forgotten whatever the answer (the user is told
// of a failure), one of this process only once withdrawn.
boost::asio::awaitable<void> withdraw_task(std::shared_ptr<AutoBuyState> state, RecordedCheckout checkout,
                                           std::string why, bool forget_anyway) {
  JsonObject info;
  info["domain"] = checkout.domain;
  info["url"] = checkout.url;
  info["title"] = nullptr;
  info["price"] = nullptr;
  info["currency"] = nullptr;
  info["why"] = std::move(why);
  info["source"] = "auto";
  const JsonObject reply = co_await cancel_purchase(*state, checkout.purchase_id, Json(std::move(info)));
  // A withdrawal that succeeded was forgotten by cancel_purchase.
  if (forget_anyway && !json_truthy(member(reply, "ok")))
    co_await forget_open_checkout(*state, std::move(checkout.purchase_id));
}

// One after another: the marketplace sees one withdrawal at a time, as from a user.
boost::asio::awaitable<void> withdraw_in_turn(std::shared_ptr<AutoBuyState> state,
                                              std::vector<RecordedCheckout> left) {
  for (RecordedCheckout& checkout : left)
    co_await withdraw_task(state, std::move(checkout), std::string(kLeftByEarlierStart), true);
}

// What the sweep does with the records it read: the newest well-formed ones of an earlier process to
// withdraw, newest first, and what the key keeps (those, and this process's own).
struct Sweep {
  std::vector<RecordedCheckout> left;
  JsonObject kept;
};

Sweep plan_sweep(const JsonObject& records, const std::set<std::string>& own) {
  auto is_own = [&own](std::string_view id) { return !own.empty() && own.contains(std::string(id)); };
  // A heap by a cheap look first (newest first, then in stored order): only as many records as are
  // withdrawn, and the malformed ones among the newest, get the whole check.
  struct Ranked {
    double at;
    std::size_t index;
  };
  auto lower = [](const Ranked& a, const Ranked& b) {
    return a.at < b.at || (a.at == b.at && a.index > b.index);
  };
  std::vector<Ranked> ranked;
  ranked.reserve(records.size());
  std::vector<std::size_t> kept;
  for (std::size_t index = 0; index < records.size(); ++index) {
    const auto& item = records.begin()[index];
    if (is_own(item.key()) || interrupted_payment_record(item.value())) {
      kept.push_back(index);
    } else if (const std::optional<double> at = record_time(item.value())) {
      ranked.push_back({*at, index});
    }
  }
  std::make_heap(ranked.begin(), ranked.end(), lower);
  Sweep sweep;
  while (!ranked.empty() && sweep.left.size() < kKeptOpenCheckouts) {
    std::pop_heap(ranked.begin(), ranked.end(), lower);
    const std::size_t index = ranked.back().index;
    ranked.pop_back();
    const auto& item = records.begin()[index];
    std::optional<RecordedCheckout> checkout = withdrawable_record(item.key(), item.value());
    if (!checkout) continue;
    kept.push_back(index);
    sweep.left.push_back(std::move(*checkout));
  }
  std::sort(kept.begin(), kept.end());
  for (const std::size_t index : kept) {
    const auto& item = records.begin()[index];
    sweep.kept.emplace(item.key(), item.value());
  }
  return sweep;
}

boost::asio::awaitable<void> forget_task(std::shared_ptr<AutoBuyState> state, std::string purchase_id) {
  co_await forget_open_checkout(*state, std::move(purchase_id));
}

}  // namespace

std::optional<RecordedCheckout> withdrawable_record(std::string_view key, const Json& record) {
  if (!record.is_object() || record.get_object().contains(kPaymentSentMember)) return std::nullopt;
  const Json& id = member(record, "id");
  const Json& domain = member(record, "domain");
  const Json& url = member(record, "url");
  if (!id.is_string() || id.get_string() != key || !domain.is_string() || !url.is_string() ||
      url.get_string().empty() || !record_time(record))
    return std::nullopt;
  // Withdrawn only under the id and at the site recorded: the cancel request would trim the one and
  // choose the other.
  const Result<std::string> purchase_id = checked_purchase_id(key);
  if (!purchase_id || *purchase_id != key) return std::nullopt;
  const Result<std::string> site = cancel_domain(record);
  if (!site || *site != domain.get_string()) return std::nullopt;
  return RecordedCheckout{std::string(key), *site, std::string(url.get_string())};
}

boost::asio::awaitable<Result<void>> record_open_checkout(std::shared_ptr<AutoBuyState> state,
                                                          std::string purchase_id, std::string domain,
                                                          std::string link) {
  const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
  state->own_checkouts.insert(purchase_id);
  state->unsettled_checkouts[purchase_id] = link;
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
  state.unsettled_checkouts.erase(purchase_id);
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
  // Known before the record is written: a preparation that ends during the write leaves it to withdraw.
  if (recorded_) recorded_->insert(purchase_id);
  Result<void> stored =
      co_await record_open_checkout(state_, std::move(purchase_id), std::move(domain), link_);
  if (!stored) failed_ = true;
}

boost::asio::awaitable<void> withdraw_left_checkouts(std::shared_ptr<AutoBuyState> state) {
  if (state->left_checkouts_swept) co_return;
  std::vector<RecordedCheckout> left;
  JsonObject interrupted;
  {
    const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
    if (state->left_checkouts_swept) co_return;
    Result<JsonObject> records = co_await read_records(*state);
    if (!records) co_return;
    Sweep sweep = plan_sweep(*records, state->own_checkouts);
    for (const auto& [id, record] : *records)
      if (!state->own_checkouts.contains(std::string(id)) && interrupted_payment_record(record))
        interrupted.emplace(id, record);
    // The rest is forgotten before any withdrawal starts; until that is stored, nothing is withdrawn.
    if (sweep.kept.size() != records->size()) {
      Result<void> stored = co_await write_records(*state, std::move(sweep.kept));
      if (!stored) co_return;
    }
    state->left_checkouts_swept = true;
    for (const RecordedCheckout& checkout : sweep.left)
      state->unsettled_checkouts[checkout.purchase_id] = checkout.url;
    left = std::move(sweep.left);
  }
  const auto executor = co_await boost::asio::this_coro::executor;
  if (!interrupted.empty())
    state->background.add(spawn(executor, tell_interrupted_payments(state, std::move(interrupted))));
  if (left.empty()) co_return;
  state->background.add(spawn(executor, withdraw_in_turn(state, std::move(left))));
}

boost::asio::awaitable<void> withdraw_recorded(std::shared_ptr<AutoBuyState> state,
                                               std::set<std::string> purchase_ids, std::string reason) {
  Result<JsonObject> records;
  {
    const AsyncMutex::Guard guard = co_await state->open_checkouts_lock.lock();
    records = co_await read_records(*state);
  }
  if (!records) co_return;
  const auto executor = co_await boost::asio::this_coro::executor;
  for (const auto& [id, record] : *records) {
    if (!state->own_checkouts.contains(std::string(id)) || !purchase_ids.contains(std::string(id))) continue;
    if (payment_may_have_left(record)) {
      state->background.add(spawn(executor, forget_task(state, std::string(id))));
      continue;
    }
    std::optional<RecordedCheckout> checkout = withdrawable_record(id, record);
    if (!checkout) continue;
    state->background.add(spawn(executor, withdraw_task(state, std::move(*checkout), reason, false)));
  }
}

boost::asio::awaitable<bool> open_checkouts_refuse_arming(std::shared_ptr<AutoBuyState> state,
                                                          std::string link) {
  co_await withdraw_left_checkouts(state);
  if (!state->left_checkouts_swept) co_return true;
  std::set<std::string_view> recorded_links;
  for (const auto& [id, recorded_link] : state->unsettled_checkouts) {
    if (same_item(recorded_link, link)) co_return true;
    recorded_links.insert(recorded_link);
  }
  // An armed purchase whose checkout is not recorded yet will need a record of its own.
  std::size_t held = state->unsettled_checkouts.size();
  std::lock_guard lock(state->armed_lock);
  for (const auto& [armed_link, armed] : state->armed) held += recorded_links.contains(armed_link) ? 0 : 1;
  co_return held >= kKeptOpenCheckouts;
}

}  // namespace kr
