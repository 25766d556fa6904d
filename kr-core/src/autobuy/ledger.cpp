/*
 * Tracks the checkouts this process opens, pays or withdraws: an in-memory map of entries under an
 * async lock, and a durable copy of the records under kOpenCheckoutsKey in relay storage. An entry
 * moves from kOpen, through paying to kPaymentSent with a stored payment mark, and then through
 * payment_ended to kPaid, kUnknown or kNotCharged. Withdrawals go through a Request whose answer,
 * or destruction, marks the entry withdrawn or puts it back. take_in_hand adopts an earlier
 * process's records once: marked ones become kUnknown, awaiting telling; the newest withdrawable
 * ones become kLeft for the sweep; the rest are forgotten.
 */
#include "autobuy/ledger.hpp"

#include "autobuy/cancel_request.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <utility>

namespace kr {

namespace {

// The JSON reader refuses numbers out of range: a number is finite.
std::optional<double> record_time(const Json& record) {
  const Json& at = member(record, "at");
  if (!at.is_number()) return std::nullopt;
  return json_to_number(at);
}

// These are the states counted by unsettled and holds_item. Any other state, such as kPaid,
// kUnknown, kWithdrawn or kLeftOpen, no longer holds the item.
bool unsettled_state(CheckoutState state) {
  switch (state) {
    case CheckoutState::kLeft:
    case CheckoutState::kOpen:
    case CheckoutState::kWithdrawing:
    case CheckoutState::kPaymentSent:
    case CheckoutState::kNotCharged:
      return true;
    default:
      return false;
  }
}

// These are the states in which money may have moved. opened and paying refuse them, and a user
// withdrawal goes out without moving them.
bool payment_state(CheckoutState state) {
  return state == CheckoutState::kPaymentSent || state == CheckoutState::kPaid ||
         state == CheckoutState::kUnknown;
}

constexpr std::string_view kWithdrawnByUser = "tu as demandé le retrait de cette demande d’achat";
constexpr std::string_view kNoRecordToMark = "demande d’achat non enregistrée pour un retrait ultérieur";

// Why a holder's payment may not be sent.
std::string unpayable(CheckoutState state) {
  if (payment_state(state)) return "un paiement de cette demande d’achat est déjà parti";
  if (state == CheckoutState::kWithdrawn) return "demande d’achat retirée entre-temps";
  return "demande d’achat reprise par un autre achat";
}

// What taking an earlier process's records in hand does with them: the newest well-formed ones to
// withdraw, newest first, the marked ones, and what the key keeps (those to withdraw, and this process's).
struct Intake {
  std::vector<std::pair<std::size_t, RecordedCheckout>> left;  // stored position, record
  // The stored positions of records that carry a payment mark; their purchases are still to be
  // told.
  std::vector<std::size_t> marked;
  // The records the key keeps, in their stored order.
  JsonObject kept;
};

template <class Known>
Intake plan_intake(const JsonObject& records, Known known) {
  // A heap by a cheap look first (newest first, then in stored order): only as many records as are
  // withdrawn, and the malformed ones among the newest, get the whole check.
  struct Ranked {
    double at;
    std::size_t index;
  };
  // The heap's top is the largest at, with ties going to the lowest index, so pop_heap yields the
  // newest first and equal times in stored order.
  auto lower = [](const Ranked& a, const Ranked& b) {
    return a.at < b.at || (a.at == b.at && a.index > b.index);
  };
  std::vector<Ranked> ranked;
  ranked.reserve(records.size());
  std::vector<std::size_t> kept;
  Intake intake;
  // Records this process knows, and marked records, are always kept. Unknown unmarked ones are
  // ranked only when their at is numeric; those without one are dropped.
  for (std::size_t index = 0; index < records.size(); ++index) {
    const auto& item = records.begin()[index];
    if (known(item.key())) {
      kept.push_back(index);
    } else if (payment_may_have_left(item.value())) {
      // Kept until its purchase is told.
      kept.push_back(index);
      intake.marked.push_back(index);
    } else if (const std::optional<double> at = record_time(item.value())) {
      ranked.push_back({*at, index});
    }
  }
  std::make_heap(ranked.begin(), ranked.end(), lower);
  // A popped record that fails withdrawable_record is dropped without counting toward the limit.
  // Example with limit 2 and at values 5, 9, 9, 3 at positions 0 to 3: pops go 1, 2, 0, 3. If
  // position 1 fails the check, positions 2 and 0 are kept.
  while (!ranked.empty() && intake.left.size() < kKeptOpenCheckouts) {
    std::pop_heap(ranked.begin(), ranked.end(), lower);
    const std::size_t index = ranked.back().index;
    ranked.pop_back();
    const auto& item = records.begin()[index];
    std::optional<RecordedCheckout> checkout = withdrawable_record(item.key(), item.value());
    if (!checkout) continue;
    kept.push_back(index);
    intake.left.emplace_back(index, std::move(*checkout));
  }
  // Sorting restores the stored order, so the rewritten key keeps the records as they were stored.
  std::sort(kept.begin(), kept.end());
  for (const std::size_t index : kept) {
    const auto& item = records.begin()[index];
    intake.kept.emplace(item.key(), item.value());
  }
  return intake;
}

// A mark that this process did not store: another process sent a payment, which may have left.
bool marked_elsewhere(const JsonObject& records, std::string_view purchase_id, bool marked_here) {
  const Json* stored = records.if_contains(purchase_id);
  return !marked_here && stored != nullptr && payment_may_have_left(*stored);
}

}  // namespace

// Only the presence of the mark key counts, whatever its value.
bool payment_may_have_left(const Json& record) {
  return record.is_object() && record.get_object().contains(kPaymentSentMember);
}

std::optional<RecordedCheckout> withdrawable_record(std::string_view key, const Json& record) {
  // Besides the checks below, the record needs an id equal to its key, a string domain, a
  // non-empty string url, and a numeric at.
  if (!record.is_object() || payment_may_have_left(record)) return std::nullopt;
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

// ---- The durable copy

boost::asio::awaitable<Result<JsonObject>> CheckoutLedger::read_records() {
  // The empty default makes a first start read no records instead of failing.
  JsonObject defaults;
  defaults[kOpenCheckoutsKey] = JsonObject{};
  Result<JsonObject> read = co_await relay_->storage_get(Json(std::move(defaults)));
  if (!read) co_return std::unexpected(std::move(read.error()));
  // Moved out, not copied: an earlier version's key may hold thousands.
  Json* records = read->if_contains(kOpenCheckoutsKey);
  // A key holding a non-object reads as no records, and the next write replaces it.
  if (records == nullptr || !records->is_object()) co_return JsonObject{};
  co_return std::move(records->as_object());
}

boost::asio::awaitable<Result<void>> CheckoutLedger::write_records(JsonObject records) {
  // Every change rewrites the whole set of records in one patch, after reading it under the lock.
  JsonObject patch;
  patch[kOpenCheckoutsKey] = std::move(records);
  co_return co_await relay_->storage_set(Json(std::move(patch)));
}

// Under the lock.
boost::asio::awaitable<void> CheckoutLedger::forget_record(const std::string& purchase_id) {
  // A failed read, or an id not stored, writes nothing. A failed write is not reported, so the
  // record stays for a later start.
  Result<JsonObject> records = co_await read_records();
  if (!records || !records->contains(purchase_id)) co_return;
  records->erase(purchase_id);
  co_await write_records(std::move(*records));
}

// ---- Reads

CheckoutLedger::Entry* CheckoutLedger::find(std::string_view purchase_id) {
  auto found = entries_.find(purchase_id);
  return found == entries_.end() ? nullptr : &found->second;
}

const CheckoutLedger::Entry* CheckoutLedger::find(std::string_view purchase_id) const {
  auto found = entries_.find(purchase_id);
  return found == entries_.end() ? nullptr : &found->second;
}

std::optional<CheckoutState> CheckoutLedger::state_of(std::string_view purchase_id) const {
  const Entry* entry = find(purchase_id);
  if (entry == nullptr) return std::nullopt;
  return entry->state;
}

bool CheckoutLedger::holds_item(std::string_view link) const {
  // The item comparison uses same_item, so a checkout still holds its item after the listing's
  // link changes.
  return std::any_of(entries_.begin(), entries_.end(), [link](const auto& item) {
    return unsettled_state(item.second.state) && same_item(item.second.link, link);
  });
}

std::size_t CheckoutLedger::unsettled() const {
  return static_cast<std::size_t>(std::count_if(
      entries_.begin(), entries_.end(), [](const auto& item) { return unsettled_state(item.second.state); }));
}

bool CheckoutLedger::holds_any(CheckoutHolder holder) const {
  // An entry in any state counts for its holder.
  return std::any_of(entries_.begin(), entries_.end(),
                     [holder](const auto& item) { return item.second.holder == holder; });
}

std::vector<KnownCheckout> CheckoutLedger::held_open(CheckoutHolder holder) const {
  std::vector<KnownCheckout> held;
  for (const auto& [id, entry] : entries_) {
    // Only open and not-charged checkouts are listed: the ones decided lets a holder withdraw.
    if (entry.holder == holder &&
        (entry.state == CheckoutState::kOpen || entry.state == CheckoutState::kNotCharged))
      held.push_back(KnownCheckout{id, entry.domain, entry.link});
  }
  return held;
}

std::optional<KnownCheckout> CheckoutLedger::next_left() const {
  const std::pair<const std::string, Entry>* newest = nullptr;
  for (const auto& item : entries_) {
    if (item.second.state != CheckoutState::kLeft) continue;
    // Among kLeft entries, the newest wins, and a tie goes to the lower stored position, which is
    // the order plan_intake chose.
    if (newest == nullptr || item.second.at > newest->second.at ||
        (item.second.at == newest->second.at && item.second.position < newest->second.position))
      newest = &item;
  }
  if (newest == nullptr) return std::nullopt;
  return KnownCheckout{newest->first, newest->second.domain, newest->second.link};
}

// ---- Moves

boost::asio::awaitable<AsyncMutex::Guard> CheckoutLedger::settled_lock(const std::string& purchase_id) {
  // While the entry is kWithdrawing, this registers a one-shot, drops the lock, waits until
  // answered wakes it, and then tries again. It returns holding the lock once the entry is absent
  // or in any other state.
  for (;;) {
    AsyncMutex::Guard guard = co_await lock_.lock();
    Entry* entry = find(purchase_id);
    if (entry == nullptr || entry->state != CheckoutState::kWithdrawing) co_return guard;
    auto answer = std::make_shared<OneShot<bool>>();
    entry->waiting.push_back(answer);
    // Dropping the lock before waiting lets other ledger calls proceed while the withdrawal is
    // answered.
    guard = AsyncMutex::Guard();
    co_await answer->wait();
  }
}

boost::asio::awaitable<bool> CheckoutLedger::take_in_hand(JsonObject* interrupted, JsonObject* left) {
  // The flag is checked again under the lock so that concurrent callers adopt the records only
  // once. A failed read or write returns false with the flag unset, so a later call can try again.
  if (taken_in_hand_) co_return false;
  const AsyncMutex::Guard guard = co_await lock_.lock();
  if (taken_in_hand_) co_return false;
  Result<JsonObject> records = co_await read_records();
  if (!records) co_return false;
  Intake intake = plan_intake(*records, [this](std::string_view id) { return find(id) != nullptr; });
  // The rest is forgotten before any withdrawal starts; until that is stored, nothing is withdrawn.
  if (intake.kept.size() != records->size()) {
    if (!co_await write_records(std::move(intake.kept))) co_return false;
  }
  taken_in_hand_ = true;
  for (auto& [position, checkout] : intake.left) {
    // at and position come from the stored record so that next_left can order the entries.
    // record_time succeeds here because withdrawable_record already checked it.
    Entry entry{CheckoutState::kLeft, 0, std::move(checkout.domain), std::move(checkout.url)};
    const auto& item = records->begin()[position];
    entry.at = *record_time(item.value());
    entry.position = position;
    if (left != nullptr) left->emplace(item.key(), item.value());
    entries_.emplace(std::move(checkout.purchase_id), std::move(entry));
  }
  for (const std::size_t position : intake.marked) {
    const auto& item = records->begin()[position];
    // Marked records enter as kUnknown, so opened and paying refuse them.
    entries_.emplace(std::string(item.key()), Entry{CheckoutState::kUnknown});
    if (interrupted != nullptr) interrupted->emplace(item.key(), item.value());
  }
  co_return true;
}

boost::asio::awaitable<Result<void>> CheckoutLedger::opened(std::string purchase_id, std::string domain,
                                                            std::string link, CheckoutHolder holder) {
  const AsyncMutex::Guard guard = co_await settled_lock(purchase_id);
  Entry& entry = entries_[purchase_id];
  // A checkout whose payment may have left is never reopened.
  if (payment_state(entry.state)) co_return std::unexpected(unpayable(entry.state));
  // Taken over, whatever held it: its withdrawal stops at its next request. One withdrawn is open again for
  // the marketplace; should it not be, its payment is refused without charge. A mark this process stored
  // went with a payment refused without charge: the new record has none.
  const bool marked_here = entry.marked;
  entry = Entry{CheckoutState::kOpen, holder, std::move(domain), std::move(link)};
  Result<JsonObject> records = co_await read_records();
  if (!records) co_return std::unexpected(std::move(records.error()));
  // A mark that another process stored turns the entry kUnknown and refuses it.
  if (marked_elsewhere(*records, purchase_id, marked_here)) {
    entry.state = CheckoutState::kUnknown;
    co_return std::unexpected(unpayable(entry.state));
  }
  JsonObject record;
  record["id"] = purchase_id;
  record["domain"] = entry.domain;
  record["url"] = entry.link;
  // The stored record carries no payment mark, and it replaces any record already stored under
  // this id.
  record["at"] = clock_->now_ms();
  (*records)[purchase_id] = std::move(record);
  co_return co_await write_records(std::move(*records));
}

boost::asio::awaitable<Result<void>> CheckoutLedger::paying(std::string purchase_id, CheckoutHolder holder) {
  const AsyncMutex::Guard guard = co_await settled_lock(purchase_id);
  // While any user withdrawal of this id still counts, the payment is refused.
  if (user_withdrawals_.contains(purchase_id)) co_return std::unexpected(std::string(kWithdrawnByUser));
  Entry& entry = entries_[purchase_id];
  // A checkout the ledger did not know yet is this holder's from now on.
  if (entry.holder == 0 && entry.state == CheckoutState::kOpen) entry.holder = holder;
  if (entry.state != CheckoutState::kOpen || entry.holder != holder)
    co_return std::unexpected(unpayable(entry.state));
  // From now on nothing withdraws it, not even while the mark is written.
  entry.state = CheckoutState::kPaymentSent;
  Result<JsonObject> records = co_await read_records();
  Result<void> marked;
  if (!records) {
    marked = std::unexpected(std::move(records.error()));
  } else if (marked_elsewhere(*records, purchase_id, entry.marked)) {
    entry.state = CheckoutState::kUnknown;
    co_return std::unexpected(unpayable(entry.state));
  } else if (Json* record = records->if_contains(purchase_id)) {
    // Only a stored record is marked; a non-object one is first replaced by an object holding only
    // the id.
    if (!record->is_object()) *record = JsonObject{{"id", purchase_id}};
    record->as_object()[kPaymentSentMember] = true;
    marked = co_await write_records(std::move(*records));
  } else {
    // Without a stored mark, a later start could not tell that this payment may have left.
    marked = std::unexpected(std::string(kNoRecordToMark));
  }
  // Not sent after all.
  if (!marked) entry.state = CheckoutState::kOpen;
  // marked stays true only after the mark has been stored. opened, paying and
  // payment_may_have_left read it to tell this process's own mark from another's.
  entry.marked = marked.has_value();
  co_return marked;
}

boost::asio::awaitable<void> CheckoutLedger::payment_ended(std::string purchase_id, CheckoutHolder holder,
                                                           PaymentEnd end) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  Entry* entry = find(purchase_id);
  // A call is ignored unless the entry is still kPaymentSent under this holder, so a late or
  // repeated call cannot move it. Nothing is written to storage here.
  if (entry == nullptr || entry->state != CheckoutState::kPaymentSent || entry->holder != holder) co_return;
  switch (end) {
    case PaymentEnd::kNotCharged:
      entry->state = CheckoutState::kNotCharged;
      co_return;
    case PaymentEnd::kPaid:
      entry->state = CheckoutState::kPaid;
      co_return;
    case PaymentEnd::kUnknown:
      entry->state = CheckoutState::kUnknown;
      co_return;
  }
}

boost::asio::awaitable<CheckoutLedger::Request> CheckoutLedger::withdrawal_request(std::string purchase_id,
                                                                                   WithdrawalClaim claim) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  co_return decided(std::move(purchase_id), claim);
}

boost::asio::awaitable<CheckoutLedger::Request> CheckoutLedger::withdrawal_request(
    UserWithdrawal& withdrawal) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  const Entry* entry = find(withdrawal.purchase_id_);
  const bool payment = entry != nullptr && payment_state(entry->state);
  // The first try records whether a payment state held at that time. A later try that finds a
  // payment which was not there at first is refused outright. Otherwise the try goes to decided,
  // which lets it out without moving a paid entry.
  if (!withdrawal.requested_) {
    withdrawal.requested_ = true;
    withdrawal.payment_at_first_ = payment;
  } else if (payment && !withdrawal.payment_at_first_) {
    // Its first try may have been what the marketplace answered last: not withdrawn after a payment.
    co_return Request(this, withdrawal.purchase_id_, false, false);
  }
  co_return decided(withdrawal.purchase_id_, WithdrawalClaim::user());
}

CheckoutLedger::Request CheckoutLedger::decided(std::string purchase_id, WithdrawalClaim claim) {
  Entry* entry = find(purchase_id);
  const bool user = claim.by == WithdrawalClaim::By::kUser;
  // The user's withdrawal carries the checkout while it lasts.
  if (!user && user_withdrawals_.contains(purchase_id))
    return Request(this, std::move(purchase_id), false, false);
  // For an unknown id, any claim except the sweep may withdraw. For a known entry, the sweep may
  // withdraw only kLeft, a holder only its own open or not-charged checkout, and the user
  // anything.
  bool allowed = false;
  if (entry == nullptr) {
    allowed = claim.by != WithdrawalClaim::By::kSweep;
  } else if (claim.by == WithdrawalClaim::By::kSweep) {
    allowed = entry->state == CheckoutState::kLeft;
  } else if (claim.by == WithdrawalClaim::By::kHolder) {
    allowed = entry->holder == claim.holder &&
              (entry->state == CheckoutState::kOpen || entry->state == CheckoutState::kNotCharged);
  } else {
    allowed = true;
  }
  if (!allowed) return Request(this, std::move(purchase_id), false, false);
  // The user's request goes whatever the state; it moves only a checkout no payment of which may have
  // left and no other request of which is out.
  if (user && entry != nullptr &&
      (payment_state(entry->state) || entry->state == CheckoutState::kWithdrawing))
    return Request(this, std::move(purchase_id), true, false);
  // An unknown id gets a fresh entry with no earlier state, so a failed withdrawal erases it
  // again. A known entry remembers its state so it can be restored.
  if (entry == nullptr)
    entry = &entries_[purchase_id];
  else
    entry->before = entry->state;
  entry->state = CheckoutState::kWithdrawing;
  return Request(this, std::move(purchase_id), true, true);
}

CheckoutLedger::UserWithdrawal CheckoutLedger::user_withdrawal(std::string purchase_id) {
  // User withdrawals are counted per id, so overlapping ones keep blocking other claims until the
  // last one ends.
  ++user_withdrawals_[purchase_id];
  return UserWithdrawal(this, std::move(purchase_id));
}

void CheckoutLedger::user_withdrawal_ended(const std::string& purchase_id) {
  auto found = user_withdrawals_.find(purchase_id);
  if (found != user_withdrawals_.end() && --found->second == 0) user_withdrawals_.erase(found);
}

// Moving clears the source's ledger pointer, so only one destructor decrements the count.
CheckoutLedger::UserWithdrawal::UserWithdrawal(UserWithdrawal&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      purchase_id_(std::move(other.purchase_id_)),
      requested_(other.requested_),
      payment_at_first_(other.payment_at_first_) {}

CheckoutLedger::UserWithdrawal::~UserWithdrawal() {
  if (ledger_ != nullptr) ledger_->user_withdrawal_ended(purchase_id_);
}

void CheckoutLedger::answered(const std::string& purchase_id, bool moved, bool withdrawn) {
  // Only a moved request changes the entry. If withdrawn, it becomes kWithdrawn; otherwise it
  // returns to its earlier state, or is erased when the request created it. Waiters in
  // settled_lock are woken with the outcome only after the state has changed.
  if (!moved) return;
  auto found = entries_.find(purchase_id);
  if (found == entries_.end()) return;
  std::vector<std::shared_ptr<OneShot<bool>>> waiting = std::exchange(found->second.waiting, {});
  const std::optional<CheckoutState> before = std::exchange(found->second.before, std::nullopt);
  if (withdrawn) {
    found->second.state = CheckoutState::kWithdrawn;
  } else if (before) {
    found->second.state = *before;
  } else {
    entries_.erase(found);
  }
  for (const auto& answer : waiting) answer->set(withdrawn);
}

CheckoutLedger::Request::Request(Request&& other) noexcept
    : ledger_(std::exchange(other.ledger_, nullptr)),
      purchase_id_(std::move(other.purchase_id_)),
      allowed_(other.allowed_),
      moved_(other.moved_) {}

CheckoutLedger::Request::~Request() {
  // A request destroyed without an answer counts as not withdrawn, so an entry never stays
  // kWithdrawing.
  if (ledger_ != nullptr) ledger_->answered(purchase_id_, moved_, false);
}

void CheckoutLedger::Request::answered(bool withdrawn) {
  if (ledger_ == nullptr) return;
  // A request answers at most once; clearing the pointer makes the destructor do nothing
  // afterwards.
  std::exchange(ledger_, nullptr)->answered(purchase_id_, moved_, withdrawn);
}

boost::asio::awaitable<void> CheckoutLedger::withdrawal_ended(std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  // The stored record goes only after a successful withdrawal; a failed one keeps it.
  if (state_of(purchase_id) == CheckoutState::kWithdrawn) co_await forget_record(purchase_id);
}

boost::asio::awaitable<Result<void>> CheckoutLedger::telling(std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  Result<JsonObject> records = co_await read_records();
  if (!records) co_return std::unexpected(std::move(records.error()));
  // The record is flagged as being told before the purchase is told, so a later start never tells
  // it again. An absent or unmarked record needs no flag and succeeds.
  Json* record = records->if_contains(purchase_id);
  // Without a mark, no start tells it again.
  if (record == nullptr || !kr::payment_may_have_left(*record)) co_return Result<void>();
  if (is_true(member(*record, kToldMember))) co_return Result<void>();
  record->as_object()[kToldMember] = true;
  co_return co_await write_records(std::move(*records));
}

boost::asio::awaitable<void> CheckoutLedger::purchase_told(std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  // One this process built since (the marketplace may answer a build with it) is its own now.
  const std::optional<CheckoutState> state = state_of(purchase_id);
  if (!state || *state == CheckoutState::kUnknown || *state == CheckoutState::kPaid)
    co_await forget_record(purchase_id);
}

boost::asio::awaitable<void> CheckoutLedger::sweep_ended(std::string purchase_id) {
  const AsyncMutex::Guard guard = co_await lock_.lock();
  Entry* entry = find(purchase_id);
  // Only a kLeft entry moves. kLeftOpen is neither unsettled nor picked by next_left, and its
  // record is forgotten.
  if (entry == nullptr || entry->state != CheckoutState::kLeft) co_return;
  entry->state = CheckoutState::kLeftOpen;
  co_await forget_record(purchase_id);
}

boost::asio::awaitable<bool> CheckoutLedger::payment_may_have_left(std::string purchase_id) {
  // A payment state answers true without reading storage. An entry carrying its own mark outside a
  // payment state answers false. Otherwise storage decides, and a failed read answers true.
  if (const Entry* entry = find(purchase_id)) {
    if (payment_state(entry->state)) co_return true;
    // Its own mark went with a payment refused without charge.
    if (entry->marked) co_return false;
  }
  const AsyncMutex::Guard guard = co_await lock_.lock();
  Result<JsonObject> records = co_await read_records();
  if (!records) co_return true;
  const Json* stored = records->if_contains(purchase_id);
  if (stored == nullptr) co_return false;
  co_return kr::payment_may_have_left(*stored);
}

}  // namespace kr
