#include "autobuy/cancel.hpp"

#include "autobuy/open_checkouts.hpp"

#include "autobuy/cancel_request.hpp"
#include "base/async/wait.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/page_session.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "listing/urls.hpp"

#include <chrono>

namespace kr {

namespace {

JsonObject refused(std::string_view error) {
  JsonObject reply;
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

bool worth_another_try(int status) {
  return status >= 500 || status == 401 || status == 403 || status == 408 || status == 425 || status == 429;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The session token of the site's home page; empty when it cannot be read.
boost::asio::awaitable<std::string> home_page_csrf(BrowserRelay& relay, const std::string& base) {
  MarketplaceRequest request = relay_get_request(base + "/", HeaderPairs{{"accept", "text/html"}});
  auto home = co_await relay.vinted_fetch(std::move(request));
  if (!home || !is_2xx(home->status)) co_return std::string();
  const Json session(read_page_session(home->body));
  co_return json_text(member(session, "csrf"));
}

MarketplaceRequest cancel_request(const std::string& base, std::string_view id, const std::string& csrf) {
  HeaderPairs headers{{"Content-Type", "application/json"}, {"accept", "application/json"}};
  if (!csrf.empty()) headers.emplace_back("X-CSRF-Token", csrf);
  return json_request(base + "/api/v2/purchases/" + encode_path_segment(id) + "/cancel", "POST",
                      std::move(headers), JsonObject{});
}

JsonObject cancel_step() {
  JsonObject step;
  step["step"] = "cancel";
  step["method"] = "POST";
  return step;
}

std::string tries_text(int tries) {
  return std::to_string(tries) + (tries == 1 ? " essai" : " essais");
}

}  // namespace

boost::asio::awaitable<JsonObject> cancel_purchase(AutoBuyState& state, std::string purchase_id, Json info) {
  const Result<std::string> id = checked_purchase_id(purchase_id);
  if (!id) co_return refused(id.error());
  const Result<std::string> domain = cancel_domain(info);
  if (!domain) co_return refused(domain.error());

  BrowserRelay& relay = *state.relay;
  const std::string base = site_base(*domain);
  const std::optional<std::string> item_id = item_id_from_url(json_text(member(info, "url")));
  const std::string page = item_page_url(base, item_id).value_or(base + "/");
  const Json& title = member(info, "title");
  const std::string trace_title =
      redact_text(json_truthy(title) ? "Annulation : " + json_text(title) : "Annulation du checkout", 120);
  const bool manual = is_text(member(info, "source"), "manual");
  JsonObject context;
  context["source"] = manual ? "manuel" : "auto";
  if (const Json& why = member(info, "why"); json_truthy(why))
    context["why"] = redact_text(json_text(why), 160);

  JsonArray steps;
  int tries = 0;
  bool succeeded = false;
  std::string last;
  while (tries < kMaxCancelTries && !succeeded) {
    if (tries > 0) co_await wait_for(state.waits.cancel_retries[static_cast<std::size_t>(tries - 1)]);
    ++tries;
    const std::string csrf = co_await home_page_csrf(relay, base);
    const auto start = std::chrono::steady_clock::now();
    MarketplaceRequest request = cancel_request(base, *id, csrf);
    auto answer = co_await relay.vinted_fetch(std::move(request));
    JsonObject step = cancel_step();
    if (!answer) {
      last = "réseau : " + redact_text(answer.error(), 80);
      step["network"] = redact_text(answer.error(), 120);
      step["ms"] = elapsed_ms(start);
      steps.emplace_back(std::move(step));
      continue;
    }
    step["status"] = answer->status;
    step["ms"] = elapsed_ms(start);
    steps.emplace_back(std::move(step));
    if (is_2xx(answer->status)) {
      succeeded = true;
      continue;
    }
    last = "HTTP " + std::to_string(answer->status);
    if (!worth_another_try(answer->status)) break;
  }

  const std::string reason =
      succeeded
          ? "Demande d’achat retirée sur " + *domain + " (" + tries_text(tries) + "). Rien n’a été payé."
          : "Rien n’a été payé, mais la demande d’achat est restée ouverte sur " + *domain +
                ". Annule la demande sur Vinted pour libérer l’article.";
  JsonObject entry;
  entry["at"] = state.clock->now_ms();
  entry["url"] = page;
  entry["title"] = trace_title;
  entry["state"] = succeeded ? "cancelled" : "cancel_failed";
  entry["cancel"] = true;
  entry["steps"] = std::move(steps);
  entry["context"] = std::move(context);
  entry["reason"] = reason;
  if (!succeeded) entry["error"] = tries_text(tries) + " : " + last;

  {
    const AsyncMutex::Guard guard = co_await state.run_lock.lock();
    co_await append_autobuy_trace(relay, entry);
  }
  // Withdrawn, by whomever: nothing is left for a later start to withdraw.
  if (succeeded) co_await forget_open_checkout(state, *id);

  if (!succeeded && !manual) {
    JsonObject shown;
    shown["url"] = page;
    shown["domain"] = *domain;
    shown["title"] = json_truthy(title) ? first_chars(json_text(title), 200) : std::string("Article Vinted");
    shown["price"] = member(info, "price");
    shown["currency"] = member(info, "currency");
    JsonObject decision;
    decision["reason"] = reason;
    JsonObject payload;
    payload["entry"] = std::move(shown);
    payload["decision"] = std::move(decision);
    payload["attempt"] = entry;
    std::string event = "cancel_failed";
    co_await relay.notify_extension(std::move(event), std::move(payload));
  }

  JsonObject reply;
  reply["ok"] = succeeded;
  reply["tries"] = tries;
  if (!succeeded) reply["error"] = reason;
  co_return reply;
}

}  // namespace kr
