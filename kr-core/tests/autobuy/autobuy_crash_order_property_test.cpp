// The extension may go away at any storage write of a purchase: every order in which a purchase's stored
// values (its checkout's record and mark, the day's spending, its result, its trace entry, the record
// forgotten) reach storage, cut at every one of those writes, followed by one or two starts of the program
// over what was stored. Whatever the cut, no withdrawal follows a payment that may have left, no item is
// paid twice (the listing is analysed again after the last start), no payment leaves without its stored
// mark, and every purchase whose payment may have left ends with a final result and exactly one buy event.
// A cut is the extension leaving (that write and every later call fail, until the next start), one write
// refused while the extension stays, one write refused and the extension leaving at the next, or every write
// of one stored value refused for good; the first start after it may be cut in the same ways. After a start
// with the extension there, nothing stays recorded.
#include "analysis/input.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/open_checkouts.hpp"
#include "autobuy/run.hpp"
#include "listing/urls.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <map>
#include <regex>
#include <set>

namespace kr {
namespace {

namespace asio = boost::asio;
using test::json_literal;

const std::string kLink = "https://www.vinted.fr/items/4242-jean-501";
const std::string kItem = "4242";

// How the marketplace answers a payment.
struct PaymentAnswer {
  const char* name;
  bool charged;
  bool sure;  // the answer says for sure whether money was taken
  std::optional<std::pair<std::uint16_t, const char*>> reply;  // none: the answer is lost
};

const PaymentAnswer kPaymentAnswers[] = {
    {"paid", true, true,
     std::pair<std::uint16_t, const char*>{200, R"({"code":0,"payment":{"status":"success"}})"}},
    {"answer lost", true, false, std::nullopt},
    {"refused without charge", false, true, std::pair<std::uint16_t, const char*>{402, "{}"}},
    {"3-D Secure", false, false,
     std::pair<std::uint16_t, const char*>{200, R"({"action":{"type":"three_ds"}})"}},
};

// Where the extension goes away, counted in storage writes: it leaves at that write (which fails, as does
// every later call), or refuses it alone and stays, or refuses it and leaves at the next.
struct Cut {
  enum class Kind { kNone, kLeaves, kRefusesOne, kRefusesThenLeaves };
  Kind kind = Kind::kNone;
  int write = 0;

  std::string text() const {
    const std::string at = "write " + std::to_string(write);
    switch (kind) {
      case Kind::kLeaves:
        return "leaves at " + at;
      case Kind::kRefusesOne:
        return "refuses " + at;
      case Kind::kRefusesThenLeaves:
        return "refuses " + at + " and leaves at the next";
      case Kind::kNone:
        break;
    }
    return "stays";
  }
};

// The extension and the marketplace of one scenario: its storage outlives the processes; the marketplace
// keeps what it was paid and checks each payment and withdrawal as it arrives.
class CrashingExtension final : public test::FakeExtensionStorage {
 public:
  CrashingExtension() : FakeExtensionStorage("extension déconnectée") {}

  const PaymentAnswer* payment = &kPaymentAnswers[0];
  Cut cut;
  std::string refused_key;  // every write holding it is refused
  bool gone = false;
  bool cut_reached = false;
  int writes = 0;

  std::vector<std::string> money;       // withdrawn after a payment that may have left, paid twice
  std::vector<std::string> violations;  // anything else
  int payments_not_refused = 0;         // payments of the item that may have taken money
  std::set<std::string> may_have_left;  // checkout ids
  std::set<std::string> paid_or_cancelled;
  int events = 0;

  asio::awaitable<Result<JsonObject>> storage_get(Json defaults) override {
    if (gone) co_return std::unexpected(std::string("extension déconnectée"));
    co_return co_await FakeExtensionStorage::storage_get(std::move(defaults));
  }

  asio::awaitable<Result<void>> storage_set(Json patch) override {
    if (gone) co_return std::unexpected(std::string("extension déconnectée"));
    ++writes;
    if (cut.kind != Cut::Kind::kNone && writes == cut.write) {
      cut_reached = true;
      gone = cut.kind == Cut::Kind::kLeaves;
      co_return std::unexpected(std::string("extension déconnectée"));
    }
    if (cut.kind == Cut::Kind::kRefusesThenLeaves && writes == cut.write + 1) {
      gone = true;
      co_return std::unexpected(std::string("extension déconnectée"));
    }
    if (!refused_key.empty() && patch.as_object().contains(refused_key))
      co_return std::unexpected(std::string("extension déconnectée"));
    co_return co_await FakeExtensionStorage::storage_set(std::move(patch));
  }

  asio::awaitable<void> notify_extension(std::string event, Json payload) override {
    if (gone) co_return;
    if (event.starts_with("buy_") && json_text(member(member(payload, "entry"), "url")).starts_with(kLink))
      ++events;
    co_await FakeExtensionStorage::notify_extension(std::move(event), std::move(payload));
  }

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    if (gone) co_return std::unexpected(std::string("extension déconnectée"));
    co_return serve(request);
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override { std::abort(); }

 private:
  static Result<MarketplaceResponse> answer(std::uint16_t status, std::string body,
                                            const HeaderPairs& type = test::kJsonType) {
    return MarketplaceResponse{status, type, std::move(body)};
  }

  // The marketplace answers a build with the checkout still open for the item, else with a new one.
  std::string build() {
    while (paid_or_cancelled.contains(std::to_string(next_checkout_))) ++next_checkout_;
    const std::string id = std::to_string(next_checkout_);
    return std::regex_replace(write_json(test::checkout_answer()), std::regex(R"("id":555)"), "\"id\":" + id);
  }

  Result<MarketplaceResponse> pay(const std::string& id) {
    const Json& record = member(storage[kOpenCheckoutsKey], id);
    if (!payment_may_have_left(record))
      violations.push_back("payment of " + id + " sent without its mark stored");
    paid_or_cancelled.insert(id);
    if (payment->charged || !payment->sure) {
      may_have_left.insert(id);
      if (++payments_not_refused > 1) money.push_back("item paid twice (checkout " + id + ")");
    }
    if (!payment->reply) return std::unexpected(std::string("Délai dépassé"));
    return answer(payment->reply->first, payment->reply->second);
  }

  Result<MarketplaceResponse> serve(const MarketplaceRequest& request) {
    static const std::regex kPayment(R"(/purchases/(\d+)/checkout/payment$)");
    static const std::regex kCancel(R"(/purchases/(\d+)/cancel$)");
    std::smatch found;
    if (std::regex_search(request.url, found, kPayment)) return pay(found[1]);
    if (std::regex_search(request.url, found, kCancel)) {
      if (may_have_left.contains(found[1]))
        money.push_back("withdrawal of " + found[1].str() + " after a payment that may have left");
      paid_or_cancelled.insert(found[1]);
      return answer(200, "{}");
    }
    if (request.url == test::kItemPage) return answer(200, test::item_page_html(), test::kHtmlType);
    if (request.url == test::kInquiry) return answer(200, test::inquiry_answer());
    if (request.url == test::kBuild) return answer(200, build());
    if (request.url.find("/transactions/") != std::string::npos) return answer(200, "{}");
    return answer(200, "<html></html>", test::kHtmlType);
  }

  int next_checkout_ = 555;
};

Json listing_entry() {
  return json_literal(R"({"url":")" + kLink + R"(","source":"collector","title":"Jean 501","price":12.5,
      "currency":"EUR","aiPreferences":{"autoBuy":true},"oppositeUserId":"77",
      "seller":{"stars":4.8,"reviews":12,"login":"marie_l"},"stars":4.8,"sellerReviews":12})");
}

Json verdict(std::string_view fingerprint) {
  return json_literal(R"({"state":"done","at":1700000000000,"price":12.5,"fingerprint":")" +
                      std::string(fingerprint) +
                      R"(","riskScore":10,"criteriaMatch":"sans_critères","model":"modele"})");
}

// One start of the program over the scenario's extension.
struct Process {
  std::shared_ptr<CrashingExtension> extension;
  std::shared_ptr<test::FixedTime> clock = std::make_shared<test::FixedTime>();
  std::shared_ptr<AutoBuyState> state = std::make_shared<AutoBuyState>(extension, clock);

  explicit Process(std::shared_ptr<CrashingExtension> e) : extension(std::move(e)) {
    state->waits.verify = std::chrono::milliseconds(0);
    state->waits.cancel_retries = {std::chrono::milliseconds(0), std::chrono::milliseconds(0)};
    state->waits.settle_retries = {};
  }

  // The submission that arms the purchase, as analysis.submit makes it with the listing queued.
  asio::awaitable<void> submit(const Json& entry, const std::string& fingerprint) {
    const JsonObject listing = *build_listing_input(entry);
    const std::optional<std::string> armed =
        co_await arm_purchase(state, entry, listing, false, std::optional<std::string>(fingerprint));
    JsonObject waiting = listing;
    waiting["fingerprint"] = fingerprint;
    waiting["state"] = "pending";
    extension->storage["aiQueue"] = JsonArray{Json(std::move(waiting))};
    co_await settle_submission(state, armed, entry, json_literal(R"({"ok":true})").as_object());
  }

  // The worker's round of the queued listing: the run, then the worker's pass (the start's sweep).
  asio::awaitable<void> analyse(const Json& entry, const std::string& fingerprint) {
    const Json listing(*build_listing_input(entry));
    AutoBuyRunHook hook(state);
    hook.hold_armed(listing);
    extension->storage["aiQueue"] = JsonArray{};
    co_await hook.after_analysis(listing, verdict(fingerprint));
    co_await hook.round_ended(listing);
    co_await hook.settle_armed();
  }

  asio::awaitable<void> purchase(bool armed) {
    const Json entry = listing_entry();
    if (armed) co_await submit(entry, "fp-1");
    co_await analyse(entry, "fp-1");
  }

  // A start: the sweep of what the earlier process left, with its interrupted-payment report.
  asio::awaitable<void> start() { co_await withdraw_left_checkouts(state); }
};

// One loop for every start, restarted each time, as the program runs one loop for its whole life. A loop
// made and destroyed for each of the test's thousands of starts, each with its timers, now and then
// corrupted the heap of the Windows build under Wine; nothing of the program's own does that.
void run(asio::awaitable<void> task) {
  static asio::io_context io;
  io.restart();
  spawn(io.get_executor(), std::move(task));
  io.run();
}

struct Scenario {
  bool armed = false;
  const PaymentAnswer* payment = &kPaymentAnswers[0];
  Cut cut;                  // in the purchase's process
  std::string refused_key;  // refused for good, in every process
  Cut restart_cut;          // in the next start, counted from its own first write; then another start

  std::string name() const {
    std::string text = std::string(armed ? "armed" : "unarmed") + ", payment " + payment->name +
                       ", the extension " + cut.text();
    if (!refused_key.empty()) text += ", every write of " + refused_key + " refused";
    if (restart_cut.kind != Cut::Kind::kNone)
      text += ", at the next start it " + restart_cut.text() + ", then another start";
    return text;
  }
};

struct Played {
  std::vector<std::string> money;
  std::vector<std::string> violations;
  bool cut_reached = false;
  bool restart_cut_reached = false;
};

void configure(CrashingExtension& extension) {
  extension.storage["autoBuyConfig"] =
      json_literal(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3,"dailyBudget":100})");
  extension.storage["collectorBridge"] = json_literal(R"({"enabled":true})");
  extension.storage["watchlists"] = json_literal(R"([{"enabled":true,"aiPreferences":{"autoBuy":true}}])");
  extension.storage["aiConfig"] = json_literal(R"({"dailyLimit":5000})");
}

Played play(const Scenario& s) {
  auto extension = std::make_shared<CrashingExtension>();
  configure(*extension);
  extension->payment = s.payment;
  extension->refused_key = s.refused_key;
  extension->cut = s.cut;
  {
    Process first(extension);
    run(first.purchase(s.armed));
  }
  Played played;
  played.cut_reached = extension->cut_reached;
  // The next start, with the extension back; it may leave again.
  extension->gone = false;
  if (s.restart_cut.kind != Cut::Kind::kNone) {
    extension->cut = Cut{s.restart_cut.kind, extension->writes + s.restart_cut.write};
    extension->cut_reached = false;
    Process next(extension);
    run(next.start());
    played.restart_cut_reached = extension->cut_reached;
    extension->gone = false;
  }
  extension->cut = Cut{};
  {
    Process last(extension);
    run(last.start());
  }
  std::vector<std::string>& v = extension->violations;
  if (!extension->may_have_left.empty()) {
    const Json& result = member(extension->storage["autoBuyResults"], kLink);
    const std::string state = json_text(member(result, "state"));
    if (state.empty() || state == "in_progress")
      v.push_back("a purchase whose payment may have left ends " +
                  (state.empty() ? std::string("without a result") : "\"" + state + "\""));
    if (extension->events != 1)
      v.push_back("a purchase whose payment may have left was told " + std::to_string(extension->events) +
                  " times");
  }
  // A start with the extension there withdraws or tells whatever was recorded, and forgets it.
  if (const Json& records = extension->storage[kOpenCheckoutsKey];
      records.is_object() && !records.get_object().empty())
    v.push_back("records left after a start: " + write_json(records));
  // The listing analysed again: nothing whose payment may have left is paid again.
  {
    Process again(extension);
    run(again.analyse(listing_entry(), "fp-2"));
  }
  played.money = std::move(extension->money);
  played.violations = std::move(v);
  return played;
}

// The failures of every scenario of one family, each named, the money ones apart.
struct Failures {
  std::vector<std::string> money;
  std::vector<std::string> other;
  int last_write_cut = 0;
  int starts_cut = 0;

  void add(const Scenario& s, const Played& p) {
    for (const std::string& violation : p.money) money.push_back(s.name() + ": " + violation);
    for (const std::string& violation : p.violations) other.push_back(s.name() + ": " + violation);
  }
};

// Every scenario of one kind of cut, over both ways to start a purchase and every payment answer, with one
// start after it, or a first start cut in every way at each of its writes and a second one.
Failures play_all(Cut::Kind kind, const std::string& refused_key) {
  Failures failures;
  for (const bool armed : {false, true}) {
    for (const PaymentAnswer& payment : kPaymentAnswers) {
      // A write number past the last the purchase makes is not reached: the cuts end there.
      for (int write = kind == Cut::Kind::kNone ? 0 : 1;; ++write) {
        Scenario s{armed, &payment, Cut{kind, write}, refused_key, Cut{}};
        const Played uncut_start = play(s);
        const bool reached = kind == Cut::Kind::kNone || uncut_start.cut_reached;
        failures.add(s, uncut_start);
        for (const Cut::Kind restart_kind :
             {Cut::Kind::kLeaves, Cut::Kind::kRefusesOne, Cut::Kind::kRefusesThenLeaves}) {
          for (int restart_write = 1; reached; ++restart_write) {
            s.restart_cut = Cut{restart_kind, restart_write};
            const Played p = play(s);
            if (!p.restart_cut_reached) break;
            ++failures.starts_cut;
            failures.add(s, p);
          }
        }
        if (!reached || kind == Cut::Kind::kNone) break;
        failures.last_write_cut = std::max(failures.last_write_cut, write);
      }
    }
  }
  return failures;
}

std::string listed(const std::vector<std::string>& failures) {
  std::string text = std::to_string(failures.size()) + " failures";
  for (std::size_t i = 0; i < failures.size() && i < 40; ++i) text += "\n  " + failures[i];
  return text;
}

// The families of cuts: the extension leaving at each write, one write refused, every write of one stored
// value refused (alone, then with the extension leaving at each write).
std::vector<std::pair<std::string, Failures>> play_families() {
  std::vector<std::pair<std::string, Failures>> families;
  families.emplace_back("the extension leaving", play_all(Cut::Kind::kLeaves, ""));
  // The cuts reach past the payment and into the starts after it.
  EXPECT_GE(families.back().second.last_write_cut, 10);
  EXPECT_GT(families.back().second.starts_cut, 0);
  families.emplace_back("one write refused", play_all(Cut::Kind::kRefusesOne, ""));
  families.emplace_back("one write refused, then the extension leaving",
                        play_all(Cut::Kind::kRefusesThenLeaves, ""));
  for (const char* key : {"autoBuyOpenCheckouts", "autoBuyUsage", "autoBuyResults", "autoBuyTrace"}) {
    families.emplace_back(std::string("every write of ") + key + " refused", play_all(Cut::Kind::kNone, key));
    families.emplace_back(std::string("every write of ") + key + " refused and the extension leaving",
                          play_all(Cut::Kind::kLeaves, key));
  }
  return families;
}

// Wherever the extension leaves or refuses: no payment withdrawn or made twice, none sent before its mark,
// and every purchase whose payment may have left ends final and is told once.
TEST(AutoBuyCrashOrder, NoCutLetsAPaymentBeWithdrawnMadeTwiceOrLeftUntold) {
  for (const auto& [family, failures] : play_families()) {
    EXPECT_TRUE(failures.money.empty()) << family << ": " << listed(failures.money);
    EXPECT_TRUE(failures.other.empty()) << family << ": " << listed(failures.other);
  }
}

}  // namespace
}  // namespace kr
