/*
 * Turns a parsed marketplace answer into a small JSON summary for one trace step. For an object
 * answer, summarize_response keeps up to 12 top-level member names, a finite code and up to five
 * redacted error lines. It then adds facts chosen by the step name: item flags, transaction
 * status, whether a conversation holds a purchase id, the checkout's components, issues and
 * payment method, or a payment's status and action. The answer is only read through const
 * references.
 */
#include "checkout/response_summary.hpp"

#include "base/text.hpp"
#include "checkout/redact.hpp"
#include "checkout/redacted_values.hpp"

#include <string>
#include <vector>

namespace kr {

namespace {

// Caps both the error lines and the checkout issue lines kept for one answer.
constexpr std::size_t kMaxLines = 5;

// Names come in the object's own order, stopping at n; a non-object gives an empty array.
JsonArray first_names(const Json& value, std::size_t n) {
  JsonArray names;
  if (!value.is_object()) return names;
  for (const auto& item : value.get_object()) {
    if (names.size() == n) break;
    names.emplace_back(item.key());
  }
  return names;
}

JsonArray first_lines(const std::vector<std::string>& lines) {
  JsonArray out;
  for (std::size_t i = 0; i < lines.size() && i < kMaxLines; ++i) out.emplace_back(lines[i]);
  return out;
}

bool is_text_or_number(const Json& value) {
  return value.is_string() || value.is_number();
}

bool is_non_blank_text(const Json& value) {
  return value.is_string() && !trim_white_space(value.get_string()).empty();
}

const Json* payment_kind(const Json& value) {
  if (!value.is_object()) return nullptr;
  // The first of these members that is a text names the kind, so a numeric "type" falls through to
  // "payment_type".
  for (const std::string_view name : {"type", "payment_type", "method", "code"}) {
    if (const Json& m = member(value, name); m.is_string()) return &m;
  }
  return nullptr;
}

void add_error_lines(JsonObject& summary, const Json& answer) {
  // Collecting stops at the lines written: each new line is compared with all those before it, so an
  // unbounded list would cost the square of the answer's error count.
  std::vector<std::string> lines;
  // Top-level messages are added without checking the cap and can give up to four lines before any
  // list is read.
  for (const std::string_view name : {"message", "error", "error_message", "error_description"})
    push_redacted_message(lines, member(answer, name), Json());
  for (const std::string_view name : {"errors", "validation_errors", "error_details"}) {
    const Json& list = member(answer, name);
    if (!list.is_array()) continue;
    for (const Json& element : list.get_array()) {
      // The cap is checked before each element, but one element can add up to three lines, so the
      // list may pass five; first_lines keeps only the first five.
      if (lines.size() >= kMaxLines) break;
      if (element.is_object()) {
        const Json& field = member(element, "field");
        push_redacted_message(lines, member(element, "message"), field);
        push_redacted_message(lines, member(element, "value"), field);
        push_redacted_message(lines, member(element, "error"), field);
      } else if (element.is_string()) {
        push_redacted_message(lines, element, Json());
      }
    }
  }
  if (!lines.empty()) summary["messages"] = first_lines(lines);
}

// The first non-blank text among error, error_message, warning, then each errors element gives the
// line. Each element counts through its message, or as itself when its message is null. Failing
// that, an is_valid or valid set to false gives "name : invalide".
std::optional<std::string> issue_line(std::string_view name, const Json& value) {
  std::vector<const Json*> candidates{&member(value, "error"), &member(value, "error_message"),
                                      &member(value, "warning")};
  if (const Json& errors = member(value, "errors"); errors.is_array()) {
    for (const Json& element : errors.get_array()) {
      const Json& message = member(element, "message");
      candidates.push_back(message.is_null() ? &element : &message);
    }
  }
  for (const Json* candidate : candidates) {
    if (is_non_blank_text(*candidate))
      return redact_text(name, 40) + " : " + redact_text(candidate->get_string(), 200);
  }
  for (const std::string_view flag : {"is_valid", "valid"}) {
    if (const Json& m = member(value, flag); m.is_bool() && !m.get_bool())
      return redact_text(name, 40) + " : invalide";
  }
  return std::nullopt;
}

// Arrays are reported as "object", as JavaScript's typeof names them, and every numeric kind falls
// to "number".
std::string_view json_type_name(const Json& value) {
  switch (value.kind()) {
    case boost::json::kind::null:
      return "null";
    case boost::json::kind::bool_:
      return "boolean";
    case boost::json::kind::string:
      return "string";
    case boost::json::kind::array:
    case boost::json::kind::object:
      return "object";
    default:
      return "number";
  }
}

void add_payment_method(JsonObject& summary, const Json& components) {
  const Json& p = member(components, "payment_method");
  // When payment_method is not an object, its type name is recorded, or "absent" when the member
  // is missing. For example, a null value gives "null".
  if (!p.is_object()) {
    const bool present = components.is_object() && components.get_object().contains("payment_method");
    summary["paymentMethod"] = present ? json_type_name(p) : std::string_view("absent");
    return;
  }
  summary["paymentMethodKeys"] = first_names(p, 12);
  for (const std::string_view name : {"type", "payment_type", "method", "code"}) {
    const Json& m = member(p, name);
    // A kind longer than 40 characters is skipped rather than cut. Each suitable name is written
    // in turn, so the last suitable one among type, payment_type, method and code is kept.
    if (m.is_string() && first_chars(m.get_string(), 40).size() == m.get_string().size())
      summary["paymentMethod"] = redact_text(m.get_string(), 40);
  }
  // Only the first non-empty list among these names is read, keeping at most eight kinds. Elements
  // without a text kind are skipped without using a slot, and the result is written even if it
  // ends up empty.
  for (const std::string_view name :
       {"available", "available_payment_methods", "methods", "options", "list"}) {
    const Json& list = member(p, name);
    if (!list.is_array() || list.get_array().empty()) continue;
    JsonArray kinds;
    for (const Json& element : list.get_array()) {
      if (kinds.size() == 8) break;
      if (const Json* kind = payment_kind(element)) kinds.emplace_back(redact_text(kind->get_string(), 30));
    }
    summary["availablePaymentTypes"] = std::move(kinds);
    break;
  }
  bool selected_type = false;
  // Only the first selected member that is an object is looked at. If it has no kind, the loop
  // still stops and the id members below are tried.
  for (const std::string_view name :
       {"selected", "selected_payment_method", "default", "current", "active"}) {
    const Json& selected = member(p, name);
    if (!selected.is_object()) continue;
    if (const Json* kind = payment_kind(selected)) {
      summary["selectedPaymentType"] = redact_text(kind->get_string(), 30);
      selected_type = true;
    }
    break;
  }
  if (selected_type) return;
  // An id is recorded only when no selected type was found; the first id that is a text or number
  // wins and is redacted to 40 characters.
  for (const std::string_view name :
       {"selected_id", "selected_payment_method_id", "selected_method_id", "active_id"}) {
    const Json& id = member(p, name);
    if (is_text_or_number(id)) {
      summary["selectedPaymentId"] = redact_value(id);
      return;
    }
  }
}

void add_checkout(JsonObject& summary, const Json& answer) {
  const Json& checkout = member(answer, "checkout");
  const Json& c = member(checkout, "components");
  const Json& button = member(c, "pay_button_v2");
  // Only whether a truthy checksum is present is kept, never its value.
  summary["hasChecksum"] = json_truthy(member(checkout, "checksum"));
  summary["components"] = first_names(c, 15);
  summary["paymentsAvailable"] = redacted_copy(member(button, "payments_available"));
  // The total is read from pay_button_v2.total.price.amount and kept as text, whatever its JSON
  // kind.
  if (const Json& amount = member(member(member(button, "total"), "price"), "amount"); !amount.is_null())
    summary["total"] = redact_text(json_text(amount), 20);
  if (c.is_object()) {
    JsonArray issues;
    // Issues come from the components in their own order, considering only object-valued ones, up
    // to five lines.
    for (const auto& item : c.get_object()) {
      if (issues.size() == kMaxLines) break;
      if (!item.value().is_object()) continue;
      if (auto line = issue_line(item.key(), item.value())) issues.emplace_back(*line);
    }
    if (!issues.empty()) summary["issues"] = std::move(issues);
  }
  add_payment_method(summary, c);
  JsonArray parts;
  // Only the shipping component names present in components are listed; "shippingParts" is written
  // even when the list is empty.
  if (c.is_object()) {
    for (const std::string_view name :
         {"shipping_address", "shipping_pickup_options", "shipping_pickup_details", "additional_service"}) {
      if (c.get_object().contains(name)) parts.emplace_back(name);
    }
  }
  summary["shippingParts"] = std::move(parts);
}

// Matches names starting with "payment", which covers both "payment" and "payment_continue" from
// step_name_from_url.
bool is_payment_step(std::string_view step) {
  return step.size() >= 7 && step.starts_with("payment");
}

}  // namespace

JsonObject summarize_response(std::string_view step, const Json& answer) {
  JsonObject summary;
  if (!answer.is_object()) return summary;
  summary["keys"] = first_names(answer, 12);
  // The code is kept only when it is a finite number, so a text code is left out.
  if (const auto code = finite_number(member(answer, "code"))) summary["code"] = number_value(*code);
  add_error_lines(summary, answer);

  if (step == "item") {
    const Json& item = member(answer, "item");
    summary["closed"] = json_truthy(member(item, "is_closed"));
    summary["reserved"] = json_truthy(member(item, "is_reserved"));
    summary["hidden"] = json_truthy(member(item, "is_hidden"));
    const auto state_id = finite_number(member(item, "status_id"));
    summary["stateId"] = state_id ? number_value(*state_id) : Json(nullptr);
    // The seller's review count is kept only when json_integer accepts it, otherwise null;
    // status_id accepts any finite number.
    const auto reviews = json_integer(member(member(item, "user"), "feedback_count"));
    summary["sellerReviews"] = reviews ? Json(*reviews) : Json(nullptr);
  } else if (step == "transaction") {
    const Json& t = member(answer, "transaction");
    if (is_text_or_number(member(t, "status")))
      summary["transactionStatus"] = redact_text(json_text(member(t, "status")), 30);
    summary["transactionKeys"] = first_names(t, 15);
  } else if (step == "conversation") {
    const Json& t = member(member(answer, "conversation"), "transaction");
    // A purchase counts as present when the conversation's transaction has a truthy purchase_id or
    // id, or the answer has a truthy transaction_id.
    summary["hasPurchaseId"] = json_truthy(member(t, "purchase_id")) || json_truthy(member(t, "id")) ||
                               json_truthy(member(answer, "transaction_id"));
    if (is_text_or_number(member(t, "status")))
      summary["transactionStatus"] = redact_text(json_text(member(t, "status")), 30);
  } else if (step == "checkout_build" || step == "checkout_update") {
    add_checkout(summary, answer);
  } else if (is_payment_step(step)) {
    // Status and action type go through redacted_copy, so an object status shows only as
    // "object(n)".
    summary["paymentStatus"] = redacted_copy(member(member(answer, "payment"), "status"));
    summary["actionType"] = redacted_copy(member(member(answer, "action"), "type"));
    summary["hasNavigation"] = json_truthy(member(member(answer, "payment"), "navigation"));
  }
  return summary;
}

}  // namespace kr
