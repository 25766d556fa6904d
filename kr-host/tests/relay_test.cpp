#include "relay.hpp"
#include "host.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <optional>

namespace kr {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// A relay whose outgoing frames the test reads straight from the queue, on a loop the test drives.
class RelayTest : public ::testing::Test {
 protected:
  std::shared_ptr<FrameQueue> queue = std::make_shared<FrameQueue>();
  std::shared_ptr<HostRelay> relay = std::make_shared<HostRelay>(queue, RelayLimits{.vinted_fetch = 40ms,
                                                                                    .image_fetch = 40ms,
                                                                                    .storage_get = 40ms,
                                                                                    .storage_set = 40ms,
                                                                                    .notify = 40ms});
  asio::io_context io;

  template <class T>
  std::shared_ptr<std::optional<T>> start(asio::awaitable<T> task) {
    auto out = std::make_shared<std::optional<T>>();
    asio::co_spawn(io, std::move(task), [out](std::exception_ptr e, T value) {
      if (e) std::abort();
      *out = std::move(value);
    });
    io.poll();
    io.restart();
    return out;
  }
  void poll() {
    io.poll();
    io.restart();
  }
  void run() {
    io.run();
    io.restart();
  }

  // The next queued frame's message; the test knows one is there.
  Json sent() {
    auto frame = queue->pop();
    EXPECT_TRUE(frame);
    return *read_json(std::string_view(*frame).substr(4));
  }
  bool nothing_sent() {
    queue->push("");  // a marker behind whatever is queued
    return queue->pop()->empty();
  }
  void answer(Json frame) {
    auto context = std::make_shared<const RequestContext>(RequestContext{{}, relay, nullptr, nullptr, ""});
    route_frame(std::move(frame), context, io.get_executor());
    poll();
  }
};

TEST_F(RelayTest, NumbersCallsAndRoutesAnswersById) {
  auto first =
      start(relay->relay_request("storage.get", JsonObject{{"big", std::string(1'100'000, 'x')}}, 1s));
  ASSERT_TRUE(*first);
  EXPECT_EQ((*first)->error(), "message trop volumineux pour le navigateur (1 Mo au plus)");
  EXPECT_EQ(relay->pending_count(), 0u);

  auto second = start(relay->relay_request("notify", Json(1), 1s));
  auto third = start(relay->relay_request("notify", Json(2), 1s));
  EXPECT_EQ(write_json(sent()), R"({"id":"h2","op":"notify","data":1})");
  EXPECT_EQ(write_json(sent()), R"({"id":"h3","op":"notify","data":2})");

  answer(*read_json(R"({"re":"h3","ok":true})"));
  ASSERT_TRUE(*third);
  EXPECT_TRUE((*third)->value().is_null());
  EXPECT_FALSE(*second);

  // Only the JSON true is success; a missing error reads as the empty text, a number as its text.
  answer(*read_json(R"({"re":"h2","ok":"yes","data":{"a":1}})"));
  ASSERT_TRUE(*second);
  EXPECT_EQ((*second)->error(), "");
  auto fourth = start(relay->relay_request("notify", Json(3), 1s));
  sent();
  answer(*read_json(R"({"re":"h4","ok":false,"error":42})"));
  EXPECT_EQ((*fourth)->error(), "42");
}

TEST_F(RelayTest, CallsUpToOneMebibyteAreSent) {
  const std::size_t shell = std::string_view(R"({"id":"h1","op":"notify","data":""})").size();
  auto at_limit = start(relay->relay_request("notify", Json(std::string(1'048'576 - shell, 'x')), 1s));
  EXPECT_EQ(write_json(sent()).size(), 1'048'576u);
  answer(*read_json(R"({"re":"h1","ok":true})"));
  ASSERT_TRUE(*at_limit);
  EXPECT_TRUE(**at_limit);

  auto over = start(relay->relay_request("notify", Json(std::string(1'048'576 - shell + 1, 'x')), 1s));
  ASSERT_TRUE(*over);
  EXPECT_EQ((*over)->error(), "message trop volumineux pour le navigateur (1 Mo au plus)");
  EXPECT_TRUE(nothing_sent());
  EXPECT_EQ(relay->pending_count(), 0u);
}

TEST_F(RelayTest, TimesOutAndDropsLateAnswers) {
  auto call = start(relay->storage_get(JsonObject{{"aiConfig", nullptr}}));
  EXPECT_EQ(write_json(sent()), R"({"id":"h1","op":"storage.get","data":{"defaults":{"aiConfig":null}}})");
  run();
  ASSERT_TRUE(*call);
  EXPECT_EQ((*call)->error(), "Délai dépassé");
  EXPECT_EQ(relay->pending_count(), 0u);
  EXPECT_FALSE(relay->complete("h1", Json(nullptr)));
}

TEST_F(RelayTest, EndOfInputFailsWaitingCalls) {
  auto a = start(relay->storage_set(JsonObject{{"x", 1}}));
  auto b = start(relay->relay_request("notify", Json(nullptr), 1s));
  relay->close_all();
  poll();
  EXPECT_EQ((*a)->error(), "extension déconnectée");
  EXPECT_EQ((*b)->error(), "extension déconnectée");
}

TEST_F(RelayTest, ClosedQueueFailsCallsAtOnce) {
  queue->close();
  auto call = start(relay->storage_set(Json(nullptr)));
  ASSERT_TRUE(*call);
  EXPECT_EQ((*call)->error(), "extension déconnectée");
  EXPECT_EQ(relay->pending_count(), 0u);
}

TEST_F(RelayTest, VintedFetchRefusesAnythingButTheMarketplaceOverHttps) {
  const struct {
    const char* url;
    const char* method;
  } refused[] = {
      {"https://vinted.fr/items/1", "GET"},        {"https://www.vinted.fr:8443/items/1", "GET"},
      {"http://www.vinted.fr/items/1", "GET"},     {"https://user@www.vinted.fr/items/1", "GET"},
      {"https://www.vinted.fr/items/1", "DELETE"}, {"https://www.vinted.fr/items/1", "get"},
      {"https://www.vinted.fr.evil.com/", "GET"},  {"https://www.example.com/", "GET"},
      {"https://api.vinted.fr:444/", "POST"},      {"/items/1", "GET"},
      {"https://www.vinted.co.uk.evil/", "GET"},   {"https://mail.vinted.fr/", "GET"},
  };
  for (const auto& r : refused) {
    auto call = start(relay->vinted_fetch(MarketplaceRequest{r.url, r.method, {}, std::nullopt}));
    ASSERT_TRUE(*call) << r.url;
    EXPECT_EQ((*call)->error(), "requête refusée : hors Vinted") << r.url << " " << r.method;
  }
  EXPECT_TRUE(nothing_sent());
  EXPECT_TRUE(marketplace_request_allowed({"https://www.vinted.co.uk:443/items/1", "GET", {}, std::nullopt}));
  EXPECT_TRUE(marketplace_request_allowed({"https://API.vinted.pl/x", "PUT", {}, std::nullopt}));
}

TEST_F(RelayTest, VintedFetchShapesTheCallAndChecksTheAnswer) {
  auto call = start(relay->vinted_fetch(MarketplaceRequest{
      "https://www.vinted.fr/items/1", "POST", {{"a", "1"}, {"B", "2"}, {"a", "3"}}, std::string("{}")}));
  EXPECT_EQ(write_json(sent()),
            R"({"id":"h1","op":"vinted.fetch","data":{"url":"https://www.vinted.fr/items/1","method":"POST",)"
            R"("headers":{"a":"3","B":"2"},"body":"{}"}})");
  answer(*read_json(
      R"({"re":"h1","ok":true,"data":{"status":200.0,)"
      R"("headers":[["Content-TYPE","text/html"],["x"],{"a":"b"},[1,"y"],["ÉTAT","ok","z"]],"body":5}})"));
  ASSERT_TRUE(*call);
  ASSERT_TRUE(**call);
  const MarketplaceResponse& response = (*call)->value();
  EXPECT_EQ(response.status, 200);
  EXPECT_EQ(response.headers, (HeaderPairs{{"content-type", "text/html"}, {"état", "ok"}}));
  EXPECT_EQ(response.body, "5");

  for (const char* status : {"99", "600", "200.5", "\"200\"", "null"}) {
    auto bad =
        start(relay->vinted_fetch(MarketplaceRequest{"https://api.vinted.de/x", "GET", {}, std::nullopt}));
    const std::string id = json_text(member(sent(), "id"));
    answer(*read_json(R"({"re":")" + id + R"(","ok":true,"data":{"status":)" + status + "}}"));
    ASSERT_TRUE(*bad);
    EXPECT_EQ((*bad)->error(), "réponse du relais invalide") << status;
  }
}

TEST_F(RelayTest, VintedFetchStatusBoundsAndRequestWithoutBody) {
  // A request without body carries null, an empty body the empty text.
  const struct {
    std::optional<std::string> body;
    const char* sent_body;
    const char* status;
    std::optional<int> expected;  // none: "réponse du relais invalide"
  } cases[] = {
      {std::nullopt, "null", "100", 100},         {std::string(), R"("")", "599", 599},
      {std::nullopt, "null", "99", std::nullopt}, {std::nullopt, "null", "600", std::nullopt},
      {std::nullopt, "null", "599.0", 599},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    auto call =
        start(relay->vinted_fetch(MarketplaceRequest{"https://www.vinted.fr/items/1", "GET", {}, c.body}));
    const Json frame = sent();
    EXPECT_EQ(write_json(member(frame, "data")),
              std::string(R"({"url":"https://www.vinted.fr/items/1","method":"GET","headers":{},"body":)") +
                  c.sent_body + "}");
    const std::string id = json_text(member(frame, "id"));
    answer(*read_json(R"({"re":")" + id + R"(","ok":true,"data":{"status":)" + c.status + "}}"));
    ASSERT_TRUE(*call);
    if (c.expected) {
      ASSERT_TRUE(**call) << (*call)->error();
      EXPECT_EQ((*call)->value().status, *c.expected);
    } else {
      EXPECT_EQ((*call)->error(), "réponse du relais invalide");
    }
  }
}

TEST_F(RelayTest, ImageFetchAndStorageCheckTheirAnswers) {
  auto refused = start(relay->image_fetch("https://evil.example/x.jpg", 10));
  EXPECT_EQ((*refused)->error(), "Photo inaccessible.");
  EXPECT_TRUE(nothing_sent());

  const std::string photo = "https://images1.vinted.net/t/1/f800/x.jpeg";
  for (const char* data :
       {R"({"mime":"image/jpeg","base64":"AA==","status":404})",
        R"({"mime":"image/jpeg","base64":"AA==","status":"200"})", R"({"mime":"image/jpeg","status":200})"}) {
    auto call = start(relay->image_fetch(photo, 1000));
    const std::string id = json_text(member(sent(), "id"));
    answer(*read_json(R"({"re":")" + id + R"(","ok":true,"data":)" + data + "}"));
    EXPECT_EQ((*call)->error(), "Photo inaccessible.") << data;
  }
  auto image = start(relay->image_fetch(photo, 1000));
  EXPECT_EQ(write_json(member(sent(), "data")), R"({"url":")" + photo + R"(","maxBytes":1000})");
  answer(*read_json(R"({"re":"h4","ok":true,"data":{"mime":"image/png","base64":"AA==","status":200.0}})"));
  EXPECT_EQ((*image)->value().mime, "image/png");

  for (const char* values : {"null", "[]"}) {
    auto get = start(relay->storage_get(JsonObject{}));
    const std::string id = json_text(member(sent(), "id"));
    answer(*read_json(R"({"re":")" + id + R"(","ok":true,"data":{"values":)" + values + "}}"));
    EXPECT_EQ((*get)->error(), "réponse du relais invalide") << values;
  }
}

TEST(RelayLimitsTest, ProductionLimitsPerOperation) {
  const RelayLimits limits;
  EXPECT_EQ(limits.vinted_fetch, 25s);
  EXPECT_EQ(limits.image_fetch, 15s);
  EXPECT_EQ(limits.storage_get, 10s);
  EXPECT_EQ(limits.storage_set, 10s);
  EXPECT_EQ(limits.notify, 20s);
}

// Each operation, run on its own, as a coroutine that gives its error text ("" on success).
asio::awaitable<std::string> fetch_page(HostRelay& relay) {
  // Named locals: GCC 12 mishandles temporaries built inside a co_await expression.
  MarketplaceRequest request{"https://www.vinted.fr/items/1", "GET", {}, std::nullopt};
  auto result = co_await relay.vinted_fetch(std::move(request));
  co_return result ? "" : result.error();
}
asio::awaitable<std::string> fetch_photo(HostRelay& relay) {
  std::string url = "https://images1.vinted.net/t/1/f800/x.jpeg";
  auto result = co_await relay.image_fetch(std::move(url), 1000);
  co_return result ? "" : result.error();
}
asio::awaitable<std::string> read_storage(HostRelay& relay) {
  Json defaults = JsonObject{};
  auto result = co_await relay.storage_get(std::move(defaults));
  co_return result ? "" : result.error();
}
asio::awaitable<std::string> write_storage(HostRelay& relay) {
  Json patch = JsonObject{};
  auto result = co_await relay.storage_set(std::move(patch));
  co_return result ? "" : result.error();
}
asio::awaitable<std::string> notify(HostRelay& relay) {
  std::string event = "ai_result";
  co_await relay.notify_extension(std::move(event), nullptr);
  co_return "";
}

TEST(RelayLimitsTest, EachOperationWaitsForItsOwnLimit) {
  // Only the operation's own limit is short: an operation that waits under any other limit does not end.
  const struct {
    const char* op;
    std::chrono::milliseconds RelayLimits::*limit;
    asio::awaitable<std::string> (*call)(HostRelay&);
    const char* error;
  } cases[] = {
      {"vinted.fetch", &RelayLimits::vinted_fetch, fetch_page, "Délai dépassé"},
      {"image.fetch", &RelayLimits::image_fetch, fetch_photo, "Délai dépassé"},
      {"storage.get", &RelayLimits::storage_get, read_storage, "Délai dépassé"},
      {"storage.set", &RelayLimits::storage_set, write_storage, "Délai dépassé"},
      {"notify", &RelayLimits::notify, notify, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.op);
    RelayLimits limits{
        .vinted_fetch = 1h, .image_fetch = 1h, .storage_get = 1h, .storage_set = 1h, .notify = 1h};
    limits.*c.limit = 20ms;
    auto queue = std::make_shared<FrameQueue>();
    auto relay = std::make_shared<HostRelay>(queue, limits);
    asio::io_context io;
    std::optional<std::string> outcome;
    asio::co_spawn(io, c.call(*relay), [&](std::exception_ptr e, std::string error) {
      if (e) std::abort();
      outcome = std::move(error);
    });
    const auto give_up = std::chrono::steady_clock::now() + 10s;
    while (!outcome && std::chrono::steady_clock::now() < give_up) io.run_one_for(100ms);
    ASSERT_TRUE(outcome) << "still waiting after 10 s";
    EXPECT_EQ(*outcome, c.error);
    EXPECT_EQ(relay->pending_count(), 0u);
    auto frame = queue->pop();
    ASSERT_TRUE(frame);
    EXPECT_EQ(json_text(member(*read_json(std::string_view(*frame).substr(4)), "op")), c.op);
  }
}

}  // namespace
}  // namespace kr
