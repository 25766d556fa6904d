/*
 * Keeps a purchase's trace steps under a mutex and sends each marketplace request through the
 * relay, turning what comes back into one step of bounded, redacted facts. traced_request names
 * the step from the URL path and records method, status, timing and a few headers. It then adds
 * either an HTML description (page title, and for an item page its parsed listing) or a summary of
 * a JSON answer. trace_append stores the step and, when there is a recorder, hands it a copy of
 * all steps taken under the lock; the recorder is awaited only after the lock is released.
 */
#include "checkout/purchase_trace.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"
#include "base/url.hpp"
#include "checkout/redact.hpp"
#include "checkout/response_summary.hpp"
#include "checkout/step_result.hpp"
#include "listing/item_page.hpp"
#include "listing/urls.hpp"

#include <chrono>

namespace kr {

namespace {

// Only the first 20 000 characters of a body are searched for a title, which bounds the regex work
// on large pages.
constexpr std::size_t kTitleWindow = 20'000;

// insert_or_assign: a summary member replaces any step member of the same name.
void merge(JsonObject& step, JsonObject summary) {
  for (auto& item : summary) step.insert_or_assign(item.key(), std::move(item.value()));
}

std::optional<std::string> page_title(std::string_view body) {
  static const Regex title = Regex::fixed(R"((?i)<title[^>]*>([^<]{1,200})</title>)");
  const std::string window = first_chars(body, kTitleWindow);
  const auto found = title.find(window);
  // An empty result at either level, the search or the match, gives no title.
  if (!found || !*found) return std::nullopt;
  return redact_text((*found)->group(window, 1), 80);
}

void describe_html(JsonObject& step, std::string_view name, const MarketplaceRequest& request,
                   const MarketplaceResponse& response) {
  if (auto title = page_title(response.body)) step["pageTitle"] = *title;
  // Only item pages get their listing parsed; every other HTML step keeps just the title.
  if (name != "item") return;
  const std::optional<std::string> item_id = item_id_from_url(request.url);
  std::optional<Json> item;
  if (item_id) {
    if (auto parsed = parse_item_page(response.body, *item_id); parsed && *parsed) item = std::move(**parsed);
  }
  // An item page whose id cannot be taken from the URL, or whose listing cannot be parsed, is
  // marked unreadable instead of summarized.
  if (!item) {
    step["unreadable"] = true;
    return;
  }
  // The listing is wrapped under "item" because summarize_response reads the item step's facts
  // from answer.item.
  JsonObject wrapped;
  wrapped["item"] = std::move(*item);
  merge(step, summarize_response("item", wrapped));
}

std::int64_t elapsed_ms(std::chrono::steady_clock::time_point start) {
  const auto elapsed = std::chrono::steady_clock::now() - start;
  // A negative span is reported as 0 ms.
  if (elapsed.count() < 0) return 0;
  return std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
}

}  // namespace

JsonArray PurchaseTrace::steps() const {
  std::lock_guard lock(mutex_);
  return steps_;
}

bool PurchaseTrace::has_step(std::string_view name) const {
  std::lock_guard lock(mutex_);
  for (const Json& step : steps_) {
    const Json& value = member(step, "step");
    if (value.is_string() && value.get_string() == name) return true;
  }
  return false;
}

void PurchaseTrace::append(JsonObject step) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(std::move(step));
}

JsonArray PurchaseTrace::append_and_copy(JsonObject step) {
  std::lock_guard lock(mutex_);
  steps_.emplace_back(std::move(step));
  return steps_;
}

boost::asio::awaitable<void> trace_append(PurchaseTrace& trace, JsonObject step) {
  // Without a recorder the step is only appended, and no copy of the whole trace is made.
  if (!trace.recorder()) {
    trace.append(std::move(step));
    co_return;
  }
  co_await trace.recorder()->record_trace(trace.append_and_copy(std::move(step)));
}

boost::asio::awaitable<Result<MarketplaceResponse>> traced_request(BrowserRelay& relay, PurchaseTrace& trace,
                                                                   MarketplaceRequest request) {
  const auto start = std::chrono::steady_clock::now();
  const std::string name = step_name_from_url(request.url);
  JsonObject step;
  step["step"] = name;
  step["method"] = request.method;

  Result<MarketplaceResponse> outcome = co_await relay.vinted_fetch(request);
  // A relay failure is traced with its redacted text under "network" and no status; the caller
  // still gets the error itself.
  if (!outcome) {
    step["network"] = redact_text(outcome.error(), 120);
    step["ms"] = elapsed_ms(start);
    co_await trace_append(trace, std::move(step));
    co_return outcome;
  }
  const MarketplaceResponse& response = *outcome;
  step["status"] = response.status;
  step["ms"] = elapsed_ms(start);

  std::string content_type;
  if (auto value = first_header(response.headers, "content-type")) {
    // Parameters after ';' are dropped and the media type is lowercased. For example, "Text/HTML;
    // charset=utf-8" becomes "text/html".
    content_type = lower_case(trim_white_space(value->substr(0, value->find(';'))));
    if (!content_type.empty()) step["contentType"] = content_type;
  }
  // An absent header compares unequal, so only an exact "challenge" value sets the flag.
  if (first_header(response.headers, "cf-mitigated") == "challenge") step["challenge"] = true;
  if (auto retry = first_header(response.headers, "retry-after"); retry && !retry->empty())
    step["retryAfter"] = redact_text(*retry, 20);

  // Any content type containing "html" takes the HTML path. Otherwise the body is summarized only
  // when it reads as JSON, so a body that is neither adds nothing.
  if (content_type.find("html") != std::string::npos) {
    describe_html(step, name, request, response);
  } else if (auto answer = read_json(response.body)) {
    merge(step, summarize_response(name, *answer));
  }
  co_await trace_append(trace, std::move(step));
  co_return outcome;
}

std::string step_name_from_url(std::string_view url) {
  // The first matching pattern names the step. The last two are unanchored, so a path such as
  // /conversations/9/items/5 is named "conversation" because that pattern comes first.
  static const std::pair<Regex, std::string_view> kSteps[] = {
      {Regex::fixed("/purchases/[^/]+/cancel$"), "cancel"},
      {Regex::fixed("/checkout/payment/continue$"), "payment_continue"},
      {Regex::fixed("/checkout/payment$"), "payment"},
      {Regex::fixed("/purchases/[^/]+/build$"), "checkout_build"},
      {Regex::fixed("/purchases/[^/]+/checkout$"), "checkout_update"},
      {Regex::fixed("/transactions/[^/]+$"), "transaction"},
      {Regex::fixed("/conversations|/messaging/main/inquiries"), "conversation"},
      {Regex::fixed(R"(/items/\d+)"), "item"},
  };
  const std::optional<Url> parsed = parse_url(url);
  // A text that does not parse as a URL, such as a bare path, is matched whole.
  const std::string path = parsed ? parsed->path : std::string(url);
  for (const auto& [pattern, name] : kSteps) {
    const auto found = pattern.test(path);
    if (found && *found) return std::string(name);
  }
  return "other";
}

}  // namespace kr
