// One purchase against the in-memory marketplace: the services, the listing entry and the limits, with the
// marketplace scripted to let the purchase through unless a test changes one answer.
#pragma once

#include "checkout/preparation.hpp"
#include "support/marketplace_fakes.hpp"

#include <functional>

namespace kr::test {

struct PurchaseFixture {
  std::shared_ptr<FakeMarketplace> relay = std::make_shared<FakeMarketplace>();
  std::shared_ptr<FixedTime> clock = std::make_shared<FixedTime>();
  std::shared_ptr<PurchaseTrace> trace = std::make_shared<PurchaseTrace>();
  Json entry = JsonObject{{"url", kItemUrl}};
  PurchaseLimits limits = read_budget_limits(json_literal(R"({"maxTotal":50})"));
  std::shared_ptr<CheckoutRegistry> registry;

  CheckoutServices services() const { return CheckoutServices{relay, clock, BrowserInfo{}, trace, registry}; }

  void script_item(std::uint16_t status = 200, std::string body = item_page_html()) {
    relay->answer("GET", std::string(kItemPage), status, std::move(body), kHtmlType);
  }
  void script_inquiry(std::uint16_t status = 200, std::string body = inquiry_answer()) {
    relay->answer("POST", std::string(kInquiry), status, std::move(body));
  }
  void script_build(std::uint16_t status = 200, std::string body = write_json(checkout_answer()),
                    HeaderPairs headers = kJsonType) {
    relay->answer("POST", std::string(kBuild), status, std::move(body), std::move(headers));
  }
  void script_through_build() {
    script_item();
    script_inquiry();
    script_build();
  }

  CheckoutOutcome prepare() { return run_task(prepare_checkout(services(), entry, limits)); }

  // The step names of the trace, joined by ",".
  std::string step_names() const {
    std::string out;
    for (const Json& step : trace->steps()) out += (out.empty() ? "" : ",") + json_text(member(step, "step"));
    return out;
  }
};

inline std::string final_text(const CheckoutOutcome& outcome) {
  if (!std::holds_alternative<FinalOutcome>(outcome)) return "ready";
  return write_json(std::get<FinalOutcome>(outcome).result);
}

}  // namespace kr::test
