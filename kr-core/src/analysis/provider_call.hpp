// One listing from its queue entry to a checked verdict: the reference photos from the settings, the
// listing's photos through the extension within the provider's size caps, the multimodal request, a
// re-check that the AI configuration is unchanged, the main model then the fallbacks on overload, HTTP
// failures turned into French texts with a pause for the queue, and the validated answer.
//
// Traps: photos stay base64 text throughout: sizes come from the text length, never from decoding. Only
// the main attempt reports; fallback failures are swallowed. Reads settings, writes none, takes no lock.
#pragma once

#include "ai/providers.hpp"
#include "ai/state.hpp"
#include "base/js.hpp"
#include "ports/provider_transport.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::uint64_t kMaxPhotoBytes = 1'500'000;
inline constexpr std::size_t kMaxReferenceDataChars = 350'000;
inline constexpr std::uint64_t kModelAttemptTimeoutMs = 30'000;
inline constexpr std::size_t kMaxAnswerBytes = 200'000;

struct AnalysisOutcome {
  enum class Kind { kVerdict, kFailure, kPausedFailure, kUnreadable };
  Kind kind = Kind::kUnreadable;
  JsonObject verdict;  // kVerdict: the Verdict with the call's own members appended
  double input_tokens = 0;
  double output_tokens = 0;
  std::string message;         // kFailure, kPausedFailure
  std::uint64_t pause_ms = 0;  // kPausedFailure
};

AnalysisOutcome stop_with_message(std::string message);

boost::asio::awaitable<AnalysisOutcome> analyze_listing(AiModuleState& state, const Json& entry,
                                                        const AiSetup& setup);

// The usable reference images {mime, data} among the first two of `images`.
JsonArray collect_image_parts(const Json& images);

// The decoded size of a base64 text, from its length and trailing "=" alone.
std::uint64_t base64_decoded_size(std::string_view base64);

// The message and pause of the main attempt's HTTP error status.
struct StatusFailure {
  std::string message;
  std::uint64_t pause_ms;
};
StatusFailure status_failure(const ProviderInfo& provider, std::uint16_t status,
                             std::optional<double> retry_after);

}  // namespace kr
