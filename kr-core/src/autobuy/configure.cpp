/*
 * Turns a submitted purchase configuration into the stored autoBuyConfig record.
 * autobuy_config_record reads each number loosely, gives the score and seller thresholds their
 * defaults, checks ranges and card choices in a fixed order, and builds the record.
 * configure_autobuy stores the record under the run lock and replies with it.
 */
#include "autobuy/configure.hpp"

#include "analysis/rules.hpp"
#include "checkout/card_choice.hpp"

#include <cmath>
#include <optional>
#include <string>

namespace kr {
namespace {

constexpr double kDefaultMinScore = 7.5;
constexpr double kDefaultMinStars = 4;
constexpr double kDefaultMinReviews = 5;

JsonObject error_reply(std::string error) {
  JsonObject reply;
  reply["ok"] = false;
  reply["error"] = std::move(error);
  return reply;
}

// Only null counts as absent, so any other value, even an empty string, replaces the default.
bool submitted(const Json& value) {
  return !value.is_null();
}

double number_or(const Json& value, double fallback) {
  return submitted(value) ? json_to_number(value) : fallback;
}

// A stored number, or null when it is not finite.
Json finite_or_null(double value) {
  // Keeps NaN and infinities out of the stored JSON for stars and reviews, which get no range
  // check.
  return std::isfinite(value) ? Json(value) : Json(nullptr);
}

// NaN and infinities fail any range.
bool within(double value, double low, double high) {
  return std::isfinite(value) && value >= low && value <= high;
}

}  // namespace

Result<JsonObject> autobuy_config_record(const Json& config) {
  const double max_total = json_to_number(member(config, "maxTotal"));
  const double daily_limit = json_to_number(member(config, "dailyLimit"));
  const double min_score = number_or(member(config, "minGeminiScore"), kDefaultMinScore);
  const double min_stars = number_or(member(config, "minSellerStars"), kDefaultMinStars);
  const double min_reviews = number_or(member(config, "minSellerReviews"), kDefaultMinReviews);
  const Json& budget_value = member(config, "dailyBudget");
  std::optional<double> daily_budget;
  // An empty string means no daily cap, like null, and the key is then left out of the record.
  if (submitted(budget_value) && !(budget_value.is_string() && budget_value.get_string().empty()))
    daily_budget = json_to_number(budget_value);

  // For example 0.01 and 500 pass, while 0 and 500.5 fail.
  if (!(std::isfinite(max_total) && max_total > 0 && max_total <= 500))
    return std::unexpected("Budget total maximum entre 0,01 € et 500 €.");
  // Whole numbers only, so 2.5 fails the trunc test although it is within range.
  if (!within(daily_limit, 1, 50) || std::trunc(daily_limit) != daily_limit)
    return std::unexpected("Limite quotidienne entre 1 et 50.");
  if (!within(min_score, 1, 10)) return std::unexpected("Note de confiance minimale entre 1 et 10.");
  if (daily_budget && !within(*daily_budget, 1, 2000))
    return std::unexpected("Budget du jour entre 1 € et 2 000 €, ou vide pour aucun plafond.");
  const ChosenCardReading card = saved_card_option(member(config, "paymentDefault"));
  const ChosenCardReading fallback = saved_card_option(member(config, "paymentFallback"));
  // A refused card is reported before a missing default or a duplicate.
  if (card.refused || fallback.refused) {
    return std::unexpected(
        "Moyen de paiement non reconnu : seules les cartes enregistrées sur Vinted peuvent être choisies.");
  }
  if (fallback.card && !card.card) return std::unexpected("Choisis d’abord le moyen de paiement par défaut.");
  // Default and fallback are compared by their key alone.
  if (card.card && fallback.card && card.card->at("key") == fallback.card->at("key"))
    return std::unexpected("Le moyen de secours doit être différent du moyen par défaut.");

  JsonObject record;
  // enabled comes from autobuy_real_mode, while mode is always stored as "real".
  record["enabled"] = autobuy_real_mode(config);
  record["mode"] = "real";
  record["maxTotal"] = max_total;
  record["dailyLimit"] = daily_limit;
  record["minGeminiScore"] = min_score;
  record["minSellerStars"] = finite_or_null(min_stars);
  record["minSellerReviews"] = finite_or_null(min_reviews);
  const Json& zero_reviews = member(config, "allowZeroReviews");
  // Only a JSON boolean true allows zero reviews, and the key is always written;
  // allowLightFallback is written only when true.
  record["allowZeroReviews"] = zero_reviews.is_bool() && zero_reviews.get_bool();
  if (daily_budget) record["dailyBudget"] = *daily_budget;
  const Json& light_fallback = member(config, "allowLightFallback");
  if (light_fallback.is_bool() && light_fallback.get_bool()) record["allowLightFallback"] = true;
  if (card.card) record["paymentDefault"] = *card.card;
  if (fallback.card) record["paymentFallback"] = *fallback.card;
  record["paymentPreference"] = "wallet_then_saved_card";
  return record;
}

boost::asio::awaitable<JsonObject> configure_autobuy(AutoBuyState& state, Json submitted_config) {
  Result<JsonObject> record = autobuy_config_record(submitted_config);
  if (!record) co_return error_reply(std::move(record).error());
  Result<void> stored;
  {
    // The guard's scope ends before the error check, so the lock is released before replying.
    AsyncMutex::Guard guard = co_await state.run_lock.lock();
    JsonObject patch;
    patch["autoBuyConfig"] = *record;
    stored = co_await state.relay->storage_set(Json(std::move(patch)));
  }
  if (!stored) co_return error_reply("Réglages non enregistrés : " + stored.error());
  JsonObject reply;
  reply["ok"] = true;
  reply["config"] = std::move(*record);
  co_return reply;
}

}  // namespace kr
