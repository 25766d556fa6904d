#include "autobuy/skips.hpp"
#include "support/ai_fakes.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::json_literal;

constexpr std::string_view kLink = "https://www.vinted.fr/items/123";

Result<void> record(test::FakeRelay& relay, std::string_view link, std::string reason, std::uint64_t at) {
  return test::run(record_autobuy_skip(relay, std::string(link), std::move(reason), at));
}

TEST(RecordAutobuySkip, AddsTheRecordUnderTheLink) {
  test::FakeRelay relay;
  ASSERT_TRUE(record(relay, kLink, "Pont du collecteur désactivé : aucun achat.", 1000).has_value());
  ASSERT_EQ(relay.gets.size(), 1u);
  EXPECT_EQ(relay.gets[0], R"({"autoBuySkips":{}})");
  EXPECT_EQ(
      relay.stored("autoBuySkips"),
      R"({"https://www.vinted.fr/items/123":{"reason":"Pont du collecteur désactivé : aucun achat.","at":1000}})");
}

TEST(RecordAutobuySkip, ReplacesTheLinksRecordAndKeepsTheNewestFirst) {
  test::FakeRelay relay;
  relay.storage["autoBuySkips"] = json_literal(
      R"({"a":{"reason":"r","at":5},"https://www.vinted.fr/items/123":{"reason":"old","at":7},"b":{"reason":"r","at":9},
          "c":{"reason":"r","at":"abc"},"d":"damaged"})");
  ASSERT_TRUE(record(relay, kLink, "new", 8).has_value());
  EXPECT_EQ(relay.stored("autoBuySkips"),
            R"({"b":{"reason":"r","at":9},"https://www.vinted.fr/items/123":{"reason":"new","at":8},)"
            R"("a":{"reason":"r","at":5},"d":"damaged","c":{"reason":"r","at":"abc"}})");
}

TEST(RecordAutobuySkip, KeepsTheHundredNewest) {
  test::FakeRelay relay;
  JsonObject skips;
  for (int i = 0; i < 100; ++i) skips["link" + std::to_string(i)] = json_literal(R"({"reason":"r"})");
  for (int i = 0; i < 100; ++i) skips["link" + std::to_string(i)].as_object()["at"] = 1000 + i;
  relay.storage["autoBuySkips"] = skips;
  ASSERT_TRUE(record(relay, kLink, "new", 5000).has_value());
  const JsonObject& kept = relay.storage["autoBuySkips"].as_object();
  ASSERT_EQ(kept.size(), 100u);
  EXPECT_EQ(kept.begin()->key(), kLink);
  EXPECT_EQ((kept.begin() + 1)->key(), "link99");
  EXPECT_EQ((kept.end() - 1)->key(), "link1");
  EXPECT_EQ(kept.if_contains("link0"), nullptr);
}

TEST(RecordAutobuySkip, ADamagedStoreIsReplaced) {
  test::FakeRelay relay;
  relay.storage["autoBuySkips"] = json_literal(R"([{"reason":"r","at":1}])");
  ASSERT_TRUE(record(relay, kLink, "new", 2).has_value());
  EXPECT_EQ(relay.stored("autoBuySkips"), R"({"https://www.vinted.fr/items/123":{"reason":"new","at":2}})");
}

TEST(RecordAutobuySkip, ReasonIsRedactedAndCut) {
  test::FakeRelay relay;
  ASSERT_TRUE(record(relay, kLink, "Refus de https://www.vinted.fr/x?id=1  pour\n12345678", 1).has_value());
  EXPECT_EQ(relay.stored("autoBuySkips"),
            R"({"https://www.vinted.fr/items/123":{"reason":"Refus de [adresse] pour [n°]","at":1}})");
  ASSERT_TRUE(record(relay, kLink, std::string(400, 'x'), 2).has_value());
  EXPECT_EQ(json_text(relay.storage["autoBuySkips"].at(kLink).at("reason")), std::string(300, 'x'));
}

TEST(RecordAutobuySkip, RelayFailuresAreReportedAndWriteNothing) {
  test::FakeRelay relay;
  relay.storage["autoBuySkips"] = json_literal(R"({"a":{"reason":"r","at":5}})");
  relay.fail_get = true;
  Result<void> stored = record(relay, kLink, "new", 8);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "lecture impossible");
  EXPECT_TRUE(relay.sets.empty());

  relay.fail_get = false;
  relay.fail_set = true;
  stored = record(relay, kLink, "new", 8);
  ASSERT_FALSE(stored.has_value());
  EXPECT_EQ(stored.error(), "extension déconnectée");
  EXPECT_EQ(relay.stored("autoBuySkips"), R"({"a":{"reason":"r","at":5}})");
}

}  // namespace
}  // namespace kr
