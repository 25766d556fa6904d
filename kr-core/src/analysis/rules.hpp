// The small rules the submission, the worker and the provider call share: the AI state read in one
// storage.get, whether the AI may run, the automatic purchase's budget as it bears on analyses, the next
// queue entry and the day's analysis count.
//
// Traps: ai_ready wants the JSON value true for "enabled" (1 or "true" are not enough); a day's usage
// record of another day counts as a fresh record of today.
#pragma once

#include "base/js.hpp"
#include "ports/secret_store.hpp"

#include <cstdint>
#include <string_view>

namespace kr {

inline constexpr std::string_view kAiLimitReached =
    "Limite IA du jour atteinte (réglée par toi). Les alertes normales continuent.";

// {aiConfig, aiQueue, aiResults, aiUsage, aiUsageTotal, aiAfter, autoBuyConfig} with their defaults.
JsonObject ai_state_defaults();

// Enabled (the JSON value true), billing consent given, and a stored key of the provider's form.
bool ai_ready(SecretStore& secrets, const Json& ai_config);
bool autobuy_real_mode(const Json& autobuy_config);
// The listing costs more than the automatic purchase may spend; manual listings never do.
bool over_autobuy_budget(const Json& entry, bool manual, const Json& autobuy_config);
// {state "skipped", at, message}
JsonObject mark_over_budget(const Json& autobuy_config, std::uint64_t now_ms);
void drop_over_budget_entries(JsonArray& queue, const Json& autobuy_config);
// The first entry whose state is exactly "pending", or nullptr.
Json* first_pending_entry(JsonArray& queue);
// The stored record when it is today's, else {day: today, count: 0}.
JsonObject ai_usage_today(const Json& ai_usage, std::string_view today);

// aiQueue read as a list and aiResults as an object, whatever they hold.
JsonArray queue_or_empty(const Json& value);
JsonObject results_or_empty(const Json& value);

}  // namespace kr
