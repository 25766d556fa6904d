// The system prompt of every analysis request, and the labels the provider call puts between photos.
//
// Traps: the answer language comes from a two-letter interface code compared byte for byte ("EN" and
// "en-GB" give French); the two paragraphs are always joined by exactly two line feeds.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view kPromptVersion = "criteria-v8";

// The language the verdict's free texts are written in, as a French name.
std::string_view answer_language_name(std::string_view code);

std::string build_system_prompt(bool reference_photos, std::string_view language_code);

// "Photo de référence {i} sur {n} ..." before reference photo i of n.
std::string reference_photo_label(std::size_t index, std::size_t count);
// "Photos de l’annonce ({n}) :" before the listing's photos, when reference photos precede them.
std::string listing_photos_label(std::size_t count);

}  // namespace kr
