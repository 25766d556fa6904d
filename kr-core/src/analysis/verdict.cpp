/*
 * Checks a provider's JSON answer and reduces it to the verdict that is stored. validate_verdict
 * refuses an answer that lacks a required field or holds a value outside its fixed list, and
 * requires referenceMatch only when a reference was compared. When a search was given, it
 * overrides criteriaMatch from productMatch. Every text is cut to a fixed length, and
 * short_text_list applies the same type rule and cut to signals and checks.
 */
#include "analysis/verdict.hpp"

#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace kr {

namespace {

// The match is exact: accents and case must agree, and a non-string value never matches.
template <std::size_t N>
bool one_of(const Json& value, const std::array<std::string_view, N>& allowed) {
  return value.is_string() && std::find(allowed.begin(), allowed.end(), value.get_string()) != allowed.end();
}

constexpr std::array<std::string_view, 3> kConfidences = {"faible", "moyenne", "élevée"};
constexpr std::array<std::string_view, 4> kCriteria = {"respecte", "ne_respecte_pas", "indéterminé",
                                                       "sans_critères"};
constexpr std::array<std::string_view, 3> kReferenceMatches = {"identique", "différent", "indéterminé"};
constexpr std::array<std::string_view, 4> kProductMatches = {"oui", "non", "incertain", "sans_recherche"};

// riskScore must be present. null is accepted; a number passes only when json_integer reads it as
// a whole value from 0 to 100, so 42 passes and 101 fails.
bool risk_score_ok(const JsonObject& answer) {
  const Json* score = answer.if_contains("riskScore");
  if (score == nullptr) return false;
  if (score->is_null()) return true;
  if (!score->is_number()) return false;
  const auto whole = json_integer(*score);
  return whole && *whole >= 0 && *whole <= 100;
}

// A missing or non-string product reads as empty, which selects the shorter explanations below.
std::string product_text(const Json& value) {
  if (!value.is_string()) return "";
  return first_chars(trim_white_space(value.get_string()), 80);
}

}  // namespace

// One non-string element refuses the whole list, even beyond the two that are kept. Example: ["a",
// "b", "c"] gives ["a", "b"], each cut to 160 characters; ["a", 3] is unusable.
Result<JsonArray> short_text_list(const Json& answer, std::string_view name) {
  const Json& list = member(answer, name);
  if (!list.is_array()) return std::unexpected(std::string(kVerdictUnusable));
  const JsonArray& all = list.get_array();
  if (!std::all_of(all.begin(), all.end(), [](const Json& e) { return e.is_string(); })) {
    return std::unexpected(std::string(kVerdictUnusable));
  }
  JsonArray out;
  for (std::size_t i = 0; i < all.size() && i < 2; ++i)
    out.emplace_back(first_chars(all[i].get_string(), 160));
  return out;
}

Result<JsonObject> validate_verdict(const Json& answer, bool reference_compared, bool search_given) {
  const auto unusable = [] { return std::unexpected(std::string(kVerdictUnusable)); };
  if (!answer.is_object()) return unusable();
  const JsonObject& fields = answer.get_object();
  if (!risk_score_ok(fields) || !one_of(member(answer, "confidence"), kConfidences) ||
      !member(answer, "summary").is_string() || !one_of(member(answer, "criteriaMatch"), kCriteria) ||
      !member(answer, "criteriaExplanation").is_string()) {
    return unusable();
  }
  if (reference_compared && !one_of(member(answer, "referenceMatch"), kReferenceMatches)) {
    return std::unexpected(std::string(kVerdictReferenceMissing));
  }
  const std::string listing = product_text(member(answer, "listingProduct"));
  const std::string searched = product_text(member(answer, "searchedProduct"));
  const Json& product_match = member(answer, "productMatch");
  // Empty when the answer gave no accepted value.
  const std::string_view product = one_of(product_match, kProductMatches)
                                       ? std::string_view(product_match.get_string())
                                       : std::string_view();

  std::string criteria(member(answer, "criteriaMatch").get_string());
  std::string explanation(member(answer, "criteriaExplanation").get_string());
  // Only a confirmed "oui" keeps the model's criteria when a search was given. "non" forces
  // ne_respecte_pas with an explanation naming the products that are known. Any other value, or
  // none, lowers respecte and sans_critères to indéterminé; ne_respecte_pas and indéterminé keep
  // the model's explanation.
  if (search_given && product != "oui") {
    if (product == "non") {
      criteria = "ne_respecte_pas";
      if (listing.empty()) {
        explanation = "Hors recherche : l’annonce ne vend pas le produit cherché.";
      } else if (searched.empty()) {
        explanation = "Hors recherche : l’annonce vend « " + listing + " ».";
      } else {
        explanation =
            "Hors recherche : l’annonce vend « " + listing + " », tu cherches « " + searched + " ».";
      }
    } else if (criteria == "respecte" || criteria == "sans_critères") {
      criteria = "indéterminé";
      explanation = "Produit cherché non confirmé" +
                    (listing.empty() ? std::string() : " (l’annonce vend « " + listing + " »)") + ".";
    }
  }

  JsonObject verdict;
  verdict["criteriaMatch"] = std::move(criteria);
  // The cut comes after the override, so rewritten explanations are limited to 300 characters too.
  verdict["criteriaExplanation"] = first_chars(explanation, 300);
  if (search_given) {
    // An answer without an accepted productMatch is stored as incertain.
    verdict["productMatch"] = product.empty() ? std::string_view("incertain") : product;
    verdict["listingProduct"] = listing;
    verdict["searchedProduct"] = searched;
  }
  // risk_score_ok already proved the member present, so the dereference holds; the value is copied
  // as given, null included.
  verdict["riskScore"] = *fields.if_contains("riskScore");
  verdict["confidence"] = member(answer, "confidence");
  verdict["summary"] = first_chars(member(answer, "summary").get_string(), 280);
  // The lists are checked after the rest of the verdict is built, yet a bad list still makes the
  // whole answer unusable.
  auto signals = short_text_list(answer, "signals");
  if (!signals) return std::unexpected(std::move(signals.error()));
  auto checks = short_text_list(answer, "checks");
  if (!checks) return std::unexpected(std::move(checks.error()));
  verdict["signals"] = std::move(*signals);
  verdict["checks"] = std::move(*checks);
  if (reference_compared) verdict["referenceMatch"] = member(answer, "referenceMatch");
  return verdict;
}

}  // namespace kr
