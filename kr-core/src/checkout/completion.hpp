// Purchase completion: the day's spending recorded before any money can move, the payment with the card
// the checkout carries, once more with the user's fallback card after a refusal without charge, and for
// an unsure outcome one read of the transaction's status so that the marketplace's answer reaches the
// trace. Never pays more than twice and never withdraws anything.
//
// Traps: notCharged only ever comes from the latest payment's answer (HTTP 400, 402, 422 or a "failure"
// payment status); a payment without an answer is uncertain and is neither retried nor given back here.
// A fallback card's new total must pass the day's budget and is recorded in place of the first before it
// is paid. The checkout's registry, when it has one, hears of the payment before it leaves; when it
// cannot note it, nothing is paid and the result says so with notCharged.
#pragma once

#include "checkout/preparation.hpp"
#include "checkout/spend_recorder.hpp"
#include "checkout/step_result.hpp"

#include <boost/asio/awaitable.hpp>

namespace kr {

// `spend` is required for a payment: without one nothing is paid.
boost::asio::awaitable<StepResult> complete_purchase(const PreparedCheckout& checkout,
                                                     const PurchaseLimits& limits,
                                                     const CheckoutServices& services, SpendRecorder* spend);

}  // namespace kr
