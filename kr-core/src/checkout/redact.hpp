// Redaction of free text that may come from the marketplace or the network: web addresses, e-mail
// addresses and long digit runs are masked, white space folded, and the text cut to a limit in characters.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

// Shown instead of a text that could not be redacted in bounded time: nothing of it is kept.
inline constexpr std::string_view kUnredactableText = "[texte masqué]";

std::string redact_text(std::string_view text, std::size_t limit);

}  // namespace kr
