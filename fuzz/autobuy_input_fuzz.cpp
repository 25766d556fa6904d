// The input of autobuy.configure and autobuy.cancel, as the extension sends it:
// {"config": <the submitted rules>, "purchaseId": ..., "info": ...}. Nothing crashes; a refused
// configuration names one of the known checks, and an accepted one is stored in a form that the same
// checks accept again, unchanged; a purchase id or a domain is either refused with its own text or safe to
// put in the cancel request's address.
#include "fuzz_check.hpp"

#include "autobuy/cancel_request.hpp"
#include "autobuy/configure.hpp"
#include "base/text.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <array>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const Result<Json> input = read_json(fuzz::as_text(data, size));
  if (!input) return 0;

  static constexpr std::array<std::string_view, 7> kRefusals{
      "Budget total maximum entre 0,01 € et 500 €.",
      "Limite quotidienne entre 1 et 50.",
      "Note de confiance minimale entre 1 et 10.",
      "Budget du jour entre 1 € et 2 000 €, ou vide pour aucun plafond.",
      "Moyen de paiement non reconnu : seules les cartes enregistrées sur Vinted peuvent être choisies.",
      "Choisis d’abord le moyen de paiement par défaut.",
      "Le moyen de secours doit être différent du moyen par défaut.",
  };
  const Result<JsonObject> record = autobuy_config_record(member(*input, "config"));
  if (!record) {
    KR_FUZZ_CHECK(std::find(kRefusals.begin(), kRefusals.end(), record.error()) != kRefusals.end());
  } else {
    const Result<JsonObject> again = autobuy_config_record(Json(*record));
    KR_FUZZ_CHECK(again.has_value());
    // A seller minimum that was not a number is stored as null, which reads back as its default.
    JsonObject expected = *record;
    if (expected.at("minSellerStars").is_null()) expected["minSellerStars"] = 4.0;
    if (expected.at("minSellerReviews").is_null()) expected["minSellerReviews"] = 5.0;
    // A card's label is redacted and cut again on each reading, which may redact what the first cut left;
    // it keeps its card and its length.
    for (const std::string_view card : {"paymentDefault", "paymentFallback"}) {
      if (!expected.contains(card) || !expected.at(card).is_object()) continue;
      const Json& label_again = member(member(*again, card), "label");
      KR_FUZZ_CHECK(label_again.is_string() && label_again.get_string().size() <= 4 * 40);
      KR_FUZZ_CHECK(first_chars(label_again.get_string(), 40) == label_again.get_string());
      expected[card].as_object()["label"] = label_again;
    }
    KR_FUZZ_CHECK(write_json(*again) == write_json(expected));
  }

  const Result<std::string> id = checked_purchase_id(json_text(member(*input, "purchaseId")));
  if (!id) {
    KR_FUZZ_CHECK(id.error() == kBadPurchaseId);
  } else {
    KR_FUZZ_CHECK(!id->empty() && *id != "." && *id != "..");
    KR_FUZZ_CHECK(id->find_first_of("/?#") == std::string::npos);
    KR_FUZZ_CHECK(trim_white_space(*id) == *id);
  }

  const Result<std::string> domain = cancel_domain(member(*input, "info"));
  if (!domain) {
    KR_FUZZ_CHECK(domain.error() == kBadCancelDomain);
  } else {
    KR_FUZZ_CHECK(is_marketplace_domain(*domain));
  }
  return 0;
}
