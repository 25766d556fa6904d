/*
 * Builds a seller record (id, stars, review count, login) from an item's "user" member, says
 * whether an item can still be bought, and checks a seller record against the purchase settings'
 * minimums. check_seller reads the same "stars" and "reviews" fields that seller_from_item writes.
 * Its rules run in a fixed order, and the first one that refuses supplies the returned sentence.
 */
#include "listing/seller.hpp"

#include "base/text.hpp"

#include <cmath>
#include <cstdint>

namespace kr {

namespace {

// True only for a real JSON boolean equal to flag, so a missing member, null or truthy non-boolean
// never counts as true or false.
bool is_exactly(const Json& value, bool flag) {
  return value.is_bool() && value.get_bool() == flag;
}

}  // namespace

std::optional<Json> seller_from_item(const Json& item) {
  const Json& user = member(item, "user");
  // When json_truthy rejects "user", there is no record at all rather than a record of nulls.
  if (!json_truthy(user)) return std::nullopt;

  Json stars = nullptr;
  const Json& reputation = member(user, "feedback_reputation");
  // The reputation is scaled to five stars with one decimal: 0.9 gives round(45)/10 = 4.5.
  if (auto r = finite_number(reputation)) {
    // (r * 5) * 10 in this order: 0.95 scales to exactly 47.5, which rounds up to 4.8.
    stars = number_value(std::round(*r * 5 * 10) / 10);
  } else if (json_truthy(member(user, "positive_feedback_count"))) {
    stars = std::int64_t{5};
  }

  Json reviews = nullptr;
  // Reviews stay null unless feedback_count reads as an integer, which is how check_seller tells
  // an unknown count from zero.
  if (auto n = json_integer(member(user, "feedback_count"))) reviews = *n;

  JsonObject record;
  record["id"] = member(user, "id");
  record["stars"] = std::move(stars);
  record["reviews"] = std::move(reviews);
  record["login"] = member(user, "login");
  return Json(std::move(record));
}

bool item_unavailable(const Json& item) {
  if (!item.is_object()) return true;
  // can_buy must be exactly true: a missing, null or non-boolean value makes the item unavailable.
  if (!is_exactly(member(item, "can_buy"), true)) return true;
  for (std::string_view flag : {"is_closed", "is_hidden", "is_reserved", "is_sold"}) {
    if (json_truthy(member(item, flag))) return true;
  }
  return false;
}

std::optional<std::string> check_seller(const Json& seller, const Json& purchase_settings) {
  const Json& settings = purchase_settings;
  // Settings that are not an object hold no minimum.
  if (!settings.is_object()) return std::nullopt;

  const std::optional<std::int64_t> reviews = json_integer(member(seller, "reviews"));
  const std::optional<double> stars = finite_number(member(seller, "stars"));

  // Active only when allowZeroReviews is exactly false. A known count of 0 is refused; an unknown
  // count is also refused unless requireReviews is exactly false.
  if (is_exactly(member(settings, "allowZeroReviews"), false)) {
    const bool zero = reviews && *reviews == 0;
    const bool unknown_refused = !reviews && !is_exactly(member(settings, "requireReviews"), false);
    if (zero || unknown_refused) return "Vendeur sans évaluation (profil 0 avis rejeté par sécurité).";
  }

  // A missing, non-integer, zero or negative minimum turns this rule off.
  const std::int64_t min_reviews = json_integer(member(settings, "minSellerReviews")).value_or(0);
  if (min_reviews > 0) {
    if (!reviews)
      return "Nombre d’avis du vendeur inconnu (ton minimum : " + integer_text(min_reviews) + ").";
    if (*reviews < min_reviews) {
      return "Vendeur avec seulement " + integer_text(*reviews) +
             " avis (ton minimum : " + integer_text(min_reviews) + ").";
    }
  }

  const std::optional<double> min_stars = finite_number(member(settings, "minSellerStars"));
  if (min_stars && *min_stars > 0) {
    // A star value outside 0..5 is treated like a missing one. The comparison below is strict:
    // with a minimum of 4.5, a seller at 4.4 is refused and one at 4.5 passes.
    if (!stars || *stars < 0 || *stars > 5) {
      return "Étoiles du vendeur inconnues (ton minimum : " + one_decimal_text(*min_stars) + "/5).";
    }
    if (*min_stars > *stars) {
      return "Vendeur noté " + one_decimal_text(*stars) + "/5, sous ton minimum de " +
             one_decimal_text(*min_stars) + "/5.";
    }
  }
  return std::nullopt;
}

}  // namespace kr
