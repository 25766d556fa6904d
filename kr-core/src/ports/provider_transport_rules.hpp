// What the provider transport decides without touching the network: the allowed destinations, method and
// answer cap, the header check, the reading of an answer's head and body (fed line by line and piece by
// piece by the HTTPS layer), and the five failure texts.
//
// Traps: the destination is tested on the parsed URL, so the request must go to that URL's serialisation,
// never to the caller's raw text: another URL parser can read another host out of the same text
// ("https://api.openai.com\@elsewhere/" is api.openai.com to one, elsewhere to the other).
#pragma once

#include "base/js.hpp"
#include "ports/provider_transport.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kr {

inline constexpr std::string_view kTransportBadUrlError = "Adresse du fournisseur IA invalide.";
inline constexpr std::string_view kTransportNotAllowedError = "Fournisseur IA non autorisé.";
inline constexpr std::string_view kTransportTimeoutError =
    "Délai dépassé : le fournisseur IA n’a pas répondu.";
inline constexpr std::string_view kTransportUnreachableError = "Fournisseur IA injoignable.";
inline constexpr std::string_view kTransportTooLargeError = "Réponse trop volumineuse.";

inline constexpr std::array<std::string_view, 4> kProviderApiHosts = {
    "api.openai.com", "api.mistral.ai", "api.anthropic.com", "generativelanguage.googleapis.com"};

// Bytes of answer body, counted before decoding. Model lists (GET) are large; analyses small.
inline constexpr std::size_t kGetAnswerCap = 2'000'000;
inline constexpr std::size_t kPostAnswerCap = 200'000;

struct ProviderRequestPlan {
  std::string url;  // the parsed URL's serialisation; its host is one of kProviderApiHosts
  bool post = false;
  std::size_t answer_cap = 0;
};

// The URL must parse, be https and name one of the provider hosts exactly; port, user, path and query are
// free. Any method but exactly "GET" is a POST.
Result<ProviderRequestPlan> plan_provider_request(std::string_view url, std::string_view method);

// A header name must be an HTTP token; a value may hold no control byte but tab (bytes from 0x80 pass).
bool is_valid_header(std::string_view name, std::string_view value);

// A Retry-After value in seconds: only visible ASCII and tab, trimmed of spaces and tabs, then a decimal
// floating-point number (sign, digits, fraction, exponent; inf, infinity and nan in any case). Anything
// else, an HTTP date included, gives none.
std::optional<double> parse_retry_after(std::string_view value);

// UTF-8 with each maximal invalid subsequence replaced by one U+FFFD.
std::string decode_utf8_lossy(std::string_view bytes);

// Reads one answer as the HTTPS layer hands it over: header lines (status line first, line ends kept or
// not), then body pieces. Informational (1xx) heads are skipped; lines after the final head (trailers) are
// ignored.
class AnswerReader {
 public:
  enum class Next {
    kMore,      // go on
    kReadBody,  // final 2xx head complete: read the body
    kStop,      // stop the exchange now: the head says all there is to know
  };
  enum class End { kCompleted, kTimedOut, kFailed };

  explicit AnswerReader(std::size_t answer_cap) : cap_(answer_cap) {}

  Next on_header_line(std::string_view line);
  // False when the piece would take the body past the cap; the piece is then not kept.
  bool on_body_piece(std::string_view piece);

  // The send's result once the exchange ended. A complete non-2xx head is an answer however the exchange
  // ended (it is stopped on purpose); a 2xx answer needs the whole body.
  Result<TransportResponse> outcome(End end) &&;

 private:
  void start_head();

  std::size_t cap_;
  bool status_valid_ = false;
  std::uint16_t status_ = 0;
  std::optional<double> retry_after_;
  bool retry_after_seen_ = false;
  std::optional<std::uint64_t> content_length_;
  bool head_complete_ = false;
  bool too_large_ = false;
  std::string body_;
};

}  // namespace kr
