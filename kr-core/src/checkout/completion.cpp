#include "checkout/completion.hpp"

#include "base/async/wait.hpp"
#include "checkout/checkout_reading.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/payment.hpp"
#include "checkout/purchase_trace.hpp"
#include "checkout/redact.hpp"

#include <chrono>

namespace kr {

namespace {

const PaymentOption* fallback_candidate(const PreparedCheckout& checkout) {
  for (const PaymentOption& candidate : checkout.candidates) {
    if (candidate.automatable && !checkout.tried_keys.contains(candidate.key)) return &candidate;
  }
  return nullptr;
}

// The new checkout after a card change, or why it cannot be paid.
struct CardChange {
  std::string why;
  std::string checksum;
  double total = 0;
  bool changed = false;
};

boost::asio::awaitable<CardChange> change_card(const CheckoutServices& services,
                                               const PreparedCheckout& checkout, const PurchaseLimits& limits,
                                               const PaymentOption& candidate, double total) {
  CardChange change;
  auto answer = co_await traced_request(
      *services.relay, *services.trace,
      card_change_request(checkout.base_url, checkout.purchase_id, checkout.headers, candidate));
  if (!answer) {
    change.why = "Changement de carte impossible (erreur réseau).";
    co_return change;
  }
  if (!is_2xx(answer->status)) {
    change.why = "Vinted a refusé le changement de carte (HTTP " + std::to_string(answer->status) + ").";
    co_return change;
  }
  auto reply = parse_json_reply(answer->body);
  if (!reply) {
    change.why = "Changement de carte impossible (erreur réseau).";
    co_return change;
  }
  const CheckoutReading reading = read_checkout(*reply, limits.max_total);
  const bool accepted = reading.checksum && reading.total && reading.state == "total_verified" &&
                        reading.id == checkout.purchase_id && total + 0.005 >= *reading.total;
  if (!accepted) {
    change.why = "Le total a changé après le changement de carte : rien de plus n'est tenté.";
    co_return change;
  }
  // Half a cent more can carry the stored spending one cent past the day's budget.
  if (std::optional<std::string> over = day_budget_refusal(limits, *reading.total)) {
    change.why = std::move(*over);
    co_return change;
  }
  change.checksum = *reading.checksum;
  change.total = *reading.total;
  change.changed = true;
  co_return change;
}

StepResult spending_not_recorded(const PreparedCheckout& checkout, const std::string& error, double total) {
  return with_total_and_purchase_id(
      state_reason("failed",
                   "Budget du jour non enregistré : paiement annulé (" + redact_text(error, 80) + ")."),
      checkout, total);
}

}  // namespace

boost::asio::awaitable<StepResult> complete_purchase(const PreparedCheckout& checkout,
                                                     const PurchaseLimits& limits,
                                                     const CheckoutServices& services, SpendRecorder* spend) {
  std::string checksum = checkout.checksum;
  double total = checkout.total;

  // Nothing is recorded or sent for a checkout whose id would lead the payment or card change elsewhere.
  if (!is_plain_path_segment(checkout.purchase_id))
    co_return state_reason_total("blocked", kNoCheckoutId, total);

  // Spending first: a payment whose amount the day's budget does not know of is never sent.
  if (spend == nullptr) {
    co_return with_total_and_purchase_id(
        state_reason("failed",
                     "Budget du jour non enregistré : paiement annulé (dépenses du jour non suivies)."),
        checkout, total);
  }
  if (Result<void> recorded = co_await spend->record_spend(checkout.total); !recorded)
    co_return spending_not_recorded(checkout, recorded.error(), total);
  // Once a payment may have left, nothing may withdraw the checkout: unless its registry knows that, no
  // payment leaves, and the checkout counts as refused without charge.
  if (services.registry) {
    if (Result<void> noted = co_await services.registry->paying(checkout.purchase_id); !noted) {
      StepResult unsent = with_total_and_purchase_id(
          state_reason("failed", "Envoi du paiement non enregistré : paiement annulé (" +
                                     redact_text(noted.error(), 80) + ")."),
          checkout, total);
      unsent["notCharged"] = true;
      co_return unsent;
    }
  }

  auto first = co_await pay_checkout(services, checkout, checksum, services.browser_details);
  if (!first) co_return payment_network_error(first.error(), checkout.purchase_id, total);
  StepResult result = std::move(first->result);
  bool not_charged = first->not_charged;

  if (not_charged) {
    if (const PaymentOption* candidate = fallback_candidate(checkout)) {
      const CardChange change = co_await change_card(services, checkout, limits, *candidate, total);
      const std::string first_reason = result_reason(result);
      if (!change.changed) {
        result.insert_or_assign("reason", first_reason + " Moyen de secours (" + candidate->label +
                                              ") non utilisé : " + change.why);
      } else {
        // The day's spending holds what is paid: the new total takes the place of the first.
        if (change.total != total) {
          if (Result<void> recorded = co_await spend->replace_spend(change.total); !recorded) {
            // The first card was refused without charge and the second was not used.
            StepResult unpaid = spending_not_recorded(checkout, recorded.error(), change.total);
            unpaid["notCharged"] = true;
            co_return unpaid;
          }
        }
        checksum = change.checksum;
        total = change.total;
        auto second = co_await pay_checkout(services, checkout, checksum, services.browser_details);
        if (!second) co_return payment_network_error(second.error(), checkout.purchase_id, total);
        not_charged = second->not_charged;
        co_await save_checkout_payment_options(*services.relay, *services.clock, checkout.means,
                                               candidate->key, "moyen de secours après un refus");
        result = std::move(second->result);
        result.insert_or_assign("reason",
                                "Le moyen par défaut a été refusé. Essai avec ton moyen de secours (" +
                                    candidate->label + ") : " + result_reason(result));
      }
    }
  }

  // An unsure outcome: read the transaction once so that the marketplace's answer reaches the trace.
  const std::string state = result_state(result);
  if ((state == "unknown" || state == "preparing" || state == "needs_action") &&
      is_numeric_id(checkout.transaction_id)) {
    co_await wait_for(std::chrono::milliseconds(limits.verify_delay_ms));
    co_await traced_request(*services.relay, *services.trace,
                            transaction_status_request(checkout.base_url, checkout.transaction_id));
  }

  result = with_total_and_purchase_id(std::move(result), checkout, total);
  if (not_charged) result["notCharged"] = true;
  co_return result;
}

}  // namespace kr
