#include "ai/responses.hpp"

#include <cmath>

namespace kr {

namespace {

constexpr std::string_view kClaudeRefusal =
    "Analyse refusée par le filtre de sécurité de Claude ; aucun score affiché.";
constexpr std::string_view kIncomplete = "Analyse IA interrompue (réponse incomplète) ; aucun score affiché.";
constexpr std::string_view kGeminiStopped = "Analyse IA interrompue ou refusée ; aucun score affiché.";
constexpr std::string_view kProviderRefusal = "Analyse refusée par le fournisseur IA ; aucun score affiché.";

double finite_or_zero(double value) {
  return std::isfinite(value) ? value : 0.0;
}

// Only a whole count of zero or more is taken: a negative one would take usage and cost off the day.
double count(const Json& value) {
  const double number = json_to_number(value);
  return std::isfinite(number) && number >= 0 && std::trunc(number) == number ? number + 0.0 : 0.0;
}

// The "text" members that are texts, of the elements of an array, joined.
std::string joined_texts(const Json& elements, bool (*keep)(const Json&)) {
  std::string out;
  if (!elements.is_array()) return out;
  for (const Json& element : elements.get_array()) {
    const Json& text = member(element, "text");
    if (text.is_string() && keep(element)) out += std::string_view(text.get_string());
  }
  return out;
}

Result<ProviderAnswer> anthropic_answer(const Json& body) {
  const Json& stop_reason = member(body, "stop_reason");
  if (is_text(stop_reason, "refusal")) return std::unexpected(std::string(kClaudeRefusal));
  if (!is_text(stop_reason, "end_turn")) return std::unexpected(std::string(kIncomplete));
  const Json& usage = member(body, "usage");
  ProviderAnswer answer;
  answer.answer_text = joined_texts(member(body, "content"),
                                    [](const Json& block) { return is_text(member(block, "type"), "text"); });
  answer.input_tokens =
      finite_or_zero(count(member(usage, "input_tokens")) + count(member(usage, "cache_read_input_tokens")) +
                     count(member(usage, "cache_creation_input_tokens")));
  answer.output_tokens = count(member(usage, "output_tokens"));
  return answer;
}

Result<ProviderAnswer> gemini_answer(const Json& body) {
  const Json& candidates = member(body, "candidates");
  if (!candidates.is_array() || candidates.get_array().empty())
    return std::unexpected(std::string(kGeminiStopped));
  const Json& candidate = candidates.get_array().front();
  if (!candidate.is_object() || !is_text(member(candidate, "finishReason"), "STOP")) {
    return std::unexpected(std::string(kGeminiStopped));
  }
  const Json& usage = member(body, "usageMetadata");
  ProviderAnswer answer;
  answer.answer_text = joined_texts(member(member(candidate, "content"), "parts"),
                                    [](const Json& part) { return !json_truthy(member(part, "thought")); });
  answer.input_tokens = count(member(usage, "promptTokenCount"));
  answer.output_tokens = finite_or_zero(count(member(usage, "candidatesTokenCount")) +
                                        count(member(usage, "thoughtsTokenCount")));
  return answer;
}

Result<ProviderAnswer> chat_answer(const Json& body) {
  const Json& choices = member(body, "choices");
  static const Json kNull;
  const Json& choice =
      choices.is_array() && !choices.get_array().empty() ? choices.get_array().front() : kNull;
  const Json& message = member(choice, "message");
  if (json_truthy(member(message, "refusal"))) return std::unexpected(std::string(kProviderRefusal));
  if (!is_text(member(choice, "finish_reason"), "stop")) return std::unexpected(std::string(kIncomplete));
  const Json& content = member(message, "content");
  const Json& usage = member(body, "usage");
  ProviderAnswer answer;
  if (content.is_string()) {
    answer.answer_text = std::string_view(content.get_string());
  } else {
    answer.answer_text = joined_texts(content, [](const Json&) { return true; });
  }
  answer.input_tokens = count(member(usage, "prompt_tokens"));
  answer.output_tokens = count(member(usage, "completion_tokens"));
  return answer;
}

}  // namespace

Result<ProviderAnswer> parse_provider_response(std::string_view provider_id, const Json& body) {
  if (provider_id == "anthropic") return anthropic_answer(body);
  if (provider_id == "gemini") return gemini_answer(body);
  return chat_answer(body);
}

}  // namespace kr
