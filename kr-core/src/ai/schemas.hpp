// The verdict's JSON schema in the two dialects the providers take: the strict schema (OpenAI,
// Anthropic) and Gemini's own. Each comes without or with "referenceMatch", asked only when a reference
// photo is compared.
//
// Traps: member order is the order sent and pinned by tests; the verdict validation follows the same
// properties and enumerations.
#pragma once

#include "base/js.hpp"

namespace kr {

JsonObject verdict_schema(bool with_reference);
JsonObject gemini_verdict_schema(bool with_reference);

}  // namespace kr
