// Redaction of JSON values and the collector of redacted error messages that response summaries use.
#pragma once

#include "base/js.hpp"

#include <string>
#include <vector>

namespace kr {

// redact_text of json_text(value), 40 characters.
std::string redact_value(const Json& value);
// Adds "[field : ]message", redacted (field 40, message 200), unless the message is not a non-blank text or
// the list already holds that line.
void push_redacted_message(std::vector<std::string>& lines, const Json& message, const Json& field);
// A marketplace value kept in a trace: texts redacted to 40 characters, numbers, booleans and null as they
// are, arrays and objects only by their kind and size ("array(3)", "object(2)").
Json redacted_copy(const Json& value);

}  // namespace kr
