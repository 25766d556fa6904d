/*
 * Tests `summarize_response`, which turns a parsed marketplace answer into a small JSON object for
 * a named step, together with the helpers `redact_value` and `push_redacted_message` that it
 * relies on. A summary always starts from the answer's top-level member names, code and error
 * messages. Depending on the step name it adds item, conversation, transaction, payment or
 * checkout members. Every copied text goes through redaction (addresses become "[email]", long
 * digit runs "[n°]", links "[adresse]") and is then cut to a fixed length. Name lists and message
 * lists are capped, and the tests pin each cap at its bound.
 */
#include "checkout/redacted_values.hpp"
#include "checkout/response_summary.hpp"
#include "support/growth.hpp"
#include "support/json_literal.hpp"
#include "support/marketplace_fakes.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace kr {
namespace {

using test::json_literal;

std::string summary(std::string_view step, std::string_view answer) {
  // Writes the summary as JSON text so each case compares one string.
  return write_json(summarize_response(step, json_literal(answer)));
}

TEST(RedactedValues, ValuesAndMessages) {
  // Null gives an empty text, a long number is masked as "[n°]", and a boolean is written as its
  // word.
  EXPECT_EQ(redact_value(nullptr), "");
  EXPECT_EQ(redact_value(12345678), "[n°]");
  EXPECT_EQ(redact_value(true), "true");
  std::vector<std::string> lines;
  // A blank message and a message that is not a string add nothing.
  push_redacted_message(lines, Json("   "), Json("f"));
  push_redacted_message(lines, Json(3), Json());
  EXPECT_TRUE(lines.empty());
  push_redacted_message(lines, Json("refusé"), Json("card"));
  // The same line twice is kept once.
  push_redacted_message(lines, Json("refusé"), Json("card"));
  // An empty field drops the "field : " prefix, giving a separate line.
  push_redacted_message(lines, Json("refusé"), Json(""));
  EXPECT_EQ(lines, (std::vector<std::string>{"card : refusé", "refusé"}));
}

TEST(ResponseSummary, CommonMembers) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  // Answers that are not objects give {}. Keys stop at 12 in answer order. A code is written only
  // when it is a number, and 12.0 prints as 12. Messages skip repeats and non-texts and stop at 5.
  // A validation error yields one line for its value and one for its error, each with the field
  // prefix.
  const Case cases[] = {
      {"[1]", "{}"},
      {R"("text")", "{}"},
      {"null", "{}"},
      {"{}", R"({"keys":[]})"},
      {R"({"a":1,"b":2,"c":3,"d":4,"e":5,"f":6,"g":7,"h":8,"i":9,"j":10,"k":11,"l":12,"m":13})",
       R"({"keys":["a","b","c","d","e","f","g","h","i","j","k","l"]})"},
      {R"({"code":"12"})", R"({"keys":["code"]})"},
      {R"({"code":12.0})", R"({"keys":["code"],"code":12})"},
      {R"({"code":1.5})", R"({"keys":["code"],"code":1.5})"},
      {R"({"message":"T","errors":[{"field":"F","message":"T"},"T",5]})",
       R"({"keys":["message","errors"],"messages":["T","F : T"]})"},
      {R"({"errors":["a","b","c","d","e","f","g"]})",
       R"({"keys":["errors"],"messages":["a","b","c","d","e"]})"},
      {R"({"error":"écrire à jean.dupont@mail.example.fr, carte 4970 1012 3456 7890"})",
       R"({"keys":["error"],"messages":["écrire à [email], carte [n°]"]})"},
      {R"({"validation_errors":[{"field":"zip","value":"bad","error":"x"}]})",
       R"({"keys":["validation_errors"],"messages":["zip : bad","zip : x"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary("other", c.answer), c.expected) << c.answer;
}

TEST(ResponseSummary, GrowsLinearlyWithAnErrorsArrayOfDistinctTexts) {
  const auto answer = [](std::size_t n) {
    JsonArray texts;
    // The texts are distinct, so no repeat check can cut the work short, and only the first five
    // reach the summary.
    for (std::size_t i = 0; i < n; ++i) texts.emplace_back("erreur " + std::to_string(100'000 + i));
    return Json(JsonObject{{"errors", std::move(texts)}});
  };
  const double growth = test::growth_ratio(
      answer,
      [](const Json& value) {
        const JsonObject s = summarize_response("payment", value);
        EXPECT_EQ(write_json(s.at("messages")),
                  R"(["erreur 100000","erreur 100001","erreur 100002","erreur 100003","erreur 100004"])");
      },
      2'000);
  // The work done over the growing errors array must stay under the linear growth bound that the
  // support helper defines.
  EXPECT_LT(growth, test::kLinearGrowthBound);
}

TEST(ResponseSummary, StepMembers) {
  struct Case {
    const char* step;
    const char* answer;
    const char* expected;
  };
  // Cases: `is_closed` 1 counts as closed. A `status_id` written as a string and a review count of
  // 1.5 both give null. A transaction id of 0 is no purchase id. A numeric transaction status is
  // written as text, "230". A status that is an array is named "array(2)". A link inside an action
  // type is redacted.
  const Case cases[] = {
      {"item", R"({"item":{"is_closed":1,"is_reserved":false,"status_id":2,"user":{"feedback_count":12}}})",
       R"({"keys":["item"],"closed":true,"reserved":false,"hidden":false,"stateId":2,"sellerReviews":12})"},
      {"item", R"({"item":{"status_id":"2","user":{"feedback_count":1.5}}})",
       R"({"keys":["item"],"closed":false,"reserved":false,"hidden":false,"stateId":null,"sellerReviews":null})"},
      {"conversation", R"({"conversation":{"transaction":{"id":5,"status":"pending"}}})",
       R"({"keys":["conversation"],"hasPurchaseId":true,"transactionStatus":"pending"})"},
      {"conversation", R"({"transaction_id":0})", R"({"keys":["transaction_id"],"hasPurchaseId":false})"},
      {"transaction", R"({"transaction":{"status":230,"id":1,"buyer":{}}})",
       R"({"keys":["transaction"],"transactionStatus":"230","transactionKeys":["status","id","buyer"]})"},
      {"transaction", R"({"transaction":[]})", R"({"keys":["transaction"],"transactionKeys":[]})"},
      {"payment_continue",
       R"({"payment":{"status":"success","navigation":{"url":"x"}},"action":{"type":"three_ds"}})",
       R"({"keys":["payment","action"],"paymentStatus":"success","actionType":"three_ds","hasNavigation":true})"},
      {"payment", R"({"code":0})",
       R"({"keys":["code"],"code":0,"paymentStatus":null,"actionType":null,"hasNavigation":false})"},
      // Copied members never carry the marketplace's text whole.
      {"payment",
       R"({"payment":{"status":["a","b"]},"action":{"type":"redirect https://bank.example/3ds?card=1"}})",
       R"j({"keys":["payment","action"],"paymentStatus":"array(2)","actionType":"redirect [adresse]","hasNavigation":false})j"},
      {"cancel", R"({"payment":{"status":"x"}})", R"({"keys":["payment"]})"},
      // Only names beginning with "payment" are payment steps.
      {"checkout", R"({"payment":{"status":"x"}})", R"({"keys":["payment"]})"},
      {"unknown_step", R"({"payment":{"status":"x"}})", R"({"keys":["payment"]})"},
      {"paymen", R"({"payment":{"status":"x"}})", R"({"keys":["payment"]})"},
  };
  // Step and answer both go into the failure message, since several cases share a step.
  for (const auto& c : cases) EXPECT_EQ(summary(c.step, c.answer), c.expected) << c.step << " " << c.answer;
}

TEST(ResponseSummary, CheckoutMembers) {
  struct Case {
    const char* answer;
    const char* expected;
  };
  // A components value that is not an object gives an empty list and paymentMethod "absent". In
  // the large case, `is_valid` false is an issue but the string "false" is not, and a null error
  // message is skipped. The 41-character `method` is passed over, so "visa" from `code` is the
  // payment method. `selected` has no kind, so `selected_id` is written.
  const Case cases[] = {
      {R"({"checkout":{"components":{"payment_method":[]}}})",
       R"({"keys":["checkout"],"hasChecksum":false,"components":["payment_method"],"paymentsAvailable":null,)"
       R"("paymentMethod":"object","shippingParts":[]})"},
      {R"({"checkout":{"checksum":"c","components":5}})",
       R"({"keys":["checkout"],"hasChecksum":true,"components":[],"paymentsAvailable":null,"paymentMethod":"absent","shippingParts":[]})"},
      {R"({"checkout":{"components":{"pay_button_v2":{"total":{"price":{"amount":12.5}},"payments_available":{"a":1}},)"
       R"("shipping_pickup_details":null,"additional_service":{"is_valid":false},"x":{"is_valid":"false"},)"
       R"("y":{"errors":[{"message":null},{"message":"Adresse incomplète"}]},"payment_method":{"type":"card","code":"visa",)"
       R"("method":")"
       "0123456789012345678901234567890123456789X"
       R"(","selected":{"foo":1},"selected_id":123}}}})",
       R"({"keys":["checkout"],"hasChecksum":false,"components":["pay_button_v2","shipping_pickup_details",)"
       R"j("additional_service","x","y","payment_method"],"paymentsAvailable":"object(1)","total":"12.5",)j"
       R"("issues":["additional_service : invalide","y : Adresse incomplète"],)"
       R"("paymentMethodKeys":["type","code","method","selected","selected_id"],"paymentMethod":"visa",)"
       R"("selectedPaymentId":"123","shippingParts":["shipping_pickup_details","additional_service"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(summary("checkout_build", c.answer), c.expected) << c.answer;

  // A payment_method that is not an object is named by its JSON type.
  const std::pair<const char*, const char*> types[] = {
      {"null", "null"},        {"true", "boolean"}, {"0", "number"},       {"-1.5", "number"},
      {R"("card")", "string"}, {"[1]", "object"},   {R"({})", "(object)"},
  };
  for (const auto& [value, type] : types) {
    const JsonObject s = summarize_response(
        "checkout_update",
        json_literal(std::string(R"({"checkout":{"components":{"payment_method":)") + value + "}}}"));
    const Json* written = s.if_contains("paymentMethod");
    EXPECT_EQ(written ? json_text(*written) : "(object)", type) << value;
  }

  JsonArray twelve;
  for (int i = 0; i < 12; ++i) twelve.emplace_back(JsonObject{{"type", "t" + std::to_string(i)}});
  // A leading entry without a type is skipped, and the list stops at 8 names: t0 to t7.
  twelve.insert(twelve.begin(), JsonObject{{"none", 1}});
  JsonObject method{{"available", twelve}, {"current", JsonObject{{"payment_type", "google_pay"}}}};
  const JsonObject answer{{"checkout", JsonObject{{"components", JsonObject{{"payment_method", method}}}}}};
  const JsonObject s = summarize_response("checkout_update", answer);
  EXPECT_EQ(write_json(s.at("availablePaymentTypes")), R"(["t0","t1","t2","t3","t4","t5","t6","t7"])");
  // The selected kind is read from current.payment_type.
  EXPECT_EQ(write_json(s.at("selectedPaymentType")), R"("google_pay")");
}

// Every free text of a summary is redacted wherever it comes from, member names of components and error
// fields included.
TEST(ResponseSummary, RedactsEveryFreeText) {
  struct Case {
    const char* step;
    const char* answer;
    const char* member;
    const char* expected;
  };
  // Each case puts personal text where a different summary member is built from it: field names,
  // component names, totals, payment kinds, ids and statuses.
  const Case cases[] = {
      {"other", R"({"errors":[{"field":"jean@mail.example.fr","message":"refusé"}]})", "messages",
       R"(["[email] : refusé"])"},
      {"other", R"({"errors":["écrire à jean@mail.example.fr","carte 4970101234567890"]})", "messages",
       R"(["écrire à [email]","carte [n°]"])"},
      {"other", R"({"error_details":[{"value":"voir https://bank.example/x"}]})", "messages",
       R"(["voir [adresse]"])"},
      {"checkout_build", R"({"checkout":{"components":{"jean@mail.example.fr":{"error":"x"}}}})", "issues",
       R"(["[email] : x"])"},
      {"checkout_build", R"({"checkout":{"components":{"lot 12345678":{"valid":false}}}})", "issues",
       R"(["lot [n°] : invalide"])"},
      {"checkout_build", R"({"checkout":{"components":{"a":{"errors":["tél 0612345678"]}}}})", "issues",
       R"(["a : tél [n°]"])"},
      {"checkout_build",
       R"({"checkout":{"components":{"pay_button_v2":{"total":{"price":{"amount":"12345678"}}}}}})", "total",
       R"("[n°]")"},
      {"checkout_build", R"({"checkout":{"components":{"payment_method":{"code":"x@y.fr"}}}})",
       "paymentMethod", R"("[email]")"},
      {"checkout_build",
       R"({"checkout":{"components":{"payment_method":{"list":[{"type":"c 12345678"}],"active":{"method":"a@b.fr"}}}}})",
       "availablePaymentTypes", R"(["c [n°]"])"},
      {"checkout_build", R"({"checkout":{"components":{"payment_method":{"active":{"method":"a@b.fr"}}}}})",
       "selectedPaymentType", R"("[email]")"},
      {"checkout_build", R"({"checkout":{"components":{"payment_method":{"active_id":12345678}}}})",
       "selectedPaymentId", R"("[n°]")"},
      {"transaction", R"({"transaction":{"status":"voir http://x.example"}})", "transactionStatus",
       R"("voir [adresse]")"},
  };
  for (const auto& c : cases) {
    const JsonObject s = summarize_response(c.step, json_literal(c.answer));
    const Json* value = s.if_contains(c.member);
    // A missing member fails the case before it is read, so the later check never dereferences
    // null.
    ASSERT_NE(value, nullptr) << c.answer;
    EXPECT_EQ(write_json(*value), c.expected) << c.answer;
  }
}

// Each cut of the summary, pinned at its bound: n characters pass whole, n + 1 are cut to n.
TEST(ResponseSummary, TextLimitsAtTheirBounds) {
  // Each bound is checked twice: n characters must come back whole, and n + 1 must come back as
  // the same n.
  const auto text = [](std::size_t n) { return std::string(n, 'a'); };
  struct Limit {
    const char* name;
    std::size_t n;
    std::function<JsonObject(const std::string&)> answer;
    const char* step;
    std::function<std::string(const JsonObject&)> read;
  };
  // Reads a string member of the summary by JSON pointer.
  const auto at = [](const char* pointer) {
    return [pointer](const JsonObject& s) { return json_text(Json(s).at_pointer(pointer)); };
  };
  const auto components = [](JsonObject c) {
    return JsonObject{{"checkout", JsonObject{{"components", std::move(c)}}}};
  };
  const auto method = [components](JsonObject p) { return components(JsonObject{{"payment_method", p}}); };
  const Limit limits[] = {
      {"error message", 200,
       [](const std::string& t) {
         return JsonObject{{"message", t}};
       },
       "other", at("/messages/0")},
      {"error field", 40,
       [](const std::string& t) {
         return JsonObject{{"errors", JsonArray{JsonObject{{"field", t}, {"message", "m"}}}}};
       },
       "other",
       [](const JsonObject& s) {
         // Strips the 4-character " : m" suffix so only the cut field name is compared.
         const std::string line = json_text(Json(s).at_pointer("/messages/0"));
         return line.substr(0, line.size() - 4);
       }},
      {"issue name", 40,
       [&](const std::string& t) {
         return components(JsonObject{{t, JsonObject{{"valid", false}}}});
       },
       "checkout_build",
       [](const JsonObject& s) {
         const std::string line = json_text(Json(s).at_pointer("/issues/0"));
         // " : invalide" is 11 characters; removing it leaves the cut component name.
         return line.substr(0, line.size() - 11);
       }},
      {"issue name before a text", 40,
       [&](const std::string& t) {
         return components(JsonObject{{t, JsonObject{{"error", "x"}}}});
       },
       "checkout_build",
       [](const JsonObject& s) {
         const std::string line = json_text(Json(s).at_pointer("/issues/0"));
         // Strips " : x", 4 characters, after the component name.
         return line.substr(0, line.size() - 4);
       }},
      {"issue text", 200,
       [&](const std::string& t) {
         return components(JsonObject{{"x", JsonObject{{"warning", t}}}});
       },
       "checkout_build",
       [](const JsonObject& s) { return json_text(Json(s).at_pointer("/issues/0")).substr(4); }},
      {"total", 20,
       [&](const std::string& t) {
         return components(JsonObject{
             {"pay_button_v2", JsonObject{{"total", JsonObject{{"price", JsonObject{{"amount", t}}}}}}}});
       },
       "checkout_build", at("/total")},
      {"payment kind", 30,
       [&](const std::string& t) {
         return method(JsonObject{{"options", JsonArray{JsonObject{{"code", t}}}}});
       },
       "checkout_build", at("/availablePaymentTypes/0")},
      {"selected kind", 30,
       [&](const std::string& t) {
         return method(JsonObject{{"current", JsonObject{{"payment_type", t}}}});
       },
       "checkout_build", at("/selectedPaymentType")},
      {"selected id", 40,
       [&](const std::string& t) {
         return method(JsonObject{{"selected_method_id", t}});
       },
       "checkout_build", at("/selectedPaymentId")},
      {"transaction status", 30,
       [](const std::string& t) {
         return JsonObject{{"transaction", JsonObject{{"status", t}}}};
       },
       "transaction", at("/transactionStatus")},
      {"conversation status", 30,
       [](const std::string& t) {
         return JsonObject{{"conversation", JsonObject{{"transaction", JsonObject{{"status", t}}}}}};
       },
       "conversation", at("/transactionStatus")},
      {"payment status", 40,
       [](const std::string& t) {
         return JsonObject{{"payment", JsonObject{{"status", t}}}};
       },
       "payment", at("/paymentStatus")},
      {"action type", 40,
       [](const std::string& t) {
         return JsonObject{{"action", JsonObject{{"type", t}}}};
       },
       "payment", at("/actionType")},
  };
  // Each limit builds an answer around n and n + 1 'a' characters and reads back the one member it
  // bounds.
  for (const auto& limit : limits) {
    EXPECT_EQ(limit.read(summarize_response(limit.step, limit.answer(text(limit.n)))), text(limit.n))
        << limit.name;
    EXPECT_EQ(limit.read(summarize_response(limit.step, limit.answer(text(limit.n + 1)))), text(limit.n))
        << limit.name;
  }
}

TEST(ResponseSummary, PaymentMethodAndNameListBounds) {
  const auto method = [](JsonObject p) {
    return JsonObject{{"checkout", JsonObject{{"components", JsonObject{{"payment_method", p}}}}}};
  };
  const auto payment_method = [&](JsonObject p) -> std::string {
    const JsonObject s = summarize_response("checkout_update", method(std::move(p)));
    const Json* value = s.if_contains("paymentMethod");
    return value ? json_text(*value) : "(none)";
  };
  const std::string forty(40, 't');
  // The last member that is a text of at most 40 characters wins; a longer one is passed over.
  EXPECT_EQ(payment_method({{"type", "card"}, {"code", forty}}), forty);
  EXPECT_EQ(payment_method({{"type", "card"}, {"code", forty + "t"}}), "card");
  // With the only text too long, no paymentMethod is written at all.
  EXPECT_EQ(payment_method({{"type", forty + "t"}}), "(none)");
  EXPECT_EQ(payment_method({{"method", forty + "t"}, {"payment_type", "wallet"}}), "wallet");
  // The 40 characters are counted before redaction; the redacted text is cut to 40 again.
  const std::string mail = std::string(34, 'x') + " a@b.c";
  EXPECT_EQ(payment_method({{"code", mail}}), std::string(34, 'x') + " [emai");

  // A selected kind leaves the selected id out.
  const JsonObject both = summarize_response(
      "checkout_build", method({{"selected", JsonObject{{"type", "card"}}}, {"selected_id", 123}}));
  EXPECT_EQ(json_text(both.at("selectedPaymentType")), "card");
  // When a kind is found in the selected object, `selected_id` is not written.
  EXPECT_FALSE(both.contains("selectedPaymentId"));
  // A selected means without kind: the id is written; the first selected object is the only one looked at.
  const JsonObject id_only =
      summarize_response("checkout_build", method({{"default", JsonObject{{"x", 1}}},
                                                   {"active", JsonObject{{"type", "card"}}},
                                                   {"selected_id", 123}}));
  // `default` is the first selected object and holds no kind, so `active` is never read for one.
  EXPECT_FALSE(id_only.contains("selectedPaymentType"));
  EXPECT_EQ(json_text(id_only.at("selectedPaymentId")), "123");

  // Name lists: 12 top-level and payment_method names, 15 component and transaction names.
  const auto names = [](std::size_t n) {
    // Builds n empty objects named k0, k1 and so on, in order.
    JsonObject o;
    for (std::size_t i = 0; i < n; ++i) o["k" + std::to_string(i)] = JsonObject{};
    return o;
  };
  struct Bound {
    const char* step;
    std::function<JsonObject(JsonObject)> answer;
    const char* member;
    std::size_t n;
  };
  const Bound bounds[] = {
      {"other", [](JsonObject o) { return o; }, "keys", 12},
      {"checkout_build",
       [](JsonObject o) {
         return JsonObject{{"checkout", JsonObject{{"components", o}}}};
       },
       "components", 15},
      {"checkout_build", [&](JsonObject o) { return method(std::move(o)); }, "paymentMethodKeys", 12},
      {"transaction",
       [](JsonObject o) {
         return JsonObject{{"transaction", o}};
       },
       "transactionKeys", 15},
  };
  for (const auto& b : bounds) {
    for (const std::size_t n : {b.n, b.n + 1}) {
      const JsonObject s = summarize_response(b.step, b.answer(names(n)));
      // Both n and n + 1 names give exactly n entries ending with k(n-1), so the list keeps the
      // first names in order.
      EXPECT_EQ(s.at(b.member).as_array().size(), b.n) << b.member << " " << n;
      EXPECT_EQ(json_text(s.at(b.member).as_array().back()), "k" + std::to_string(b.n - 1)) << b.member;
    }
  }
}

TEST(ResponseSummary, ARealCheckoutLeavesNoPersonalDataInTheStep) {
  Json answer = test::checkout_answer();
  JsonObject& components = answer.at_pointer("/checkout/components").as_object();
  // Personal data is added to the shared checkout answer, including an error text that holds a
  // card number and an address.
  components["shipping_address"] = json_literal(
      R"({"full_name":"Jeanne Martin","line1":"12 rue de la Paix","postal_code":"75002","city":"Paris",)"
      R"("phone":"+33 6 12 34 56 78","email":"jeanne.martin@mail.example.fr",)"
      R"("error":"Carte 4970 1012 3456 7890 ou jeanne.martin@mail.example.fr à vérifier"})");
  components["pay_button_v2"].as_object()["payments_available"] = "carte 4970 1012 3456 7890 ok";
  const std::string text = write_json(summarize_response("checkout_build", answer));
  for (const char* secret :
       {"Jeanne", "Martin", "Paix", "75002", "12 34", "jeanne.martin", "4970", "7890", "4242", "5555"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
  // The shipping address error still reaches the issues, but redacted.
  EXPECT_NE(text.find(R"("shipping_address : Carte [n°] ou [email] à vérifier")"), std::string::npos) << text;
  // A `payments_available` given as a string is copied as redacted text instead of being named by
  // its type.
  EXPECT_NE(text.find(R"("paymentsAvailable":"carte [n°] ok")"), std::string::npos) << text;
}

}  // namespace
}  // namespace kr
