/*
 * Turns one queue entry into an AnalysisOutcome. load_reference checks the stored reference photos
 * against the entry's digest. fetch_photos downloads the listing's photos in parallel and keeps
 * those that fit the per-photo cap and the request budget left after the references. request_parts
 * orders the text, labels and images. analyze_listing then re-reads the AI configuration and sends
 * the request to the main model, and only on overload to each fallback in turn. It validates the
 * answer JSON into a verdict; every early exit gives a failure message, a paused failure with a
 * wait in milliseconds, or the default unreadable outcome.
 */
#include "analysis/provider_call.hpp"

#include "ai/requests.hpp"
#include "ai/responses.hpp"
#include "analysis/prompt.hpp"
#include "analysis/rules.hpp"
#include "analysis/verdict.hpp"
#include "base/async/task.hpp"
#include "listing/urls.hpp"
#include "ports/provider_transport_rules.hpp"

#include <boost/asio/this_coro.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <vector>

namespace kr {

namespace {

// The only image types accepted, both for listing photos and for reference images; a photo of any
// other type is skipped, not converted.
constexpr std::array<std::string_view, 3> kMediaTypes = {"image/png", "image/jpeg", "image/webp"};

// Texts that become the outcome message shown to the user; kNoPhoto ends the analysis before any
// model call is made.
constexpr std::string_view kReferenceChanged =
    "Photo de référence modifiée ou retirée depuis la capture : pas d’analyse.";
constexpr std::string_view kReferenceUnreadable = "Photo de référence illisible : pas d’analyse.";
constexpr std::string_view kNoPhoto =
    "Aucune photo exploitable : pas d’évaluation visuelle. Les anciennes captures peuvent ne pas contenir "
    "de photo.";
constexpr std::string_view kConfigChanged = "Analyse annulée : configuration modifiée.";
constexpr std::string_view kUnavailable = "Analyse indisponible.";

// An offline machine: the queue waits as after a server error instead of failing listing after listing.
constexpr std::uint64_t kUnreachablePauseMs = 60'000;

bool is_media_type(std::string_view mime) {
  return std::find(kMediaTypes.begin(), kMediaTypes.end(), mime) != kMediaTypes.end();
}

// A failure after which the queue waits: the caller pushes the stored resume time at least
// pause_ms ahead of now.
AnalysisOutcome paused(std::string message, std::uint64_t pause_ms) {
  AnalysisOutcome outcome;
  outcome.kind = AnalysisOutcome::Kind::kPausedFailure;
  outcome.message = std::move(message);
  outcome.pause_ms = pause_ms;
  return outcome;
}

// A default outcome has kind kUnreadable and no message; it stands for an answer body or answer
// text that is not JSON.
AnalysisOutcome unreadable() {
  return AnalysisOutcome{};
}

// total_chars is the summed length of the kept images' base64 text, taken off the request budget
// before any listing photo is chosen.
struct ReferencePhotos {
  JsonArray images;  // {mime, data}
  std::size_t total_chars = 0;
};

// Nothing when the entry names no reference; a failure outcome when it cannot be used.
boost::asio::awaitable<std::optional<Result<ReferencePhotos>>> load_reference(BrowserRelay& relay,
                                                                              const Json& entry) {
  const Json& reference = member(entry, "reference");
  // An entry without a truthy reference skips the whole check, and the request is then built
  // without reference labels.
  if (!json_truthy(reference)) co_return std::nullopt;
  JsonObject defaults{{"alertReferences", JsonObject{}}};
  // The stored references are read fresh, with an empty object as default, so a reference deleted
  // since capture is seen here.
  auto values = co_await relay.storage_get(std::move(defaults));
  if (!values) co_return std::unexpected(std::move(values.error()));
  const Json& stored = member(member(*values, "alertReferences"), json_text(member(reference, "id")));
  const Json& images = member(stored, "images");
  // The stored photos must still carry the digest recorded in the entry; a missing id, a digest
  // mismatch or an empty image list all give kReferenceChanged.
  if (!json_truthy(stored) || member(stored, "digest") != member(reference, "digest") || !images.is_array() ||
      images.get_array().empty()) {
    co_return std::unexpected(std::string(kReferenceChanged));
  }
  ReferencePhotos photos;
  photos.images = collect_image_parts(images);
  // Images that exist but of which none passes collect_image_parts (type, size, first two only)
  // give the separate unreadable text.
  if (photos.images.empty()) co_return std::unexpected(std::string(kReferenceUnreadable));
  for (const Json& image : photos.images) photos.total_chars += member(image, "data").get_string().size();
  co_return photos;
}

// sent holds the photos that go into the request, in link order; the two flags become notes in the
// missing list.
struct ListingPhotos {
  std::vector<ImagePart> sent;
  bool some_inaccessible = false;
  bool some_over_budget = false;
};

// Runs as its own task; the shared pointers keep the relay and the slot vector alive as long as
// the task, and slot i is written by this task alone.
boost::asio::awaitable<void> fetch_into(std::shared_ptr<BrowserRelay> relay, std::string link,
                                        std::uint64_t max_bytes,
                                        std::shared_ptr<std::vector<Result<FetchedImage>>> slots,
                                        std::size_t i) {
  auto fetch = relay->image_fetch(std::move(link), max_bytes);
  (*slots)[i] = co_await std::move(fetch);
}

boost::asio::awaitable<ListingPhotos> fetch_photos(std::shared_ptr<BrowserRelay> relay, const Json& entry,
                                                   std::uint64_t per_photo_cap, std::uint64_t budget) {
  std::vector<std::string> links;
  // Only string URLs accepted by is_marketplace_photo_url are fetched; other entries are neither
  // downloaded nor counted as inaccessible.
  if (const Json& urls = member(entry, "photoUrls"); urls.is_array()) {
    for (const Json& url : urls.get_array()) {
      if (url.is_string() && is_marketplace_photo_url(url.get_string())) links.emplace_back(url.get_string());
    }
  }
  // Every download starts before the first is awaited. Each lands in its own slot, so that the photo text
  // is moved on from there rather than copied out of the task.
  const auto executor = co_await boost::asio::this_coro::executor;
  auto slots = std::make_shared<std::vector<Result<FetchedImage>>>(links.size());
  std::vector<TaskHandle<void>> fetches;
  fetches.reserve(links.size());
  for (std::size_t i = 0; i < links.size(); ++i) {
    fetches.push_back(spawn(executor, fetch_into(relay, links[i], per_photo_cap, slots, i)));
  }
  // Every task is awaited before any slot is read, so no task still writes to the vector while the
  // loop below moves text out of it.
  for (auto& fetch : fetches) co_await fetch.wait();

  ListingPhotos photos;
  std::size_t passed = 0;
  std::uint64_t spent = 0;
  for (Result<FetchedImage>& fetched : *slots) {
    if (!fetched) continue;
    FetchedImage& image = *fetched;
    const std::uint64_t size = base64_decoded_size(image.base64);
    // A failed fetch, a type outside kMediaTypes or a decoded size over the per-photo cap drops
    // the photo without counting it as passed.
    if (!is_media_type(image.mime) || size > per_photo_cap) continue;
    ++passed;
    // cost is the base64 length of size bytes: 100 bytes give 4 * 34 = 136 characters. A photo
    // over the remaining budget is skipped, but a later, smaller one can still fit.
    const std::uint64_t cost = 4 * ((size + 2) / 3);
    if (spent + cost > budget) {
      photos.some_over_budget = true;
      continue;
    }
    spent += cost;
    photos.sent.push_back(ImagePart{std::move(image.mime), std::move(image.base64)});
  }
  // Photos dropped only for the budget still count as passed, so they set some_over_budget and not
  // some_inaccessible.
  photos.some_inaccessible = passed < links.size();
  co_return photos;
}

// These notes go into the model's input and are copied into the stored verdict; the seller-profile
// note is added on every call.
JsonArray missing_notes(const Json& entry, const ListingPhotos& photos) {
  JsonArray notes;
  if (!json_truthy(member(entry, "description"))) notes.emplace_back("Description non disponible");
  if (member(member(entry, "seller"), "stars").is_null()) notes.emplace_back("Note vendeur non disponible");
  notes.emplace_back("Profil vendeur complet non consulté");
  if (photos.some_inaccessible) notes.emplace_back("Certaines photos inaccessibles");
  if (photos.some_over_budget) notes.emplace_back("Certaines photos non envoyées (taille totale limitée)");
  return notes;
}

// The optional members referenceCount, search, userPrompt and excludedKeywords appear only when
// truthy, and an empty description is sent as null. photo_count is the number of photos actually
// sent, not the number of links.
std::string listing_text(const Json& entry, std::size_t reference_count, const JsonArray& notes,
                         std::size_t photo_count) {
  JsonObject text;
  if (reference_count > 0) text["referenceCount"] = reference_count;
  text["criteria"] = member(entry, "aiPreferences");
  for (std::string_view name : {"search", "userPrompt", "excludedKeywords"}) {
    if (const Json& value = member(entry, name); json_truthy(value)) text[name] = value;
  }
  text["title"] = member(entry, "title");
  text["price"] = member(entry, "price");
  text["currency"] = member(entry, "currency");
  const Json& description = member(entry, "description");
  text["description"] = json_truthy(description) ? description : Json();
  text["seller"] = member(entry, "seller");
  text["missing"] = notes;
  text["photoCount"] = photo_count;
  return write_json(text);
}

// Parts run: listing text, then per reference an "i of n" label and its image, then, only when
// references exist, a label with the listing photo count, then the listing photos. Two references
// and three photos give 1 + 4 + 1 + 3 = 9 parts, within the reserved 2 + 4 + 3.
std::vector<ContentPart> request_parts(std::string text, const JsonArray& references,
                                       std::vector<ImagePart> photos) {
  std::vector<ContentPart> parts;
  parts.reserve(2 + 2 * references.size() + photos.size());
  parts.emplace_back(TextPart{std::move(text)});
  for (std::size_t i = 0; i < references.size(); ++i) {
    parts.emplace_back(TextPart{reference_photo_label(i + 1, references.size())});
    parts.emplace_back(ImagePart{std::string(member(references[i], "mime").get_string()),
                                 std::string(member(references[i], "data").get_string())});
  }
  if (!references.empty()) parts.emplace_back(TextPart{listing_photos_label(photos.size())});
  for (ImagePart& photo : photos) parts.emplace_back(std::move(photo));
  return parts;
}

// Turns a Retry-After in seconds into milliseconds, capped at one day. An absent, NaN, infinite,
// zero or negative value gives nothing, as does one under a millisecond such as 0.0004 s, which
// truncates to 0; the caller then uses its own default.
std::optional<std::uint64_t> retry_after_pause(std::optional<double> seconds) {
  if (!seconds || !std::isfinite(*seconds) || !(*seconds > 0)) return std::nullopt;
  const auto pause = static_cast<std::uint64_t>(std::min(*seconds, 86'400.0) * 1000.0);
  if (pause == 0) return std::nullopt;
  return pause;
}

}  // namespace

AnalysisOutcome stop_with_message(std::string message) {
  AnalysisOutcome outcome;
  outcome.kind = AnalysisOutcome::Kind::kFailure;
  outcome.message = std::move(message);
  return outcome;
}

// Only the first two entries are looked at, whatever their validity, so a bad first entry is not
// replaced by a third; each kept entry is rebuilt with just mime and data.
JsonArray collect_image_parts(const Json& images) {
  JsonArray kept;
  if (!images.is_array()) return kept;
  const JsonArray& all = images.get_array();
  for (std::size_t i = 0; i < all.size() && i < 2; ++i) {
    const Json& mime = member(all[i], "mime");
    const Json& data = member(all[i], "data");
    if (!all[i].is_object() || !mime.is_string() || !is_media_type(mime.get_string()) || !data.is_string() ||
        data.get_string().size() > kMaxReferenceDataChars) {
      continue;
    }
    kept.push_back(JsonObject{{"mime", mime}, {"data", data}});
  }
  return kept;
}

// Works from the length alone: 8 characters ending in two "=" give 3 * 2 - 2 = 4 bytes; 6 unpadded
// characters give 3 + 6 / 4 = 4. Characters are not checked, and padding beyond the computed count
// yields 0.
std::uint64_t base64_decoded_size(std::string_view base64) {
  const std::uint64_t n = base64.size();
  std::uint64_t padding = 0;
  while (padding < n && base64[n - 1 - padding] == '=') ++padding;
  const std::uint64_t whole = 3 * (n / 4) + (3 * (n % 4)) / 4;
  return whole > padding ? whole - padding : 0;
}

// Pauses by status: 400, 401, 403 and 404 wait one minute, and 402 waits 30 minutes, both ignoring
// Retry-After. 429 waits the server's Retry-After or else 10 minutes; any other status waits
// Retry-After or else one minute.
StatusFailure status_failure(const ProviderInfo& provider, std::uint16_t status,
                             std::optional<double> retry_after) {
  const std::string label(provider.label);
  const std::string code = std::to_string(status);
  if (status == 400 || status == 401 || status == 403 || status == 404) {
    return {label + " refuse la clé ou l’accès au modèle (HTTP " + code +
                "). Vérifie la clé, le modèle et ton compte.",
            60'000};
  }
  if (status == 402) return {label + " : crédit ou facturation insuffisants (HTTP 402).", 1'800'000};
  const auto server_pause = retry_after_pause(retry_after);
  if (status == 429) {
    return {label + " : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
            server_pause.value_or(600'000)};
  }
  return {label + " indisponible (HTTP " + code + ").", server_pause.value_or(60'000)};
}

boost::asio::awaitable<AnalysisOutcome> analyze_listing(AiModuleState& state, const Json& entry,
                                                        const AiSetup& setup) {
  const ProviderInfo& provider = *setup.provider;
  // Each photo is capped by the smaller of the provider's image limit and kMaxPhotoBytes.
  const std::uint64_t per_photo_cap = std::min<std::uint64_t>(provider.max_image_bytes, kMaxPhotoBytes);

  auto reference = co_await load_reference(*state.relay, entry);
  // reference holds a value only when the entry names one; an error inside it ends the analysis
  // before any photo is downloaded.
  if (reference && !*reference) co_return stop_with_message(std::move(reference->error()));
  const JsonArray references = reference ? std::move((*reference)->images) : JsonArray{};
  const std::size_t reference_chars = reference ? (*reference)->total_chars : 0;
  // The budget is the provider's request size minus the reference text, floored at 0 instead of
  // wrapping around; with no budget every photo is over budget and kNoPhoto follows.
  const std::uint64_t budget =
      provider.max_request_bytes > reference_chars ? provider.max_request_bytes - reference_chars : 0;

  ListingPhotos photos = co_await fetch_photos(state.relay, entry, per_photo_cap, budget);
  if (photos.sent.empty()) co_return stop_with_message(std::string(kNoPhoto));
  const std::size_t photo_count = photos.sent.size();
  const JsonArray notes = missing_notes(entry, photos);
  std::vector<ContentPart> parts = request_parts(listing_text(entry, references.size(), notes, photo_count),
                                                 references, std::move(photos.sent));

  // The configuration is read again after the downloads. If AI is no longer ready, or the key or
  // provider differs from the setup the job started with, nothing is sent.
  JsonObject defaults{{"aiConfig", JsonObject{}}, {"uiLangEffective", "fr"}};
  auto values = co_await state.relay->storage_get(std::move(defaults));
  if (!values) co_return stop_with_message(std::move(values.error()));
  const Json& ai_config = member(*values, "aiConfig");
  const AiSetup fresh = resolve_ai_setup(*state.secrets, ai_config);
  if (!ai_ready(*state.secrets, ai_config) || fresh.api_key != setup.api_key ||
      fresh.provider->id != provider.id) {
    co_return stop_with_message(std::string(kConfigChanged));
  }
  const Json& language = member(*values, "uiLangEffective");
  const bool with_reference = !references.empty();

  ProviderRequestInput input;
  input.api_key = setup.api_key;
  // A missing or non-string interface language falls back to "fr", like the storage default.
  input.system_text = build_system_prompt(
      with_reference, language.is_string() ? std::string_view(language.get_string()) : "fr");
  input.parts = std::move(parts);
  input.timeout_ms = kModelAttemptTimeoutMs;
  input.with_reference = with_reference;

  // Attempt 0 is the main model, followed by the fallbacks in configured order. main_attempt is
  // true only for attempt 0, because that attempt returns, breaks or saves its failure before any
  // fallback runs.
  std::vector<std::string_view> models{setup.model};
  for (const std::string& fallback : setup.fallbacks) models.push_back(fallback);
  std::optional<StatusFailure> saved;
  std::optional<TransportResponse> answer;
  std::string_view answered_by;
  for (std::size_t attempt = 0; attempt < models.size(); ++attempt) {
    const std::string_view model = models[attempt];
    const bool main_attempt = !saved;
    input.model = model;
    // The last attempt may give the photos up to the request.
    auto request = attempt + 1 < models.size() ? build_provider_request(input, provider)
                                               : build_provider_request(std::move(input), provider);
    if (!request) co_return stop_with_message(std::move(request.error()));
    auto response = co_await state.transport->send(std::move(*request));
    if (!response) {
      // For a fallback, a transport error, like any non-2xx status below, just moves on to the
      // next model; only the saved main failure is ever reported.
      if (!main_attempt) continue;
      // An unreachable transport pauses the queue instead of failing, so each listing is not
      // marked failed while the machine is offline.
      if (response.error() == kTransportUnreachableError)
        co_return paused(response.error(), kUnreachablePauseMs);
      co_return stop_with_message(response.error().empty() ? std::string(kUnavailable) : response.error());
    }
    if (response->status >= 200 && response->status <= 299) {
      answer = std::move(*response);
      answered_by = model;
      break;
    }
    if (!main_attempt) continue;
    StatusFailure failure = status_failure(provider, response->status, response->retry_after);
    // Only 503, or 529 from the provider whose id is "anthropic", counts as overload and opens the
    // fallbacks. Any other status, or an overload with no fallbacks, returns the main failure with
    // its pause.
    const bool overloaded =
        response->status == 503 || (response->status == 529 && provider.id == "anthropic");
    if (!overloaded || setup.fallbacks.empty())
      co_return paused(std::move(failure.message), failure.pause_ms);
    saved = std::move(failure);
  }
  // Reached only when every fallback failed after an overloaded main attempt, so saved is set; the
  // pause is the main attempt's.
  if (!answer) co_return paused(saved->message + " Modèles de secours essayés sans succès.", saved->pause_ms);

  // The size limit is checked before parsing, so an oversized body is never read as JSON.
  if (answer->body.size() > kMaxAnswerBytes)
    co_return stop_with_message(std::string(kTransportTooLargeError));
  auto body = read_json(answer->body);
  // Invalid JSON, in the body here or in the answer text below, gives the unreadable outcome. A
  // well-formed body that the provider parser rejects gives that parser's message.
  if (!body) co_return unreadable();
  auto provider_answer = parse_provider_response(provider.id, *body);
  if (!provider_answer) co_return stop_with_message(std::move(provider_answer.error()));
  auto verdict_json = read_json(provider_answer->answer_text);
  if (!verdict_json) co_return unreadable();
  // The verdict is checked against whether reference photos were sent and whether the entry has a
  // search.
  auto verdict = validate_verdict(*verdict_json, with_reference, json_truthy(member(entry, "search")));
  if (!verdict) co_return stop_with_message(std::move(verdict.error()));

  JsonObject& result = *verdict;
  result["missing"] = notes;
  result["photos"] = photo_count;
  if (with_reference) result["referencePhotos"] = references.size();
  result["model"] = answered_by;
  result["provider"] = provider.id;
  // fallbackFrom is set only when a fallback answered; fallbackLight additionally marks a fallback
  // that is_light_model recognizes.
  if (answered_by != setup.model) {
    result["fallbackFrom"] = setup.model;
    if (is_light_model(answered_by)) result["fallbackLight"] = true;
  }
  AnalysisOutcome outcome;
  outcome.kind = AnalysisOutcome::Kind::kVerdict;
  outcome.verdict = std::move(result);
  outcome.input_tokens = provider_answer->input_tokens;
  outcome.output_tokens = provider_answer->output_tokens;
  co_return outcome;
}

}  // namespace kr
