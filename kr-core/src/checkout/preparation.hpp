// Checkout preparation: one listing carried from its buy link to a checkout the marketplace has built,
// priced and verified, moved to the card the purchase rules choose and held against the day's budget.
// It ends with a PreparedCheckout to pay, or a final StepResult saying why nothing may be paid. In test
// mode it stops at the built checkout: no seller rule, card change, budget or payment.
//
// Traps: every request goes through traced_request, so each leaves one trace step; a purchase inquiry
// opened here is never withdrawn here (the Final outcome carries the domain and purchaseId for the caller).
#pragma once

#include "base/js.hpp"
#include "base/text.hpp"
#include "checkout/browser_info.hpp"
#include "checkout/payment_means.hpp"
#include "checkout/purchase_limits.hpp"
#include "checkout/purchase_trace.hpp"
#include "checkout/step_result.hpp"
#include "ports/browser_relay.hpp"

#include <boost/asio/awaitable.hpp>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kr {

// The refusal of a checkout id that is missing or cannot name the purchase in an address.
inline constexpr std::string_view kNoCheckoutId = "Identifiant du checkout introuvable.";

// Told of each checkout the marketplace builds, before anything more is sent for it, so that its owner
// keeps what withdrawing it needs; what becomes of that is the owner's business. Told too before a payment
// of the checkout is sent, so that nothing withdraws it once money may have moved: a failure there stops
// the payment.
class CheckoutRegistry {
 public:
  virtual ~CheckoutRegistry() = default;
  virtual boost::asio::awaitable<void> opened(std::string purchase_id, std::string domain) = 0;
  virtual boost::asio::awaitable<Result<void>> paying(std::string purchase_id) = 0;
};

// What every checkout step works with. The trace carries its own recorder (none in an armed purchase);
// a test checkout has no registry.
struct CheckoutServices {
  std::shared_ptr<BrowserRelay> relay;
  std::shared_ptr<const Clock> clock;
  BrowserInfo browser_details;
  std::shared_ptr<PurchaseTrace> trace;
  std::shared_ptr<CheckoutRegistry> registry = nullptr;
};

struct PreparedCheckout {
  std::string base_url;
  std::string domain;
  std::string purchase_id;
  std::string transaction_id;  // 1 to 15 ASCII digits
  std::string checksum;
  HeaderPairs headers;
  std::vector<PaymentOption> candidates;
  PaymentMeans means;
  std::set<std::string> tried_keys;
  double total = 0;
};

struct FinalOutcome {
  StepResult result;
  std::optional<std::string> domain;  // none when the link, domain or item id was refused
  bool test = false;
};

using CheckoutOutcome = std::variant<PreparedCheckout, FinalOutcome>;

boost::asio::awaitable<CheckoutOutcome> prepare_checkout(const CheckoutServices& services, const Json& entry,
                                                         const PurchaseLimits& limits);

// The value itself when it is an object whose id is a positive integral number below 2^53.
std::optional<Json> object_with_integer_id(std::optional<Json> value);
StepResult with_total_and_purchase_id(StepResult result, const PreparedCheckout& checkout, double total);
std::optional<Json> optional_json_number(std::optional<double> value);

}  // namespace kr
