// Money invariants of the automatic purchase, over many random sequences of submissions (arming), runs and
// settings changes against an in-memory marketplace that fails at random points. Each seed is one sequence;
// a failure names its seed, and KR_MONEY_SEED=<seed> replays that one alone.
#include "autobuy/arming.hpp"
#include "autobuy/run.hpp"
#include "checkout/purchase_limits.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"
#include "support/storage_values.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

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
constexpr int kStepsPerSeed = 24;
constexpr int kListings = 4;
const std::string kToday = "2023-11-14";

// Euros to whole cents, as every budget comparison does.
std::int64_t cents(double euros) {
  return round2(euros);
}

// The marketplace and the extension's storage of one sequence. It charges, loses answers and fails at
// random, and checks the money rules at the moment each request or write arrives.
class RandomMarketplace final : public BrowserRelay {
 public:
  explicit RandomMarketplace(std::uint32_t seed) : random_(seed) {}

  JsonObject storage;
  std::vector<std::string> violations;
  std::map<std::string, int> charges;                // item id -> payments the marketplace took
  std::int64_t charged_cents = 0;                    // of every payment taken
  std::map<std::string, std::string> checkout_item;  // checkout id -> item id
  std::map<std::string, double> checkout_total;      // checkout id -> total with fees
  std::set<std::string> paid_at, cancelled;          // checkout ids with a payment / a cancel sent
  std::set<std::string> lost_answers;                // item ids whose payment got no answer
  std::map<std::string, double> fees;                // item id -> fees of its checkouts
  double fail_rate = 0.08;

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    co_return serve(request);
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override { std::abort(); }

  asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    if (chance(0.03)) co_return std::unexpected(std::string("Délai dépassé"));
    co_return test::stored_values(storage, defaults);
  }

  asio::awaitable<Result<void>> storage_set(Json patch) override {
    if (chance(0.04)) co_return std::unexpected(std::string("extension déconnectée"));
    if (const Json* usage = patch.as_object().if_contains("autoBuyUsage")) check_budget(*usage);
    for (const auto& [key, value] : patch.as_object()) storage[key] = value;
    co_return Result<void>();
  }

  asio::awaitable<void> notify_extension(std::string, Json) override { co_return; }

  bool chance(double p) { return std::uniform_real_distribution<double>(0, 1)(random_) < p; }
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(random_); }
  std::mt19937& random() { return random_; }

  Json stored(std::string_view key) const {
    const Json* value = storage.if_contains(key);
    return value != nullptr ? *value : Json(nullptr);
  }

  double stored_spent() const {
    const Json usage = stored("autoBuyUsage");
    return json_text(member(usage, "day")) == kToday ? json_to_number(member(usage, "spent")) : 0;
  }

 private:
  void violation(std::string text) { violations.push_back(std::move(text)); }

  // Today's spending written is never above today's budget.
  void check_budget(const Json& usage) {
    const Json config = stored("autoBuyConfig");
    const Json& budget = member(config, "dailyBudget");
    const double spent = json_to_number(member(usage, "spent"));
    if (budget.is_number() && spent > stored_spent() && cents(spent) > cents(budget.to_number<double>()))
      violation("spending " + number_text(spent) + " stored above the budget " + json_text(budget));
  }

  Result<MarketplaceResponse> answer(std::uint16_t status, std::string body) {
    return MarketplaceResponse{status, test::kJsonType, std::move(body)};
  }

  std::string checkout_body(const std::string& id, double total, std::string_view selected) {
    char amount[32];
    std::snprintf(amount, sizeof amount, "%.2f", total);
    return R"({"code":0,"checkout":{"id":)" + id + R"(,"checksum":"chk-)" + id +
           R"(","components":{"pay_button_v2":{"total":{"price":{"amount":")" + amount +
           R"(","currency_code":"EUR"}},"payments_available":true},"payment_method":{"cards":[)"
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
      cancelled.insert(found[1]);
      if (chance(fail_rate)) return std::unexpected(std::string("Délai dépassé"));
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
      const std::string id = std::to_string(++checkouts_) + item;
      checkout_item[id] = item;
      // Fees change from one checkout to the next.
      checkout_total[id] = std::round((price_of(item) + fees[item] + pick(3) * 0.35) * 100) / 100;
      return answer(200, checkout_body(id, checkout_total[id], "c1"));
    }
    if (std::regex_search(url, found, kUpdate)) {
      const std::string id = found[1];
      const double total = checkout_total[id] + (chance(0.3) ? 1.5 : 0);
      return answer(200, checkout_body(id, total, "c2"));
    }
    if (url.find("/transactions/") != std::string::npos)
      return answer(200, R"({"transaction":{"status":"x"}})");
    return answer(200, "<html></html>");
  }

  // The payment: the marketplace may take the money and the answer still get lost on the way back.
  Result<MarketplaceResponse> pay(const std::string& id) {
    const std::string& item = checkout_item[id];
    paid_at.insert(id);
    // The spending, this payment included, reached storage before the payment left.
    if (cents(stored_spent()) < charged_cents + cents(checkout_total[id]))
      violation("payment of " + id + " sent before its spending was stored");
    const int roll = pick(10);
    const bool charged = roll <= 4;
    if (charged) {
      ++charges[item];
      charged_cents += cents(checkout_total[id]);
    }
    if (roll <= 3) return answer(200, R"({"code":0,"payment":{"status":"success"}})");
    if (roll == 4 || roll == 5) {
      lost_answers.insert(item);
      return std::unexpected(std::string(roll == 4 ? "Délai dépassé" : "extension déconnectée"));
    }
    if (roll == 6 || roll == 7) return answer(402, "{}");
    if (roll == 8) return answer(200, R"({"action":{"type":"three_ds"}})");
    return answer(500, "{}");
  }

  double price_of(const std::string& item) const { return 5 + (std::stoi(item) % 100) * 0.37; }

  std::mt19937 random_;
  int checkouts_ = 0;
};

Json listing(int index) {
  const std::string item = std::to_string(9100 + index);
  const double price = 5 + (9100 + index) % 100 * 0.37;
  JsonObject entry;
  entry["url"] = "https://www.vinted.fr/items/" + item + "-article";
  entry["source"] = "collector";
  entry["title"] = "Article " + item;
  entry["price"] = std::round(price * 100) / 100;
  entry["currency"] = "EUR";
  entry["aiPreferences"] = json_literal(R"({"autoBuy":true})");
  entry["pageSession"] = json_literal(R"({"csrf":"jeton"})");
  entry["oppositeUserId"] = "77";
  entry["sellerInfo"] = json_literal(R"({"stars":4.9,"reviews":40,"login":"v"})");
  return entry;
}

JsonObject random_config(RandomMarketplace& m) {
  JsonObject config;
  config["enabled"] = true;
  config["mode"] = "real";
  config["maxTotal"] = std::array<double, 3>{9, 30, 60}[m.pick(3)];
  if (!m.chance(0.1)) config["dailyLimit"] = std::array<double, 4>{0, 2, 4, 6}[m.pick(4)];
  if (!m.chance(0.2)) config["dailyBudget"] = std::array<double, 4>{14, 18, 25, 80}[m.pick(4)];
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

  explicit Sequence(std::uint32_t s) : seed(s) {
    state->waits.verify = std::chrono::milliseconds(0);
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    market->storage["autoBuyConfig"] = random_config(*market);
    market->storage["collectorBridge"] = json_literal(R"({"enabled":true})");
    market->storage["watchlists"] = json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true}}])");
    for (int i = 0; i < kListings; ++i) market->fees[std::to_string(9100 + i)] = market->pick(4) * 1.6;
  }

  Json verdict(const Json& entry) {
    JsonObject analysis;
    analysis["state"] = market->chance(0.9) ? "done" : "error";
    analysis["at"] = clock->now;
    analysis["price"] = member(entry, "price");
    analysis["fingerprint"] = "fp-" + std::to_string(++fingerprints);
    analysis["riskScore"] = market->pick(45);
    analysis["criteriaMatch"] = "sans_critères";
    analysis["model"] = "modele";
    return analysis;
  }

  asio::awaitable<void> play() {
    auto executor = co_await asio::this_coro::executor;
    for (int step = 0; step < kStepsPerSeed; ++step) {
      const Json entry = listing(market->pick(kListings));
      const int action = market->pick(10);
      if (action < 4) {
        co_await arm_purchase(state, entry, false);
      } else if (action == 4) {
        // Two submissions of one listing at once.
        auto first = spawn(executor, arm_purchase(state, entry, false));
        auto second = spawn(executor, arm_purchase(state, entry, false));
        co_await first.wait();
        co_await second.wait();
      } else if (action < 9) {
        const Json analysis = verdict(entry);
        co_await autobuy_run(state, entry, analysis);
      } else {
        market->storage["autoBuyConfig"] = random_config(*market);
      }
    }
  }

  void check() {
    RandomMarketplace& m = *market;
    for (const auto& [item, count] : m.charges)
      if (count > 1) m.violations.push_back("item " + item + " paid " + std::to_string(count) + " times");
    const Json results = m.stored("autoBuyResults");
    for (const std::string& item : m.lost_answers) {
      const Json record = member(results, "https://www.vinted.fr/items/" + item + "-article");
      if (json_truthy(member(record, "notCharged")) || json_text(member(record, "state")) == "failed")
        m.violations.push_back("lost payment answer of " + item + " reported as " + write_json(record));
    }
    std::set<std::string> still_armed;
    for (const auto& [link, armed] : state->armed) still_armed.insert(link);
    for (const auto& [id, item] : m.checkout_item) {
      if (m.paid_at.contains(id) || m.cancelled.contains(id)) continue;
      if (still_armed.contains("https://www.vinted.fr/items/" + item + "-article")) continue;
      m.violations.push_back("purchase request " + id + " of item " + item + " left open");
    }
  }
};

std::vector<std::uint32_t> seeds() {
  if (const char* one = std::getenv("KR_MONEY_SEED")) return {static_cast<std::uint32_t>(std::stoul(one))};
  std::vector<std::uint32_t> all;
  for (int i = 1; i <= kSeeds; ++i) all.push_back(static_cast<std::uint32_t>(i));
  return all;
}

TEST(AutoBuyMoney, InvariantsHoldOverRandomSequences) {
  int purchases = 0;
  int lost = 0;
  for (std::uint32_t seed : seeds()) {
    Sequence sequence(seed);
    asio::io_context io;
    spawn(io.get_executor(), sequence.play());
    io.run();
    sequence.check();
    purchases += static_cast<int>(sequence.market->paid_at.size());
    lost += static_cast<int>(sequence.market->lost_answers.size());
    for (const std::string& violation : sequence.market->violations)
      ADD_FAILURE() << "seed " << seed << " (KR_MONEY_SEED=" << seed << "): " << violation;
    if (!sequence.market->violations.empty()) break;
  }
  // The sequences reach the payments and their failures, not only the refusals.
  if (seeds().size() > 1) {
    EXPECT_GT(purchases, kSeeds / 2);
    EXPECT_GT(lost, kSeeds / 20);
  }
}

}  // namespace
}  // namespace kr
