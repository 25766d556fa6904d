#include "ai/schemas.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

TEST(VerdictSchemaTest, StrictSchemaWithoutReferenceExactly) {
  EXPECT_EQ(
      write_json(verdict_schema(false)),
      R"({"type":"object","properties":{"searchedProduct":{"type":"string"},"listingProduct":{"type":"string"},)"
      R"("productMatch":{"type":"string","enum":["oui","non","incertain","sans_recherche"]},)"
      R"("criteriaMatch":{"type":"string","enum":["respecte","ne_respecte_pas","indéterminé","sans_critères"]},)"
      R"("criteriaExplanation":{"type":"string"},"riskScore":{"type":["integer","null"]},)"
      R"("confidence":{"type":"string","enum":["faible","moyenne","élevée"]},"summary":{"type":"string"},)"
      R"("signals":{"type":"array","items":{"type":"string"}},"checks":{"type":"array","items":{"type":"string"}}},)"
      R"("required":["searchedProduct","listingProduct","productMatch","criteriaMatch","criteriaExplanation",)"
      R"("riskScore","confidence","summary","signals","checks"],"additionalProperties":false})");
}

TEST(VerdictSchemaTest, StrictSchemaWithReferenceExactly) {
  EXPECT_EQ(
      write_json(verdict_schema(true)),
      R"({"type":"object","properties":{"searchedProduct":{"type":"string"},"listingProduct":{"type":"string"},)"
      R"("productMatch":{"type":"string","enum":["oui","non","incertain","sans_recherche"]},)"
      R"("criteriaMatch":{"type":"string","enum":["respecte","ne_respecte_pas","indéterminé","sans_critères"]},)"
      R"("criteriaExplanation":{"type":"string"},"riskScore":{"type":["integer","null"]},)"
      R"("confidence":{"type":"string","enum":["faible","moyenne","élevée"]},"summary":{"type":"string"},)"
      R"("signals":{"type":"array","items":{"type":"string"}},"checks":{"type":"array","items":{"type":"string"}},)"
      R"("referenceMatch":{"type":"string","enum":["identique","différent","indéterminé"]}},)"
      R"("required":["searchedProduct","listingProduct","productMatch","criteriaMatch","criteriaExplanation",)"
      R"("riskScore","confidence","summary","signals","checks","referenceMatch"],"additionalProperties":false})");
}

TEST(VerdictSchemaTest, GeminiSchemaWithoutReferenceExactly) {
  EXPECT_EQ(
      write_json(gemini_verdict_schema(false)),
      R"({"type":"OBJECT","properties":{"searchedProduct":{"type":"STRING"},"listingProduct":{"type":"STRING"},)"
      R"("productMatch":{"type":"STRING","enum":["oui","non","incertain","sans_recherche"]},)"
      R"("criteriaMatch":{"type":"STRING","enum":["respecte","ne_respecte_pas","indéterminé","sans_critères"]},)"
      R"("criteriaExplanation":{"type":"STRING"},"riskScore":{"type":"INTEGER","nullable":true},)"
      R"("confidence":{"type":"STRING","enum":["faible","moyenne","élevée"]},"summary":{"type":"STRING"},)"
      R"("signals":{"type":"ARRAY","maxItems":2,"items":{"type":"STRING"}},)"
      R"("checks":{"type":"ARRAY","maxItems":2,"items":{"type":"STRING"}}},)"
      R"("required":["searchedProduct","listingProduct","productMatch","criteriaMatch","criteriaExplanation",)"
      R"("riskScore","confidence","summary","signals","checks"],)"
      R"("propertyOrdering":["searchedProduct","listingProduct","productMatch","criteriaMatch",)"
      R"("criteriaExplanation","riskScore","confidence","summary","signals","checks"]})");
}

TEST(VerdictSchemaTest, GeminiSchemaWithReferenceExactly) {
  EXPECT_EQ(
      write_json(gemini_verdict_schema(true)),
      R"({"type":"OBJECT","properties":{"searchedProduct":{"type":"STRING"},"listingProduct":{"type":"STRING"},)"
      R"("productMatch":{"type":"STRING","enum":["oui","non","incertain","sans_recherche"]},)"
      R"("criteriaMatch":{"type":"STRING","enum":["respecte","ne_respecte_pas","indéterminé","sans_critères"]},)"
      R"("criteriaExplanation":{"type":"STRING"},"riskScore":{"type":"INTEGER","nullable":true},)"
      R"("confidence":{"type":"STRING","enum":["faible","moyenne","élevée"]},"summary":{"type":"STRING"},)"
      R"("signals":{"type":"ARRAY","maxItems":2,"items":{"type":"STRING"}},)"
      R"("checks":{"type":"ARRAY","maxItems":2,"items":{"type":"STRING"}},)"
      R"("referenceMatch":{"type":"STRING","enum":["identique","différent","indéterminé"]}},)"
      R"("required":["searchedProduct","listingProduct","productMatch","criteriaMatch","criteriaExplanation",)"
      R"("riskScore","confidence","summary","signals","checks","referenceMatch"],)"
      R"("propertyOrdering":["searchedProduct","listingProduct","productMatch","criteriaMatch",)"
      R"("criteriaExplanation","riskScore","confidence","summary","signals","checks","referenceMatch"]})");
}

TEST(VerdictSchemaTest, ReferenceMatchOnlyInTheReferenceVariant) {
  for (bool with_reference : {false, true}) {
    for (const JsonObject& schema : {verdict_schema(with_reference), gemini_verdict_schema(with_reference)}) {
      const std::size_t expected = with_reference ? 11 : 10;
      const auto& properties = schema.at("properties").as_object();
      const auto& required = schema.at("required").as_array();
      ASSERT_EQ(properties.size(), expected);
      ASSERT_EQ(required.size(), expected);
      EXPECT_EQ(required.back(), with_reference ? "referenceMatch" : "checks");
      EXPECT_EQ(properties.contains("referenceMatch"), with_reference);
      if (with_reference) {
        EXPECT_EQ(write_json(properties.at("referenceMatch").at("enum")),
                  R"(["identique","différent","indéterminé"])");
      }
    }
    const JsonObject gemini = gemini_verdict_schema(with_reference);
    EXPECT_EQ(gemini.at("propertyOrdering"), gemini.at("required"));
    const std::string strict_text = write_json(verdict_schema(with_reference));
    EXPECT_EQ(strict_text.find("maxItems"), std::string::npos);
    EXPECT_EQ(strict_text.find("nullable"), std::string::npos);
    const std::string gemini_text = write_json(gemini);
    EXPECT_EQ(gemini_text.find("additionalProperties"), std::string::npos);
    EXPECT_EQ(gemini_text.find("\"null\""), std::string::npos);
  }
}

}  // namespace
}  // namespace kr
