#include "ai/responses.hpp"

#include <gtest/gtest.h>

#include <string>

namespace kr {
namespace {

constexpr std::string_view kClaudeRefusal =
    "Analyse refusée par le filtre de sécurité de Claude ; aucun score affiché.";
constexpr std::string_view kIncomplete = "Analyse IA interrompue (réponse incomplète) ; aucun score affiché.";
constexpr std::string_view kGeminiStopped = "Analyse IA interrompue ou refusée ; aucun score affiché.";
constexpr std::string_view kRefused = "Analyse refusée par le fournisseur IA ; aucun score affiché.";

struct Case {
  std::string_view name;
  std::string_view provider;
  std::string_view body;
  std::string_view text_or_error;
  bool ok;
  double input_tokens = 0;
  double output_tokens = 0;
};

const Case kCases[] = {
    // Chat completions (OpenAI, Mistral and any other id).
    {"chat plain", "openai",
     R"({"choices":[{"message":{"content":"{\"a\":1}"},"finish_reason":"stop"}],
        "usage":{"prompt_tokens":120,"completion_tokens":30}})",
     R"({"a":1})", true, 120, 30},
    {"chat empty choices", "openai", R"({"choices":[]})", kIncomplete, false},
    {"chat no choices", "mistral", R"({"usage":{}})", kIncomplete, false},
    {"chat empty refusal", "openai",
     R"({"choices":[{"message":{"refusal":"","content":"ok"},"finish_reason":"stop"}]})", "ok", true},
    {"chat refusal before finish", "openai",
     R"({"choices":[{"message":{"refusal":"non","content":"ok"},"finish_reason":"stop"}]})", kRefused, false},
    {"chat length", "openai", R"({"choices":[{"message":{"content":"{"},"finish_reason":"length"}]})",
     kIncomplete, false},
    {"chat content array", "mistral",
     R"({"choices":[{"message":{"content":[{"type":"text","text":"{\"a\":"},{"text":"1}"},{"text":2}]},
        "finish_reason":"stop"}]})",
     R"({"a":1})", true},
    {"chat null content", "openai",
     R"({"choices":[{"message":{"content":null},"finish_reason":"stop"}],"usage":{"prompt_tokens":5,
        "completion_tokens":"12"}})",
     "", true, 5, 12},
    {"chat only first choice", "other",
     R"({"choices":[{"message":{"content":"1"},"finish_reason":"stop"},{"message":{"content":"2"}}]})", "1",
     true},
    {"chat unreadable counts", "openai",
     R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],"usage":{"prompt_tokens":"douze",
        "completion_tokens":[1,2]}})",
     "x", true, 0, 0},
    {"chat body not an object", "openai", "[1]", kIncomplete, false},

    // Anthropic.
    {"claude end turn", "anthropic",
     R"({"stop_reason":"end_turn","content":[{"type":"thinking","text":"hmm"},{"type":"text","text":"{\"a\":"},
        {"type":"text","text":"1}"},{"type":"text","text":3}],
        "usage":{"input_tokens":10,"cache_read_input_tokens":5,"cache_creation_input_tokens":2,"output_tokens":7}})",
     R"({"a":1})", true, 17, 7},
    {"claude without cache counts", "anthropic",
     R"({"stop_reason":"end_turn","content":[{"type":"text","text":"t"}],"usage":{"input_tokens":10,
        "output_tokens":7}})",
     "t", true, 10, 7},
    {"claude content not an array", "anthropic", R"({"stop_reason":"end_turn","content":"x"})", "", true},
    {"claude refusal", "anthropic", R"({"stop_reason":"refusal","content":[{"type":"text","text":"t"}]})",
     kClaudeRefusal, false},
    {"claude max tokens", "anthropic", R"({"stop_reason":"max_tokens"})", kIncomplete, false},
    {"claude stop reason not text", "anthropic", R"({"stop_reason":1})", kIncomplete, false},
    {"claude body not an object", "anthropic", R"("end_turn")", kIncomplete, false},

    // Gemini.
    {"gemini thought skipped", "gemini",
     R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"je pense","thought":true},
        {"text":"{\"a\":1}"},{"text":"x","thought":"oui"},{"text":"y","thought":0},{"inlineData":{}}]}}],
        "usageMetadata":{"promptTokenCount":100,"candidatesTokenCount":20,"thoughtsTokenCount":15}})",
     R"({"a":1}y)", true, 100, 35},
    {"gemini max tokens", "gemini", R"({"candidates":[{"finishReason":"MAX_TOKENS"}]})", kGeminiStopped,
     false},
    {"gemini stop lower case", "gemini", R"({"candidates":[{"finishReason":"stop"}]})", kGeminiStopped,
     false},
    {"gemini safety", "gemini", R"({"candidates":[{"finishReason":"SAFETY"}]})", kGeminiStopped, false},
    {"gemini no candidates", "gemini", R"({"promptFeedback":{"blockReason":"SAFETY"}})", kGeminiStopped,
     false},
    {"gemini empty candidates", "gemini", R"({"candidates":[]})", kGeminiStopped, false},
    {"gemini only first candidate", "gemini",
     R"({"candidates":[{"finishReason":"SAFETY"},{"finishReason":"STOP"}]})", kGeminiStopped, false},
    {"gemini no usage", "gemini",
     R"({"candidates":[{"finishReason":"STOP","content":{"parts":[{"text":"t"}]}}]})", "t", true, 0, 0},
};

TEST(ProviderResponseTest, ReadsTextAndTokensOrTellsWhyNot) {
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto body = read_json(c.body);
    ASSERT_TRUE(body) << body.error();
    auto answer = parse_provider_response(c.provider, *body);
    if (!c.ok) {
      EXPECT_EQ(answer, std::unexpected(std::string(c.text_or_error)));
      continue;
    }
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->answer_text, c.text_or_error);
    EXPECT_EQ(answer->input_tokens, c.input_tokens);
    EXPECT_EQ(answer->output_tokens, c.output_tokens);
  }
}

TEST(ProviderResponseTest, HugeCountsNeverBecomeInfinite) {
  auto body = read_json(
      R"({"stop_reason":"end_turn","usage":{"input_tokens":1e308,"cache_read_input_tokens":1e308,"output_tokens":1}})");
  ASSERT_TRUE(body);
  auto answer = parse_provider_response("anthropic", *body);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->input_tokens, 0);
  EXPECT_EQ(answer->output_tokens, 1);
}

// A count below zero would lower the day's recorded usage and cost, and so the budget's protection.
TEST(ProviderResponseTest, NegativeOrFractionalCountsCountZero) {
  const struct {
    std::string_view provider;
    std::string_view body;
    double input_tokens;
    double output_tokens;
  } cases[] = {
      {"openai",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],
          "usage":{"prompt_tokens":-5000,"completion_tokens":"-3"}})",
       0, 0},
      {"mistral",
       R"({"choices":[{"message":{"content":"x"},"finish_reason":"stop"}],
          "usage":{"prompt_tokens":12.5,"completion_tokens":7}})",
       0, 7},
      {"anthropic",
       R"({"stop_reason":"end_turn","usage":{"input_tokens":10,"cache_read_input_tokens":-10,
          "cache_creation_input_tokens":0.5,"output_tokens":-1}})",
       10, 0},
      {"gemini",
       R"({"candidates":[{"finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":-1e9,"candidatesTokenCount":20,"thoughtsTokenCount":-15}})",
       0, 20},
      {"gemini",
       R"({"candidates":[{"finishReason":"STOP"}],
          "usageMetadata":{"promptTokenCount":"8","candidatesTokenCount":-0.0,"thoughtsTokenCount":4}})",
       8, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body);
    auto body = read_json(c.body);
    ASSERT_TRUE(body) << body.error();
    auto answer = parse_provider_response(c.provider, *body);
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->input_tokens, c.input_tokens);
    EXPECT_EQ(answer->output_tokens, c.output_tokens);
  }
}

}  // namespace
}  // namespace kr
