// What the marketplace answers during a purchase: an input "<status: 2 bytes><flags byte><body>", read as a
// payment answer (one payment, and a whole completion whose every request gets this answer), as a checkout,
// as a payment result and as payment means.
//
// The money property: "not charged" follows only an HTTP 400, 402 or 422, or a 2xx JSON answer whose
// payment.status is "failure"; no answer, or an unreadable 2xx one, is a failure text and never a refusal
// without charge. A verified checkout always has its checksum, a usable id and a total within the maximum.
#include "fuzz_check.hpp"
#include "redaction_check.hpp"
#include "support/run_task.hpp"

#include "base/text.hpp"
#include "checkout/checkout_reading.hpp"
#include "checkout/completion.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/payment.hpp"
#include "checkout/payment_means.hpp"

#include <cmath>
#include <cstdlib>
#include <set>

namespace {

using namespace kr;
namespace asio = boost::asio;

// Answers every marketplace request with the same answer, or the same failure.
class OneAnswerRelay final : public BrowserRelay {
 public:
  explicit OneAnswerRelay(Result<MarketplaceResponse> answer) : answer_(std::move(answer)) {}
  // Counts relayed requests, so the harness can require exactly one for a single payment and
  // between one and four for a whole completion.
  std::size_t requests = 0;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest) override {
    ++requests;
    // Every call returns the same answer, success or failure, so a completion's repeated requests
    // all see one status and body.
    co_return answer_;
  }
  // No checkout path exercised here may fetch an image; aborting makes any such fetch show up as a
  // crash.
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override { std::abort(); }
  // Storage reads give an empty object and writes succeed, so no stored state steers the purchase.
  asio::awaitable<Result<JsonObject>> storage_get(Json) override { co_return JsonObject{}; }
  asio::awaitable<Result<void>> storage_set(Json) override { co_return Result<void>(); }
  asio::awaitable<void> notify_extension(std::string, Json) override { co_return; }

 private:
  Result<MarketplaceResponse> answer_;
};

class ZeroClock final : public Clock {
 public:
  // The time never moves, so any decision that depends on the clock comes out the same for a given
  // input.
  std::uint64_t now_ms() const override { return 0; }
};

class AcceptingSpend final : public SpendRecorder {
 public:
  // Spending is always accepted, so a completion is never cut short by a failing budget record.
  asio::awaitable<Result<void>> record_spend(double) override { co_return Result<void>(); }
  asio::awaitable<Result<void>> replace_spend(double) override { co_return Result<void>(); }
};

// The checkout as if already prepared: two automatable cards, the first selected and already
// tried, checksum "chk" matching what pay_checkout is given, and total 12.5, which is within the
// completion's maxTotal of 50.
PreparedCheckout prepared() {
  PreparedCheckout checkout;
  checkout.base_url = "https://www.vinted.fr";
  checkout.domain = "vinted.fr";
  checkout.purchase_id = "555";
  checkout.transaction_id = "987654";
  checkout.checksum = "chk";
  checkout.headers = purchase_headers_for(Json());
  checkout.candidates = {PaymentOption{"card:c1", "card", "Visa •••• 4242", true, "c1"},
                         PaymentOption{"card:c2", "card", "Visa •••• 5555", true, "c2"}};
  checkout.means.options = checkout.candidates;
  checkout.means.selected = "card:c1";
  checkout.tried_keys = {"card:c1"};
  checkout.total = 12.5;
  return checkout;
}

void check_means(const PaymentMeans& means) {
  // At most 20 options with unique keys. Each label is at most 40 characters and redacted. Only
  // cards are automatable. A card's key is "card:" plus its id, which is non-empty and at most 40
  // characters. Any selection is either google_pay or a listed key.
  KR_FUZZ_CHECK(means.options.size() <= 20);
  std::set<std::string> keys;
  for (const PaymentOption& option : means.options) {
    KR_FUZZ_CHECK(keys.insert(option.key).second);
    KR_FUZZ_CHECK(first_chars(option.label, 40) == option.label);
    KR_FUZZ_CHECK(fuzz::is_redacted(option.label));
    KR_FUZZ_CHECK(option.automatable == (option.kind == "card"));
    if (option.kind == "card") {
      KR_FUZZ_CHECK(option.card_id && option.key == "card:" + *option.card_id);
      KR_FUZZ_CHECK(!option.card_id->empty() && option.card_id->size() <= 40);
    }
  }
  if (means.selected) KR_FUZZ_CHECK(*means.selected == "google_pay" || keys.contains(*means.selected));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 3) return 0;
  // Status stays in 100..599: the two bytes give 0..65535, and taking that mod 500 gives 0..499.
  // For example, 0x01 0xF4 is 500, which becomes 0, so the status is 100.
  const int status = 100 + ((data[0] << 8) | data[1]) % 500;
  const std::uint8_t flags = data[2];
  const std::string body(fuzz::as_text(data + 3, size - 3));
  // Flag bit 0 fails the relay, bit 1 adds a challenge header, and bits 2 and 3 pick the maximum;
  // for example, flags 0x08 gives (8>>2)&3 = 2, so the maximum is 0.0.
  const bool relay_failed = (flags & 1) != 0;
  HeaderPairs headers{{"content-type", "application/json"}};
  if ((flags & 2) != 0) headers.emplace_back("cf-mitigated", "challenge");
  const std::optional<double> maximums[] = {std::nullopt, 50.0, 0.0, 12.5};
  const std::optional<double> maximum = maximums[(flags >> 2) & 3];

  const Result<Json> reply = read_json(body);
  const bool is_2xx = status >= 200 && status <= 299;
  // The expected verdict is worked out here, apart from the code under test, and the checks below
  // hold that code to it.
  const bool refused_without_charge =
      status == 400 || status == 402 || status == 422 ||
      (is_2xx && reply && is_text(member(member(*reply, "payment"), "status"), "failure"));
  const Result<MarketplaceResponse> answer =
      relay_failed ? Result<MarketplaceResponse>(std::unexpected(std::string("Délai dépassé")))
                   : Result<MarketplaceResponse>(
                         MarketplaceResponse{static_cast<std::uint16_t>(status), headers, body});

  // One payment.
  {
    auto relay = std::make_shared<OneAnswerRelay>(answer);
    const CheckoutServices services{relay, std::make_shared<ZeroClock>(), BrowserInfo{},
                                    std::make_shared<PurchaseTrace>()};
    const Result<PaymentOutcome> paid =
        test::run_task(pay_checkout(services, prepared(), "chk", BrowserInfo{}));
    KR_FUZZ_CHECK(relay->requests == 1);
    // A payment fails only when the relay fails or a 2xx body is not JSON; otherwise not_charged
    // must match the expected verdict exactly.
    KR_FUZZ_CHECK(paid.has_value() == !(relay_failed || (is_2xx && !reply)));
    if (paid) KR_FUZZ_CHECK(paid->not_charged == refused_without_charge);
  }

  // A whole completion: at most two payments, one card change and one status read.
  {
    auto relay = std::make_shared<OneAnswerRelay>(answer);
    const CheckoutServices services{relay, std::make_shared<ZeroClock>(), BrowserInfo{},
                                    std::make_shared<PurchaseTrace>()};
    // A maxTotal of 50 keeps the prepared 12.5 within budget, and a zero verify delay keeps the
    // run from waiting.
    PurchaseLimits limits = read_budget_limits(JsonObject{{"maxTotal", 50}});
    limits.verify_delay_ms = 0;
    AcceptingSpend spend;
    const StepResult result = test::run_task(complete_purchase(prepared(), limits, services, &spend));
    KR_FUZZ_CHECK(relay->requests >= 1 && relay->requests <= 4);
    const Json* not_charged = result.if_contains("notCharged");
    // notCharged, when present, must be true and backed by a real refusal, never by a relay
    // failure.
    if (not_charged != nullptr) {
      KR_FUZZ_CHECK(not_charged->is_bool() && not_charged->get_bool());
      KR_FUZZ_CHECK(refused_without_charge && !relay_failed);
    }
    // Whatever happens, the result reports the prepared purchase id.
    KR_FUZZ_CHECK(is_text(member(result, "purchaseId"), "555"));
  }

  // The readers below take parsed JSON, so an unreadable body has nothing more to check.
  if (!reply) return 0;

  const CheckoutReading reading = read_checkout(*reply, maximum);
  KR_FUZZ_CHECK(reading.state == "total_verified" || reading.state == "blocked" ||
                reading.state == "rejected");
  // Any total that is read is finite and positive, even when the checkout is blocked or rejected.
  if (reading.total) KR_FUZZ_CHECK(std::isfinite(*reading.total) && *reading.total > 0);
  if (reading.state == "total_verified") {
    KR_FUZZ_CHECK(reading.checksum && reading.id && reading.total);
    KR_FUZZ_CHECK(within_maximum(*reading.total, maximum));
    KR_FUZZ_CHECK(fits_checkout_id(*reading.id) && !trim_white_space(*reading.id).empty());
    KR_FUZZ_CHECK(reading.checksum->size() <= 8192);
  } else {
    // An unverified checkout hands out neither checksum nor id, so no payment can be built from
    // it.
    KR_FUZZ_CHECK(!reading.checksum && !reading.id);
  }

  const StepResult result = read_payment_result(*reply);
  const std::string state = result_state(result);
  KR_FUZZ_CHECK(state == "failed" || state == "needs_action" || state == "paid" || state == "preparing" ||
                state == "unknown");
  // A payment counts as paid only with payment.status "success" and a code of exactly 0.
  if (state == "paid") {
    KR_FUZZ_CHECK(is_text(member(member(*reply, "payment"), "status"), "success"));
    const auto code = finite_number(member(*reply, "code"));
    KR_FUZZ_CHECK(code && *code == 0);
  }
  // An action type appears only when action is needed, and it is cut to 40 characters.
  if (const Json* type = result.if_contains("actionType")) {
    KR_FUZZ_CHECK(state == "needs_action" && type->is_string());
    KR_FUZZ_CHECK(first_chars(type->get_string(), 40) == type->get_string());
  }

  // Payment means are read from the whole reply, from checkout.components.payment_method, and from
  // any card array found in the reply, each under the same rules.
  check_means(list_payment_means(*reply));
  check_means(list_payment_means(member(member(member(*reply, "checkout"), "components"), "payment_method")));
  if (const auto cards = find_card_array(*reply))
    check_means(list_payment_means(JsonObject{{"cards", *cards}}));
  return 0;
}
