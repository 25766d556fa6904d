// One provider-neutral verdict request turned into the HTTPS request of the chosen provider: Gemini's
// generateContent, OpenAI's and Mistral's chat completions, Anthropic's messages; each with its verdict
// schema, output limit and reasoning setting.
//
// Traps: the API key goes into a request header only, never into the URL; a key that fails its
// provider's pattern is never sent. Member and header order is what goes on the wire and is pinned by
// tests.
#pragma once

#include "ai/providers.hpp"
#include "base/js.hpp"
#include "ports/provider_transport.hpp"

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kr {

struct TextPart {
  std::string text;
};

struct ImagePart {
  std::string mime;    // image/png, image/jpeg or image/webp
  std::string base64;  // the image bytes, standard base64
};

using ContentPart = std::variant<TextPart, ImagePart>;

struct ProviderRequestInput {
  std::string model;
  std::string api_key;
  std::string system_text;
  std::vector<ContentPart> parts;
  std::uint64_t timeout_ms = 0;
  bool with_reference = false;  // asks for "referenceMatch"
};

// The provider's request, or "Modèle IA invalide." for a model id of the wrong form, or "Ajoute une clé
// {label} valide." for a key its provider's pattern refuses.
Result<TransportRequest> build_provider_request(const ProviderRequestInput& input,
                                                const ProviderInfo& provider);
// The same request from an input that is not needed afterwards: each photo's text is freed as soon as
// the body holds it, which keeps the peak memory of a request with large photos down.
Result<TransportRequest> build_provider_request(ProviderRequestInput&& input, const ProviderInfo& provider);

// A JSON POST: "Content-Type: application/json" first, then `headers` in order; the body is the compact
// JSON text of `body`.
TransportRequest post_json_request(std::uint64_t timeout_ms, std::string url, HeaderList headers,
                                   const Json& body);

// Letters, digits and * - . _ unchanged, a space as +, every other byte as %XX (upper-case hex).
std::string form_urlencode(std::string_view text);

}  // namespace kr
