// The one ledger of the checkouts the program knows: every purchase request the marketplace opened for an
// automatic purchase of this process, every one an earlier process left recorded, and every one a
// withdrawal was sent for, each with one state; the moves between the states are its functions. The
// extension's storage holds its durable copy under autoBuyOpenCheckouts, so that a later start can withdraw
// what this one could not (the extension went away).
//
// Traps: the durable copy is read and written only under the ledger's own lock, never the run lock, since
// a run moves its checkout while holding that. A withdrawal's request is decided at the moment it is sent,
// under that lock, and only for a checkout no payment may have left: one marked, by any path or process
// (a stored record carrying paymentSent, whatever its value), is never withdrawn, only forgotten. The
// user's withdrawal and a payment exclude each other: from the user's request until its last answer no
// payment of the checkout is sent, and no retry of it once a payment may have left since its first. A build
// answered with an id the ledger holds takes the checkout over: a withdrawal under way stops at its next
// request, and one whose request is out is waited for. No write ever drops another record. A process
// takes an earlier one's records in hand once: the newest kKeptOpenCheckouts well-formed ones are to be
// withdrawn, the marked ones are kept until their purchase is told, the rest is forgotten at once. A marked
// record goes only once its purchase was told, and says it is being told before the event leaves, so that
// no start tells it twice.
#pragma once

#include "base/async/async_mutex.hpp"
#include "base/async/one_shot.hpp"
#include "base/js.hpp"
#include "base/text.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {

inline constexpr std::string_view kOpenCheckoutsKey = "autoBuyOpenCheckouts";
inline constexpr std::size_t kKeptOpenCheckouts = 100;
// The member of a stored record that says a payment of its checkout may have gone out.
inline constexpr std::string_view kPaymentSentMember = "paymentSent";
// The member of a marked record that says its purchase's event went, or was about to go: never again.
inline constexpr std::string_view kToldMember = "told";

// Whether a stored record says that a payment of its checkout may have left: it carries the mark.
bool payment_may_have_left(const Json& record);

// A stored record that may be withdrawn as recorded.
struct RecordedCheckout {
  std::string purchase_id;
  std::string domain;
  std::string url;
};
// The record stored under `key`, when it is well-formed: an object whose id is a text equal to the key
// byte for byte that the cancel request takes unchanged, whose domain is a marketplace domain as written,
// whose url is a link on that domain, whose at is a number, and that carries no paymentSent mark.
std::optional<RecordedCheckout> withdrawable_record(std::string_view key, const Json& record);

enum class CheckoutState {
  kLeft,         // recorded by an earlier process: the sweep withdraws it
  kOpen,         // built for a purchase of this process, its holder; no payment sent
  kWithdrawing,  // a cancel request for it is out
  kPaymentSent,  // its payment may have left
  kPaid,
  kNotCharged,  // its payment was refused without charge: still open, its holder withdraws it
  kWithdrawn,
  kUnknown,   // a payment went out and its outcome is unknown (an earlier process's mark included)
  kLeftOpen,  // an earlier process's checkout whose withdrawal failed: the user was told to withdraw it
};

// Who holds a checkout of this process: an armed purchase, or the run that took it; new_holder() gives
// each its own, from 1 (0 is an earlier process's checkouts).
using CheckoutHolder = std::uint64_t;

// Who asks for a withdrawal: the user (always sent), the sweep of an earlier process's checkouts, or a
// holder. A user's withdrawal of more than one request goes through CheckoutLedger::UserWithdrawal.
struct WithdrawalClaim {
  enum class By { kUser, kSweep, kHolder };
  By by = By::kUser;
  CheckoutHolder holder = 0;

  static WithdrawalClaim user() { return {By::kUser, 0}; }
  static WithdrawalClaim sweep() { return {By::kSweep, 0}; }
  static WithdrawalClaim of(CheckoutHolder holder) { return {By::kHolder, holder}; }
};

// How a payment ended for the ledger.
enum class PaymentEnd { kPaid, kNotCharged, kUnknown };

// A checkout a withdrawal may be asked for.
struct KnownCheckout {
  std::string purchase_id;
  std::string domain;
  std::string link;
};

class CheckoutLedger {
  struct Entry;

 public:
  CheckoutLedger(std::shared_ptr<BrowserRelay> relay, std::shared_ptr<const Clock> clock)
      : relay_(std::move(relay)), clock_(std::move(clock)) {}

  CheckoutHolder new_holder() { return ++holders_; }

  // Takes an earlier process's records in hand, once: their newest kKeptOpenCheckouts well-formed ones
  // become kLeft, marked ones kUnknown (their records kept until their purchase is told), and every other
  // record is forgotten. Whether this call took them in hand (none does while the key cannot be read or
  // trimmed); the marked ones, as stored, go to `interrupted`, the kLeft ones to `left`.
  boost::asio::awaitable<bool> take_in_hand(JsonObject* interrupted = nullptr, JsonObject* left = nullptr);
  // Before the event of a marked checkout's purchase leaves: its record says so, in storage first. An error
  // means the event may not leave now (a later start tells it).
  boost::asio::awaitable<Result<void>> telling(std::string purchase_id);
  // The purchase of a marked checkout was told: its record is forgotten, unless it stays to be withdrawn
  // (its payment was refused without charge) or a build of this process took its id over.
  boost::asio::awaitable<void> purchase_told(std::string purchase_id);
  bool taken_in_hand() const { return taken_in_hand_; }
  // The newest checkout still kLeft, for the sweep.
  std::optional<KnownCheckout> next_left() const;

  // The marketplace built `purchase_id` for the holder's purchase of `link`: it is the holder's from now
  // on, recorded, unless a payment of it may have left. An error when it is not the holder's or could not
  // be recorded.
  boost::asio::awaitable<Result<void>> opened(std::string purchase_id, std::string domain, std::string link,
                                              CheckoutHolder holder);
  // Before the holder's payment leaves: its record marked, in storage first. An error means no payment
  // may be sent: the record could not be read or written, or there is none.
  boost::asio::awaitable<Result<void>> paying(std::string purchase_id, CheckoutHolder holder);
  // After the holder's payment: a paid or unsure one is settled, its marked record kept until its purchase
  // is told (purchase_told); one refused without charge stays to be withdrawn.
  boost::asio::awaitable<void> payment_ended(std::string purchase_id, CheckoutHolder holder, PaymentEnd end);

  // One request of a withdrawal, from its decision to its answer: sent only when `allowed`. Ended as
  // failed should its task be cancelled before the answer.
  class Request {
   public:
    Request() = default;
    Request(Request&& other) noexcept;
    Request& operator=(Request&&) = delete;
    ~Request();
    bool allowed() const { return allowed_; }
    void answered(bool withdrawn);

   private:
    friend class CheckoutLedger;
    Request(CheckoutLedger* ledger, std::string purchase_id, bool allowed, bool moved)
        : ledger_(ledger), purchase_id_(std::move(purchase_id)), allowed_(allowed), moved_(moved) {}
    CheckoutLedger* ledger_ = nullptr;
    std::string purchase_id_;
    bool allowed_ = false;
    bool moved_ = false;  // the checkout is kWithdrawing for this request
  };
  // The user's withdrawal of a checkout, from before its first request until after its last answer (the
  // handle's end): meanwhile no payment of the checkout is sent, and no automatic withdrawal of it either,
  // the user's carrying it.
  class UserWithdrawal {
   public:
    UserWithdrawal(UserWithdrawal&& other) noexcept;
    UserWithdrawal& operator=(UserWithdrawal&&) = delete;
    ~UserWithdrawal();

   private:
    friend class CheckoutLedger;
    UserWithdrawal(CheckoutLedger* ledger, std::string purchase_id)
        : ledger_(ledger), purchase_id_(std::move(purchase_id)) {}
    CheckoutLedger* ledger_ = nullptr;
    std::string purchase_id_;
    bool requested_ = false;
    bool payment_at_first_ = false;  // a payment may have left when its first request was decided
  };
  UserWithdrawal user_withdrawal(std::string purchase_id);

  // Decides, right before it is sent, whether a cancel request of `purchase_id` may go: always for the
  // user; for the sweep, while the checkout is kLeft; for a holder, while the checkout is its own and no
  // payment may have left, or while the ledger does not know it; for neither while a user's withdrawal of
  // it lasts.
  boost::asio::awaitable<Request> withdrawal_request(std::string purchase_id, WithdrawalClaim claim);
  // The next request of the user's withdrawal: the first always goes; a retry unless a payment of the
  // checkout may have left since the first was decided.
  boost::asio::awaitable<Request> withdrawal_request(UserWithdrawal& withdrawal);
  // After the last request: a withdrawn checkout is forgotten.
  boost::asio::awaitable<void> withdrawal_ended(std::string purchase_id);
  // The sweep is done with a checkout: one still kLeft (its withdrawal failed) is kLeftOpen, forgotten.
  boost::asio::awaitable<void> sweep_ended(std::string purchase_id);

  // Whether a payment of the checkout may have left: its state says so, or a mark this process did not
  // store is on its record (or the record cannot be read).
  boost::asio::awaitable<bool> payment_may_have_left(std::string purchase_id);

  // The checkouts not yet withdrawn or paid (those still open, being withdrawn, being paid or refused
  // without charge): whether one is of the item of `link`, and how many there are.
  bool holds_item(std::string_view link) const;
  std::size_t unsettled() const;
  // Whether the holder holds a checkout, in any state: its preparation built one.
  bool holds_any(CheckoutHolder holder) const;
  // The holder's checkouts that are open and may be withdrawn.
  std::vector<KnownCheckout> held_open(CheckoutHolder holder) const;
  std::optional<CheckoutState> state_of(std::string_view purchase_id) const;

 private:
  struct Entry {
    Entry() = default;
    Entry(CheckoutState s, CheckoutHolder h = 0, std::string d = {}, std::string l = {})
        : state(s), holder(h), domain(std::move(d)), link(std::move(l)) {}

    CheckoutState state = CheckoutState::kOpen;
    CheckoutHolder holder = 0;
    std::string domain;
    std::string link;
    bool marked = false;       // this process stored its mark
    double at = 0;             // kLeft: its stored time
    std::size_t position = 0;  // kLeft: its place in the stored order
    // While kWithdrawing: the state its request leaves it in when it fails (none: forgotten), and the
    // moves waiting for its answer.
    std::optional<CheckoutState> before;
    std::vector<std::shared_ptr<OneShot<bool>>> waiting;
  };

  // The ledger's lock, once no request of `purchase_id` is out.
  boost::asio::awaitable<AsyncMutex::Guard> settled_lock(const std::string& purchase_id);
  // Under the lock.
  Request decided(std::string purchase_id, WithdrawalClaim claim);
  void answered(const std::string& purchase_id, bool moved, bool withdrawn);
  void user_withdrawal_ended(const std::string& purchase_id);
  Entry* find(std::string_view purchase_id);
  const Entry* find(std::string_view purchase_id) const;

  boost::asio::awaitable<Result<JsonObject>> read_records();
  boost::asio::awaitable<Result<void>> write_records(JsonObject records);
  boost::asio::awaitable<void> forget_record(const std::string& purchase_id);

  std::shared_ptr<BrowserRelay> relay_;
  std::shared_ptr<const Clock> clock_;
  AsyncMutex lock_;
  std::map<std::string, Entry, std::less<>> entries_;
  // The users' withdrawals under way, by checkout: how many.
  std::map<std::string, std::size_t, std::less<>> user_withdrawals_;
  CheckoutHolder holders_ = 0;
  bool taken_in_hand_ = false;
};

}  // namespace kr
