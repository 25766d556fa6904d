/*
 * Table-driven tests for the seller rules of a listing. seller_from_item condenses an item's user
 * object into a record of id, stars, reviews and login, and item_unavailable decides whether an
 * item can be bought. check_seller compares such a record with the user's settings and returns the
 * sentence of the first rule that refuses. Rows are parsed with json_literal and compared against
 * write_json output or the exact French text, so field order and number formatting are fixed too.
 * The last test feeds a derived record straight into check_seller.
 */
#include "listing/seller.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

using test::json_literal;

TEST(SellerFromItem, CondensesTheUser) {
  struct Case {
    std::string item;
    std::string record;  // empty: none
  };
  // A user of true yields an all-null record, while false, an empty string, a missing user or a
  // non-object item yield no record at all.
  const Case cases[] = {
      {R"({"user":{"id":77,"login":"marie","feedback_reputation":0.97,"feedback_count":12}})",
       R"({"id":77,"stars":4.9,"reviews":12,"login":"marie"})"},
      {R"({"user":{"id":1,"feedback_reputation":0.95}})",
       R"({"id":1,"stars":4.8,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"feedback_reputation":1.0}})", R"({"id":1,"stars":5,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"feedback_reputation":0}})", R"({"id":1,"stars":0,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"feedback_reputation":0.84}})",
       R"({"id":1,"stars":4.2,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"feedback_reputation":"0.9","positive_feedback_count":3}})",
       R"({"id":1,"stars":5,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"positive_feedback_count":3}})",
       R"({"id":1,"stars":5,"reviews":null,"login":null})"},
      {R"({"user":{"id":1,"positive_feedback_count":0}})",
       R"({"id":1,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":{"id":"a","login":["x"],"feedback_count":12.5}})",
       R"({"id":"a","stars":null,"reviews":null,"login":["x"]})"},
      {R"({"user":{"feedback_count":"12"}})", R"({"id":null,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":{"feedback_count":12.0}})", R"({"id":null,"stars":null,"reviews":12,"login":null})"},
      {R"({"user":{"feedback_count":9007199254740992}})",
       R"({"id":null,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":{"feedback_count":9007199254740991}})",
       R"({"id":null,"stars":null,"reviews":9007199254740991,"login":null})"},
      {R"({"user":{"feedback_count":-9007199254740991}})",
       R"({"id":null,"stars":null,"reviews":-9007199254740991,"login":null})"},
      {R"({"user":{"feedback_count":-9007199254740992}})",
       R"({"id":null,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":true})", R"({"id":null,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":{}})", R"({"id":null,"stars":null,"reviews":null,"login":null})"},
      {R"({"user":false})", ""},
      {R"({"user":""})", ""},
      {R"({})", ""},
      {R"([1])", ""},
  };
  for (const Case& c : cases) {
    const std::optional<Json> record = seller_from_item(json_literal(c.item));
    if (c.record.empty()) {
      EXPECT_FALSE(record.has_value()) << c.item;
    } else {
      // ASSERT ends the test here so that *record is never read from an empty optional.
      ASSERT_TRUE(record.has_value()) << c.item;
      EXPECT_EQ(write_json(*record), c.record) << c.item;
    }
  }
}

// Only an object whose can_buy is exactly the boolean true is available; "true", 1 and null are
// not. is_closed, is_hidden, is_reserved and is_sold must then be falsy: false, 0, "" and null
// pass, while 1, true, "yes" and even an empty object make the item unavailable.
TEST(ItemUnavailable, OnlyExactlyBuyableItemsAreAvailable) {
  struct Case {
    std::string item;
    bool unavailable;
  };
  const Case cases[] = {
      {R"({"can_buy":true})", false},
      {R"({"can_buy":true,"is_closed":false,"is_hidden":0,"is_reserved":"","is_sold":null})", false},
      {R"({"can_buy":true,"is_sold":1})", true},
      {R"({"can_buy":true,"is_closed":true})", true},
      {R"({"can_buy":true,"is_hidden":"yes"})", true},
      {R"({"can_buy":true,"is_reserved":{}})", true},
      {R"({"can_buy":"true"})", true},
      {R"({"can_buy":1})", true},
      {R"({"can_buy":null})", true},
      {R"({"can_buy":false})", true},
      {R"({})", true},
      {R"([{"can_buy":true}])", true},
      {R"(true)", true},
  };
  for (const Case& c : cases) EXPECT_EQ(item_unavailable(json_literal(c.item)), c.unavailable) << c.item;
}

TEST(CheckSeller, FirstRefusingRuleGivesItsSentence) {
  struct Case {
    std::string seller, settings;
    std::string message;  // empty: passes
  };
  // Every row that trips the zero-review rule expects this one sentence, whatever the other
  // settings.
  const std::string no_reviews = "Vendeur sans évaluation (profil 0 avis rejeté par sécurité).";
  const Case cases[] = {
      // Zero or unknown reviews.
      {R"({"stars":5,"reviews":0})", R"({"allowZeroReviews":false})", no_reviews},
      {R"({"stars":5,"reviews":0})",
       R"({"allowZeroReviews":false,"minSellerReviews":0,"requireReviews":false})", no_reviews},
      {R"({"stars":5,"reviews":null})", R"({"allowZeroReviews":false})", no_reviews},
      {R"({"stars":5,"reviews":"3"})", R"({"allowZeroReviews":false,"requireReviews":0})", no_reviews},
      {R"({"stars":5,"reviews":null})", R"({"allowZeroReviews":false,"requireReviews":false})", ""},
      {R"({"stars":5,"reviews":0})", R"({"allowZeroReviews":0})", ""},
      {R"({"stars":5,"reviews":0})", R"({"allowZeroReviews":true,"minSellerReviews":0})", ""},
      {R"({"stars":5,"reviews":0})", R"({})", ""},
      {R"({"stars":5,"reviews":1})", R"({"allowZeroReviews":false})", ""},
      // Minimum reviews.
      {R"({"reviews":3})", R"({"minSellerReviews":10})", "Vendeur avec seulement 3 avis (ton minimum : 10)."},
      {R"({"reviews":0})", R"({"minSellerReviews":1})", "Vendeur avec seulement 0 avis (ton minimum : 1)."},
      {R"({"reviews":null})", R"({"minSellerReviews":10})",
       "Nombre d’avis du vendeur inconnu (ton minimum : 10)."},
      {R"({"reviews":3.5})", R"({"minSellerReviews":10.0})",
       "Nombre d’avis du vendeur inconnu (ton minimum : 10)."},
      {R"({"reviews":10})", R"({"minSellerReviews":10})", ""},
      {R"({"reviews":3})", R"({"minSellerReviews":2.5})", ""},
      {R"({"reviews":3})", R"({"minSellerReviews":"10"})", ""},
      {R"({"reviews":3})", R"({"minSellerReviews":-4})", ""},
      // Minimums and counts below 2^53 in magnitude only.
      {R"({"reviews":3})", R"({"minSellerReviews":9007199254740991})",
       "Vendeur avec seulement 3 avis (ton minimum : 9007199254740991)."},
      {R"({"reviews":3})", R"({"minSellerReviews":9007199254740992})", ""},
      {R"({"reviews":9007199254740992})", R"({"minSellerReviews":5})",
       "Nombre d’avis du vendeur inconnu (ton minimum : 5)."},
      // Minimum stars.
      {R"({"stars":4.2,"reviews":9})", R"({"minSellerStars":4.5})",
       "Vendeur noté 4,2/5, sous ton minimum de 4,5/5."},
      {R"({"stars":3,"reviews":9})", R"({"minSellerStars":4})", "Vendeur noté 3/5, sous ton minimum de 4/5."},
      {R"({"stars":4.5,"reviews":9})", R"({"minSellerStars":4.5})", ""},
      {R"({"stars":null})", R"({"minSellerStars":4.5})",
       "Étoiles du vendeur inconnues (ton minimum : 4,5/5)."},
      {R"({"stars":7})", R"({"minSellerStars":4.5})", "Étoiles du vendeur inconnues (ton minimum : 4,5/5)."},
      {R"({"stars":-1})", R"({"minSellerStars":4})", "Étoiles du vendeur inconnues (ton minimum : 4/5)."},
      {R"({"stars":"5"})", R"({"minSellerStars":4})", "Étoiles du vendeur inconnues (ton minimum : 4/5)."},
      {R"({"stars":0})", R"({"minSellerStars":0})", ""},
      // A minimum of 0 is none, even for unknown stars; 0 and 5 are known stars, just past them is not.
      {R"({"stars":null})", R"({"minSellerStars":0})", ""},
      {R"({"stars":0})", R"({"minSellerStars":0.1})", "Vendeur noté 0/5, sous ton minimum de 0,1/5."},
      {R"({"stars":-0.1})", R"({"minSellerStars":0.1})",
       "Étoiles du vendeur inconnues (ton minimum : 0,1/5)."},
      {R"({"stars":5})", R"({"minSellerStars":4.5})", ""},
      {R"({"stars":5})", R"({"minSellerStars":5})", ""},
      {R"({"stars":5.1})", R"({"minSellerStars":4.5})",
       "Étoiles du vendeur inconnues (ton minimum : 4,5/5)."},
      {R"({"stars":4.9})", R"({"minSellerStars":5})", "Vendeur noté 4,9/5, sous ton minimum de 5/5."},
      {R"({"stars":0})", R"({"minSellerStars":"4"})", ""},
      // Order: zero reviews, then reviews, then stars.
      {R"({"stars":1,"reviews":0})", R"({"allowZeroReviews":false,"minSellerReviews":5,"minSellerStars":4})",
       no_reviews},
      {R"({"stars":1,"reviews":2})", R"({"minSellerReviews":5,"minSellerStars":4})",
       "Vendeur avec seulement 2 avis (ton minimum : 5)."},
      // Settings that are not an object hold no minimum.
      {R"({"stars":null,"reviews":0})", R"(null)", ""},
      {R"({"stars":null,"reviews":0})", R"([{"allowZeroReviews":false}])", ""},
      // Any object with stars and reviews can be checked.
      {R"(null)", R"({"minSellerStars":1})", "Étoiles du vendeur inconnues (ton minimum : 1/5)."},
  };
  for (const Case& c : cases) {
    const std::optional<std::string> refusal = check_seller(json_literal(c.seller), json_literal(c.settings));
    if (c.message.empty()) {
      // value_or("") prints the refusal text when a row that should pass is refused.
      EXPECT_FALSE(refusal.has_value()) << c.seller << " " << c.settings << ": " << refusal.value_or("");
    } else {
      // When check_seller passes, the comparison fails against "(passes)", so the failure shows
      // that nothing was refused.
      EXPECT_EQ(refusal.value_or("(passes)"), c.message) << c.seller << " " << c.settings;
    }
  }
}

TEST(CheckSeller, WorksOnTheRecordDerivedFromAnItem) {
  const auto seller =
      seller_from_item(json_literal(R"({"user":{"id":1,"feedback_reputation":0.84,"feedback_count":40}})"));
  ASSERT_TRUE(seller.has_value());
  EXPECT_EQ(check_seller(*seller, json_literal(R"({"minSellerStars":4.5,"minSellerReviews":20})")),
            "Vendeur noté 4,2/5, sous ton minimum de 4,5/5.");
  EXPECT_EQ(check_seller(*seller, json_literal(R"({"minSellerStars":4.2,"minSellerReviews":40})")),
            std::nullopt);
}

}  // namespace
}  // namespace kr
