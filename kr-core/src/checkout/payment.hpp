// The step that pays: one payment request for a prepared checkout, and the reading of the marketplace's
// answer. Next to the result it tells whether the answer shows a refusal without charge, which alone
// allows the fallback card.
//
// Traps: no answer, or a 2xx answer that cannot be read, is a failure text, never a refusal without
// charge: the marketplace may have taken the money. One call sends exactly one payment request.
#pragma once

#include "base/js.hpp"
#include "checkout/preparation.hpp"
#include "checkout/step_result.hpp"

#include <boost/asio/awaitable.hpp>

#include <string>

namespace kr {

struct PaymentOutcome {
  StepResult result;
  bool not_charged = false;  // HTTP 400, 402 or 422, or payment.status "failure"
};

inline constexpr std::string_view kGooglePayText =
    "Vinted demande Google Pay : impossible en automatique. Mets une carte enregistrée ou le porte-monnaie "
    "Vinted "
    "comme moyen de paiement par défaut, puis termine cet achat à la main.";

// {"checksum", "payment_options": {"browser_info": {...}}} as compact JSON text.
std::string payment_body(std::string_view checksum, const BrowserInfo& browser);

// The outcome, or a failure text (no answer, or an unreadable 2xx answer).
boost::asio::awaitable<Result<PaymentOutcome>> pay_checkout(const CheckoutServices& services,
                                                            const PreparedCheckout& checkout,
                                                            std::string_view checksum,
                                                            const BrowserInfo& browser);

// The result of a 2xx payment answer.
StepResult read_payment_result(const Json& reply);

}  // namespace kr
