#include "analysis/accounting.hpp"

#include <cmath>

namespace kr {

namespace {

double round_to_micro(double value) {
  return std::round(value * 1'000'000) / 1'000'000;
}

}  // namespace

JsonObject usage_total_or_new(const Json& stored, std::string_view today) {
  JsonObject total;
  total["since"] = today;
  if (stored.is_object()) {
    for (const auto& item : stored.get_object()) total[item.key()] = item.value();
  }
  return total;
}

void add_to_number(JsonObject& object, std::string_view name, double x) {
  double old = 0;
  if (const Json* value = object.if_contains(name)) {
    const double number = json_to_number(*value);
    if (std::isfinite(number)) old = number;
  }
  object[name] = number_value(round_to_micro(old + x));
}

void record_usage_cost(JsonObject& usage, double input_tokens, double output_tokens,
                       std::optional<double> cost) {
  add_to_number(usage, "inputTokens", input_tokens);
  add_to_number(usage, "outputTokens", output_tokens);
  if (cost) {
    add_to_number(usage, "cost", *cost);
  } else {
    usage["costUnknown"] = true;
  }
}

std::optional<double> analysis_cost(const Json& ai_config, const AiSetup& setup,
                                    std::string_view answered_model, double input_tokens,
                                    double output_tokens) {
  std::optional<std::pair<double, double>> prices;
  const Json& own = member(ai_config, "prices");
  const Json& own_in = member(own, "in");
  const Json& own_out = member(own, "out");
  if (own.is_object() && own_in.is_number() && own_out.is_number() && answered_model == setup.model) {
    prices.emplace(own_in.to_number<double>(), own_out.to_number<double>());
  } else {
    for (const ModelPrice& row : setup.provider->model_prices) {
      if (row.model == answered_model) {
        prices.emplace(row.input_price, row.output_price);
        break;
      }
    }
  }
  if (!prices || !std::isfinite(prices->first) || !std::isfinite(prices->second)) return std::nullopt;
  const double cost = (prices->first * input_tokens + prices->second * output_tokens) / 1'000'000;
  return round_to_micro(cost);
}

}  // namespace kr
