/*
 * Tests the stored-state defaults and the pure rules that the analysis worker and the submission
 * path apply to the config, the purchase budget, the queue and daily usage. Each test feeds JSON
 * literals to one rule and compares the written JSON or the boolean result, checking both
 * well-formed and malformed member types.
 */
#include "analysis/rules.hpp"

#include "support/ai_fakes.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

// A key in the form `ai_ready` accepts for this provider.
const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";

TEST(AiStateDefaults, NamesEveryKeyInOrder) {
  // The defaults are written in this exact key order.
  EXPECT_EQ(write_json(ai_state_defaults()),
            R"({"aiConfig":{},"aiQueue":[],"aiResults":{},"aiUsage":{},"aiUsageTotal":{},"aiAfter":0,)"
            R"("autoBuyConfig":{}})");
}

TEST(AiReady, NeedsTheValueTrueConsentAndAKeyOfTheRightForm) {
  FakeSecretStore secrets;
  ASSERT_TRUE(secrets.inner.set("gemini", kGeminiKey));
  ASSERT_TRUE(secrets.inner.set("openai", "not-an-openai-key"));
  // `enabled` must be the boolean true, and either `costAcknowledged` or `freeProjectConfirmed`
  // must be set. The stored key must have the form its provider expects, so the badly formed
  // openai key and an unknown provider both fail.
  const std::pair<std::string_view, bool> cases[] = {
      {R"({"enabled":true,"costAcknowledged":true})", true},
      {R"({"enabled":1,"costAcknowledged":true})", false},
      {R"({"enabled":"true","costAcknowledged":true})", false},
      {R"({"enabled":true})", false},
      {R"({"enabled":true,"costAcknowledged":false,"freeProjectConfirmed":true})", true},
      {R"({"enabled":true,"costAcknowledged":true,"provider":"openai"})", false},
      {R"({"enabled":true,"costAcknowledged":true,"provider":"mistral"})", false},
      {"null", false},
  };
  for (const auto& [config, ready] : cases)
    EXPECT_EQ(ai_ready(secrets, json_literal(config)), ready) << config;
}

TEST(AutoBuyRules, RealModeAndBudget) {
  // Any truthy `enabled` turns real mode on, but `mode` must be exactly the lowercase "real".
  EXPECT_TRUE(autobuy_real_mode(json_literal(R"({"enabled":"yes","mode":"real"})")));
  EXPECT_FALSE(autobuy_real_mode(json_literal(R"({"enabled":true,"mode":"Real"})")));
  EXPECT_FALSE(autobuy_real_mode(json_literal(R"({"enabled":0,"mode":"real"})")));
  EXPECT_FALSE(autobuy_real_mode(json_literal("[]")));

  const Json real50 = json_literal(R"({"enabled":true,"mode":"real","maxTotal":50})");
  const struct {
    std::string_view entry;
    bool manual;
    std::string_view config;
    bool over;
  } cases[] = {
      {R"({"price":60})", false, "", true},
      {R"({"price":50})", false, "", false},
      {R"({"price":50.01})", false, "", true},
      {R"({"price":"60"})", false, "", false},
      {R"({"price":null})", false, "", false},
      {R"({"price":60,"manual":true})", false, "", false},
      {R"({"price":60})", true, "", false},
      {R"({"price":60})", false, R"({"enabled":true,"mode":"real","maxTotal":"50"})", true},
      {R"({"price":60})", false, R"({"enabled":true,"mode":"real","maxTotal":0})", false},
      {R"({"price":0.8})", false, R"({"enabled":true,"mode":"real","maxTotal":0.5})", true},
      {R"({"price":60})", false, R"({"enabled":true,"mode":"real"})", false},
      {R"({"price":60})", false, R"({"enabled":true,"mode":"real","maxTotal":"abc"})", false},
      {R"({"price":60})", false, R"({"enabled":false,"mode":"real","maxTotal":50})", false},
  };
  for (const auto& c : cases) {
    const Json config = c.config.empty() ? real50 : json_literal(c.config);
    EXPECT_EQ(over_autobuy_budget(json_literal(c.entry), c.manual, config), c.over) << c.entry << c.config;
  }

  EXPECT_EQ(
      write_json(mark_over_budget(real50, 1234)),
      R"({"state":"skipped","at":1234,"message":"Au-dessus du budget autobuy (50 €) : pas d’analyse IA."})");
  // The message repeats `maxTotal` as written, here the string "49.5".
  EXPECT_EQ(write_json(member(mark_over_budget(json_literal(R"({"maxTotal":"49.5"})"), 1), "message")),
            R"("Au-dessus du budget autobuy (49.5 €) : pas d’analyse IA.")");

  JsonArray queue =
      json_literal(
          R"([{"id":1,"state":"pending","price":60},{"id":2,"state":"processing","price":60},)"
          R"({"id":3,"state":"pending","price":40},{"id":4,"state":"pending","price":60,"manual":true}])")
          .as_array();
  // Only pending, non-manual entries over the budget are dropped; an entry already processing
  // stays.
  drop_over_budget_entries(queue, real50);
  EXPECT_EQ(write_json(queue),
            R"([{"id":2,"state":"processing","price":60},{"id":3,"state":"pending","price":40},)"
            R"({"id":4,"state":"pending","price":60,"manual":true}])");
}

TEST(QueueRules, FirstPendingAndTodaysUsage) {
  JsonArray queue =
      json_literal(R"([1,{"state":"processing"},{"state":"Pending"},{"state":"pending","id":"A"},)"
                   R"({"state":"pending","id":"B"}])")
          .as_array();
  ASSERT_NE(first_pending_entry(queue), nullptr);
  // Non-objects are skipped and the state must be exactly "pending", so the first such entry found
  // is A.
  EXPECT_EQ(write_json(*first_pending_entry(queue)), R"({"state":"pending","id":"A"})");
  JsonArray none = json_literal(R"([{"state":"processing"}])").as_array();
  EXPECT_EQ(first_pending_entry(none), nullptr);

  // A record from another day, or one with no day, restarts at count 0 for today; a record for
  // today is kept whole.
  EXPECT_EQ(write_json(ai_usage_today(json_literal(R"({"day":"2026-01-01","count":7})"), "2026-01-02")),
            R"({"day":"2026-01-02","count":0})");
  EXPECT_EQ(
      write_json(ai_usage_today(json_literal(R"({"day":"2026-01-02","count":3,"cost":1.5})"), "2026-01-02")),
      R"({"day":"2026-01-02","count":3,"cost":1.5})");
  EXPECT_EQ(write_json(ai_usage_today(json_literal("{}"), "2026-01-02")),
            R"({"day":"2026-01-02","count":0})");
}

}  // namespace
}  // namespace kr::test
