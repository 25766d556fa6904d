// An in-memory extension for the checkout's tests: the storage, and a vinted.fetch that plays the
// marketplace from scripted answers (by method and address) and keeps every request it was sent. Also the
// marketplace's own answers of a purchase that goes through, to be changed one member at a time.
#pragma once

#include "base/text.hpp"
#include "checkout/preparation.hpp"
#include "checkout/spend_recorder.hpp"
#include "checkout/trace_recorder.hpp"
#include "ports/browser_relay.hpp"
#include "support/json_literal.hpp"
#include "support/run_task.hpp"
#include "support/storage_values.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kr::test {

namespace asio = boost::asio;

inline const HeaderPairs kJsonType = {{"content-type", "application/json; charset=utf-8"}};
inline const HeaderPairs kHtmlType = {{"content-type", "text/html; charset=utf-8"}};

class FakeMarketplace final : public FakeExtensionStorage {
 public:
  FakeMarketplace() : FakeExtensionStorage("Délai dépassé") {}

  std::vector<MarketplaceRequest> requests;

  // The next answer to `method url`; answers to one address are served in the order given.
  void answer(const std::string& method, const std::string& url, std::uint16_t status, std::string body,
              HeaderPairs headers = kJsonType) {
    answers_[method + " " + url].push_back(MarketplaceResponse{status, std::move(headers), std::move(body)});
  }
  void fail(const std::string& method, const std::string& url, std::string error) {
    answers_[method + " " + url].push_back(std::unexpected(std::move(error)));
  }
  // "METHOD url" of every request, in order.
  std::vector<std::string> sent() const {
    std::vector<std::string> out;
    for (const auto& r : requests) out.push_back(r.method + " " + r.url);
    return out;
  }

  asio::awaitable<Result<MarketplaceResponse>> vinted_fetch(MarketplaceRequest request) override {
    const std::string key = request.method + " " + request.url;
    requests.push_back(std::move(request));
    auto found = answers_.find(key);
    if (found == answers_.end() || found->second.empty()) {
      ADD_FAILURE() << "unexpected request " << key;
      co_return std::unexpected(std::string("pas de réponse prévue"));
    }
    Result<MarketplaceResponse> outcome = std::move(found->second.front());
    found->second.pop_front();
    co_return outcome;
  }
  asio::awaitable<Result<FetchedImage>> image_fetch(std::string, std::uint64_t) override { std::abort(); }

 private:
  std::map<std::string, std::deque<Result<MarketplaceResponse>>> answers_;
};

class FixedTime final : public Clock {
 public:
  std::uint64_t now = 1'700'000'000'000;
  std::uint64_t now_ms() const override { return now; }
};

// Keeps every step list it is handed.
class RecordingTraceRecorder final : public TraceRecorder {
 public:
  std::vector<JsonArray> calls;
  asio::awaitable<void> record_trace(JsonArray steps) override {
    calls.push_back(std::move(steps));
    co_return;
  }
};

// Records the amounts, or refuses with the given text.
class FakeSpendRecorder final : public SpendRecorder {
 public:
  std::optional<std::string> refusal;
  std::vector<double> amounts;
  // Requests the marketplace had been sent when the spending was recorded.
  std::vector<std::size_t> requests_before;
  const FakeMarketplace* marketplace = nullptr;

  // The amounts that took the place of the latest one, as replace_spend got them.
  std::vector<double> replacements;
  std::optional<std::string> replacement_refusal;

  asio::awaitable<Result<void>> record_spend(double amount) override {
    amounts.push_back(amount);
    if (marketplace != nullptr) requests_before.push_back(marketplace->requests.size());
    if (refusal) co_return std::unexpected(*refusal);
    co_return Result<void>();
  }
  asio::awaitable<Result<void>> replace_spend(double amount) override {
    replacements.push_back(amount);
    if (marketplace != nullptr) requests_before.push_back(marketplace->requests.size());
    if (replacement_refusal) co_return std::unexpected(*replacement_refusal);
    co_return Result<void>();
  }
};

// Keeps what a checkout's registry is told; refuses to note a payment with the given text.
class RecordingRegistry final : public CheckoutRegistry {
 public:
  std::vector<std::string> opened_checkouts;  // "id domain"
  std::vector<std::string> payments;          // purchase ids
  // Requests the marketplace had been sent when each payment was told.
  std::vector<std::size_t> requests_before;
  const FakeMarketplace* marketplace = nullptr;
  std::optional<std::string> refusal;

  asio::awaitable<void> opened(std::string purchase_id, std::string domain) override {
    opened_checkouts.push_back(purchase_id + " " + domain);
    co_return;
  }
  asio::awaitable<Result<void>> paying(std::string purchase_id) override {
    payments.push_back(std::move(purchase_id));
    if (marketplace != nullptr) requests_before.push_back(marketplace->requests.size());
    if (refusal) co_return std::unexpected(*refusal);
    co_return Result<void>();
  }
};

// Steps with their measured "ms" set to 0, after checking each is a whole number of at least 0.
inline std::string steps_text(JsonArray steps) {
  for (Json& step : steps) {
    Json* ms = step.as_object().if_contains("ms");
    EXPECT_TRUE(ms != nullptr && (ms->is_int64() || ms->is_uint64()) && json_to_number(*ms) >= 0);
    if (ms != nullptr) *ms = 0;
  }
  return write_json(steps);
}

// ---- The marketplace of a purchase that goes through -----------------------------------------------------

inline constexpr std::string_view kItemUrl = "https://www.vinted.fr/items/4242-jean-501";
inline constexpr std::string_view kItemPage = "https://www.vinted.fr/items/4242";
inline constexpr std::string_view kInquiry = "https://api.vinted.fr/messaging/main/inquiries";
inline constexpr std::string_view kBuild = "https://www.vinted.fr/api/v2/purchases/checkout/build";
inline constexpr std::string_view kUpdate = "https://www.vinted.fr/api/v2/purchases/555/checkout";
inline constexpr std::string_view kPayment = "https://www.vinted.fr/api/v2/purchases/555/checkout/payment";
inline constexpr std::string_view kTransaction = "https://www.vinted.fr/api/v2/transactions/987654";

inline std::string escaped_quotes(std::string_view json) {
  std::string out;
  for (char c : json) {
    if (c == '"') out += '\\';
    out += c;
  }
  return out;
}

// Item 4242 sold by seller 77 (marie_l, 12 reviews), buyable, with the page's session tokens.
inline std::string item_page_html(
    std::string_view availability = R"("can_buy":true,"is_hidden":false,"is_reserved":false)") {
  const std::string item = R"({"data":{"item":{"id":4242,"item_id":"4242",)" + std::string(availability) +
                           R"(,"seller_id":77}},"exposures":[{"name":"x"}]})";
  const std::string user =
      R"({"data":{"item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.9,"feedback_count":12}},"exposures":[{"name":"x"}]})";
  return "<!DOCTYPE html><html><head><title>Jean 501 | Vinted</title></head><body>\n"
         "<script>self.__next_f.push([1,\"" +
         escaped_quotes(
             R"({"CSRF_TOKEN":"csrf-token-1234","anon_id":"0123abcd-0123-4567-89ab-0123456789ab"})") +
         "\"])</script>\n<script>self.__next_f.push([1,\"" + escaped_quotes(item) +
         "\"])</script>\n<script>window.__data = " + user + ";</script>\n</body></html>\n";
}

inline std::string inquiry_answer() {
  return R"({"conversation":{"id":31,"transaction":{"id":987654,"status":"pending"}},"transaction_id":987654})";
}

// A verified checkout of 12.50 EUR: two saved cards (c1 selected, c2), Google Pay among the other means.
inline Json checkout_answer(std::string_view checksum = "chk-1", std::string_view amount = R"("12.50")",
                            std::string_view selected_card = "c1") {
  return json_literal(
      R"({"code":0,"checkout":{"id":555,"checksum":")" + std::string(checksum) +
      R"(","components":{"pay_button_v2":{"total":{"price":{"amount":)" + std::string(amount) +
      R"(,"currency_code":"EUR"}},"payments_available":true},)"
      R"("payment_method":{"cards":[{"id":"c1","brand":"VISA","last4":"4242"},{"id":"c2","brand":"mastercard","last4":"5555"}],)"
      R"("pay_in_methods":[{"code":"GOOGLE_PAY"}],"selected_payment_method":{"card_id":")" +
      std::string(selected_card) +
      R"("}},"shipping_address":{"name":"Jeanne Martin","line1":"12 rue de la Paix","city":"Paris"}}}})");
}

}  // namespace kr::test
