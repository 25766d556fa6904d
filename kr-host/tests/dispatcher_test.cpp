#include "dispatcher.hpp"

#include <gtest/gtest.h>

namespace kr {
namespace {

TEST(DispatcherHelpers, ErrorReplyPutsOkFirst) {
  EXPECT_EQ(write_json(error_reply("Clé absente.")), R"({"ok":false,"error":"Clé absente."})");
}

TEST(DispatcherHelpers, FirstTruthySkipsFalsyValues) {
  const Json found[] = {nullptr, "", 0, JsonObject{{"a", 1}}, "later"};
  ASSERT_TRUE(first_truthy(found));
  EXPECT_EQ(write_json(*first_truthy(found)), R"({"a":1})");
  const Json none[] = {nullptr, false};
  EXPECT_FALSE(first_truthy(none));
}

TEST(DispatcherHelpers, JoinMapKeysListsEightRedactedNames) {
  JsonObject ten;
  for (int i = 0; i < 10; ++i) ten["k" + std::to_string(i)] = i;
  EXPECT_EQ(join_map_keys(ten), "k0, k1, k2, k3, k4, k5, k6, k7");
  EXPECT_EQ(join_map_keys(JsonObject{}), "");
  EXPECT_EQ(join_map_keys(JsonObject{{"contact me@mail.example.com now", 1}, {"12345678", 2}}),
            "contact [email] now, [n°]");
  EXPECT_EQ(join_map_keys(JsonObject{{std::string(30, 'a'), 1}}), std::string(24, 'a'));
  EXPECT_FALSE(join_map_keys(JsonArray{1}));
  EXPECT_FALSE(join_map_keys("text"));
}

TEST(DispatcherHelpers, RelayGetRequestKeepsHeaderOrder) {
  const MarketplaceRequest r = relay_get_request("https://www.vinted.fr/", {{"b", "2"}, {"a", "1"}});
  EXPECT_EQ(r.method, "GET");
  EXPECT_EQ(r.headers, (HeaderPairs{{"b", "2"}, {"a", "1"}}));
  EXPECT_FALSE(r.body);
}

}  // namespace
}  // namespace kr
