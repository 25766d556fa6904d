#include "analysis/pruning.hpp"

#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <algorithm>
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

// A writer that stores "w" at time 10: a date after 10 counts as 10, so ties keep their stored order, and
// "w" comes first whatever its date.
TEST(PruneNewestByAt, AWritersOwnRecordComesFirstAndDatesAheadCountAsNow) {
  const Json records =
      json_literal(R"({"now":{"at":10},"ahead":{"at":99},"w":{"at":1},"past":{"at":9},"word":{"at":"x"}})");
  const PruningWriter writer{10, "w"};
  const struct {
    std::size_t n;
    std::optional<PruningWriter> writer;
    std::string_view kept;
  } cases[] = {
      {100, writer, "w now ahead past word "},
      {2, writer, "w now "},
      {1, writer, "w "},
      {1, PruningWriter{10, "absent"}, "now "},
      {100, PruningWriter{100, "w"}, "w ahead now past word "},
      {100, PruningWriter{9, "now"}, "now ahead past w word "},
      {100, std::nullopt, "ahead now past w word "},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(keys(prune_newest_by_at(records.as_object(), c.n, c.writer)), c.kept)
        << c.n << " " << (c.writer ? c.writer->now : 0);
  }
  // The same view where the records are cut to their bytes: "w" alone fits in 14.
  EXPECT_EQ(keys(prune_newest_to_fit(records.as_object(), 100, 14, writer)), "w ");
  JsonObject patch;
  set_pruned_records(patch, "k", records.as_object(), 1, writer);
  EXPECT_EQ(keys(patch.at("k").as_object()), "w ");
}

TEST(PruneNewestToFit, KeepsTheNewestThatFitAndStillCountsThem) {
  // Each member "k<i>":{"at":<i>} is 15 bytes; the object adds braces and commas.
  JsonObject records;
  for (int i = 10; i < 20; ++i) records["k" + std::to_string(i)] = JsonObject{{"at", i}};
  const std::size_t three = write_json(prune_newest_by_at(records, 3)).size();
  ASSERT_EQ(three, 2 + 3 * 15 + 2u);
  const struct {
    std::size_t n;
    std::size_t max_bytes;
    std::string_view kept;
  } cases[] = {
      {200, three, "k19 k18 k17 "},
      {200, three - 1, "k19 k18 "},
      {200, three + 15, "k19 k18 k17 "},
      {200, three + 16, "k19 k18 k17 k16 "},
      {2, three, "k19 k18 "},
      {200, 1'000'000, "k19 k18 k17 k16 k15 k14 k13 k12 k11 k10 "},
      {200, 17, "k19 "},
      {200, 16, ""},
      {200, 0, ""},
  };
  for (const auto& c : cases) {
    const JsonObject pruned = prune_newest_to_fit(records, c.n, c.max_bytes);
    EXPECT_EQ(keys(pruned), c.kept) << c.n << " " << c.max_bytes;
    EXPECT_LE(write_json(pruned).size(), std::max<std::size_t>(c.max_bytes, 2));
  }
}

// However large the results, the whole storage.set call stays within the browser's frame, and the newest
// results are the ones kept, in the patch's own member order.
TEST(SetPrunedResults, TheWholeCallFitsTheFrame) {
  const std::string description(4000, 'd');
  JsonObject results;
  for (int i = 0; i < 300; ++i) {
    results["https://www.vinted.fr/items/" + std::to_string(i)] =
        JsonObject{{"state", "done"}, {"at", 1000 + i}, {"fingerprint", description + std::to_string(i)}};
  }
  JsonObject patch;
  patch["aiQueue"] = JsonArray{JsonObject{{"description", std::string(400'000, 'q')}}};
  patch["aiResults"] = JsonObject{};
  patch["aiStatus"] = "s";
  set_pruned_results(patch, results);

  EXPECT_EQ(keys(patch), "aiQueue aiResults aiStatus ");
  const JsonObject& kept = patch["aiResults"].as_object();
  ASSERT_GT(kept.size(), 100u);
  ASSERT_LT(kept.size(), 200u);
  int expected_at = 1299;
  for (const auto& item : kept) EXPECT_EQ(json_to_number(member(item.value(), "at")), expected_at--);
  const JsonObject call{
      {"id", "h18446744073709551615"}, {"op", "storage.set"}, {"data", JsonObject{{"patch", patch}}}};
  const std::size_t size = write_json(call).size();
  EXPECT_LE(size, 1'048'576u);
  // Only what did not fit went: the next older result would not have.
  const std::string next = "https://www.vinted.fr/items/" + std::to_string(299 - kept.size());
  EXPECT_GT(size + 1 + write_json(Json(next)).size() + 1 + write_json(results[next]).size(), 1'048'576u);

  // Small results are still cut by count alone.
  JsonObject small;
  for (int i = 0; i < 250; ++i) small["r" + std::to_string(i)] = JsonObject{{"at", i}};
  JsonObject alone;
  set_pruned_results(alone, small);
  EXPECT_EQ(alone["aiResults"].as_object().size(), 200u);
  EXPECT_EQ(alone["aiResults"].as_object().begin()->key(), "r249");
}

// The limit is the frame itself: a call of exactly 1,048,576 bytes fits and keeps its result, one byte more
// does not.
TEST(SetPrunedResults, AResultThatFillsTheFrameExactlyIsKept) {
  const auto call_size = [](const JsonObject& patch) {
    const JsonObject call{
        {"id", "h18446744073709551615"}, {"op", "storage.set"}, {"data", JsonObject{{"patch", patch}}}};
    return write_json(call).size();
  };
  const auto one_result = [](std::size_t n) {
    return JsonObject{
        {"https://www.vinted.fr/items/1", JsonObject{{"at", 1}, {"fingerprint", std::string(n, 'd')}}}};
  };
  const std::size_t fill = 1'048'576 - call_size(JsonObject{{"aiResults", one_result(0)}});
  for (const auto& [n, kept] : {std::pair{fill, std::size_t{1}}, std::pair{fill + 1, std::size_t{0}}}) {
    EXPECT_EQ(storage_set_fits(JsonObject{{"aiResults", one_result(n)}}), kept == 1) << n;
    JsonObject patch;
    set_pruned_results(patch, one_result(n));
    EXPECT_EQ(patch["aiResults"].as_object().size(), kept) << n;
    if (kept == 1) {
      EXPECT_EQ(call_size(patch), 1'048'576u);
    }
  }
  // A patch that alone passes the frame leaves no room for any result.
  JsonObject big{{"aiQueue", JsonArray{JsonObject{{"description", std::string(1'100'000, 'q')}}}}};
  set_pruned_results(big, one_result(10));
  EXPECT_EQ(write_json(big["aiResults"]), "{}");
}

}  // namespace
}  // namespace kr::test
