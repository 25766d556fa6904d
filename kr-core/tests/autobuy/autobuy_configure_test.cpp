/*
 * Tests the validation of autobuy settings and the task that stores them. Each table case merges a
 * JSON change into one base submission and runs autobuy_config_record. The test then compares
 * either the exact French error or the returned record against a base stored record with its own
 * changes merged in. The fixture spawns configure_autobuy on the test loop over a fake relay, and
 * poll() drives it. It checks the reply, the relay's reads and writes, and how storing waits on
 * the shared run lock.
 */
#include "autobuy/configure.hpp"
#include "support/ai_fakes.hpp"
#include "support/async_test_support.hpp"
#include "support/json_patch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace kr {
namespace {

using test::json_literal;
using test::merged;

// Base submission for every case; its integer numbers come back as doubles in the record (50 →
// 50.0, 3 → 3.0).
constexpr std::string_view kSubmitted = R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3})";
// The record kSubmitted yields, with the defaults filled in: minGeminiScore 7.5, seller stars 4.0,
// seller reviews 5.0, allowZeroReviews false, and the payment preference.
constexpr std::string_view kStored =
    R"({"enabled":true,"mode":"real","maxTotal":50.0,"dailyLimit":3.0,"minGeminiScore":7.5,"minSellerStars":4.0,)"
    R"("minSellerReviews":5.0,"allowZeroReviews":false,"paymentPreference":"wallet_then_saved_card"})";

// Errors are compared as whole strings, so wording in the validator and here must match exactly.
constexpr std::string_view kMaxTotal = "Budget total maximum entre 0,01 € et 500 €.";
constexpr std::string_view kDailyLimit = "Limite quotidienne entre 1 et 50.";
constexpr std::string_view kScore = "Note de confiance minimale entre 1 et 10.";
constexpr std::string_view kBudget = "Budget du jour entre 1 € et 2 000 €, ou vide pour aucun plafond.";
constexpr std::string_view kCard =
    "Moyen de paiement non reconnu : seules les cartes enregistrées sur Vinted peuvent être choisies.";
constexpr std::string_view kNoDefault = "Choisis d’abord le moyen de paiement par défaut.";
constexpr std::string_view kSameCard = "Le moyen de secours doit être différent du moyen par défaut.";

// One submission and its expected outcome; when error is non-empty, stored is ignored.
struct Case {
  std::string_view change;  // to kSubmitted
  std::string_view error;   // empty: accepted
  std::string_view stored;  // changes to kStored when accepted
};

// Turns a success into the text "accepted", so an unexpected acceptance fails as a readable
// mismatch against the expected error.
std::string error_of(const Result<JsonObject>& record) {
  return record ? std::string("accepted") : record.error();
}

// Compares through Json values, so the order of members is not checked here.
void expect_configs(std::initializer_list<Case> cases) {
  for (const Case& c : cases) {
    const Result<JsonObject> record = autobuy_config_record(merged(kSubmitted, c.change));
    if (!c.error.empty()) {
      EXPECT_EQ(error_of(record), c.error) << c.change;
    } else {
      EXPECT_TRUE(record.has_value()) << c.change << ": " << error_of(record);
      // Values only: the member order is pinned once, below.
      if (record) {
        EXPECT_EQ(Json(*record), merged(kStored, c.stored)) << c.change << ": " << write_json(*record);
      }
    }
  }
}

// maxTotal accepts 0.005 and 500 inclusive, and also a numeric string ("500" → 500.0). It refuses
// 0, negatives, 500.01, a comma decimal and non-numbers. With several bad fields, the maxTotal
// error is the one returned.
TEST(AutobuyConfigRecord, MaximumPerPurchase) {
  expect_configs({
      {"", "", ""},
      {R"({"maxTotal":0.005})", "", R"({"maxTotal":0.005})"},
      {R"({"maxTotal":500})", "", R"({"maxTotal":500.0})"},
      {R"({"maxTotal":"500"})", "", R"({"maxTotal":500.0})"},
      {R"({"maxTotal":" 12,5"})", kMaxTotal, ""},
      {R"({"maxTotal":0})", kMaxTotal, ""},
      {R"({"maxTotal":-1})", kMaxTotal, ""},
      {R"({"maxTotal":500.01})", kMaxTotal, ""},
      {R"({"maxTotal":"abc"})", kMaxTotal, ""},
      {R"({"maxTotal":"<absent>"})", kMaxTotal, ""},
      {R"({"maxTotal":0,"dailyLimit":99,"minGeminiScore":0})", kMaxTotal, ""},
  });
  // A submission that is not an object fails with the maxTotal error.
  EXPECT_EQ(error_of(autobuy_config_record(json_literal("[1]"))), kMaxTotal);
}

// dailyLimit must be a whole number from 1 to 50, so 2.5 fails; when it and the score are both
// bad, its error wins. minGeminiScore runs from 1 to 10. A null score keeps the default 7.5, a
// numeric string parses, and "7,5" or "" is refused.
TEST(AutobuyConfigRecord, DailyLimitAndScore) {
  expect_configs({
      {R"({"dailyLimit":"10"})", "", R"({"dailyLimit":10.0})"},
      {R"({"dailyLimit":1})", "", R"({"dailyLimit":1.0})"},
      {R"({"dailyLimit":50})", "", R"({"dailyLimit":50.0})"},
      {R"({"dailyLimit":2.5})", kDailyLimit, ""},
      {R"({"dailyLimit":51})", kDailyLimit, ""},
      {R"({"dailyLimit":0})", kDailyLimit, ""},
      {R"({"dailyLimit":"<absent>"})", kDailyLimit, ""},
      {R"({"dailyLimit":0,"minGeminiScore":0})", kDailyLimit, ""},
      {R"({"minGeminiScore":null})", "", ""},
      {R"({"minGeminiScore":"8"})", "", R"({"minGeminiScore":8.0})"},
      {R"({"minGeminiScore":1})", "", R"({"minGeminiScore":1.0})"},
      {R"({"minGeminiScore":10})", "", R"({"minGeminiScore":10.0})"},
      {R"({"minGeminiScore":0.5})", kScore, ""},
      {R"({"minGeminiScore":10.5})", kScore, ""},
      {R"({"minGeminiScore":"7,5"})", kScore, ""},
      {R"({"minGeminiScore":""})", kScore, ""},
  });
}

// An empty or null dailyBudget stores no member at all. Otherwise it must lie between 1 and 2000
// inclusive. The budget error is reported before the unrecognised payment key.
TEST(AutobuyConfigRecord, DailyBudgetOnlyWhenGiven) {
  expect_configs({
      {R"({"dailyBudget":""})", "", ""},
      {R"({"dailyBudget":null})", "", ""},
      {R"({"dailyBudget":1})", "", R"({"dailyBudget":1.0})"},
      {R"({"dailyBudget":0.99})", kBudget, ""},
      {R"({"dailyBudget":2000})", "", R"({"dailyBudget":2000.0})"},
      {R"({"dailyBudget":"75.5"})", "", R"({"dailyBudget":75.5})"},
      {R"({"dailyBudget":0.5})", kBudget, ""},
      {R"({"dailyBudget":2000.01})", kBudget, ""},
      {R"({"dailyBudget":"abc"})", kBudget, ""},
      {R"({"dailyBudget":" "})", kBudget, ""},
      {R"({"dailyBudget":0.5,"paymentDefault":{"key":"google_pay"}})", kBudget, ""},
  });
}

// Unparseable seller minimums are stored as null, an empty string as 0.0, and null keeps the
// default. Only the literal true turns a flag on; "true" or 1 keeps the default. A mode other than
// "real", or enabled 0, stores enabled false, yet "oui" keeps true. Unknown members are dropped.
TEST(AutobuyConfigRecord, SellerMinimumsFlagsAndMode) {
  constexpr std::string_view kOff = R"({"enabled":false})";
  expect_configs({
      {R"({"minSellerStars":9,"minSellerReviews":"12"})", "",
       R"({"minSellerStars":9.0,"minSellerReviews":12.0})"},
      {R"({"minSellerStars":"abc","minSellerReviews":[1,2]})", "",
       R"({"minSellerStars":null,"minSellerReviews":null})"},
      {R"({"minSellerStars":"","minSellerReviews":null})", "", R"({"minSellerStars":0.0})"},
      {R"({"allowZeroReviews":true,"allowLightFallback":true})", "",
       R"({"allowZeroReviews":true,"allowLightFallback":true})"},
      {R"({"allowZeroReviews":"true","allowLightFallback":1})", "", ""},
      {R"({"mode":"test"})", "", kOff},
      {R"({"mode":"<absent>"})", "", kOff},
      {R"({"enabled":0})", "", kOff},
      {R"({"enabled":"oui"})", "", ""},
      {R"({"requireReviews":false,"extra":1})", "", ""},
  });
  // The stored order, whatever the submitted one.
  const Result<JsonObject> record = autobuy_config_record(merged(
      kSubmitted,
      R"({"paymentFallback":{"key":"card:B2"},"allowLightFallback":true,"dailyBudget":20,"paymentDefault":{"key":"card:A1"}})"));
  ASSERT_TRUE(record.has_value());
  // The record's member order is fixed whatever order was submitted. A card given without a label
  // gets "Carte enregistrée".
  EXPECT_EQ(write_json(*record),
            R"({"enabled":true,"mode":"real","maxTotal":50.0,"dailyLimit":3.0,"minGeminiScore":7.5,)"
            R"("minSellerStars":4.0,"minSellerReviews":5.0,"allowZeroReviews":false,"dailyBudget":20.0,)"
            R"("allowLightFallback":true,"paymentDefault":{"key":"card:A1","label":"Carte enregistrée"},)"
            R"("paymentFallback":{"key":"card:B2","label":"Carte enregistrée"},)"
            R"("paymentPreference":"wallet_then_saved_card"})");
}

// A payment key must be "card:" plus a non-empty id with no space or newline; underscores and
// hyphens pass. A non-string label gets the default, and a link or a long run of digits is masked.
// A fallback needs a default and must name a different card.
TEST(AutobuyConfigRecord, SavedCards) {
  expect_configs({
      {R"({"paymentDefault":{"key":"card:Visa_1","label":"Visa •••• 4242"},"paymentFallback":{"key":"card:mc-2"}})",
       "",
       R"({"paymentDefault":{"key":"card:Visa_1","label":"Visa •••• 4242"},)"
       R"("paymentFallback":{"key":"card:mc-2","label":"Carte enregistrée"}})"},
      {R"({"paymentDefault":null,"paymentFallback":""})", "", ""},
      {R"({"paymentDefault":{"key":"card:x","label":0}})", "",
       R"({"paymentDefault":{"key":"card:x","label":"Carte enregistrée"}})"},
      {R"({"paymentDefault":{"key":"card:x","label":"Carte https://evil.example/a 1234567890123"}})", "",
       R"({"paymentDefault":{"key":"card:x","label":"Carte [adresse] [n°]"}})"},
      {R"({"paymentFallback":{"key":"card:x"}})", kNoDefault, ""},
      {R"({"paymentDefault":{"key":"card:x","label":"a"},"paymentFallback":{"key":"card:x","label":"b"}})",
       kSameCard, ""},
      {R"({"paymentDefault":{"key":"google_pay"}})", kCard, ""},
      {R"({"paymentFallback":{"key":"method:paypal"}})", kCard, ""},
      {R"({"paymentDefault":{"key":"card:"}})", kCard, ""},
      {R"({"paymentDefault":{"key":"card:a b"}})", kCard, ""},
      {R"({"paymentDefault":{"key":"card:a\n"}})", kCard, ""},
      {R"({"paymentDefault":"card:x"})", kCard, ""},
      {R"({"paymentDefault":false})", kCard, ""},
  });
  // The card id may hold 40 characters; 41 is refused.
  const std::string forty(40, 'k');
  EXPECT_TRUE(
      autobuy_config_record(merged(kSubmitted, R"({"paymentDefault":{"key":"card:)" + forty + R"("}})"))
          .has_value());
  EXPECT_EQ(error_of(autobuy_config_record(
                merged(kSubmitted, R"({"paymentDefault":{"key":"card:k)" + forty + R"("}})"))),
            kCard);
  // A 60-character label is kept and cut to its first 40 characters.
  const Result<JsonObject> long_label = autobuy_config_record(
      merged(kSubmitted, R"({"paymentDefault":{"key":"card:x","label":")" + std::string(60, 'L') + R"("}})"));
  ASSERT_TRUE(long_label.has_value());
  EXPECT_EQ(json_text(long_label->at("paymentDefault").at("label")), std::string(40, 'L'));
}

class ConfigureAutobuy : public test::LoopTest {
 protected:
  std::shared_ptr<test::FakeRelay> relay_ = std::make_shared<test::FakeRelay>();
  // The state writes through the same relay the tests inspect.
  AutoBuyState state_{relay_, std::make_shared<test::FixedClock>()};

  // Only spawns the task; it advances when the test calls poll().
  TaskHandle<JsonObject> configure(std::string_view change) {
    return spawn(ex_, configure_autobuy(state_, merged(kSubmitted, change)));
  }
  // Gives "unfinished" while the task has no outcome, or when its outcome holds no value.
  std::string reply(const TaskHandle<JsonObject>& task) {
    const auto out = outcome(task);
    return out && *out ? write_json(**out) : std::string("unfinished");
  }
};

// The stored record replaces the old one whole, so keys like "old" disappear. No read is made,
// exactly one write happens, and the run lock is free afterwards.
TEST_F(ConfigureAutobuy, StoresTheWholeRecordAndAnswersWithIt) {
  relay_->storage["autoBuyConfig"] = json_literal(R"({"requireReviews":false,"old":1})");
  auto task = configure("");
  poll();
  EXPECT_EQ(reply(task), R"({"ok":true,"config":)" + std::string(kStored) + "}");
  EXPECT_TRUE(relay_->gets.empty());
  ASSERT_EQ(relay_->sets.size(), 1u);
  EXPECT_EQ(relay_->sets[0], R"({"autoBuyConfig":)" + std::string(kStored) + "}");
  EXPECT_FALSE(state_.run_lock.is_locked());
}

// A refused submission writes nothing and leaves the stored config as it was.
TEST_F(ConfigureAutobuy, ARefusalStoresNothing) {
  relay_->storage["autoBuyConfig"] = json_literal(R"({"maxTotal":20})");
  auto task = configure(R"({"dailyLimit":51})");
  poll();
  EXPECT_EQ(reply(task), R"({"ok":false,"error":"Limite quotidienne entre 1 et 50."})");
  EXPECT_TRUE(relay_->sets.empty());
  EXPECT_EQ(relay_->stored("autoBuyConfig"), R"({"maxTotal":20})");
}

// A failed write becomes an error reply with the relay's error after a fixed prefix, and the lock
// is released.
TEST_F(ConfigureAutobuy, AFailedStoreIsAnErrorReply) {
  relay_->fail_set = true;
  auto task = configure("");
  poll();
  EXPECT_EQ(reply(task), R"({"ok":false,"error":"Réglages non enregistrés : extension déconnectée"})");
  EXPECT_FALSE(state_.run_lock.is_locked());
}

// While the test holds run_lock, a valid submission waits without writing. A refused one answers
// within the same poll, so validation happens before the lock is taken. Dropping the guard lets
// the next poll finish the store.
TEST_F(ConfigureAutobuy, WaitsForTheRunLockButARefusalDoesNot) {
  std::optional<AsyncMutex::Guard> run = state_.run_lock.try_lock();
  ASSERT_TRUE(run.has_value());
  auto stored = configure("");
  auto refused = configure(R"({"maxTotal":0})");
  poll();
  EXPECT_TRUE(relay_->sets.empty());
  EXPECT_FALSE(stored.is_finished());
  EXPECT_EQ(reply(refused), R"({"ok":false,"error":"Budget total maximum entre 0,01 € et 500 €."})");
  run.reset();
  poll();
  EXPECT_EQ(relay_->sets.size(), 1u);
  EXPECT_EQ(reply(stored), R"({"ok":true,"config":)" + std::string(kStored) + "}");
}

}  // namespace
}  // namespace kr
