#include "analysis/pruning.hpp"

#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr::test {
namespace {

std::string keys(const JsonObject& records) {
  std::string out;
  for (const auto& item : records) out += std::string(item.key()) + " ";
  return out;
}

TEST(PruneNewestByAt, KeepsTheNewestNewestFirst) {
  JsonObject records;
  for (int i = 0; i < 205; ++i) records[std::to_string(i)] = JsonObject{{"at", (i * 7919) % 205}};
  const JsonObject pruned = prune_newest_by_at(records, 200);
  ASSERT_EQ(pruned.size(), 200u);
  double previous = 1e9;
  for (const auto& item : pruned) {
    const double at = json_to_number(member(item.value(), "at"));
    EXPECT_LT(at, previous);
    EXPECT_GE(at, 5);
    previous = at;
  }
}

TEST(PruneNewestByAt, OrdersByAtReadAsANumberWithTiesInStoredOrder) {
  const Json records = json_literal(
      R"({"a":{"at":5},"b":{"at":"9"},"c":7,"d":{"at":5},"e":{"at":-1},"f":{"x":1},"g":{"at":true},)"
      R"("h":{"at":5}})");
  EXPECT_EQ(keys(prune_newest_by_at(records.as_object(), 100)), "b a d h g c f e ");
  // The cut among equal times keeps the ones stored first.
  EXPECT_EQ(keys(prune_newest_by_at(records.as_object(), 3)), "b a d ");
  EXPECT_EQ(prune_newest_by_at(JsonObject{}, 200).size(), 0u);
}

TEST(PruneNewestByAt, UnreadableTimesCountAsTheOldest) {
  // Words, objects and long arrays read as NaN: they must still get a fixed place, after every number.
  const Json records = json_literal(
      R"({"w":{"at":"hier"},"a":{"at":-5},"o":{"at":{}},"b":{"at":3},"l":{"at":[1,2]},"c":{"at":0}})");
  EXPECT_EQ(keys(prune_newest_by_at(records.as_object(), 100)), "b c a w o l ");
  EXPECT_EQ(keys(prune_newest_by_at(records.as_object(), 4)), "b c a w ");
  JsonObject many;
  for (int i = 0; i < 300; ++i)
    many[std::to_string(i)] = JsonObject{{"at", i % 3 == 0 ? Json("x") : Json(i)}};
  const JsonObject pruned = prune_newest_by_at(many, 200);
  EXPECT_EQ(pruned.size(), 200u);
  EXPECT_EQ(pruned.begin()->key(), "299");
}

}  // namespace
}  // namespace kr::test
