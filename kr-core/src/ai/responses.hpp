// A provider's answer to a verdict request read into the answer text and the token counts, or one of the
// French texts for a refusal or an answer that did not finish normally.
//
// Traps: only the first choice or candidate is read; Gemini's thought parts are skipped; token counts are
// never NaN, infinite, negative or fractional (such counts are 0).
#pragma once

#include "base/js.hpp"

#include <string>
#include <string_view>

namespace kr {

struct ProviderAnswer {
  std::string answer_text;
  double input_tokens = 0;
  double output_tokens = 0;
};

// The form is picked by the provider id: "anthropic", "gemini", and the chat-completions form for every
// other id.
Result<ProviderAnswer> parse_provider_response(std::string_view provider_id, const Json& body);

}  // namespace kr
