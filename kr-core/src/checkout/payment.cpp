/*
 * Sends the payment for a checkout and classifies the answer. pay_checkout builds the body with
 * payment_body and sends it through the traced relay. A 2xx reply goes to read_payment_result. The
 * second member of PaymentOutcome marks a refusal without charge. A network or parse failure
 * returns an error instead of an outcome.
 */
#include "checkout/payment.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/redact.hpp"

namespace kr {

std::string payment_body(std::string_view checksum, const BrowserInfo& browser) {
  JsonObject info;
  info["language"] = browser.language;
  // Screen and colour values are fixed; only language and time-zone offset come from BrowserInfo.
  info["color_depth"] = 24;
  info["java_enabled"] = false;
  info["screen_height"] = 1080;
  info["screen_width"] = 1920;
  info["timezone_offset"] = browser.timezone_offset;
  JsonObject options;
  options["browser_info"] = std::move(info);
  JsonObject body;
  body["checksum"] = checksum;
  body["payment_options"] = std::move(options);
  return write_json(body);
}

boost::asio::awaitable<Result<PaymentOutcome>> pay_checkout(const CheckoutServices& services,
                                                            const PreparedCheckout& checkout,
                                                            std::string_view checksum,
                                                            const BrowserInfo& browser) {
  if (!is_plain_path_segment(checkout.purchase_id))
    co_return PaymentOutcome{blocked_result(kNoCheckoutId), false};
  MarketplaceRequest request = payment_request(checkout.base_url, checkout.purchase_id, checkout.headers,
                                               payment_body(checksum, browser));
  auto answer = co_await traced_request(*services.relay, *services.trace, std::move(request));
  // No answer is an error, not a refusal, so the payment stays uncertain.
  if (!answer) co_return std::unexpected(std::move(answer.error()));
  if (is_2xx(answer->status)) {
    auto reply = parse_json_reply(answer->body);
    // A 2xx reply whose body cannot be parsed is also an error.
    if (!reply) co_return std::unexpected(std::move(reply.error()));
    const Json& status = member(member(*reply, "payment"), "status");
    // Among 2xx replies, only a "failure" status counts as refused.
    const bool refused = status.is_string() && status.get_string() == "failure";
    co_return PaymentOutcome{read_payment_result(*reply), refused};
  }
  const bool blocked = is_blocked_response(*answer);
  StepResult result = state_reason("failed", "Paiement rejeté (HTTP " + std::to_string(answer->status) +
                                                 (blocked ? " : anti-robot DataDome" : "") + ").");
  result["antiBot"] = blocked;
  // Among other statuses, only 400, 402 and 422 count as refused. A 500 or 403 is failed but not
  // marked as refused.
  const bool refused = answer->status == 400 || answer->status == 402 || answer->status == 422;
  co_return PaymentOutcome{std::move(result), refused};
}

StepResult read_payment_result(const Json& reply) {
  static const Regex google = Regex::fixed("(?i)google");
  const Json& status = member(member(reply, "payment"), "status");
  const Json& type = member(member(reply, "action"), "type");
  const auto is_status = [&](std::string_view text) {
    return status.is_string() && status.get_string() == text;
  };

  // "failure" is checked before the action type, so a failure that also asks for an action is
  // still failed.
  if (is_status("failure")) return decision_record("failed", "Paiement refusé ou annulé.");
  if (json_truthy(type)) {
    // The rule reads the marketplace's own text; only its redacted form is kept.
    const std::string raw = json_text(type);
    // Only the first 40 characters are tested. A test that gives no answer counts as no match.
    const auto wants_google = google.test(first_chars(raw, 40));
    const std::string shown = redact_text(raw, 40);
    StepResult result = decision_record(
        "needs_action",
        wants_google && *wants_google
            ? std::string(kGooglePayText)
            : "Action requise (" + shown + ") : validation bancaire ou 3-D Secure à faire sur Vinted.");
    result["actionType"] = shown;
    return result;
  }
  const auto code = finite_number(member(reply, "code"));
  // Paid needs both code 0 and status "success".
  if (code && *code == 0 && is_status("success"))
    return decision_record("paid", "Paiement confirmé par Vinted.");
  if (is_status("preparing"))
    return decision_record("preparing", "Paiement en cours de traitement par Vinted.");
  // Anything else, such as success with a non-zero code, is unknown.
  return decision_record("unknown", "Résultat non confirmé. Aucun nouvel essai automatique.");
}

}  // namespace kr
