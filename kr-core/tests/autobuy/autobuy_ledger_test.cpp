#include "autobuy/ledger.hpp"
#include "support/async_test_support.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/run_task.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

namespace kr {
namespace {

using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kRecord = R"({"id":"77","domain":"vinted.fr","url":")" + kLink + R"(","at":1})";

struct Ledger {
  std::shared_ptr<test::FakeMarketplace> relay = std::make_shared<test::FakeMarketplace>();
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  CheckoutLedger ledger{relay, clock};

  // Whether a cancel request for `claim` would be sent now; the request is dropped unanswered.
  bool sendable(WithdrawalClaim claim) {
    auto ask = [](CheckoutLedger& ledger, WithdrawalClaim claim) -> boost::asio::awaitable<bool> {
      CheckoutLedger::Request request = co_await ledger.withdrawal_request("77", claim);
      co_return request.allowed();
    };
    return test::run_task(ask(ledger, claim));
  }
  void withdrawal_answered(WithdrawalClaim claim, bool withdrawn) {
    auto ask = [](CheckoutLedger& ledger, WithdrawalClaim claim,
                  bool withdrawn) -> boost::asio::awaitable<void> {
      CheckoutLedger::Request request = co_await ledger.withdrawal_request("77", claim);
      EXPECT_TRUE(request.allowed());
      request.answered(withdrawn);
    };
    test::run_task(ask(ledger, claim, withdrawn));
  }
  bool opened(CheckoutHolder holder) {
    return test::run_task(ledger.opened("77", "vinted.fr", kLink, holder)).has_value();
  }
  bool paying(CheckoutHolder holder) { return test::run_task(ledger.paying("77", holder)).has_value(); }
  void ended(CheckoutHolder holder, PaymentEnd end) {
    test::run_task(ledger.payment_ended("77", holder, end));
  }
  void left() {
    relay->storage[kOpenCheckoutsKey] = json_literal(R"({"77":)" + kRecord + "}");
    ASSERT_TRUE(test::run_task(ledger.take_in_hand()));
  }
  std::string stored() const { return relay->stored(kOpenCheckoutsKey); }
};

// Built by holder 1 whose payment then ended as `end` (none: under way).
std::function<void(Ledger&)> paid_by_holder_1(std::optional<PaymentEnd> end) {
  return [end](Ledger& l) {
    l.opened(1);
    l.paying(1);
    if (end) l.ended(1, *end);
  };
}

// Each state the checkout 77 can be in, reached through the ledger's moves; holder 1 built it.
struct Reached {
  const char* name;
  std::function<void(Ledger&)> reach;
  std::optional<CheckoutState> state;
};
const Reached kStates[] = {
    {"unknown to the ledger", [](Ledger&) {}, std::nullopt},
    {"left by an earlier start", [](Ledger& l) { l.left(); }, CheckoutState::kLeft},
    {"built", [](Ledger& l) { l.opened(1); }, CheckoutState::kOpen},
    {"its payment refused without charge", paid_by_holder_1(PaymentEnd::kNotCharged),
     CheckoutState::kNotCharged},
    {"its payment under way", paid_by_holder_1(std::nullopt), CheckoutState::kPaymentSent},
    {"paid", paid_by_holder_1(PaymentEnd::kPaid), CheckoutState::kPaid},
    {"its payment's outcome unknown", paid_by_holder_1(PaymentEnd::kUnknown), CheckoutState::kUnknown},
    {"marked by an earlier start",
     [](Ledger& l) {
       l.relay->storage[kOpenCheckoutsKey] = json_literal(R"({"77":{"id":"77","paymentSent":false}})");
       test::run_task(l.ledger.take_in_hand());
     },
     CheckoutState::kUnknown},
    {"withdrawn",
     [](Ledger& l) {
       l.opened(1);
       l.withdrawal_answered(WithdrawalClaim::of(1), true);
     },
     CheckoutState::kWithdrawn},
    {"left, its withdrawal failed",
     [](Ledger& l) {
       l.left();
       l.withdrawal_answered(WithdrawalClaim::sweep(), false);
       test::run_task(l.ledger.sweep_ended("77"));
     },
     CheckoutState::kLeftOpen},
};

// A cancel request is sent for the user whatever the state; for the sweep only while the checkout is an
// earlier start's; for a holder only while it is its own and no payment of it may have left. A request that
// ends unanswered leaves the checkout as it was.
TEST(CheckoutLedger, TheStateDecidesEveryCancelRequest) {
  const std::map<std::string, std::string> sent = {
      {"unknown to the ledger", "user holder holder"},
      {"left by an earlier start", "user sweep"},
      {"built", "user holder"},
      {"its payment refused without charge", "user holder"},
      {"withdrawn", "user"},
      {"left, its withdrawal failed", "user"},
  };
  for (const Reached& r : kStates) {
    Ledger l;
    r.reach(l);
    ASSERT_EQ(l.ledger.state_of("77"), r.state) << r.name;
    std::string claims;
    for (const auto& [claim, name] :
         {std::pair{WithdrawalClaim::user(), "user"}, std::pair{WithdrawalClaim::sweep(), "sweep"},
          std::pair{WithdrawalClaim::of(1), "holder"}, std::pair{WithdrawalClaim::of(2), "holder"}}) {
      if (l.sendable(claim)) claims += (claims.empty() ? "" : " ") + std::string(name);
      EXPECT_EQ(l.ledger.state_of("77"), r.state) << r.name << ", after the " << name << "'s request";
    }
    const auto expected = sent.find(r.name);
    EXPECT_EQ(claims, expected == sent.end() ? "user" : expected->second) << r.name;
  }
}

// A build answered with the checkout's id makes it the builder's, whoever held it, unless a payment of it
// may have left: then nothing of it changes, its mark least of all. The one it was taken from may neither
// pay it nor withdraw it.
TEST(CheckoutLedger, ABuildTakesTheCheckoutOverUnlessAPaymentMayHaveLeft) {
  for (const Reached& r : kStates) {
    Ledger l;
    r.reach(l);
    const std::string before = l.stored();
    const bool payment_left = r.state == CheckoutState::kPaymentSent || r.state == CheckoutState::kPaid ||
                              r.state == CheckoutState::kUnknown;
    EXPECT_EQ(l.opened(2), !payment_left) << r.name;
    if (payment_left) {
      EXPECT_EQ(l.ledger.state_of("77"), r.state) << r.name;
      EXPECT_EQ(l.stored(), before) << r.name;
      EXPECT_FALSE(l.paying(2)) << r.name;
      continue;
    }
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kOpen) << r.name;
    EXPECT_EQ(l.stored(),
              R"({"77":{"id":"77","domain":"vinted.fr","url":")" + kLink + R"(","at":1700000000000}})")
        << r.name;
    EXPECT_TRUE(l.ledger.holds_item(kLink)) << r.name;
    EXPECT_EQ(l.ledger.held_open(1).size(), 0u) << r.name;
    EXPECT_EQ(l.ledger.held_open(2).size(), 1u) << r.name;
    EXPECT_FALSE(l.sendable(WithdrawalClaim::of(1))) << r.name;
    EXPECT_FALSE(l.sendable(WithdrawalClaim::sweep())) << r.name;
    EXPECT_FALSE(l.paying(1)) << r.name;
    EXPECT_TRUE(l.paying(2)) << r.name;
  }
  // Marked by another start that this one has not heard of, found by the build or, when the build could
  // not read the records, by the payment: a payment may have left.
  for (const bool unreadable : {false, true}) {
    Ledger l;
    const std::string marked = R"({"77":{"id":"77","at":1,"paymentSent":true}})";
    l.relay->storage[kOpenCheckoutsKey] = json_literal(marked);
    l.relay->fail_get = unreadable;
    EXPECT_FALSE(l.opened(2));
    l.relay->fail_get = false;
    EXPECT_FALSE(l.paying(2));
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kUnknown);
    EXPECT_EQ(l.stored(), marked);
  }
  // Its own mark, after a payment refused without charge, does not stop the next build and payment.
  Ledger l;
  l.opened(1);
  l.paying(1);
  l.ended(1, PaymentEnd::kNotCharged);
  EXPECT_TRUE(l.opened(2));
  EXPECT_TRUE(l.paying(2));
}

// From before the user's first request until its last answer, no payment of the checkout is sent and no
// automatic withdrawal of it, whoever builds it meanwhile; two users' withdrawals hold it until both ended.
TEST(CheckoutLedger, TheUsersWithdrawalHoldsOffPaymentsAndAutomaticWithdrawalsWhileItLasts) {
  const std::string withdrawn_by_user = "tu as demandé le retrait de cette demande d’achat";
  for (const Reached& r : kStates) {
    if (r.state != CheckoutState::kOpen && r.state != CheckoutState::kNotCharged) continue;
    Ledger l;
    r.reach(l);
    std::optional<CheckoutLedger::UserWithdrawal> first(l.ledger.user_withdrawal("77"));
    std::optional<CheckoutLedger::UserWithdrawal> second(l.ledger.user_withdrawal("77"));
    EXPECT_EQ(test::run_task(l.ledger.paying("77", 1)).error(), withdrawn_by_user) << r.name;
    EXPECT_FALSE(l.sendable(WithdrawalClaim::of(1))) << r.name;
    EXPECT_TRUE(l.opened(2)) << r.name;
    EXPECT_EQ(test::run_task(l.ledger.paying("77", 2)).error(), withdrawn_by_user) << r.name;
    first.reset();
    EXPECT_FALSE(l.paying(2)) << r.name;
    EXPECT_FALSE(l.sendable(WithdrawalClaim::of(2))) << r.name;
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kOpen) << r.name;
    second.reset();
    EXPECT_TRUE(l.sendable(WithdrawalClaim::of(2))) << r.name;
    EXPECT_TRUE(l.paying(2)) << r.name;
  }
  Ledger l;
  l.left();
  {
    const CheckoutLedger::UserWithdrawal user = l.ledger.user_withdrawal("77");
    EXPECT_FALSE(l.sendable(WithdrawalClaim::sweep()));
  }
  EXPECT_TRUE(l.sendable(WithdrawalClaim::sweep()));
}

// The user's first request is always sent; a retry too, unless a payment of the checkout may have left
// since the first was decided (the first may then be what the marketplace answered last).
TEST(CheckoutLedger, AUsersRetryIsNotSentOnceAPaymentMayHaveLeftSinceItsFirstTry) {
  const auto marked_meanwhile = [](Ledger& l) {
    l.relay->storage[kOpenCheckoutsKey] = json_literal(R"({"77":{"id":"77","at":1,"paymentSent":true}})");
    EXPECT_FALSE(l.opened(2));
  };
  const struct {
    const char* name;
    std::function<void(Ledger&)> before;  // before the first request
    std::function<void(Ledger&)> after;   // between the first request's answer and the retry
    bool retried;
  } cases[] = {
      {"no payment at all", [](Ledger& l) { l.opened(1); }, [](Ledger&) {}, true},
      {"a payment before the first", paid_by_holder_1(std::nullopt), [](Ledger&) {}, true},
      {"paid before the first", paid_by_holder_1(PaymentEnd::kPaid), [](Ledger&) {}, true},
      {"another start's mark found before the first", marked_meanwhile, [](Ledger&) {}, true},
      {"another start's mark found since the first", [](Ledger&) {}, marked_meanwhile, false},
      {"another start's mark found since, the checkout built before", [](Ledger& l) { l.opened(1); },
       marked_meanwhile, false},
  };
  for (const auto& c : cases) {
    Ledger l;
    c.before(l);
    auto tries = [](Ledger& l, const std::function<void(Ledger&)>& after) -> boost::asio::awaitable<bool> {
      CheckoutLedger::UserWithdrawal user = l.ledger.user_withdrawal("77");
      {
        CheckoutLedger::Request first = co_await l.ledger.withdrawal_request(user);
        EXPECT_TRUE(first.allowed());
        first.answered(false);
      }
      after(l);
      CheckoutLedger::Request retry = co_await l.ledger.withdrawal_request(user);
      co_return retry.allowed();
    };
    EXPECT_EQ(test::run_task(tries(l, c.after)), c.retried) << c.name;
  }
}

// A user's request while another request of the checkout is out leaves its state to that one: whichever
// answer comes first, both failing leave the checkout open, its holder's, and holding its item; a checkout
// being withdrawn holds its item too.
TEST(CheckoutLedger, AUsersRequestDuringAnothersLeavesTheStateToIt) {
  for (const bool user_answered_first : {false, true}) {
    Ledger l;
    l.opened(1);
    auto both = [](Ledger& l, bool user_answered_first) -> boost::asio::awaitable<void> {
      CheckoutLedger::Request holders = co_await l.ledger.withdrawal_request("77", WithdrawalClaim::of(1));
      EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kWithdrawing);
      EXPECT_TRUE(l.ledger.holds_item(kLink));
      EXPECT_EQ(l.ledger.unsettled(), 1u);
      CheckoutLedger::Request users = co_await l.ledger.withdrawal_request("77", WithdrawalClaim::user());
      EXPECT_TRUE(users.allowed());
      EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kWithdrawing);
      if (user_answered_first) users.answered(false);
      holders.answered(false);
      users.answered(false);
    };
    test::run_task(both(l, user_answered_first));
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kOpen) << user_answered_first;
    EXPECT_EQ(l.ledger.held_open(1).size(), 1u) << user_answered_first;
    EXPECT_TRUE(l.ledger.holds_item(kLink)) << user_answered_first;
  }
}

class CheckoutLedgerLoop : public test::LoopTest {};

// While a cancel request is out, a build or a payment of its checkout waits for the answer; the ledger's
// other checkouts do not.
TEST_F(CheckoutLedgerLoop, MovesWaitForTheCancelRequestOut) {
  for (const bool withdrawn : {false, true}) {
    Ledger l;
    l.left();
    std::optional<CheckoutLedger::Request> out;
    auto decide = [](Ledger& l, std::optional<CheckoutLedger::Request>& out) -> boost::asio::awaitable<void> {
      out.emplace(co_await l.ledger.withdrawal_request("77", WithdrawalClaim::sweep()));
    };
    spawn(ex_, decide(l, out));
    poll();
    ASSERT_TRUE(out && out->allowed());
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kWithdrawing);
    auto build = spawn(ex_, l.ledger.opened("77", "vinted.fr", kLink, 2));
    auto other = spawn(ex_, l.ledger.opened("78", "vinted.fr", kLink, 3));
    poll();
    EXPECT_FALSE(build.is_finished());
    EXPECT_TRUE(other.is_finished());
    out->answered(withdrawn);
    poll();
    ASSERT_TRUE(build.is_finished());
    // Open again for the marketplace, which answered the build with it.
    EXPECT_TRUE(outcome(build)->value());
    EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kOpen);
    EXPECT_FALSE(l.sendable(WithdrawalClaim::sweep()));
  }
  // A payment waits too; once the checkout was withdrawn meanwhile, it is not sent.
  Ledger l;
  l.opened(1);
  std::optional<CheckoutLedger::Request> out;
  auto decide = [](Ledger& l, std::optional<CheckoutLedger::Request>& out) -> boost::asio::awaitable<void> {
    out.emplace(co_await l.ledger.withdrawal_request("77", WithdrawalClaim::user()));
  };
  spawn(ex_, decide(l, out));
  poll();
  auto payment = spawn(ex_, l.ledger.paying("77", 1));
  poll();
  EXPECT_FALSE(payment.is_finished());
  out->answered(true);
  poll();
  ASSERT_TRUE(payment.is_finished());
  EXPECT_EQ(outcome(payment)->value().error(), "demande d’achat retirée entre-temps");
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kWithdrawn);
}

// A request whose task ends before its answer leaves the checkout as it was, and what waited for it goes on.
TEST_F(CheckoutLedgerLoop, ARequestCancelledBeforeItsAnswerLeavesTheCheckoutAsItWas) {
  Ledger l;
  l.opened(1);
  auto request = [](Ledger& l) -> boost::asio::awaitable<void> {
    CheckoutLedger::Request out = co_await l.ledger.withdrawal_request("77", WithdrawalClaim::of(1));
    co_await test::sleep_for(test::kForever);
  };
  auto task = spawn(ex_, request(l));
  poll();
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kWithdrawing);
  auto payment = spawn(ex_, l.ledger.paying("77", 1));
  poll();
  EXPECT_FALSE(payment.is_finished());
  task.cancel();
  poll();
  ASSERT_TRUE(payment.is_finished());
  EXPECT_TRUE(outcome(payment)->value());
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kPaymentSent);
}

// The mark is stored before a payment may leave: while it cannot be, no payment is sent and the checkout
// may still be withdrawn. After the payment the marked record stays until the purchase is told: it first
// says that it is being told (a refusal there keeps the event for a later start), then a paid or unsure
// checkout's record is forgotten, while one refused without charge keeps it, to be withdrawn.
TEST(CheckoutLedger, TheMarkGoesBeforeThePaymentAndStaysUntilThePurchaseIsTold) {
  const std::string marked = R"({"77":{"id":"77","domain":"vinted.fr","url":")" + kLink +
                             R"(","at":1700000000000,"paymentSent":true}})";
  Ledger l;
  l.opened(1);
  l.relay->fail_set = true;
  EXPECT_FALSE(l.paying(1));
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kOpen);
  l.relay->fail_set = false;
  l.relay->fail_get = true;
  EXPECT_FALSE(l.paying(1));
  l.relay->fail_get = false;
  EXPECT_TRUE(l.sendable(WithdrawalClaim::of(1)));
  EXPECT_TRUE(l.paying(1));
  EXPECT_EQ(l.stored(), marked);
  // Not another holder's to end.
  l.ended(2, PaymentEnd::kPaid);
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kPaymentSent);
  l.relay->fail_set = true;
  l.ended(1, PaymentEnd::kPaid);
  EXPECT_EQ(l.ledger.state_of("77"), CheckoutState::kPaid);
  EXPECT_EQ(l.stored(), marked);

  const std::string told = marked.substr(0, marked.size() - 2) + R"(,"told":true}})";
  for (const PaymentEnd end : {PaymentEnd::kPaid, PaymentEnd::kUnknown, PaymentEnd::kNotCharged}) {
    Ledger m;
    m.opened(1);
    m.paying(1);
    m.ended(1, end);
    EXPECT_EQ(m.stored(), marked);
    EXPECT_EQ(m.ledger.held_open(1).size(), end == PaymentEnd::kNotCharged ? 1u : 0u);
    EXPECT_EQ(m.ledger.unsettled(), end == PaymentEnd::kNotCharged ? 1u : 0u);
    m.relay->fail_set = true;
    EXPECT_FALSE(test::run_task(m.ledger.telling("77")));
    m.relay->fail_set = false;
    m.relay->fail_get = true;
    EXPECT_FALSE(test::run_task(m.ledger.telling("77")));
    m.relay->fail_get = false;
    EXPECT_EQ(m.stored(), marked);
    EXPECT_TRUE(test::run_task(m.ledger.telling("77")));
    EXPECT_EQ(m.stored(), told);
    // Said once.
    const std::size_t writes = m.relay->sets.size();
    EXPECT_TRUE(test::run_task(m.ledger.telling("77")));
    EXPECT_EQ(m.relay->sets.size(), writes);
    test::run_task(m.ledger.purchase_told("77"));
    EXPECT_EQ(m.stored(), end == PaymentEnd::kNotCharged ? told : "{}");
  }
  // A record without a mark, or none, has nothing to say: a later start would not tell it.
  for (const char* stored : {R"({"77":{"id":"77","at":1}})", "{}"}) {
    Ledger m;
    m.relay->storage[kOpenCheckoutsKey] = json_literal(stored);
    EXPECT_TRUE(test::run_task(m.ledger.telling("77"))) << stored;
    EXPECT_TRUE(m.relay->sets.empty()) << stored;
  }
}

// Whether a payment of a checkout may have left: its state says so, or else its stored record, by a mark
// whatever the mark's value; an unreadable storage says that it may.
TEST(CheckoutLedger, WhetherAPaymentMayHaveLeft) {
  for (const Reached& r : kStates) {
    Ledger l;
    r.reach(l);
    const bool payment_left = r.state == CheckoutState::kPaymentSent || r.state == CheckoutState::kPaid ||
                              r.state == CheckoutState::kUnknown;
    EXPECT_EQ(test::run_task(l.ledger.payment_may_have_left("77")), payment_left) << r.name;
  }
  const struct {
    const char* stored;
    bool unreadable;
    bool may_have_left;
  } cases[] = {
      {R"({"77":{"id":"77","paymentSent":false}})", false, true},
      {R"({"77":{"id":"77"}})", false, false},
      {"{}", false, false},
      {"{}", true, true},
  };
  for (const auto& c : cases) {
    Ledger l;
    l.relay->storage[kOpenCheckoutsKey] = json_literal(c.stored);
    l.relay->fail_get = c.unreadable;
    EXPECT_EQ(test::run_task(l.ledger.payment_may_have_left("77")), c.may_have_left) << c.stored;
  }
}

}  // namespace
}  // namespace kr
