/*
 * Decides whether an automatic purchase may go ahead for one analysed listing, and returns a JSON
 * object holding a state and a French reason. decide_autobuy applies its rules in a fixed order
 * and returns at the first one that fails. decide_purchase then overrides that result with the
 * listing-freshness refusal, and applies the day's limit only to a decision that would buy.
 * best_verdict builds an analysis that every verdict rule accepts, so passing it to
 * decide_purchase shows what the listing, the seller and the config alone would still refuse.
 */
#include "autobuy/decision.hpp"

#include "ai/providers.hpp"
#include "analysis/rules.hpp"
#include "autobuy/guards.hpp"
#include "base/text.hpp"
#include "listing/seller.hpp"

#include <array>
#include <string>
#include <string_view>

namespace kr {
namespace {

// Used when config.minGeminiScore is missing or not finite. With score_from_risk, a score of 7 or
// more needs a risk score of 30 or less.
constexpr double kDefaultMinScore = 7;

// Every decision starts with state, then reason. Callers add score and mode after these, so the
// members always come in that order.
JsonObject outcome(std::string_view state, std::string reason) {
  JsonObject decision;
  decision["state"] = state;
  decision["reason"] = std::move(reason);
  return decision;
}

JsonObject rejected(std::string reason) {
  return outcome("rejected", std::move(reason));
}

JsonObject rejected_with_score(std::string reason, double score) {
  JsonObject decision = rejected(std::move(reason));
  decision["score"] = number_value(score);
  return decision;
}

// A missing or non-numeric time is stale. With now_ms 1,000,000, at = 880,000 passes because it is
// exactly 120,000 old. At = 879,999 fails as too old, and at = 1,000,001 fails because it lies in
// the future.
bool verdict_is_fresh(const Json& at, std::uint64_t now_ms) {
  const std::optional<double> analysed = finite_number(at);
  if (!analysed) return false;
  const double now = static_cast<double>(now_ms);
  return *analysed <= now && now - *analysed <= kFreshVerdictMs;
}

// A text made only of blanks counts as no criterion. A truthy search on the entry counts as a
// criterion even when every preference is empty.
bool has_criteria(const Json& preferences, const Json& entry) {
  if (json_truthy(member(preferences, "requireNew"))) return true;
  if (json_truthy(member(preferences, "noDefects"))) return true;
  const Json& text = member(preferences, "text");
  if (text.is_string() && !trim_white_space(text.get_string()).empty()) return true;
  return json_truthy(member(entry, "search"));
}

// The answer "sans_critères" confirms only an alert that has no criteria at all. For an alert that
// does have criteria, only "respecte" confirms.
bool criteria_confirmed(const Json& entry, const Json& analysis) {
  const Json& match = member(analysis, "criteriaMatch");
  if (is_text(match, "respecte")) return true;
  return !has_criteria(member(entry, "aiPreferences"), entry) && is_text(match, "sans_critères");
}

// The verdict's seller record, else the listing's.
Json seller_to_check(const Json& entry, const Json& analysis) {
  // When neither record is truthy, seller_reputation builds one from the entry's stars and
  // sellerReviews.
  const std::array<Json, 2> candidates{member(analysis, "seller"), member(entry, "seller")};
  for (const Json& seller : candidates) {
    if (json_truthy(seller)) return seller_reputation(seller, entry);
  }
  return seller_reputation(std::nullopt, entry);
}

// Why a price in euros is refused by the maximum per purchase: a maxTotal above 0 that it does not exceed
// is needed.
std::optional<std::string> over_maximum_reason(double price, const Json& config) {
  // A missing, non-finite, zero or negative maxTotal refuses every price, so a purchase needs an
  // explicit positive cap. A missing cap prints as "?". Example: a price of 40 passes a maxTotal
  // of 40, and 45 is refused.
  const std::optional<double> max_total = finite_number(member(config, "maxTotal"));
  if (max_total && *max_total > 0 && price <= *max_total) return std::nullopt;
  return "Prix (" + format_euros(price) + " €) au-dessus de ton maximum par achat (" +
         (max_total ? format_euros(*max_total) : std::string("?")) + " €).";
}

}  // namespace

// Risk 0 gives 10.0, risk 35 gives 6.5 and risk 100 gives 0.0. Values that json_integer rejects,
// or that fall outside 0 to 100, give no score.
std::optional<double> score_from_risk(const Json& risk_score) {
  const std::optional<std::int64_t> risk = json_integer(risk_score);
  if (!risk || *risk < 0 || *risk > 100) return std::nullopt;
  return static_cast<double>(100 - *risk) / 10;
}

std::optional<double> price_in_euros(const Json& entry) {
  const std::optional<double> price = finite_number(member(entry, "price"));
  // The negated test refuses 0 and negative prices. The currency must equal "EUR" exactly.
  if (!price || !(*price > 0) || !is_text(member(entry, "currency"), "EUR")) return std::nullopt;
  return price;
}

bool autobuy_ticked(const Json& entry) {
  return json_truthy(member(member(entry, "aiPreferences"), "autoBuy"));
}

JsonObject decide_autobuy(const Json& entry, const Json& analysis, const Json& config, std::uint64_t now_ms) {
  if (!autobuy_ticked(entry)) return outcome("disabled", std::string(kNotTicked));
  if (!autobuy_real_mode(config)) return outcome("disabled", std::string(kSwitchedOff));
  // These three rules judge whether the verdict still applies: it must be complete, recent, and
  // made at the price the entry shows now. They carry no score because none has been read yet.
  if (!is_text(member(analysis, "state"), "done")) return rejected("L’IA n’a pas pu analyser l’annonce.");
  if (!verdict_is_fresh(member(analysis, "at"), now_ms)) return rejected("Avis de l’IA trop ancien.");
  if (!json_loose_equal(member(analysis, "price"), member(entry, "price")))
    return rejected("Le prix a changé depuis l’avis de l’IA.");

  // A missing score is written as an explicit null, whereas the price rules further down leave the
  // score member out.
  const std::optional<double> score = score_from_risk(member(analysis, "riskScore"));
  if (!score) {
    JsonObject decision = rejected("L’IA n’a pas pu donner de note de confiance.");
    decision["score"] = nullptr;
    return decision;
  }
  // Example: a score of 6.5 against the default minimum of 7 is refused, and the reason prints
  // "6.5/10" and "7.0".
  const double minimum = finite_number(member(config, "minGeminiScore")).value_or(kDefaultMinScore);
  if (!(*score >= minimum)) {
    return rejected_with_score("L’IA a noté " + one_decimal_text(*score) + "/10, sous ton minimum de " +
                                   one_decimal_text(minimum) + ".",
                               *score);
  }
  if (!criteria_confirmed(entry, analysis))
    return rejected_with_score("L’IA n’a pas confirmé que l’annonce correspond à ce que tu cherches.",
                               *score);
  // This rule applies only when the entry has a reference photo. Any answer other than "identique"
  // refuses; "différent" gets its own message, and every other answer, including a missing one,
  // gets the "not confirmed" message.
  if (json_truthy(member(entry, "reference")) && !is_text(member(analysis, "referenceMatch"), "identique")) {
    return rejected_with_score(is_text(member(analysis, "referenceMatch"), "différent")
                                   ? "L’article ne correspond pas à ta photo de référence (avis de l’IA)."
                                   : "Correspondance avec ta photo de référence non confirmée par l’IA.",
                               *score);
  }
  // The seller rule runs after the verdict rules, so its refusal still carries the score.
  if (std::optional<std::string> refusal = check_seller(seller_to_check(entry, analysis), config))
    return rejected_with_score(std::move(*refusal), *score);

  // The price rules come last and carry no score.
  const std::optional<double> price = price_in_euros(entry);
  if (!price) return rejected("Prix ou devise non exploitable.");
  if (std::optional<std::string> over = over_maximum_reason(*price, config))
    return rejected(std::move(*over));

  // A non-string model gives an empty id. A light fallback model refuses the purchase unless
  // allowLightFallback is exactly true, as is_true requires.
  const Json& model = member(analysis, "model");
  const std::string_view model_id =
      model.is_string() ? std::string_view(model.get_string()) : std::string_view();
  if (json_truthy(member(analysis, "fallbackFrom")) && is_light_model(model_id) &&
      !is_true(member(config, "allowLightFallback"))) {
    return rejected_with_score("Jugée par un modèle de secours léger (" + std::string(model_id) +
                                   ") : pas d’achat automatique. À toi de décider.",
                               *score);
  }

  // This is reached only when every rule above has passed.
  JsonObject decision = outcome("awaiting_checkout", "Tous tes critères sont remplis : achat en cours…");
  decision["score"] = number_value(*score);
  decision["mode"] = "real";
  return decision;
}

JsonObject decide_purchase(const Json& settings, const Json& entry, const Json& analysis,
                           const AutoBuyUsage& usage, std::uint64_t now_ms) {
  // The freshness refusal replaces whatever decide_autobuy returned, even "disabled", so a stale
  // listing always reports kStaleListing.
  const Json& config = member(settings, "autoBuyConfig");
  JsonObject decision = decide_autobuy(entry, analysis, config, now_ms);
  if (!is_fresh_listing(settings, member(entry, "photoTS"), now_ms))
    decision = rejected(std::string(kStaleListing));
  // Only a decision that would buy is checked against the day's count and budget, so a refused
  // listing never reports daily_limit.
  if (!is_text(decision["state"], "awaiting_checkout")) return decision;
  // Here price_in_euros has already accepted the price, so the value is positive.
  const double price = finite_number(member(entry, "price")).value_or(0);
  if (std::optional<std::string> limit = day_limit_reason(config, usage, price))
    return outcome("daily_limit", std::move(*limit));
  return decision;
}

// Risk 0 gives the top score of 10. Setting at to now_ms makes the verdict 0 ms old. With no model
// or fallbackFrom member, the light-fallback rule cannot refuse, and with no seller member,
// seller_to_check reads the entry's own seller.
Json best_verdict(const Json& entry, std::uint64_t now_ms) {
  JsonObject verdict;
  verdict["state"] = "done";
  verdict["at"] = now_ms;
  verdict["price"] = member(entry, "price");
  verdict["riskScore"] = 0;
  verdict["criteriaMatch"] = "respecte";
  verdict["referenceMatch"] = "identique";
  return verdict;
}

}  // namespace kr
