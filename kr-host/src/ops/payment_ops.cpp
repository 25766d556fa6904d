#include "ops/payment_ops.hpp"

#include "base/text.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/page_session.hpp"
#include "checkout/payment_means.hpp"
#include "checkout/step_result.hpp"
#include "checkout/test_checkout.hpp"
#include "dispatcher.hpp"
#include "listing/urls.hpp"

namespace kr {

namespace {

const std::string kSite = "https://www." + std::string(kDefaultDomain);
const std::string kCardsUrl = "https://api." + std::string(kDefaultDomain) + "/payments/public/api/cards";

MarketplaceRequest home_page_request() {
  return relay_get_request(kSite + "/", {{"accept", "text/html"}});
}

MarketplaceRequest saved_cards_request(const Json& session) {
  HeaderPairs headers{{"accept", "application/json, text/plain, */*"},
                      {"platform", "web"},
                      {"x-next-app", "marketplace-web"},
                      {"locale", "fr-FR"}};
  if (const Json& csrf = member(session, "csrf"); csrf.is_string())
    headers.emplace_back("X-CSRF-Token", csrf.get_string());
  if (const Json& anon = member(session, "anonId"); anon.is_string())
    headers.emplace_back("X-Anon-Id", anon.get_string());
  return relay_get_request(kCardsUrl, std::move(headers));
}

// The session tokens of the home page; none when it cannot be read.
boost::asio::awaitable<Json> home_page_session(BrowserRelay& relay) {
  auto home = co_await relay.vinted_fetch(home_page_request());
  if (!home || !is_2xx(home->status)) co_return JsonObject{};
  co_return read_page_session(home->body);
}

boost::asio::awaitable<Result<JsonArray>> read_saved_cards(BrowserRelay& relay, const Json& session) {
  auto answer = co_await relay.vinted_fetch(saved_cards_request(session));
  if (!answer) co_return std::unexpected(std::string("Page « Mes paiements » injoignable."));
  if (!is_2xx(answer->status))
    co_return std::unexpected("Vinted n'a pas donné la liste de tes cartes (HTTP " +
                              std::to_string(answer->status) + ").");
  auto value = read_json(answer->body);
  if (!value) co_return std::unexpected(std::string("Réponse de « Mes paiements » illisible."));
  auto cards = find_card_array(*value);
  if (!cards) {
    std::string names = join_map_keys(*value).value_or("");
    if (names.empty()) names = "aucun";
    co_return std::unexpected("Réponse de « Mes paiements » inattendue (champs : " + names + ").");
  }
  co_return std::move(*cards);
}

std::string means_reason(const PaymentMeans& means) {
  if (means.options.empty()) return "Aucune carte enregistrée sur ta page « Mes paiements ».";
  std::string labels;
  for (const PaymentOption& option : means.options) labels += (labels.empty() ? "" : ", ") + option.label;
  return "Cartes lues sur ta page « Mes paiements » : " + labels + ". Aucune annonce touchée.";
}

// The saved means, stored; or the reading error.
boost::asio::awaitable<Result<JsonObject>> read_and_store_means(AutoBuyState& state) {
  BrowserRelay& relay = *state.relay;
  const Json session = co_await home_page_session(relay);
  auto cards = co_await read_saved_cards(relay, session);
  if (!cards) co_return std::unexpected(std::move(cards.error()));
  JsonObject wrapped;
  wrapped["cards"] = std::move(*cards);
  const PaymentMeans means = list_payment_means(wrapped);

  JsonObject defaults;
  defaults["vintedPayment"] = nullptr;
  auto previous = co_await relay.storage_get(std::move(defaults));
  if (!previous) co_return std::unexpected(std::move(previous.error()));
  JsonObject patch;
  patch["vintedPayment"] =
      settings_payment_record(state.clock->now_ms(), means, (*previous)["vintedPayment"]);
  if (auto stored = co_await relay.storage_set(std::move(patch)); !stored)
    co_return std::unexpected(std::move(stored.error()));

  JsonObject reply;
  reply["ok"] = true;
  reply["source"] = "settings";
  reply["count"] = means.options.size();
  reply["reason"] = means_reason(means);
  co_return reply;
}

}  // namespace

boost::asio::awaitable<JsonObject> payments_read(AutoBuyState& state, const Json& data) {
  const std::string link = json_text(member(data, "url"));
  auto read = co_await read_and_store_means(state);
  if (read) co_return std::move(*read);

  const std::string& error = read.error();
  const std::string_view trimmed = trim_white_space(link);
  if (trimmed.empty()) {
    co_return error_reply(error + " Colle l'adresse d'une annonce " + std::string(kDefaultDomain) +
                          " : la lecture de secours passe par un achat test.");
  }
  JsonObject reply = co_await run_checkout(state, std::string(trimmed));
  if (const Json* ok = reply.if_contains("ok"); ok != nullptr && ok->is_bool() && ok->get_bool()) {
    const Json* reason = reply.if_contains("reason");
    reply.insert_or_assign("reason", error + " Lecture de secours par un achat test : " +
                                         (reason != nullptr ? json_text(*reason) : std::string()));
    reply.insert_or_assign("source", "checkout");
  }
  co_return reply;
}

}  // namespace kr
