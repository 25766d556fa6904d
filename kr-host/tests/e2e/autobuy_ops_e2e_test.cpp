// autobuy.configure through the built program: a fake extension serves the storage.
#include "host_process.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::FakeExtension;
using test::HostProcess;
using test::kAllowedOrigin;

const std::string kBinary = KR_CORE_BINARY;

Json json(std::string_view text) {
  auto value = read_json(text);
  if (!value) std::abort();
  return std::move(*value);
}

std::string reply_text(const std::optional<Json>& reply) {
  return reply ? write_json(*reply) : "<no reply>";
}

class AutobuyOps : public ::testing::Test {
 protected:
  void TearDown() override {
    host_.close_stdin();
    EXPECT_TRUE(host_.output_ends());
    EXPECT_EQ(host_.wait_exit(), 0);
    EXPECT_EQ(host_.stderr_text(), "");
  }

  HostProcess host_{kBinary, {kAllowedOrigin}};
  FakeExtension extension_{host_};
};

TEST_F(AutobuyOps, ConfigureStoresTheRulesAndAnswersWithThem) {
  extension_.storage["autoBuyConfig"] = json(R"({"requireReviews":false})");
  const auto reply = extension_.request(
      "autobuy.configure",
      json(R"({"config":{"enabled":true,"mode":"real","maxTotal":"80","dailyLimit":2,"dailyBudget":"",)"
           R"("paymentDefault":{"key":"card:abc","label":"Visa 4242"},"unknown":1}})"));
  const std::string stored =
      R"({"enabled":true,"mode":"real","maxTotal":80.0,"dailyLimit":2.0,"minGeminiScore":7.5,"minSellerStars":4.0,)"
      R"("minSellerReviews":5.0,"allowZeroReviews":false,"paymentDefault":{"key":"card:abc","label":"Visa 4242"},)"
      R"("paymentPreference":"wallet_then_saved_card"})";
  EXPECT_EQ(reply_text(reply), R"({"re":1,"ok":true,"data":{"ok":true,"config":)" + stored + "}}");
  EXPECT_EQ(extension_.host_calls, std::vector<std::string>{"storage.set"});
  EXPECT_EQ(write_json(extension_.storage["autoBuyConfig"]), stored);
}

TEST_F(AutobuyOps, ConfigureRefusalsAndStorageFailuresAreErrorReplies) {
  auto reply = extension_.request("autobuy.configure", json(R"({"config":{"maxTotal":20,"dailyLimit":3,)"
                                                            R"("paymentFallback":{"key":"card:x"}}})"));
  EXPECT_EQ(
      reply_text(reply),
      R"({"re":1,"ok":true,"data":{"ok":false,"error":"Choisis d’abord le moyen de paiement par défaut."}})");
  EXPECT_TRUE(extension_.host_calls.empty());

  reply = extension_.request("autobuy.configure", json(R"({})"));
  EXPECT_EQ(
      reply_text(reply),
      R"({"re":2,"ok":true,"data":{"ok":false,"error":"Budget total maximum entre 0,01 € et 500 €."}})");

  extension_.refusals["storage.set"] = "Délai dépassé";
  reply = extension_.request("autobuy.configure", json(R"({"config":{"maxTotal":20,"dailyLimit":3}})"));
  EXPECT_EQ(reply_text(reply),
            R"({"re":3,"ok":true,"data":{"ok":false,"error":"Réglages non enregistrés : Délai dépassé"}})");
  EXPECT_EQ(extension_.storage.if_contains("autoBuyConfig"), nullptr);
}

}  // namespace
}  // namespace kr
