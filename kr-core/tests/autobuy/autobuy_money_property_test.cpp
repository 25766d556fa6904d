// Money invariants of the automatic purchase, over many random sequences of submissions (arming), runs,
// configuration changes and manual cancellations that interleave on the one event loop: the in-memory
// extension suspends at random in every call, the clock crosses UTC midnight, totals and budgets carry
// fractions of a cent, an item is reached under two links, and the marketplace answers a payment in every
// way it can (charged or not behind a lost answer, a 5xx, an unreadable 2xx, "failure", "preparing").
// An earlier process may have left records of checkouts of the items being bought, some marked as paying;
// the marketplace may answer a checkout build with the id of a checkout still open for that item (one of
// those among them), and it is slow or failing to withdraw (a 503 then the retry, a slow home-page read),
// so that a run can build, mark and pay a checkout that a withdrawal is still working on; in half of the
// sequences no other record is ahead, so that the start's sweep is on the checkout a run is taking over.
// A third of the extensions lose many writes, leaving purchases in progress with their payment marked: the
// next start ends each as "unknown" and tells it once, and a start after it finishes what that one could
// not store.
// Each seed is one sequence; a failure names its seed, and KR_MONEY_SEED=<seed> replays that one alone
// (KR_MONEY_SEEDS=<n> runs seeds 1 to n).
#include "analysis/input.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/cancel.hpp"
#include "autobuy/configure.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/run.hpp"
#include "base/text.hpp"
#include "checkout/purchase_limits.hpp"
#include "listing/urls.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/storage_values.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <random>
#include <regex>
#include <set>

namespace kr {
namespace {

namespace asio = boost::asio;
using test::json_literal;

constexpr int kSeeds = 150;
constexpr int kActors = 3;
constexpr int kStepsPerActor = 10;
constexpr int kItems = 3;
constexpr std::uint64_t kMidnight = 1'700'006'400'000;  // 2023-11-15T00:00:00Z

// Euros to whole cents, as every budget comparison does.
std::int64_t cents(double euros) {
  return round2(euros);
}

// The marketplace and the extension's storage of one sequence. Every call may give the loop to other
// tasks first; the marketplace charges, loses answers and fails at random, and the money rules are checked
// at the moment each request or write arrives.
class RandomMarketplace final : public BrowserRelay {
 public:
  explicit RandomMarketplace(std::uint32_t seed) : random_(seed) {}

  JsonObject storage;
  std::vector<std::string> violations;
  std::map<std::string, int> charges;                     // item id -> payments the marketplace took
  std::map<std::string, std::int64_t> charged_cents;      // day of the stored usage -> cents taken
  std::map<std::string, std::string> checkout_item;       // checkout id -> item id
  std::map<std::string, double> checkout_total;           // checkout id -> total with fees
  std::set<std::string> paid_at, cancel_sent, cancelled;  // checkout ids
  std::set<std::string> unsure;              // checkout ids whose payment answer says nothing sure
  std::set<std::string> not_refused;         // checkout ids with a payment that was not a sure refusal
  std::set<std::string> by_hand;             // checkout ids the user withdrew by hand
  std::map<std::string, std::string> payer;  // checkout id -> link of the run that sent its last payment
  std::map<std::string, Json> payer_at;      // checkout id -> the at of that run's in-progress record
  std::set<std::string> built;               // checkout ids answered to a build of this process
  int reused = 0;                            // builds answered with a checkout still open
  bool restarted = false;                    // the requests come from the simulated next start
  std::map<std::string, double> fees;        // item id -> fees of its checkouts
  std::map<std::string, int> outcomes;       // payment outcome -> how often
  double fail_rate = 0.08;
  double withdrawal_fail_rate = 0.25;  // a 503 to a cancel, before the plain failures
  double get_fail_rate = 0.03;
  double set_fail_rate = 0.04;
  std::vector<std::pair<std::string, std::string>> told;  // event and listing link, at the next starts
  double slow_rate = 0.5;  // a home-page read that takes many turns of the loop

  // A checkout an earlier process left open for `item`, and recorded under the key of open checkouts;
  // one whose record is marked may have been paid then, and is no longer open.
  void leave_checkout(const std::string& id, const std::string& item, const std::string& link,
                      std::uint64_t at, bool marked) {
    checkout_item[id] = item;
    checkout_total[id] = price_of(item) + 1;
    JsonObject record;
    record["id"] = id;
    record["domain"] = "vinted.fr";
    record["url"] = link;
    record["at"] = at;
    if (marked) {
      record["paymentSent"] = true;
      paid_at.insert(id);
      not_refused.insert(id);
    }
    Json& records = storage["autoBuyOpenCheckouts"];
    if (!records.is_object()) records = JsonObject{};
    records.as_object()[id] = std::move(record);
  }

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_await suspend();
    // The home-page read before a withdrawal is at times slow: a run may go a long way meanwhile.
    static const std::regex kHomePage(R"(^https://www\.vinted\.[a-z.]+/$)");
    if (std::regex_match(request.url, kHomePage) && chance(slow_rate)) {
      const int turns = 20 + pick(200);
      for (int i = 0; i < turns; ++i)
        co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    }
    Result<MarketplaceResponse> answer = serve(request);
    co_await suspend();
    co_return answer;
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override { std::abort(); }

  asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    co_await suspend();
    if (chance(get_fail_rate)) co_return std::unexpected(std::string("Délai dépassé"));
    co_return test::stored_values(storage, defaults);
  }

  asio::awaitable<Result<void>> storage_set(Json patch) override {
    co_await suspend();
    if (chance(set_fail_rate)) co_return std::unexpected(std::string("extension déconnectée"));
    if (const Json* usage = patch.as_object().if_contains("autoBuyUsage")) check_budget(*usage);
    if (const Json* results = patch.as_object().if_contains("autoBuyResults")) follow_runs(*results);
    for (const auto& [key, value] : patch.as_object()) storage[key] = value;
    co_await suspend();
    co_return Result<void>();
  }

  asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    if (restarted) told.emplace_back(std::move(event), json_text(member(member(payload, "entry"), "url")));
    co_await suspend();
  }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }

  Json stored(std::string_view key) const {
    const Json* value = storage.if_contains(key);
    return value != nullptr ? *value : Json(nullptr);
  }

  // The stored spending of `day`, 0 for another day's record.
  double stored_spent(std::string_view day) const {
    const Json usage = stored("autoBuyUsage");
    return json_text(member(usage, "day")) == day ? json_to_number(member(usage, "spent")) : 0;
  }

 private:
  // Lets the loop run other tasks a random number of turns (posted, so that a seed replays the same
  // interleaving).
  asio::awaitable<void> suspend() {
    const int turns = pick(3);
    for (int i = 0; i < turns; ++i)
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }

  void violation(std::string text) { violations.push_back(std::move(text)); }

  // Runs never overlap: the one under way is the link whose record a write has just made "in_progress",
  // until a write gives that link a final record. A checkout built again for another listing of its item
  // carries its id into that listing's record too; only the run that paid it reports its payment.
  void follow_runs(const Json& results) {
    const Json stored_results = stored("autoBuyResults");
    for (const auto& [link, record] : results.as_object()) {
      const bool in_progress = json_text(member(record, "state")) == "in_progress";
      if (in_progress && member(stored_results, link) != record) running_ = link;
      if (!in_progress && link == running_) running_.clear();
    }
  }

  // A day's spending written is never above the budget in force.
  void check_budget(const Json& usage) {
    const Json config = stored("autoBuyConfig");
    const Json& budget = member(config, "dailyBudget");
    const std::string day = json_text(member(usage, "day"));
    const double spent = json_to_number(member(usage, "spent"));
    if (budget.is_number() && cents(spent) > cents(stored_spent(day)) &&
        cents(spent) > cents(budget.to_number<double>()))
      violation("spending " + number_text(spent) + " of " + day + " stored above the budget " +
                json_text(budget));
  }

  Result<MarketplaceResponse> answer(std::uint16_t status, std::string body,
                                     const HeaderPairs& type = test::kJsonType) {
    return MarketplaceResponse{status, type, std::move(body)};
  }

  std::string checkout_body(const std::string& id, double total, std::string_view selected) {
    // A text amount has whole cents; a fraction of a cent comes as a JSON number.
    char amount[32];
    if (std::round(total * 100) == total * 100)
      std::snprintf(amount, sizeof amount, "\"%.2f\"", total);
    else
      std::snprintf(amount, sizeof amount, "%.3f", total);
    return R"({"code":0,"checkout":{"id":)" + id + R"(,"checksum":"chk-)" + id +
           R"(","components":{"pay_button_v2":{"total":{"price":{"amount":)" + amount +
           R"(,"currency_code":"EUR"}},"payments_available":true},"payment_method":{"cards":[)"
           R"({"id":"c1","brand":"VISA","last4":"4242"},{"id":"c2","brand":"VISA","last4":"5555"}],)"
           R"("selected_payment_method":{"card_id":")" +
           std::string(selected) + R"("}}}}})";
  }

  Result<MarketplaceResponse> serve(const MarketplaceRequest& request) {
    static const std::regex kPayment(R"(/purchases/(\d+)/checkout/payment$)");
    static const std::regex kUpdate(R"(/purchases/(\d+)/checkout$)");
    static const std::regex kCancel(R"(/purchases/(\d+)/cancel$)");
    std::smatch found;
    const std::string& url = request.url;
    if (std::regex_search(url, found, kPayment)) return pay(found[1]);
    if (std::regex_search(url, found, kCancel)) {
      // Only the user may withdraw a purchase whose payment may have been taken.
      if (not_refused.contains(found[1]) && !by_hand.contains(found[1]))
        violation("withdrawal of " + found[1].str() + " after a payment that was not a sure refusal" +
                  (restarted ? " at the next start" : ""));
      cancel_sent.insert(found[1]);
      if (chance(withdrawal_fail_rate)) return answer(503, "{}");
      if (chance(fail_rate)) return std::unexpected(std::string("Délai dépassé"));
      if (chance(fail_rate)) return answer(503, "{}");
      if (!paid_at.contains(found[1])) cancelled.insert(found[1]);
      return answer(200, "{}");
    }
    if (chance(fail_rate)) return std::unexpected(std::string("Délai dépassé"));
    if (url.ends_with("/messaging/main/inquiries")) {
      const Json body = *read_json(*request.body);
      const std::string item = json_text(member(body, "item_ids").as_array().at(0));
      if (chance(fail_rate)) return answer(500, "{}");
      return answer(200, R"({"transaction_id":)" + item + "}");
    }
    if (url.ends_with("/purchases/checkout/build")) {
      const Json body = *read_json(*request.body);
      const std::string item = json_text(member(member(body, "purchase_items").as_array().at(0), "id"));
      // The build names the item's transaction: the marketplace may answer with the checkout still open
      // for it, with its total.
      std::vector<std::string> open;
      for (const auto& [id, of] : checkout_item)
        if (of == item && !paid_at.contains(id) && !cancelled.contains(id)) open.push_back(id);
      if (!open.empty() && chance(0.8)) {
        const std::string& id = open[pick(static_cast<int>(open.size()))];
        built.insert(id);
        ++reused;
        return answer(200, checkout_body(id, checkout_total[id], "c1"));
      }
      const std::string id = std::to_string(++checkouts_) + item;
      checkout_item[id] = item;
      built.insert(id);
      // Fees change from one checkout to the next, by whole and by half cents; now and then the total
      // lands on what is left of the day's budget, with half a cent more.
      checkout_total[id] =
          std::round((price_of(item) + fees[item] + pick(3) * 0.35 + pick(3) * 0.005) * 1000) / 1000;
      const Json budget = member(stored("autoBuyConfig"), "dailyBudget");
      if (budget.is_number() && chance(0.5)) {
        const std::string day = json_text(member(stored("autoBuyUsage"), "day"));
        const std::int64_t left = cents(budget.to_number<double>()) - cents(stored_spent(day));
        const double edge = static_cast<double>(left * 10 + 5) / 1000;
        if (edge >= price_of(item)) checkout_total[id] = edge;
      }
      return answer(200, checkout_body(id, checkout_total[id], "c1"));
    }
    if (std::regex_search(url, found, kUpdate)) {
      const std::string id = found[1];
      const double total = checkout_total[id] + (chance(0.3) ? 1.5 : 0);
      return answer(200, checkout_body(id, total, "c2"));
    }
    if (url.find("/transactions/") != std::string::npos)
      return answer(200, R"({"transaction":{"status":"x"}})");
    // The item page that a run without a page session of its own reads again.
    static const std::regex kItemPage(R"(/items/(\d+)$)");
    if (std::regex_search(url, found, kItemPage)) {
      const std::string html = std::regex_replace(test::item_page_html(), std::regex("4242"), found[1].str());
      return answer(200, html, test::kHtmlType);
    }
    return answer(200, "<html></html>");
  }

  // The payment: the money may be taken whatever the answer says, except for a plain refusal.
  Result<MarketplaceResponse> pay(const std::string& id) {
    const std::string& item = checkout_item[id];
    paid_at.insert(id);
    payer[id] = running_;
    payer_at[id] = member(member(stored("autoBuyResults"), running_), "at");
    // A request withdrawn before is refused without charge.
    if (cancelled.contains(id)) return answer(400, "{}");
    const std::string day = json_text(member(stored("autoBuyUsage"), "day"));
    // The spending, this payment included, reached storage before the payment left (give or take the
    // half cent that each rounding of a fraction of a cent may move).
    if (cents(stored_spent(day)) + payments_[day] + 1 < charged_cents[day] + cents(checkout_total[id]))
      violation("payment of " + id + " sent before its spending was stored");
    struct Outcome {
      const char* name;
      bool charged;
      bool sure;
      std::optional<std::pair<std::uint16_t, const char*>> reply;  // none: the answer is lost
    };
    static const Outcome kOutcomes[] = {
        {"success", true, true,
         std::pair<std::uint16_t, const char*>{200, R"({"code":0,"payment":{"status":"success"}})"}},
        {"charged, answer lost", true, false, std::nullopt},
        {"not charged, answer lost", false, false, std::nullopt},
        {"refused", false, true, std::pair<std::uint16_t, const char*>{402, "{}"}},
        {"status failure", false, true,
         std::pair<std::uint16_t, const char*>{200, R"({"code":0,"payment":{"status":"failure"}})"}},
        {"charged with 5xx", true, false, std::pair<std::uint16_t, const char*>{502, "{}"}},
        {"not charged with 5xx", false, false, std::pair<std::uint16_t, const char*>{500, "{}"}},
        {"charged, unreadable 2xx", true, false,
         std::pair<std::uint16_t, const char*>{200, "<html>ok</html>"}},
        {"preparing", true, false,
         std::pair<std::uint16_t, const char*>{200, R"({"code":0,"payment":{"status":"preparing"}})"}},
        {"three_ds", false, false,
         std::pair<std::uint16_t, const char*>{200, R"({"action":{"type":"three_ds"}})"}},
    };
    const Outcome& outcome = kOutcomes[pick(std::size(kOutcomes))];
    ++outcomes[outcome.name];
    if (outcome.charged) {
      ++charges[item];
      ++payments_[day];
      charged_cents[day] += cents(checkout_total[id]);
    }
    if (!outcome.sure) unsure.insert(id);
    if (outcome.charged || !outcome.sure) not_refused.insert(id);
    if (!outcome.reply)
      return std::unexpected(std::string(pick(2) == 0 ? "Délai dépassé" : "extension déconnectée"));
    return answer(outcome.reply->first, outcome.reply->second);
  }

  double price_of(const std::string& item) const { return 0.8 + (std::stoi(item) % 100) * 0.37; }

  std::mt19937 random_;
  std::string running_;
  int checkouts_ = 0;
  std::map<std::string, int> payments_;  // day -> payments charged
};

// Item `index` under one of its two links: the slug follows the title, which the seller may edit.
Json listing(int index, bool edited_title) {
  const std::string item = std::to_string(9100 + index);
  const double price = 0.8 + (9100 + index) % 100 * 0.37;
  JsonObject entry;
  entry["url"] = "https://www.vinted.fr/items/" + item + (edited_title ? "-article-neuf" : "-article");
  entry["source"] = "collector";
  entry["title"] = "Article " + item;
  entry["price"] = std::round(price * 100) / 100;
  entry["currency"] = "EUR";
  entry["aiPreferences"] = json_literal(R"({"autoBuy":true})");
  entry["pageSession"] = json_literal(R"({"csrf":"jeton"})");
  entry["oppositeUserId"] = "77";
  entry["sellerInfo"] = json_literal(R"({"stars":4.9,"reviews":40,"login":"v"})");
  entry["seller"] = entry["sellerInfo"];
  entry["stars"] = 4.9;
  entry["sellerReviews"] = 40;
  return entry;
}

JsonObject random_config(RandomMarketplace& m) {
  JsonObject config;
  config["enabled"] = true;
  config["mode"] = "real";
  config["maxTotal"] = std::array<double, 3>{6, 12, 30}[m.pick(3)];
  config["dailyLimit"] = std::array<double, 3>{2, 4, 6}[m.pick(3)];
  if (m.chance(0.5)) {
    config["dailyBudget"] = std::array<double, 5>{6.3, 7.005, 9.15, 12.555, 40}[m.pick(5)];
  } else if (!m.chance(0.2)) {
    // What is spent today plus the whole cents of a checkout's total: a total with a half cent more may
    // end one cent over.
    const std::string item = std::to_string(9100 + m.pick(kItems));
    const double spent = m.stored_spent(json_text(member(m.stored("autoBuyUsage"), "day")));
    const double total = 0.8 + (std::stoi(item) % 100) * 0.37 + m.fees[item] + m.pick(3) * 0.35;
    config["dailyBudget"] = std::max(1.0, std::round((spent + total) * 100) / 100);
  }
  if (m.chance(0.5)) {
    config["paymentDefault"] = json_literal(R"({"key":"card:c1","label":"Visa 4242"})");
    config["paymentFallback"] = json_literal(R"({"key":"card:c2","label":"Visa 5555"})");
  }
  return config;
}

struct Sequence {
  std::uint32_t seed;
  std::shared_ptr<RandomMarketplace> market = std::make_shared<RandomMarketplace>(seed);
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(market, clock);
  int fingerprints = 0;
  int left_marked = 0;                // records whose payment may have left, found by the next start
  std::set<std::string> interrupted;  // links of the in-progress purchases that marked them
  std::set<std::string> recorded;     // links of every record the next start found

  explicit Sequence(std::uint32_t s) : seed(s) {
    state->waits.verify = std::chrono::milliseconds(0);
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    state->waits.settle_retries = {};
    // The worker judges what waits in the queue without delay.
    market->storage["aiConfig"] = json_literal(R"({"dailyLimit":5000})");
    // A little before midnight: most sequences run into the next day.
    clock->now = kMidnight - 90'000 + static_cast<std::uint64_t>(market->pick(60)) * 1000;
    JsonObject config = random_config(*market);
    if (market->chance(0.1)) config["dailyLimit"] = 0;
    if (market->chance(0.1)) config.erase("dailyLimit");
    market->storage["autoBuyConfig"] = config;
    market->storage["collectorBridge"] = json_literal(R"({"enabled":true})");
    market->storage["watchlists"] = json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true}}])");
    if (market->chance(0.5)) {
      // Spending of the day before midnight already near its budget.
      market->storage["autoBuyUsage"] =
          json_literal(R"({"day":")" + utc_day_key(static_cast<std::int64_t>(clock->now)) +
                       R"(","count":1,"spent":)" + std::to_string(market->pick(5)) + "}");
    }
    for (int i = 0; i < kItems; ++i) market->fees[std::to_string(9100 + i)] = market->pick(4) * 0.8;
    if (market->chance(0.6)) leave_earlier_checkouts();
    // A third of the extensions lose many writes: purchases are left in progress with their payment marked.
    if (market->chance(1.0 / 3)) market->set_fail_rate = 0.3;
  }

  // What an earlier process left recorded: checkouts of the items this sequence buys, now and then one
  // marked as paying, and newer ones of other items that the sweep withdraws first.
  void leave_earlier_checkouts() {
    const std::uint64_t start = clock->now;
    for (int i = 0; i < kItems; ++i) {
      if (!market->chance(0.6)) continue;
      const std::string item = std::to_string(9100 + i);
      const std::string link = normalize_buy_url(listing(i, market->chance(0.4)));
      const bool marked = market->chance(0.2);
      market->leave_checkout("104242" + item, item, link, start - 600'000 - i * 1000, marked);
    }
    const int others = market->chance(0.5) ? 0 : market->pick(6);
    for (int i = 0; i < others; ++i) {
      const std::string item = std::to_string(9150 + i);
      market->leave_checkout("204242" + item, item, "https://www.vinted.fr/items/" + item + "-autre",
                             start - 300'000 + i * 1000, false);
    }
  }

  Json verdict(const Json& entry, std::string fingerprint) {
    JsonObject analysis;
    analysis["state"] = market->chance(0.9) ? "done" : "error";
    analysis["at"] = clock->now;
    analysis["price"] = member(entry, "price");
    analysis["fingerprint"] = std::move(fingerprint);
    analysis["riskScore"] = market->pick(30);
    analysis["criteriaMatch"] = "sans_critères";
    analysis["model"] = "modele";
    return analysis;
  }
  std::string fingerprint() { return "fp-" + std::to_string(++fingerprints); }

  Json random_listing() { return listing(market->pick(kItems), market->chance(0.4)); }

  // The listing as the queue holds it and hands it to the run.
  static Json queued(const Json& entry) { return *build_listing_input(entry); }

  JsonArray& queue() {
    Json& stored = market->storage["aiQueue"];
    if (!stored.is_array()) stored = JsonArray{};
    return stored.as_array();
  }
  void unqueue(const Json& listing) {
    JsonArray& q = queue();
    auto same = [&](const Json& e) { return member(e, "url") == member(listing, "url"); };
    q.erase(std::remove_if(q.begin(), q.end(), same), q.end());
  }

  // The round of a queued listing as the worker runs it: the entry leaves the queue with its stored result
  // (a store that fails hands nothing to the run), then the queue is settled.
  asio::awaitable<void> analyse(Json listing, std::string fingerprint) {
    AutoBuyRunHook hook(state);
    hook.hold_armed(listing);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    if (!market->chance(0.1)) {
      unqueue(listing);
      const Json analysis = verdict(listing, std::move(fingerprint));
      co_await hook.after_analysis(listing, analysis);
    }
    co_await hook.round_ended(listing);
    co_await hook.settle_armed();
  }

  // A submission as analysis.submit makes it: arming, the queueing's answer (a queued listing joins the
  // queue), the settling that follows, and at times its analysis.
  asio::awaitable<void> submit(Json entry) {
    const JsonObject listing = queued(entry).as_object();
    const std::string queued_as = fingerprint();
    const std::optional<std::string> armed =
        co_await arm_purchase(state, entry, listing, false, std::optional<std::string>(queued_as));
    const int reply = market->pick(10);
    const Result<JsonObject> answer =
        reply < 7   ? Result<JsonObject>(json_literal(R"({"ok":true})").as_object())
        : reply < 9 ? Result<JsonObject>(json_literal(R"({"ok":true,"cached":true})").as_object())
                    : Result<JsonObject>(std::unexpected(std::string("Délai dépassé")));
    if (reply < 7) {
      JsonObject waiting = listing;
      waiting["fingerprint"] = queued_as;
      waiting["state"] = "pending";
      unqueue(listing);
      queue().push_back(std::move(waiting));
    }
    co_await settle_submission(state, armed, entry, answer);
    if (reply < 7 && market->chance(0.7)) co_await analyse(Json(listing), queued_as);
  }

  asio::awaitable<void> actor() {
    auto executor = co_await asio::this_coro::executor;
    for (int step = 0; step < kStepsPerActor; ++step) {
      clock->now += static_cast<std::uint64_t>(market->pick(6)) * 1000;
      const int action = market->pick(12);
      if (action < 4) {
        co_await submit(random_listing());
      } else if (action == 4) {
        // Two submissions of one listing at once.
        const Json entry = random_listing();
        auto first = spawn(executor, submit(entry));
        auto second = spawn(executor, submit(entry));
        co_await first.wait();
        co_await second.wait();
      } else if (action < 7) {
        const Json entry = queued(random_listing());
        const Json analysis = verdict(entry, fingerprint());
        co_await autobuy_run(state, entry, analysis);
      } else if (action == 7) {
        // An entry leaves the queue without an analysis: dropped as over the budget, or the AI switched
        // off.
        if (!queue().empty()) queue().erase(queue().begin() + market->pick(static_cast<int>(queue().size())));
        co_await settle_armed_purchases(state);
      } else if (action < 10) {
        co_await configure_autobuy(*state, Json(random_config(*market)));
        co_await settle_armed_purchases(state);
      } else if (action == 10 && !market->checkout_item.empty()) {
        // The user withdraws one of the purchase requests by hand.
        auto chosen = market->checkout_item.begin();
        std::advance(chosen, market->pick(static_cast<int>(market->checkout_item.size())));
        const std::string id = chosen->first;
        market->by_hand.insert(id);
        JsonObject info;
        info["url"] = "https://www.vinted.fr/items/" + chosen->second + "-article";
        info["source"] = "manual";
        co_await cancel_purchase(*state, id, Json(std::move(info)));
      } else {
        clock->now += 60'000;
      }
    }
  }

  asio::awaitable<void> play() {
    auto executor = co_await asio::this_coro::executor;
    std::vector<TaskHandle<void>> actors;
    for (int i = 0; i < kActors; ++i) actors.push_back(spawn(executor, actor()));
    for (auto& a : actors) co_await a.wait();
  }

  void check() {
    RandomMarketplace& m = *market;
    for (const auto& [item, count] : m.charges)
      if (count > 1) m.violations.push_back("item " + item + " paid " + std::to_string(count) + " times");
    // A payment whose answer says nothing sure is never reported as refused or given back by its run.
    const Json results = m.stored("autoBuyResults");
    if (results.is_object()) {
      for (const auto& [link, record] : results.as_object()) {
        const std::string id = json_text(member(record, "purchaseId"));
        if (!m.unsure.contains(id) || m.payer[id] != link) continue;
        if (json_truthy(member(record, "notCharged")) || json_text(member(record, "state")) == "failed")
          m.violations.push_back("unsure payment " + id + " reported as " + write_json(record));
      }
    }
    // Every purchase request opened is paid, withdrawn, or recorded for the next start while its listing
    // still waits in the queue for the analysis its armed purchase is for.
    const Json records = m.stored(kOpenCheckoutsKey);
    for (const auto& [id, item] : m.checkout_item) {
      if (m.paid_at.contains(id) || m.cancel_sent.contains(id) || !m.built.contains(id)) continue;
      const Json& record = member(records, id);
      const std::string link = json_text(member(record, "url"));
      const bool waiting = std::any_of(queue().begin(), queue().end(), [&](const Json& e) {
        return json_text(member(e, "url")) == link && state->armed.contains(link);
      });
      if (record.is_object() && waiting) continue;
      m.violations.push_back("purchase request " + id + " of item " + item + " left open" +
                             (record.is_object() ? " while its listing no longer waits" : ", not recorded"));
    }
  }

  // The next start withdraws what this process left recorded.
  asio::awaitable<void> restart() {
    auto next = std::make_shared<AutoBuyState>(market, clock);
    next->waits = state->waits;
    market->fail_rate = 0;
    market->withdrawal_fail_rate = 0;
    market->restarted = true;
    const Json results = market->stored("autoBuyResults");
    for (const auto& [id, record] : object_or_empty(market->stored(kOpenCheckoutsKey))) {
      const std::string link = json_text(member(record, "url"));
      recorded.insert(link);
      if (!payment_may_have_left(record)) continue;
      ++left_marked;
      // The purchase in progress is the one that marked this record (a later one of the link may be).
      const Json& result = member(results, link);
      if (json_text(member(result, "state")) == "in_progress" && market->payer[id] == link &&
          member(result, "at") == market->payer_at[id])
        interrupted.insert(link);
    }
    for (int tries = 0; tries < 10 && !next->ledger.taken_in_hand(); ++tries)
      co_await withdraw_left_checkouts(next);
  }

  // Another start, its storage answering every time: it finishes what the first could not store.
  asio::awaitable<void> start_again() {
    auto next = std::make_shared<AutoBuyState>(market, clock);
    next->waits = state->waits;
    market->get_fail_rate = 0;
    market->set_fail_rate = 0;
    co_await withdraw_left_checkouts(next);
  }

  void check_restart() {
    RandomMarketplace& m = *market;
    for (const auto& [id, item] : m.checkout_item) {
      if (!m.paid_at.contains(id) && !m.cancel_sent.contains(id))
        m.violations.push_back("purchase request " + id + " of item " + item + " left open after a restart");
    }
    // A purchase left in progress with its payment marked ends "unknown", told once; a start tells only
    // purchases whose checkout the earlier process left recorded, and none twice.
    std::map<std::string, int> told;
    for (const auto& [event, link] : m.told) {
      if (!event.starts_with("buy_")) continue;
      if (++told[link] > 1) m.violations.push_back(link + " told again at the next start (" + event + ")");
      if (!recorded.contains(link)) m.violations.push_back(event + " for " + link + " at the next start");
    }
    const Json results = m.stored("autoBuyResults");
    for (const std::string& link : interrupted) {
      const std::string state = json_text(member(member(results, link), "state"));
      const bool uncertain = std::any_of(m.told.begin(), m.told.end(), [&](const auto& event) {
        return event == std::pair<std::string, std::string>("buy_uncertain", link);
      });
      if (state != "unknown" || !uncertain)
        m.violations.push_back("interrupted purchase of " + link + " ended \"" + state + "\", told " +
                               std::to_string(told[link]) + " times");
    }
  }
};

std::vector<std::uint32_t> seeds() {
  if (const char* one = std::getenv("KR_MONEY_SEED")) return {static_cast<std::uint32_t>(std::stoul(one))};
  int count = kSeeds;
  if (const char* many = std::getenv("KR_MONEY_SEEDS")) count = std::max(1, std::atoi(many));
  std::vector<std::uint32_t> all;
  for (int i = 1; i <= count; ++i) all.push_back(static_cast<std::uint32_t>(i));
  return all;
}

TEST(AutoBuyMoney, InvariantsHoldOverRandomSequences) {
  int purchases = 0;
  int crossed = 0;
  int left_marked = 0;
  int interrupted = 0;
  int reused = 0;
  std::map<std::string, int> outcomes;
  // One loop for every sequence, as the program has one for its life: under Wine, a loop made and dropped
  // for each of them, with the timer thread each one starts, now and then left the heap corrupted.
  asio::io_context io;
  for (std::uint32_t seed : seeds()) {
    Sequence sequence(seed);
    const std::string first_day = utc_day_key(static_cast<std::int64_t>(sequence.clock->now));
    io.restart();
    spawn(io.get_executor(), sequence.play());
    io.run();
    sequence.check();
    io.restart();
    spawn(io.get_executor(), sequence.restart());
    io.run();
    io.restart();
    spawn(io.get_executor(), sequence.start_again());
    io.run();
    sequence.check_restart();
    purchases += static_cast<int>(sequence.market->paid_at.size());
    left_marked += sequence.left_marked;
    interrupted += static_cast<int>(sequence.interrupted.size());
    reused += sequence.market->reused;
    crossed += utc_day_key(static_cast<std::int64_t>(sequence.clock->now)) != first_day;
    for (const auto& [name, count] : sequence.market->outcomes) outcomes[name] += count;
    for (const std::string& violation : sequence.market->violations)
      ADD_FAILURE() << "seed " << seed << " (KR_MONEY_SEED=" << seed << "): " << violation;
    if (!sequence.market->violations.empty()) return;
  }
  // The sequences reach the payments and every way they end, most cross midnight, some leave the next
  // start a checkout whose payment may have left, and builds are answered with checkouts still open.
  if (seeds().size() > 1) {
    EXPECT_GT(purchases, kSeeds / 2);
    EXPECT_GT(left_marked, 2);
    EXPECT_GT(interrupted, 2);
    EXPECT_GT(reused, kSeeds / 10);
    EXPECT_GT(crossed, kSeeds / 2);
    EXPECT_EQ(outcomes.size(), 10u);
    for (const auto& [name, count] : outcomes) EXPECT_GT(count, 2) << name;
  }
}

}  // namespace
}  // namespace kr
