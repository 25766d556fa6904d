#include "dispatcher.hpp"

#include "ai/config.hpp"
#include "ai/hello.hpp"
#include "ai/keys.hpp"
#include "ai/model_listing.hpp"
#include "autobuy/arming.hpp"
#include "autobuy/cancel.hpp"
#include "autobuy/configure.hpp"
#include "checkout/redact.hpp"
#include "ops/analysis_ops.hpp"
#include "ops/listing_ops.hpp"
#include "ops/payment_ops.hpp"

namespace kr {

boost::asio::awaitable<Result<JsonObject>> dispatch_request(std::string op, const Json& data,
                                                            const RequestContext& context) {
  if (op == "ping") co_return JsonObject{};
  if (op == "hello") {
    auto browser = read_hello_request(data, context.caller_id);
    if (!browser) co_return std::unexpected(std::move(browser.error()));
    set_browser_info(*context.autobuy, std::move(browser->language), browser->timezone_offset);
    AiModuleState& ai = *context.ai;
    const bool migrated = co_await migrate_settings_keys(*ai.relay, *ai.secrets, ai.settings_lock);
    co_return hello_reply(context.secret_store_name, has_key_map(*ai.secrets), migrated);
  }
  if (op == "ai.models") {
    AiModuleState& ai = *context.ai;
    co_return co_await list_models(*ai.relay, *ai.secrets, *ai.transport, *ai.clock, ai.settings_lock, data);
  }
  // A change of the AI or purchase settings can leave an armed purchase without an analysis to come, or
  // with rules that now refuse it.
  if (op == "ai.configure") {
    AiModuleState& ai = *context.ai;
    JsonObject reply =
        co_await save_ai_config(*ai.relay, *ai.secrets, ai.settings_lock, member(data, "config"));
    co_await settle_armed_purchases(context.autobuy);
    co_return reply;
  }
  if (op == "autobuy.configure") {
    JsonObject reply = co_await configure_autobuy(*context.autobuy, member(data, "config"));
    co_await settle_armed_purchases(context.autobuy);
    co_return reply;
  }
  if (op == "autobuy.cancel") {
    std::string purchase_id = json_text(member(data, "purchaseId"));
    Json info = member(data, "info");
    co_return co_await cancel_purchase(*context.autobuy, std::move(purchase_id), std::move(info));
  }
  if (op == "analysis.drain") co_return co_await analysis_drain(context);
  if (op == "analysis.submit") co_return co_await analysis_submit(context, data);
  if (op == "item.parse") co_return item_parse(data);
  if (op == "prefilter.batch") co_return prefilter_batch(data);
  if (op == "prefilter.excluded") co_return prefilter_excluded(data);
  if (op == "payments.read") co_return co_await payments_read(*context.autobuy, data);
  co_return std::unexpected("opération inconnue : " + op);
}

JsonObject error_reply(std::string_view error) {
  JsonObject reply;
  reply["ok"] = false;
  reply["error"] = error;
  return reply;
}

std::optional<Json> first_truthy(std::span<const Json> values) {
  for (const Json& value : values) {
    if (json_truthy(value)) return value;
  }
  return std::nullopt;
}

std::optional<std::string> join_map_keys(const Json& value) {
  if (!value.is_object()) return std::nullopt;
  std::string joined;
  std::size_t taken = 0;
  for (const auto& item : value.get_object()) {
    if (taken == 8) break;
    if (taken++ > 0) joined += ", ";
    joined += redact_text(item.key(), 24);
  }
  return joined;
}

}  // namespace kr
