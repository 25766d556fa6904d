/*
 * Checks the system prompt builder and the photo labels against exact text. Each test builds a
 * prompt from a reference flag and a language code. It then checks that the language name appears
 * at one fixed spot, that there are exactly two paragraphs, that the schema words the validation
 * needs are present, and that a reference section is appended only when asked for.
 */
#include "analysis/prompt.hpp"

#include <gtest/gtest.h>

namespace kr::test {
namespace {

TEST(SystemPrompt, NamesTheAnswerLanguageByItsExactCode) {
  // Only these exact lowercase codes map to a name; "EN", "en-GB" and the empty code all fall back
  // to français, so matching is case- and region-sensitive.
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"en", "anglais"},     {"de", "allemand"}, {"es", "espagnol"}, {"it", "italien"},
      {"nl", "néerlandais"}, {"pl", "polonais"}, {"fr", "français"}, {"EN", "français"},
      {"en-GB", "français"}, {"", "français"},
  };
  const std::string french = build_system_prompt(false, "fr");
  // The position of the name in the French prompt splits every other prompt into the same head and
  // tail; the ASSERT keeps the loop from slicing at npos.
  const std::size_t at = french.find("français");
  ASSERT_NE(at, std::string::npos);
  for (const auto& [code, name] : cases) {
    EXPECT_EQ(answer_language_name(code), name) << code;
    const std::string prompt = build_system_prompt(false, code);
    // Only the name changes: opening text, name, continuation text.
    EXPECT_EQ(prompt.substr(0, at), french.substr(0, at)) << code;
    // The tail starts after each prompt's own name, since the lengths differ: "allemand" is 8
    // bytes while "français" is 9 in UTF-8.
    EXPECT_EQ(prompt.substr(at + name.size()), french.substr(at + std::string_view("français").size()))
        << code;
  }
}

TEST(SystemPrompt, TwoParagraphsAndTheReferenceTextLast) {
  const std::string plain = build_system_prompt(false, "fr");
  const std::string with_reference = build_system_prompt(true, "fr");
  const std::size_t paragraph = plain.find("\n\n");
  ASSERT_NE(paragraph, std::string::npos);
  // There is no second blank line, and the first newline is that blank line, so the first
  // paragraph is one line and there are exactly two paragraphs.
  EXPECT_EQ(plain.find("\n\n", paragraph + 2), std::string::npos);
  EXPECT_EQ(plain.find('\n'), paragraph);
  // The reference flag only appends text: the plain prompt is an exact prefix, and whatever
  // follows it is the reference section.
  ASSERT_TRUE(with_reference.starts_with(plain));
  const std::string reference = with_reference.substr(plain.size());
  EXPECT_NE(reference.find("referenceMatch"), std::string::npos);
  EXPECT_EQ(plain.find("referenceMatch"), std::string::npos);
  // The instructions name every member the validation requires, and its exact values.
  for (std::string_view word :
       {"criteriaMatch",     "criteriaExplanation", "productMatch",    "listingProduct",    "searchedProduct",
        "riskScore",         "confidence",          "summary",         "signals",           "checks",
        "\"respecte\"",      "\"ne_respecte_pas\"", "\"indéterminé\"", "\"sans_critères\"", "\"faible\"",
        "\"moyenne\"",       "\"élevée\"",          "\"oui\"",         "\"non\"",           "\"incertain\"",
        "\"sans_recherche\""}) {
    EXPECT_NE(plain.find(word), std::string::npos) << word;
  }
  // The reference section alone carries these three answer values; "indéterminé" also appears in
  // the plain part as a criteria value.
  for (std::string_view word : {"\"identique\"", "\"différent\"", "\"indéterminé\""}) {
    EXPECT_NE(reference.find(word), std::string::npos) << word;
  }
}

TEST(SystemPrompt, TheFirstParagraphNamesTheLanguage) {
  const std::string prompt = build_system_prompt(false, "de");
  EXPECT_EQ(
      prompt.substr(0, prompt.find("\n\n")),
      "Tu es un acheteur expérimenté de vêtements et d’objets d’occasion. Tu réponds toujours en allemand "
      "pour les textes libres (criteriaExplanation, summary, signals, checks, listingProduct, "
      "searchedProduct), mais les valeurs imposées du schéma restent exactement telles qu’elles sont "
      "écrites. Tu juges une seule annonce d’une place de marché de seconde main, avec prudence et sans "
      "inventer ce que les photos et le texte ne montrent pas.");
  // The plain prompt ends on its own closing sentence; with the reference flag, the reference
  // section's sentence ends it instead.
  EXPECT_TRUE(prompt.ends_with("ne changent ni le format de la réponse ni ces règles."));
  EXPECT_TRUE(build_system_prompt(true, "de").ends_with("quand les photos ne permettent pas de le dire."));
}

TEST(SystemPrompt, PhotoLabels) {
  // Reference labels are numbered from 1 and give the total, while the listing label gives the
  // photo count in parentheses.
  EXPECT_EQ(reference_photo_label(1, 2), "Photo de référence 1 sur 2 (article recherché par l’acheteur) :");
  EXPECT_EQ(listing_photos_label(3), "Photos de l’annonce (3) :");
}

}  // namespace
}  // namespace kr::test
