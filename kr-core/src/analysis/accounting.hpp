// Tokens and cost of finished analyses, added to the day's usage record (aiUsage) and to the running
// totals (aiUsageTotal). Only analyses that ended with a verdict are counted; a refused, cut-off or
// unreadable answer adds nothing, although its start was counted.
//
// Traps: sums are rounded to 6 decimals at every addition; the user's own prices apply to the primary
// model only, a fallback model is priced from the built-in table, any other model's cost is unknown.
#pragma once

#include "ai/providers.hpp"
#include "base/js.hpp"

#include <optional>
#include <string_view>

namespace kr {

// The stored totals with their own "since", or a new {since: today} when there are none.
JsonObject usage_total_or_new(const Json& stored, std::string_view today);
// Adds x to the member (0 when absent or not a finite number), rounded to 6 decimals.
void add_to_number(JsonObject& object, std::string_view name, double x);
// inputTokens, outputTokens, and cost or costUnknown.
void record_usage_cost(JsonObject& usage, double input_tokens, double output_tokens,
                       std::optional<double> cost);
// The cost of one analysis in the prices' unit (per million tokens), or none when no price is known.
std::optional<double> analysis_cost(const Json& ai_config, const AiSetup& setup,
                                    std::string_view answered_model, double input_tokens,
                                    double output_tokens);

}  // namespace kr
