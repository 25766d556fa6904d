/*
 * Withdraws an open purchase on the marketplace by checking the id and domain into a Withdrawal,
 * then sending up to kMaxCancelTries cancel POSTs. Before each POST it reads a fresh home-page
 * CSRF token and asks the checkout ledger for a decision. The outcome then becomes a French result
 * text, a trace entry stored under the run lock, an end mark in the ledger and, for a failed
 * automatic withdrawal, a notification to the extension. A user withdrawal holds a ledger
 * UserWithdrawal for the whole loop, while an automatic one is decided try by try through its
 * claim.
 */
#include "autobuy/cancel.hpp"

#include "autobuy/cancel_request.hpp"
#include "base/async/wait.hpp"
#include "checkout/marketplace_request.hpp"
#include "checkout/page_session.hpp"
#include "checkout/redact.hpp"
#include "checkout/stored_traces.hpp"
#include "listing/urls.hpp"

#include <chrono>
#include <optional>

namespace kr {

namespace {

// The reply for a withdrawal that ends before any request is sent; unlike cancel_reply it carries
// no tries count.
JsonObject refused(std::string_view error) {
  JsonObject reply;
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

// Server errors, auth or token refusals, timeouts, 425 and rate limiting may pass on a later try;
// any other non-2xx status ends the loop at once, while a transport failure is always retried.
bool worth_another_try(int status) {
  return status >= 500 || status == 401 || status == 403 || status == 408 || status == 425 || status == 429;
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative span is clamped so a trace step never records negative milliseconds.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

// The session token of the site's home page; empty when it cannot be read.
boost::asio::awaitable<std::string> home_page_csrf(BrowserRelay& relay, const std::string& base) {
  // Fetched again before every try, so each cancel carries the current page session's token; a
  // transport failure or non-2xx page gives an empty token.
  MarketplaceRequest request = relay_get_request(base + "/", HeaderPairs{{"accept", "text/html"}});
  auto home = co_await relay.vinted_fetch(std::move(request));
  if (!home || !is_2xx(home->status)) co_return std::string();
  const Json session(read_page_session(home->body));
  co_return json_text(member(session, "csrf"));
}

MarketplaceRequest cancel_request(const std::string& base, std::string_view id, const std::string& csrf) {
  HeaderPairs headers{{"Content-Type", "application/json"}, {"accept", "application/json"}};
  // With no token the header is left out rather than sent empty.
  if (!csrf.empty()) headers.emplace_back("X-CSRF-Token", csrf);
  // The id is encoded as a single path segment and the body is an empty JSON object.
  return json_request(base + "/api/v2/purchases/" + encode_path_segment(id) + "/cancel", "POST",
                      std::move(headers), JsonObject{});
}

std::string tries_text(int tries) {
  // For example tries_text(1) gives "1 essai" and tries_text(3) gives "3 essais".
  return std::to_string(tries) + (tries == 1 ? " essai" : " essais");
}

// A withdrawal whose request passed its checks, with what its trace and its notification show.
struct Withdrawal {
  std::string id;
  std::string domain;
  std::string base;
  std::string page;
  std::string title;
  JsonObject context;
  bool manual = false;
};

// A refused id or domain returns its text here, before send_tries, so nothing is sent, stored or
// told.
Result<Withdrawal> checked_withdrawal(std::string_view purchase_id, const Json& info) {
  Result<std::string> id = checked_purchase_id(purchase_id);
  if (!id) return std::unexpected(std::move(id.error()));
  Result<std::string> domain = cancel_domain(info);
  if (!domain) return std::unexpected(std::move(domain.error()));
  Withdrawal w;
  w.id = std::move(*id);
  w.domain = std::move(*domain);
  w.base = site_base(w.domain);
  const std::optional<std::string> item_id = item_id_from_url(json_text(member(info, "url")));
  // Falls back to the site root when info.url yields no item page.
  w.page = item_page_url(w.base, item_id).value_or(w.base + "/");
  const Json& title = member(info, "title");
  // Redacted and cut to 120 characters for the trace; tell_failure builds its own title from info.
  w.title =
      redact_text(json_truthy(title) ? "Annulation : " + json_text(title) : "Annulation du checkout", 120);
  // Only the exact text "manual" marks a user-started source, and such withdrawals are never
  // notified on failure.
  w.manual = is_text(member(info, "source"), "manual");
  w.context["source"] = w.manual ? "manuel" : "auto";
  if (const Json& why = member(info, "why"); json_truthy(why))
    w.context["why"] = redact_text(json_text(why), 160);
  return w;
}

// What the tries gave.
struct Tries {
  JsonArray steps;
  int count = 0;
  bool succeeded = false;
  // The ledger refused a request: the checkout was not the asker's to withdraw any more.
  bool stopped = false;
  // Text of the latest failed try, either "réseau : …" or "HTTP <status>", used in the trace's
  // error.
  std::string last;
};

// Records the status when an answer came, the redacted transport error otherwise, and the time
// since just before the request.
JsonObject cancel_step(const Result<MarketplaceResponse>& answer,
                       std::chrono::steady_clock::time_point start) {
  JsonObject step;
  step["step"] = "cancel";
  step["method"] = "POST";
  if (answer) {
    step["status"] = answer->status;
  } else {
    step["network"] = redact_text(answer.error(), 120);
  }
  step["ms"] = elapsed_ms(start);
  return step;
}

// The ledger's decision on the next try: through the user's withdrawal, or for the claim.
boost::asio::awaitable<CheckoutLedger::Request> decide_try(
    CheckoutLedger& ledger, const Withdrawal& w, WithdrawalClaim claim,
    std::optional<CheckoutLedger::UserWithdrawal>& user) {
  // While a user withdrawal is held, the ledger is asked through it rather than through the claim.
  if (user) co_return co_await ledger.withdrawal_request(*user);
  co_return co_await ledger.withdrawal_request(w.id, claim);
}

// Up to three tries, each decided by the ledger right before its request leaves.
boost::asio::awaitable<Tries> send_tries(AutoBuyState& state, const Withdrawal& w, WithdrawalClaim claim) {
  // From now until its last answer, the user's withdrawal keeps the checkout's payment from leaving.
  std::optional<CheckoutLedger::UserWithdrawal> user;
  // Emplaced once before the loop and destroyed when send_tries returns, so the hold spans every
  // try and every wait between them.
  if (claim.by == WithdrawalClaim::By::kUser) user.emplace(state.ledger.user_withdrawal(w.id));
  Tries tries;
  // The loop ends on success, after kMaxCancelTries sent tries, on a ledger refusal, or on a
  // status not worth another try.
  while (tries.count < kMaxCancelTries && !tries.succeeded) {
    // Try n (from the second on) waits cancel_retries[n-1]; for example the third try waits
    // cancel_retries[1].
    if (tries.count > 0)
      co_await wait_for(state.waits.cancel_retries[static_cast<std::size_t>(tries.count - 1)]);
    // The token is read before the ledger decides, so the decision is taken as close as possible
    // to the request leaving.
    const std::string csrf = co_await home_page_csrf(*state.relay, w.base);
    CheckoutLedger::Request decided = co_await decide_try(state.ledger, w, claim, user);
    if (!decided.allowed()) {
      // The user's is refused only a retry once a payment may have left: its trace says that instead.
      tries.stopped = !user;
      break;
    }
    // Counted only for tries actually sent, so a count of 0 means the ledger refused the very
    // first one.
    ++tries.count;
    const auto start = std::chrono::steady_clock::now();
    MarketplaceRequest request = cancel_request(w.base, w.id, csrf);
    const Result<MarketplaceResponse> answer = co_await state.relay->vinted_fetch(std::move(request));
    tries.succeeded = answer && is_2xx(answer->status);
    // The ledger learns each outcome before it decides the next try.
    decided.answered(tries.succeeded);
    tries.steps.emplace_back(cancel_step(answer, start));
    if (!answer) {
      tries.last = "réseau : " + redact_text(answer.error(), 80);
    } else if (!tries.succeeded) {
      tries.last = "HTTP " + std::to_string(answer->status);
      // A transport failure skips this check and goes on to the next try.
      if (!worth_another_try(answer->status)) break;
    }
  }
  co_return tries;
}

// Stopped and succeeded never both hold, since a success ends the loop before another decision; a
// failure is worded by whether a payment may have left.
std::string result_text(const Withdrawal& w, const Tries& tries, bool payment_may_have_left) {
  if (tries.stopped) return std::string(kWithdrawalStopped) + w.domain + ".";
  if (tries.succeeded) {
    return "Demande d’achat retirée sur " + w.domain + " (" + tries_text(tries.count) + "). " +
           (payment_may_have_left ? std::string(kPaymentMayHaveLeft) : "Rien n’a été payé.");
  }
  if (payment_may_have_left)
    return "La demande d’achat est restée ouverte sur " + w.domain + ". " + std::string(kPaymentMayHaveLeft);
  return "Rien n’a été payé, mais la demande d’achat est restée ouverte sur " + w.domain +
         ". Annule la demande sur Vinted pour libérer l’article.";
}

// Taken by value so the steps can be moved into the entry.
JsonObject trace_entry(const AutoBuyState& state, const Withdrawal& w, Tries tries,
                       const std::string& reason) {
  JsonObject entry;
  entry["at"] = state.clock->now_ms();
  entry["url"] = w.page;
  entry["title"] = w.title;
  entry["state"] = tries.succeeded ? "cancelled" : "cancel_failed";
  entry["cancel"] = true;
  entry["steps"] = std::move(tries.steps);
  entry["context"] = w.context;
  entry["reason"] = reason;
  // For example "3 essais : HTTP 503".
  if (!tries.succeeded) entry["error"] = tries_text(tries.count) + " : " + tries.last;
  return entry;
}

// Stored under the run lock, so that it never interleaves with a purchase's own trace writes.
boost::asio::awaitable<void> store_trace(AutoBuyState& state, const JsonObject& entry) {
  const AsyncMutex::Guard guard = co_await state.run_lock.lock();
  co_await append_autobuy_trace(*state.relay, entry);
}

boost::asio::awaitable<void> tell_failure(BrowserRelay& relay, const Withdrawal& w, const Json& info,
                                          const std::string& reason, const JsonObject& entry) {
  const Json& title = member(info, "title");
  JsonObject shown;
  shown["url"] = w.page;
  shown["domain"] = w.domain;
  // A missing title shows a generic article label, cut to 200 characters otherwise.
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

JsonObject cancel_reply(const Tries& tries, const std::string& reason) {
  JsonObject reply;
  // Reached only with at least one sent try, so tries is always 1 or more here.
  reply["ok"] = tries.succeeded;
  reply["tries"] = tries.count;
  if (!tries.succeeded) reply["error"] = reason;
  return reply;
}

boost::asio::awaitable<JsonObject> withdraw(AutoBuyState& state, std::string purchase_id, Json info,
                                            WithdrawalClaim claim) {
  const Result<Withdrawal> w = checked_withdrawal(purchase_id, info);
  if (!w) co_return refused(w.error());
  const Tries tries = co_await send_tries(state, *w, claim);
  // An automatic request is sent only while no payment may have left.
  bool payment_may_have_left = false;
  // Asked after the last answer, so the text reflects what the ledger knows once every try is
  // over.
  if (claim.by == WithdrawalClaim::By::kUser)
    payment_may_have_left = co_await state.ledger.payment_may_have_left(w->id);
  const std::string reason = result_text(*w, tries, payment_may_have_left);
  // Stopped before its first request: nothing happened to tell.
  if (tries.count == 0) co_return refused(reason);
  const JsonObject entry = trace_entry(state, *w, tries, reason);
  co_await store_trace(state, entry);
  // Marked only after the trace is stored, and never when no try was sent.
  co_await state.ledger.withdrawal_ended(w->id);
  // A ledger stop means a purchase took the checkout over, so only a plain failure of an automatic
  // withdrawal is told.
  if (!tries.succeeded && !w->manual && !tries.stopped)
    co_await tell_failure(*state.relay, *w, info, reason, entry);
  co_return cancel_reply(tries, reason);
}

}  // namespace

// The user's claim makes send_tries hold a UserWithdrawal for all its tries.
boost::asio::awaitable<JsonObject> cancel_purchase(AutoBuyState& state, std::string purchase_id, Json info) {
  co_return co_await withdraw(state, std::move(purchase_id), std::move(info), WithdrawalClaim::user());
}

boost::asio::awaitable<JsonObject> withdraw_purchase(AutoBuyState& state, std::string purchase_id, Json info,
                                                     WithdrawalClaim claim) {
  co_return co_await withdraw(state, std::move(purchase_id), std::move(info), claim);
}

}  // namespace kr
