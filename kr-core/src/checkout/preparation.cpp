/*
 * Prepares a purchase up to payment, turning a queue entry into either a PreparedCheckout or a
 * final outcome. prepare_checkout runs the steps in order: check the link and domain, read the
 * seller context, check the seller, open the purchase inquiry to get a transaction id, build the
 * checkout, read its total and payment means, then either end with a test result or choose a card
 * and check the daily budget. Each helper returns its refusal as a StepResult, which ends the run
 * as a FinalOutcome carrying the domain once it is known. Every marketplace request goes through
 * traced_request with the services' relay and trace.
 */
#include "checkout/preparation.hpp"

#include "base/regex.hpp"
#include "base/url.hpp"
#include "checkout/card_choice.hpp"
#include "checkout/checkout_reading.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/page_session.hpp"
#include "checkout/redact.hpp"
#include "listing/item_page.hpp"
#include "listing/seller.hpp"
#include "listing/urls.hpp"

#include <array>
#include <charconv>
#include <cmath>

namespace kr {

namespace {

// Where the buy link and the entry's domain lead: the checked domain and item id, or the refusal.
struct CheckedLink {
  std::string domain;
  std::string item_id;
};

// The link comes from "url" when truthy, else "buyUrl". It must use https, carry no user name,
// password or explicit port, have a marketplace www host, and agree with the entry's domain.
Result<CheckedLink> check_link(const Json& entry) {
  const Json& url_member = member(entry, "url");
  const std::string link = json_text(json_truthy(url_member) ? url_member : member(entry, "buyUrl"));
  const std::optional<Url> url = parse_url(link);
  if (!url) return std::unexpected(std::string("Lien Vinted invalide."));

  std::string host_tail;
  if (url->host) {
    std::string_view host = *url->host;
    if (host.starts_with("www.")) host.remove_prefix(4);
    host_tail = lower_case(host);
  }
  std::string domain = host_tail;
  if (const Json& given = member(entry, "domain"); json_truthy(given)) {
    const std::string owned = json_text(given);
    std::string_view text = owned;
    if (text.starts_with("https://")) {
      text.remove_prefix(8);
    } else if (text.starts_with("http://")) {
      text.remove_prefix(7);
    }
    if (text.starts_with("www.")) text.remove_prefix(4);
    if (text.ends_with('/')) text.remove_suffix(1);
    domain = lower_case(text);
  }
  const bool allowed = url->scheme == "https" && url->username.empty() && url->password.empty() &&
                       !url->port && url->host && is_marketplace_www_host(*url->host) &&
                       is_marketplace_domain(domain) && domain == host_tail;
  if (!allowed) return std::unexpected(std::string("Domaine Vinted non autorisé ou incohérent."));

  // The path must start with /items/ and digits followed by a hyphen, a slash or the end:
  // "/items/123-red-shoe" and "/items/123" give "123", while "/items/123abc" fails.
  static const Regex item_path = Regex::fixed("^/items/([0-9]+)(?:-|/|$)");
  const auto found = item_path.find(url->path);
  if (!found || !*found) return std::unexpected(std::string("Identifiant d\u2019article introuvable."));
  return CheckedLink{std::move(domain), std::string((*found)->group(url->path, 1))};
}

// The page session, seller id and seller record a purchase needs.
struct SellerContext {
  Json page_session;
  std::string seller_id;
  Json seller_info;
};

// Reuses the entry's pageSession, oppositeUserId and sellerInfo only when all three are truthy and
// the session has a csrf token; otherwise a single item page request supplies all of them. The
// seller record keeps only stars, reviews and login.
boost::asio::awaitable<Result<SellerContext>> read_seller_context(const CheckoutServices& services,
                                                                  const Json& entry, std::string_view base,
                                                                  std::string_view item_id) {
  if (json_truthy(member(member(entry, "pageSession"), "csrf")) &&
      json_truthy(member(entry, "oppositeUserId")) && json_truthy(member(entry, "sellerInfo"))) {
    co_return SellerContext{member(entry, "pageSession"), json_text(member(entry, "oppositeUserId")),
                            member(entry, "sellerInfo")};
  }
  auto answer = co_await traced_request(*services.relay, *services.trace, item_page_request(base, item_id));
  if (!answer)
    co_return std::unexpected("Impossible de relire la fiche et le vendeur : " +
                              redact_text(answer.error(), 120));
  // Checked before the general 2xx test so that a login problem gets its own message.
  if (answer->status == 401 || answer->status == 403)
    co_return std::unexpected(
        std::string("Session Vinted non connectée ou refus 403. Ouvre Vinted dans Chrome."));
  if (!is_2xx(answer->status))
    co_return std::unexpected("Fiche article indisponible (HTTP " + std::to_string(answer->status) +
                              ") : achat annulé.");
  SellerContext context;
  context.page_session = read_page_session(answer->body);
  auto parsed = parse_item_page(answer->body, item_id);
  // Both a parse failure and a page without the item refuse the purchase.
  if (!parsed || !*parsed)
    co_return std::unexpected(
        std::string("Fiche article illisible (page Vinted inattendue) : achat annulé."));
  const Json& item = **parsed;
  if (item_unavailable(item))
    co_return std::unexpected(std::string("Disponibilité non confirmée, ou article déjà réservé/vendu."));
  // The seller must be an object with a positive integer id.
  const std::optional<Json> seller = object_with_integer_id(seller_from_item(item));
  if (!seller) co_return std::unexpected(std::string("Profil vendeur absent ou illisible : achat annulé."));
  context.seller_id = json_text(member(*seller, "id"));
  JsonObject info;
  info["stars"] = member(*seller, "stars");
  info["reviews"] = member(*seller, "reviews");
  info["login"] = member(*seller, "login");
  context.seller_info = std::move(info);
  co_return context;
}

// The purchase inquiry opens the conversation with the seller and the transaction: its id, or the refusal.
boost::asio::awaitable<std::expected<std::string, StepResult>> open_inquiry(const CheckoutServices& services,
                                                                            std::string_view domain,
                                                                            const HeaderPairs& headers,
                                                                            std::string_view item_id,
                                                                            std::string_view seller_id) {
  // Network, HTTP and parse failures give state "failed"; a reply without a numeric transaction id
  // gives a blocked result.
  auto inquiry = co_await traced_request(*services.relay, *services.trace,
                                         inquiry_request(domain, headers, item_id, seller_id));
  if (!inquiry)
    co_return std::unexpected(
        state_reason("failed", "Erreur réseau demande d\u2019achat : " + inquiry.error()));
  if (!is_2xx(inquiry->status))
    co_return std::unexpected(state_reason(
        "failed", "Échec de la demande d'achat (HTTP " + std::to_string(inquiry->status) + ")."));
  auto reply = parse_json_reply(inquiry->body);
  if (!reply)
    co_return std::unexpected(
        state_reason("failed", "Erreur réseau demande d\u2019achat : " + reply.error()));
  std::string transaction_id = json_text(member(*reply, "transaction_id"));
  if (!is_numeric_id(transaction_id))
    co_return std::unexpected(blocked_result("Transaction introuvable dans la réponse de Vinted."));
  co_return transaction_id;
}

// The checkout the marketplace builds for the transaction (with a non-empty id), or the refusal.
boost::asio::awaitable<std::expected<Json, StepResult>> build_checkout(const CheckoutServices& services,
                                                                       std::string_view base,
                                                                       const HeaderPairs& headers,
                                                                       std::string_view transaction_id) {
  auto build = co_await traced_request(*services.relay, *services.trace,
                                       checkout_build_request(base, headers, transaction_id));
  // Network and parse failures share one message.
  if (!build) co_return std::unexpected(checkout_build_network_error(build.error()));
  if (!is_2xx(build->status)) {
    // A non-2xx answer records in antiBot whether it looks like an anti-robot block, and the
    // message says so.
    const bool blocked = is_blocked_response(*build);
    StepResult result =
        state_reason("failed", "Échec préparation checkout (HTTP " + std::to_string(build->status) +
                                   (blocked ? " : anti-robot DataDome" : "") + ").");
    result["antiBot"] = blocked;
    co_return std::unexpected(std::move(result));
  }
  auto built = parse_json_reply(build->body);
  if (!built) co_return std::unexpected(checkout_build_network_error(built.error()));
  // The id names the purchase in every later address, result and record: one that cannot stand as a path
  // segment, or that is too long to be withdrawn, is not taken (nor copied anywhere).
  const Json& id = member(member(*built, "checkout"), "id");
  // Neither a missing id nor one of another JSON type is converted.
  if (!(id.is_number() || id.is_string())) co_return std::unexpected(blocked_result(kNoCheckoutId));
  const std::string text = json_text(id);
  if (!is_plain_path_segment(text) || !fits_checkout_id(text))
    co_return std::unexpected(blocked_result(kNoCheckoutId));
  co_return std::move(*built);
}

FinalOutcome final_outcome(StepResult result, const std::string& domain) {
  // Unlike test_outcome, the flag is false here.
  return FinalOutcome{std::move(result), domain, false};
}

StepResult with_total_and_id(StepResult result, std::optional<double> total, std::string_view purchase_id) {
  // The total is null when unknown; purchaseId is always added.
  result = insert_key(std::move(result), "total", total ? number_value(*total) : Json(nullptr));
  return insert_key(std::move(result), "purchaseId", Json(purchase_id));
}

// Fixed notation with two decimals: 12.5 gives "12.50" and 3.456 gives "3.46". The 400-character
// buffer holds even the largest double in fixed form.
std::string two_decimals(double value) {
  std::array<char, 400> buffer;
  const auto written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
  return std::string(buffer.data(), written.ptr);
}

FinalOutcome test_outcome(const CheckoutReading& reading, const std::string& notice,
                          const PurchaseLimits& limits, std::string_view purchase_id,
                          const std::string& domain) {
  StepResult result;
  if (!reading.total || reading.state == "blocked") {
    result =
        state_reason("test_blocked", "Test arrêté au checkout : " + reading.reason +
                                         " Une conversation Vinted a pu être ouverte. Paiement NON lancé.");
  } else {
    std::string over;
    if (reading.state == "rejected") {
      over = " (au-dessus de ton budget de " +
             (limits.max_total ? number_text(*limits.max_total) : std::string()) +
             " € : en réel, il aurait été refusé)";
    }
    result = state_reason("test_ok", "Test réussi : checkout prêt, total " + two_decimals(*reading.total) +
                                         " € frais compris" + over +
                                         ". Une conversation Vinted a pu être ouverte. Paiement NON lancé." +
                                         (notice.empty() ? std::string() : " " + notice));
  }
  return FinalOutcome{with_total_and_id(std::move(result), reading.total, purchase_id), domain, true};
}

// Moves the checkout to the first candidate it can select. Ends in a refusal when the marketplace took a
// card change but its new checkout cannot be confirmed.
struct CardChoice {
  // Key of the option the checkout currently has selected, if any.
  std::optional<std::string> current;
  std::string checksum;
  double total = 0;
  // Every candidate key a change was requested for, including failed ones.
  std::set<std::string> tried_keys;
};

// Walks the candidates in order. A failed request or a non-2xx answer moves on to the next
// candidate. An accepted change whose reply is unreadable or unverified ends in a refusal, since
// the checkout may have changed. A verified change takes the new checksum, total and key and
// stops. If every candidate fails, the choice comes back as it was given.
boost::asio::awaitable<std::expected<CardChoice, StepResult>> choose_card(
    const CheckoutServices& services, const std::vector<PaymentOption>& candidates, CardChoice choice,
    std::string_view base, std::string_view purchase_id, const HeaderPairs& headers,
    const PurchaseLimits& limits) {
  for (const PaymentOption& candidate : candidates) {
    // Reaching the option already selected stops the walk without a request, so later candidates
    // are never tried.
    if (choice.current == candidate.key) break;
    choice.tried_keys.insert(candidate.key);
    auto answer = co_await traced_request(*services.relay, *services.trace,
                                          card_change_request(base, purchase_id, headers, candidate));
    if (!answer || !is_2xx(answer->status)) continue;
    auto reply = parse_json_reply(answer->body);
    if (!reply) {
      co_return std::unexpected(with_total_and_id(
          blocked_result(
              "Vinted a accepté le changement de carte, mais le nouveau checkout est illisible. Aucun "
              "paiement lancé."),
          choice.total, purchase_id));
    }
    const CheckoutReading next = read_checkout(*reply, limits.max_total);
    // Requires a checksum, a total, state total_verified and the same checkout id; otherwise the
    // refusal carries the new total, possibly null.
    if (!next.checksum || !next.total || next.state != "total_verified" || next.id != purchase_id) {
      co_return std::unexpected(with_total_and_id(
          blocked_result(
              "Le checkout a changé après le choix de la carte, mais le nouveau total ou son identifiant "
              "n\u2019est pas confirmé. Aucun paiement lancé."),
          next.total, purchase_id));
    }
    choice.checksum = *next.checksum;
    choice.total = *next.total;
    choice.current = candidate.key;
    break;
  }
  co_return choice;
}

}  // namespace

// {"id": 5} is kept; an id of 0, a negative one or a missing one gives nothing.
std::optional<Json> object_with_integer_id(std::optional<Json> value) {
  if (!value || !value->is_object()) return std::nullopt;
  const auto id = json_integer(member(*value, "id"));
  if (!id || *id <= 0) return std::nullopt;
  return value;
}

StepResult with_total_and_purchase_id(StepResult result, const PreparedCheckout& checkout, double total) {
  return with_total_and_id(std::move(result), total, checkout.purchase_id);
}

std::optional<Json> optional_json_number(std::optional<double> value) {
  if (!value) return std::nullopt;
  return number_value(*value);
}

// Order matters: the registry learns of the checkout only after it has a valid id, and the daily
// budget is checked against the total left after the card choice, since a card change can alter
// it.
boost::asio::awaitable<CheckoutOutcome> prepare_checkout(const CheckoutServices& services, const Json& entry,
                                                         const PurchaseLimits& limits) {
  BrowserRelay& relay = *services.relay;

  Result<CheckedLink> link = check_link(entry);
  if (!link) co_return FinalOutcome{blocked_result(link.error()), std::nullopt, false};
  const std::string& domain = link->domain;
  const std::string base = site_base(domain);

  Result<SellerContext> seller = co_await read_seller_context(services, entry, base, link->item_id);
  if (!seller) co_return final_outcome(blocked_result(seller.error()), domain);
  // Seller rules are skipped in test mode.
  if (!limits.test) {
    if (auto refusal = check_seller(seller->seller_info, limits.config))
      co_return final_outcome(state_reason("rejected", *refusal), domain);
  }
  // Refused here, before any purchase request is sent.
  if (seller->seller_id.empty())
    co_return final_outcome(blocked_result("Identifiant du vendeur introuvable."), domain);
  const HeaderPairs headers = purchase_headers_for(seller->page_session);

  auto transaction_id = co_await open_inquiry(services, domain, headers, link->item_id, seller->seller_id);
  if (!transaction_id) co_return final_outcome(std::move(transaction_id.error()), domain);
  auto built = co_await build_checkout(services, base, headers, *transaction_id);
  if (!built) co_return final_outcome(std::move(built.error()), domain);
  const std::string purchase_id = json_text(member(member(*built, "checkout"), "id"));
  // Only real runs are registered.
  if (services.registry && !limits.test) co_await services.registry->opened(purchase_id, domain);

  const CheckoutReading reading = read_checkout(*built, limits.max_total);
  const PaymentMeans means =
      list_payment_means(member(member(member(*built, "checkout"), "components"), "payment_method"));
  const std::vector<PaymentOption> candidates = resolve_payment_choice(means, limits.config);

  // Test mode saves the options with no used key and an empty note, then ends without changing the
  // card or sending any payment request.
  if (limits.test) {
    co_await save_checkout_payment_options(relay, *services.clock, means, std::nullopt, "");
    const std::string notice = payment_notice(means, candidates, limits.config);
    co_return test_outcome(reading, notice, limits, purchase_id, domain);
  }

  const std::optional<std::string> checksum = verified_checksum(reading.checksum, reading.state);
  // A missing verified checksum or total ends with the reading's own state, reason and total, plus
  // the purchase id.
  if (!checksum || !reading.total) {
    StepResult result = state_reason_total(reading.state, reading.reason, reading.total);
    result["purchaseId"] = purchase_id;
    co_return final_outcome(std::move(result), domain);
  }

  // Starts from the checkout as built, so with no candidates, or no successful change, payment
  // uses its own selection, checksum and total.
  CardChoice choice{means.selected, *checksum, *reading.total, {}};
  std::string note;
  if (candidates.empty()) {
    // The note is set only when the config asked for a default or fallback means but none was
    // found.
    if (json_truthy(member(limits.config, "paymentDefault")) ||
        json_truthy(member(limits.config, "paymentFallback")))
      note = "moyen choisi introuvable";
  } else {
    auto chosen =
        co_await choose_card(services, candidates, std::move(choice), base, purchase_id, headers, limits);
    if (!chosen) co_return final_outcome(std::move(chosen.error()), domain);
    choice = std::move(*chosen);
  }
  // The kept selection counts as tried too, even when no change was made.
  if (choice.current) choice.tried_keys.insert(*choice.current);
  // Saved before the budget check, so the record shows the means used even when the daily limit
  // then refuses.
  co_await save_checkout_payment_options(relay, *services.clock, means, choice.current, note);

  if (std::optional<std::string> over = day_budget_refusal(limits, choice.total)) {
    co_return final_outcome(with_total_and_id(state_reason("daily_limit", *over), choice.total, purchase_id),
                            domain);
  }
  co_return PreparedCheckout{base,
                             domain,
                             purchase_id,
                             *transaction_id,
                             choice.checksum,
                             headers,
                             candidates,
                             means,
                             std::move(choice.tried_keys),
                             choice.total};
}

}  // namespace kr
