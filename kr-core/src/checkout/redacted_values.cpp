/*
 * Helpers that pass JSON values and error messages through redact_text for the response summaries.
 */
#include "checkout/redacted_values.hpp"

#include "base/text.hpp"
#include "checkout/redact.hpp"

#include <algorithm>

namespace kr {

std::string redact_value(const Json& value) {
  return redact_text(json_text(value), 40);
}

void push_redacted_message(std::vector<std::string>& lines, const Json& message, const Json& field) {
  if (!message.is_string() || trim_white_space(message.get_string()).empty()) return;
  std::string line;
  // The "field : " prefix is added only for a non-empty text field; any other field gives a bare
  // message.
  if (field.is_string() && !field.get_string().empty()) line = redact_text(field.get_string(), 40) + " : ";
  line += redact_text(message.get_string(), 200);
  // Duplicates are checked on the finished line, so the same message under two different fields
  // gives two lines.
  if (std::ranges::find(lines, line) == lines.end()) lines.push_back(std::move(line));
}

Json redacted_copy(const Json& value) {
  if (value.is_string()) return Json(redact_text(value.get_string(), 40));
  if (value.is_array()) return Json("array(" + std::to_string(value.get_array().size()) + ")");
  if (value.is_object()) return Json("object(" + std::to_string(value.get_object().size()) + ")");
  return value;
}

}  // namespace kr
