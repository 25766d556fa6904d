/*
 * Implements the shared AI rules as functions over JSON the callers have read from storage: the
 * defaults for one read of the AI state, whether the AI may run, the automatic purchase's budget
 * test and its skipped record, the scan for the next pending entry and the day's usage record.
 * Callers hold the values and store whatever these return.
 */
#include "analysis/rules.hpp"

#include "ai/keys.hpp"
#include "ai/providers.hpp"

#include <algorithm>

namespace kr {

JsonObject ai_state_defaults() {
  JsonObject defaults;
  defaults["aiConfig"] = JsonObject{};
  defaults["aiQueue"] = JsonArray{};
  defaults["aiResults"] = JsonObject{};
  defaults["aiUsage"] = JsonObject{};
  defaults["aiUsageTotal"] = JsonObject{};
  defaults["aiAfter"] = 0;
  defaults["autoBuyConfig"] = JsonObject{};
  return defaults;
}

bool ai_ready(SecretStore& secrets, const Json& ai_config) {
  const AiSetup setup = resolve_ai_setup(secrets, ai_config);
  const Json& enabled = member(ai_config, "enabled");
  // Only a JSON boolean passes here, so the number 1 or the string "true" leave the AI off before
  // consent and key are looked at.
  if (!enabled.is_bool() || !enabled.get_bool()) return false;
  if (!cost_consent_given(ai_config)) return false;
  return key_fits(*setup.provider, setup.api_key);
}

bool autobuy_real_mode(const Json& autobuy_config) {
  return json_truthy(member(autobuy_config, "enabled")) && is_text(member(autobuy_config, "mode"), "real");
}

// Budget rule: a listing is over budget only in real mode, with maxTotal above zero and a numeric
// price above it. A manual submission, or an entry flagged manual, never is. A zero or non-numeric
// maxTotal disables the test, because !(max_total > 0) returns first. Example: maxTotal 50 and
// price 60 gives true; a price held as the text "60" gives false.
bool over_autobuy_budget(const Json& entry, bool manual, const Json& autobuy_config) {
  const double max_total = json_to_number(member(autobuy_config, "maxTotal"));
  if (manual || json_truthy(member(entry, "manual"))) return false;
  if (!autobuy_real_mode(autobuy_config) || !(max_total > 0)) return false;
  const Json& price = member(entry, "price");
  if (!price.is_number()) return false;
  return price.to_number<double>() > max_total;
}

JsonObject mark_over_budget(const Json& autobuy_config, std::uint64_t now_ms) {
  JsonObject record;
  record["state"] = "skipped";
  record["at"] = now_ms;
  record["message"] = "Au-dessus du budget autobuy (" +
                      number_text(json_to_number(member(autobuy_config, "maxTotal"))) +
                      " €) : pas d’analyse IA.";
  return record;
}

// Only pending entries are dropped, so an entry the worker already holds stays. Passing manual
// false still lets an entry's own manual flag keep it.
void drop_over_budget_entries(JsonArray& queue, const Json& autobuy_config) {
  auto over = [&](const Json& entry) {
    return is_text(member(entry, "state"), "pending") && over_autobuy_budget(entry, false, autobuy_config);
  };
  queue.erase(std::remove_if(queue.begin(), queue.end(), over), queue.end());
}

Json* first_pending_entry(JsonArray& queue) {
  for (Json& entry : queue) {
    if (is_text(member(entry, "state"), "pending")) return &entry;
  }
  return nullptr;
}

// The day text must match exactly. A record of any other day, or one without a day, is replaced by
// a fresh count of zero, which restarts the daily limit.
JsonObject ai_usage_today(const Json& ai_usage, std::string_view today) {
  if (is_text(member(ai_usage, "day"), today)) return ai_usage.get_object();
  JsonObject fresh;
  fresh["day"] = today;
  fresh["count"] = 0;
  return fresh;
}

JsonArray queue_or_empty(const Json& value) {
  return value.is_array() ? value.get_array() : JsonArray{};
}

JsonObject results_or_empty(const Json& value) {
  return value.is_object() ? value.get_object() : JsonObject{};
}

}  // namespace kr
