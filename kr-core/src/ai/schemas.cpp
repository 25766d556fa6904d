#include "ai/schemas.hpp"

#include <cstdlib>
#include <span>
#include <string_view>

namespace kr {

namespace {

enum class Kind { kText, kChoice, kScore, kList };

struct Property {
  std::string_view name;
  Kind kind;
  std::span<const std::string_view> choices;
};

constexpr std::string_view kProductMatch[] = {"oui", "non", "incertain", "sans_recherche"};
constexpr std::string_view kCriteriaMatch[] = {"respecte", "ne_respecte_pas", "indéterminé", "sans_critères"};
constexpr std::string_view kConfidence[] = {"faible", "moyenne", "élevée"};
constexpr std::string_view kReferenceChoices[] = {"identique", "différent", "indéterminé"};

constexpr Property kProperties[] = {
    {"searchedProduct", Kind::kText, {}},
    {"listingProduct", Kind::kText, {}},
    {"productMatch", Kind::kChoice, kProductMatch},
    {"criteriaMatch", Kind::kChoice, kCriteriaMatch},
    {"criteriaExplanation", Kind::kText, {}},
    {"riskScore", Kind::kScore, {}},
    {"confidence", Kind::kChoice, kConfidence},
    {"summary", Kind::kText, {}},
    {"signals", Kind::kList, {}},
    {"checks", Kind::kList, {}},
};

constexpr Property kReferenceMatch = {"referenceMatch", Kind::kChoice, kReferenceChoices};

JsonArray choice_array(const Property& property) {
  JsonArray values;
  for (std::string_view choice : property.choices) values.emplace_back(choice);
  return values;
}

JsonObject strict_property(const Property& property) {
  switch (property.kind) {
    case Kind::kText:
      return {{"type", "string"}};
    case Kind::kChoice:
      return {{"type", "string"}, {"enum", choice_array(property)}};
    case Kind::kScore:
      return {{"type", JsonArray{"integer", "null"}}};
    case Kind::kList:
      return {{"type", "array"}, {"items", JsonObject{{"type", "string"}}}};
  }
  std::abort();
}

JsonObject gemini_property(const Property& property) {
  switch (property.kind) {
    case Kind::kText:
      return {{"type", "STRING"}};
    case Kind::kChoice:
      return {{"type", "STRING"}, {"enum", choice_array(property)}};
    case Kind::kScore:
      return {{"type", "INTEGER"}, {"nullable", true}};
    case Kind::kList:
      return {{"type", "ARRAY"}, {"maxItems", 2}, {"items", JsonObject{{"type", "STRING"}}}};
  }
  std::abort();
}

template <class MakeProperty>
void fill_properties(JsonObject& schema, bool with_reference, MakeProperty make_property) {
  JsonObject properties;
  JsonArray names;
  auto add = [&](const Property& property) {
    properties[property.name] = make_property(property);
    names.emplace_back(property.name);
  };
  for (const Property& property : kProperties) add(property);
  if (with_reference) add(kReferenceMatch);
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(names);
}

}  // namespace

JsonObject verdict_schema(bool with_reference) {
  JsonObject schema{{"type", "object"}};
  fill_properties(schema, with_reference, strict_property);
  schema["additionalProperties"] = false;
  return schema;
}

JsonObject gemini_verdict_schema(bool with_reference) {
  JsonObject schema{{"type", "OBJECT"}};
  fill_properties(schema, with_reference, gemini_property);
  Json ordering = schema.at("required");
  schema["propertyOrdering"] = std::move(ordering);
  return schema;
}

}  // namespace kr
