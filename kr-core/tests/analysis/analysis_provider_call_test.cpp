/*
 * Runs analyze_listing end to end against the relay, secret store and provider objects of
 * AnalysisWorld, then checks the outcome and the request bodies the provider received. Before each
 * call, tests enable a provider, add or remove photos and stored references, and queue provider
 * answers. The fixture builds a queue entry and runs the analysis with the setup resolved from the
 * stored config. The tests cover photo fetching with size and type limits, the per-request
 * character budget, reference photos, stops before any request, cancellation on a config change,
 * the mapping of HTTP statuses to messages and pauses, fallback models, transport failures and the
 * reading of the answer.
 */
#include "analysis/provider_call.hpp"

#include "analysis/analysis_world.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace kr::test {
namespace {

using Kind = AnalysisOutcome::Kind;

// Adds helpers that build a listing entry, run one analysis with a freshly resolved setup, and
// parse a recorded request body.
class ProviderCallTest : public AnalysisWorld {
 protected:
  // A queue entry with photos 1..photos and `members` added.
  Json entry(int photos, std::string_view members = "") {
    JsonArray urls;
    for (int i = 1; i <= photos; ++i) urls.emplace_back(photo_url(i));
    JsonObject value{{"url", "https://www.vinted.fr/items/1-veste"},
                     {"title", "Veste"},
                     {"price", 30},
                     {"currency", "EUR"},
                     {"description", "Très bon état"},
                     {"photoUrls", std::move(urls)},
                     {"seller", JsonObject{{"stars", 4.5}, {"reviews", 12}}},
                     {"aiPreferences", JsonObject{{"requireNew", false}}}};
    if (!members.empty()) {
      const Json extra = json_literal("{" + std::string(members) + "}");
      // Each extra member replaces the default of the same key, so a test can blank the
      // description or change the seller while the other defaults stay.
      for (const auto& item : extra.as_object()) value[item.key()] = item.value();
    }
    return value;
  }

  AnalysisOutcome analyze(const Json& listing) {
    // The setup is resolved again at each call, so changes made by enable_ai between calls take
    // effect; tests that need a setup from before a change call analyze_listing directly.
    const AiSetup setup = resolve_ai_setup(*secrets_, relay_->storage["aiConfig"]);
    return run(analyze_listing(*state_, listing, setup));
  }

  // The request body the provider received, as JSON.
  Json request_body(std::size_t i = 0) { return json_literal(provider_.requests.at(i).body); }
};

TEST_F(ProviderCallTest, SendsThePhotosThatCanBeUsedAndNotesTheOthers) {
  enable_ai("openai");
  // Eight photos of 1001 to 1008 bytes. Links 2 and 5 then lose their image and photo 7 becomes a
  // GIF, which leaves photos 1, 3, 4, 6 and 8 usable.
  for (int i = 1; i <= 8; ++i) add_photo(i, 1000 + i);
  relay_->images.erase(photo_url(2));
  relay_->images.erase(photo_url(5));
  add_photo(7, 1000, "image/gif");
  provider_.answer(200, provider_body("openai", verdict_text()));

  const AnalysisOutcome outcome = analyze(entry(8));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  // Every link is still fetched once, the two without an image included, and each fetch is capped
  // at 1,500,000 bytes.
  EXPECT_EQ(relay_->image_requests.size(), 8u);
  for (const auto& [url, max_bytes] : relay_->image_requests) EXPECT_EQ(max_bytes, 1'500'000u);
  // The unusable photos add the "Certaines photos inaccessibles" note, and photos counts only the
  // five that were sent.
  EXPECT_EQ(
      write_json(outcome.verdict),
      R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme.","riskScore":20,"confidence":"moyenne",)"
      R"("summary":"Bon état.","signals":[],"checks":["Demander une photo de l’étiquette."],)"
      R"("missing":["Profil vendeur complet non consulté","Certaines photos inaccessibles"],"photos":5,)"
      R"("model":"gpt-5-mini","provider":"openai"})");
  EXPECT_EQ(outcome.input_tokens, 1000);
  EXPECT_EQ(outcome.output_tokens, 500);

  const Json body = request_body();
  const JsonArray& content = member(body.as_object().at("messages").as_array()[1], "content").as_array();
  // One text part plus five images: with no reference photos there are no label parts, so
  // content[2] is the second photo sent, photo 3.
  ASSERT_EQ(content.size(), 6u);
  // The listing becomes the text part: aiPreferences goes in as criteria, the url and the photo
  // links are left out, and the notes and the sent count are added.
  EXPECT_EQ(
      json_text(member(content[0], "text")),
      R"({"criteria":{"requireNew":false},"title":"Veste","price":30,"currency":"EUR",)"
      R"("description":"Très bon état","seller":{"stars":4.5,"reviews":12},)"
      R"("missing":["Profil vendeur complet non consulté","Certaines photos inaccessibles"],"photoCount":5})");
  // Photos keep the order of their links: 1, 3, 4, 6, 8.
  EXPECT_EQ(json_text(member(member(content[2], "image_url"), "url")),
            "data:image/jpeg;base64," + base64_of_size(1003));
  EXPECT_EQ(json_text(member(member(content[5], "image_url"), "url")),
            "data:image/jpeg;base64," + base64_of_size(1008));
}

// Photo 1 sits exactly at the 1,500,000-byte cap and photo 2 is one byte over; photos 3 to 6
// differ only in their media type string.
TEST_F(ProviderCallTest, PhotoSizeAndTypeLimits) {
  enable_ai("gemini");
  add_photo(1, 1'500'000);
  add_photo(2, 1'500'001);
  add_photo(3, 10, "image/jpg");
  add_photo(4, 10, "IMAGE/PNG");
  add_photo(5, 10, "image/webp");
  add_photo(6, 10, "");
  provider_.answer(200, provider_body("gemini", verdict_text()));
  // An empty description and a null star rating each add their own note, ahead of the notes
  // present in every run.
  const AnalysisOutcome outcome = analyze(entry(6, R"("description":"","seller":{"stars":null})"));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  EXPECT_EQ(
      write_json(member(outcome.verdict, "missing")),
      R"(["Description non disponible","Note vendeur non disponible","Profil vendeur complet non consulté",)"
      R"("Certaines photos inaccessibles"])");
  // Only two of the six photos count as sent.
  EXPECT_EQ(json_text(member(outcome.verdict, "photos")), "2");
  // An empty description goes to the provider as null.
  const Json body = request_body();
  const Json& text = member(member(body, "contents").as_array()[0], "parts").as_array()[0];
  EXPECT_NE(json_text(member(text, "text")).find(R"("description":null)"), std::string::npos);
}

TEST_F(ProviderCallTest, ThePhotoBudgetLeavesOutWhatDoesNotFitAndKeepsLaterSmallerPhotos) {
  enable_ai("mistral");
  // One stored reference image of 300,000 characters, plus six photos of 1,400,000 bytes that take
  // 1,866,668 base64 characters each.
  relay_->storage["alertReferences"] =
      json_literal(R"({"r1":{"digest":"d1","images":[{"mime":"image/png","data":")" +
                   std::string(300'000, 'R') + R"("}]}})");
  for (int i = 1; i <= 6; ++i) add_photo(i, 1'400'000);
  provider_.answer(200, provider_body("mistral", verdict_text(R"("referenceMatch":"identique")")));
  const AnalysisOutcome outcome = analyze(entry(6, R"("reference":{"id":"r1","digest":"d1"})"));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  // 300,000 + 5 × 1,866,668 = 9,633,340 fits this provider's 10,000,000 cap, but a sixth photo
  // would reach 11,500,008. It is dropped with the size note, not the inaccessible one.
  EXPECT_EQ(json_text(member(outcome.verdict, "photos")), "5");
  EXPECT_EQ(json_text(member(outcome.verdict, "referencePhotos")), "1");
  EXPECT_EQ(
      write_json(member(outcome.verdict, "missing")),
      R"x(["Profil vendeur complet non consulté","Certaines photos non envoyées (taille totale limitée)"])x");

  // A first photo too large for what is left, then a small one: the small one goes.
  relay_->images.clear();
  relay_->storage.erase("alertReferences");
  ASSERT_TRUE(secrets_->inner.set("mistral", kMistralKey));
  for (int i = 1; i <= 6; ++i) add_photo(i, 1'400'000);
  add_photo(7, 1000);
  provider_.answer(200, provider_body("mistral", verdict_text()));
  const AnalysisOutcome second = analyze(entry(7));
  ASSERT_EQ(second.kind, Kind::kVerdict) << second.message;
  // After five large photos, 666,660 characters remain. Photo 6 (1,866,668) is skipped, but photo
  // 7 (1000 bytes, 1,336 characters) still fits, so six are sent.
  EXPECT_EQ(json_text(member(second.verdict, "photos")), "6");
}

// Mistral's request cap is 10,000,000 characters; a photo of 1,500,000 bytes costs 2,000,000 of them.
TEST_F(ProviderCallTest, ThePhotoBudgetIsExactToTheCharacter) {
  const std::string over = "Certaines photos non envoyées (taille totale limitée)";
  const std::string inaccessible = "Certaines photos inaccessibles";
  // Each case gives the total reference characters, the decoded photo sizes in link order, the
  // expected sent count and the extra note, if any.
  const struct {
    std::size_t reference_chars;        // 0: no reference
    std::vector<std::uint64_t> photos;  // decoded sizes; 0: the download fails
    std::string_view sent;
    std::string note;
  } cases[] = {
      {0, {1'500'000, 1'500'000, 1'500'000, 1'500'000, 1'500'000}, "5", ""},
      {0, {1'500'000, 1'500'000, 1'500'000, 1'500'000, 1'500'000, 3}, "5", over},
      // 1,499,998 bytes cost 4 × 500,000, four more than the 1,999,996 left.
      {4, {1'500'000, 1'500'000, 1'500'000, 1'500'000, 1'499'998}, "4", over},
      // 1,499,997 bytes cost 1,999,996: they fit after 4 reference characters, not after 5.
      {4, {1'500'000, 1'500'000, 1'500'000, 1'500'000, 1'499'997}, "5", ""},
      {5, {1'500'000, 1'500'000, 1'500'000, 1'500'000, 1'499'997}, "4", over},
      // Two references of 350,000 characters leave room for four photos of 1,400,000 bytes.
      {700'000, {1'400'000, 1'400'000, 1'400'000, 1'400'000, 1'400'000}, "4", over},
      {0, {1000, 0}, "1", inaccessible},
      {0, {0, 1000, 1000}, "2", inaccessible},
  };
  // Each case clears requests, images and references so that nothing carries over from an earlier
  // case.
  for (const auto& c : cases) {
    enable_ai("mistral");
    provider_.requests.clear();
    relay_->images.clear();
    relay_->storage.erase("alertReferences");
    std::string members;
    if (c.reference_chars > 0) {
      // Totals above 350,000 are split over two reference images, because 350,000 is the most one
      // image may hold; 700,000 becomes two images of 350,000.
      const std::size_t each = c.reference_chars > 350'000 ? c.reference_chars / 2 : c.reference_chars;
      std::string images = R"([{"mime":"image/png","data":")" + std::string(each, 'R') + R"("})";
      if (each != c.reference_chars)
        images += R"(,{"mime":"image/png","data":")" + std::string(each, 'S') + R"("})";
      relay_->storage["alertReferences"] = json_literal(R"({"r1":{"digest":"d1","images":)" + images + "]}}");
      members = R"("reference":{"id":"r1","digest":"d1"})";
    }
    for (std::size_t i = 0; i < c.photos.size(); ++i) {
      // A size of 0 adds no image for that link, so its download fails and the inaccessible note
      // appears.
      if (c.photos[i] > 0) add_photo(static_cast<int>(i + 1), c.photos[i]);
    }
    provider_.answer(
        200, provider_body("mistral",
                           verdict_text(c.reference_chars > 0 ? R"("referenceMatch":"identique")" : "")));
    const AnalysisOutcome outcome = analyze(entry(static_cast<int>(c.photos.size()), members));
    ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
    EXPECT_EQ(json_text(member(outcome.verdict, "photos")), c.sent) << c.reference_chars << " " << c.sent;
    // The seller profile note is present in every one of these runs; the case note, when set,
    // follows it.
    JsonArray missing{"Profil vendeur complet non consulté"};
    if (!c.note.empty()) missing.emplace_back(c.note);
    EXPECT_EQ(member(outcome.verdict, "missing"), Json(missing)) << c.reference_chars << " " << c.sent;
  }
}

// Every four characters give three bytes, and padding is subtracted. A trailing two or three
// characters give one or two bytes, so "QU" counts 1 and "QUJ" counts 2, while "Q===" and padding
// alone count 0.
TEST(Base64DecodedSize, CountsWholeGroupsTheRestAndThePadding) {
  const std::pair<std::string_view, std::uint64_t> cases[] = {
      {"", 0},    {"QQ==", 1}, {"QUI=", 2}, {"QUJD", 3}, {"QUJDRA==", 4}, {"QU", 1},
      {"QUJ", 2}, {"=", 0},    {"====", 0}, {"QQ=", 1},  {"Q===", 0},
  };
  for (const auto& [text, size] : cases) EXPECT_EQ(base64_decoded_size(text), size) << text;
}

// Three reference images are stored but only the first two are sent, each after its numbered
// label; the listing photos follow under one count label.
TEST_F(ProviderCallTest, ReferencePhotosComeFirstWithTheirLabels) {
  enable_ai("anthropic");
  relay_->storage["alertReferences"] = json_literal(
      R"({"r1":{"digest":"d1","images":[{"mime":"image/png","data":"UkVG"},{"mime":"image/webp","data":"V0VC"},)"
      R"({"mime":"image/png","data":"VGhpcmQ="}]}})");
  for (int i = 1; i <= 3; ++i) add_photo(i);
  provider_.answer(200, provider_body("anthropic", verdict_text(R"("referenceMatch":"différent")")));
  const AnalysisOutcome outcome =
      analyze(entry(3, R"("reference":{"id":"r1","digest":"d1"},"search":{"name":"Veste"})"));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  EXPECT_EQ(json_text(member(outcome.verdict, "referenceMatch")), "différent");
  EXPECT_EQ(json_text(member(outcome.verdict, "referencePhotos")), "2");

  const Json body = request_body();
  const JsonArray& content = member(member(body, "messages").as_array()[0], "content").as_array();
  std::string kinds;
  for (const Json& part : content) kinds += json_text(member(part, "type")) + " ";
  // The order is: listing text, then a label and an image for each of the two references, then the
  // listing label and the three listing photos.
  EXPECT_EQ(kinds, "text text image text image text image image image ");
  // With reference photos, the text part gains a referenceCount ahead of the criteria.
  EXPECT_TRUE(json_text(member(content[0], "text")).starts_with(R"({"referenceCount":2,"criteria":)"));
  EXPECT_EQ(json_text(member(content[1], "text")),
            "Photo de référence 1 sur 2 (article recherché par l’acheteur) :");
  EXPECT_EQ(json_text(member(content[3], "text")),
            "Photo de référence 2 sur 2 (article recherché par l’acheteur) :");
  EXPECT_EQ(json_text(member(content[5], "text")), "Photos de l’annonce (3) :");
  // The second reference image, the webp one, is sent with its stored base64 data unchanged.
  EXPECT_EQ(json_text(member(member(content[4], "source"), "data")), "V0VC");
  // The search moves the product rules in: "respecte" without a confirmed product is not kept.
  EXPECT_EQ(json_text(member(outcome.verdict, "criteriaMatch")), "indéterminé");
}

// Every case must end in kFailure before any provider request; the check after the loop confirms
// that no case sent one.
TEST_F(ProviderCallTest, StopsBeforeTheProviderWhenPhotosOrReferenceCannotBeUsed) {
  enable_ai("gemini");
  add_photo(1);
  const std::string changed = "Photo de référence modifiée ou retirée depuis la capture : pas d’analyse.";
  const std::string unreadable = "Photo de référence illisible : pas d’analyse.";
  const std::string no_photo =
      "Aucune photo exploitable : pas d’évaluation visuelle. Les anciennes captures peuvent ne pas contenir "
      "de "
      "photo.";
  // One character over the 350,000 that a reference image may hold.
  const std::string big(350'001, 'A');
  const struct {
    std::string references;
    std::string reference;
    int photos;
    std::string message;
  } cases[] = {
      {R"({"r1":{"digest":"autre","images":[{"mime":"image/png","data":"QQ=="}]}})", "r1", 1, changed},
      {R"({"r1":{"digest":"d1","images":[]}})", "r1", 1, changed},
      {R"({"r2":{"digest":"d1","images":[{"mime":"image/png","data":"QQ=="}]}})", "r1", 1, changed},
      {R"({"r1":{"digest":"d1","images":[{"mime":"image/gif","data":"QQ=="},{"mime":"image/png","data":")" +
           big + R"("},{"mime":"image/jpeg","data":"QQ=="}]}})",
       "r1", 1, unreadable},
      {"{}", "", 0, no_photo},
      {"{}", "", -1, no_photo},
  };
  for (const auto& c : cases) {
    relay_->storage["alertReferences"] = json_literal(c.references);
    // The entry always asks for digest d1. A different stored digest, an empty image list or a
    // missing id all count as a changed reference. In the gif, oversized, jpeg case only the first
    // two elements are read, so the valid third one never helps.
    std::string members =
        c.reference.empty() ? "" : R"("reference":{"id":")" + c.reference + R"(","digest":"d1"})";
    Json listing = entry(std::max(c.photos, 0), members);
    // -1 builds no photos and then puts in one link with no stored image, so the download fails; 0
    // leaves the photo list empty. Both end with no usable photo.
    if (c.photos < 0) listing.as_object()["photoUrls"] = JsonArray{"https://example.com/p.jpeg"};
    const AnalysisOutcome outcome = analyze(listing);
    EXPECT_EQ(outcome.kind, Kind::kFailure) << c.message;
    EXPECT_EQ(outcome.message, c.message);
  }
  EXPECT_TRUE(provider_.requests.empty());
  // Only the three media types in a text, and only of the first two elements.
  EXPECT_EQ(
      collect_image_parts(json_literal(R"([{"mime":"","data":"QQ=="},{"mime":5,"data":"QQ=="}])")).size(),
      0u);
  // Non-text data and a non-object element take up the first two places, so the valid third
  // element is never read.
  EXPECT_EQ(collect_image_parts(
                json_literal(R"([{"mime":"image/png","data":5},"x",{"mime":"image/png","data":"QQ=="}])"))
                .size(),
            0u);
  // Reference data of exactly 350,000 characters is accepted.
  EXPECT_EQ(collect_image_parts(
                json_literal(R"([{"mime":"image/jpeg","data":")" + std::string(350'000, 'A') + R"("}])"))
                .size(),
            1u);
}

TEST_F(ProviderCallTest, AConfigurationChangedMeanwhileCancelsTheCall) {
  enable_ai("gemini");
  add_photo(1);
  // The setup is resolved once, before the config changes, and passed to each run unchanged, so
  // each run compares it with the config and key stored at that moment.
  const AiSetup setup = resolve_ai_setup(*secrets_, relay_->storage["aiConfig"]);
  const std::string cancelled = "Analyse annulée : configuration modifiée.";
  // Switching the provider or disabling AI both cancel the run.
  for (std::string_view change : {R"({"provider":"openai","enabled":true,"costAcknowledged":true})",
                                  R"({"enabled":false,"costAcknowledged":true})"}) {
    ASSERT_TRUE(secrets_->inner.set("openai", kOpenAiKey));
    relay_->storage["aiConfig"] = json_literal(change);
    const AnalysisOutcome outcome = run(analyze_listing(*state_, entry(1), setup));
    EXPECT_EQ(outcome.message, cancelled) << change;
  }
  relay_->storage["aiConfig"] = json_literal(R"({"enabled":true,"costAcknowledged":true})");
  // A different key for the same provider also cancels, and none of these three runs reaches the
  // provider.
  ASSERT_TRUE(secrets_->inner.set("gemini", "AIzaSyAnotherKey_0123456789abc"));
  EXPECT_EQ(run(analyze_listing(*state_, entry(1), setup)).message, cancelled);
  EXPECT_TRUE(provider_.requests.empty());

  // Another model goes on with the model the analysis started with.
  ASSERT_TRUE(secrets_->inner.set("gemini", kGeminiKey));
  // A changed model alone does not cancel: the run keeps the model held in setup, both in the
  // verdict and in the request URL.
  relay_->storage["aiConfig"] =
      json_literal(R"({"enabled":true,"costAcknowledged":true,"model":"gemini-3.8-flash"})");
  provider_.answer(200, provider_body("gemini", verdict_text()));
  const AnalysisOutcome outcome = run(analyze_listing(*state_, entry(1), setup));
  ASSERT_EQ(outcome.kind, Kind::kVerdict);
  EXPECT_EQ(json_text(member(outcome.verdict, "model")), "gemini-3.1-flash-lite");
  EXPECT_NE(provider_.requests.at(0).url.find("gemini-3.1-flash-lite"), std::string::npos);
}

// 401 and 404 give the key message with a 60,000 ms pause, whatever Retry-After says, and 402
// pauses 1,800,000 ms. For 429, a usable Retry-After in seconds becomes milliseconds, capped at
// 86,400,000; zero, an absent value, infinity and 0.0004 s fall back to 600,000. Every other
// status, 302 included, gives the unavailable message, with Retry-After when it is usable and
// 60,000 for NaN, negative infinity or an absent value.
TEST(StatusFailure, MessagesAndPauses) {
  const ProviderInfo& gemini = *provider_by_name("gemini");
  const struct {
    std::uint16_t status;
    std::optional<double> retry_after;
    std::string_view message;
    std::uint64_t pause;
  } cases[] = {
      {401, 5,
       "Google Gemini refuse la clé ou l’accès au modèle (HTTP 401). Vérifie la clé, le modèle et ton "
       "compte.",
       60'000},
      {404, std::nullopt,
       "Google Gemini refuse la clé ou l’accès au modèle (HTTP 404). Vérifie la clé, le modèle et ton "
       "compte.",
       60'000},
      {402, 10, "Google Gemini : crédit ou facturation insuffisants (HTTP 402).", 1'800'000},
      {429, 120,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       120'000},
      {429, 100'000,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       86'400'000},
      {429, 0, "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       600'000},
      {429, 0.0004,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       600'000},
      {429, std::nullopt,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       600'000},
      {429, 1.5,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.", 1'500},
      {429, 0.5,
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.", 500},
      {429, std::numeric_limits<double>::infinity(),
       "Google Gemini : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.",
       600'000},
      {503, std::numeric_limits<double>::quiet_NaN(), "Google Gemini indisponible (HTTP 503).", 60'000},
      {503, -std::numeric_limits<double>::infinity(), "Google Gemini indisponible (HTTP 503).", 60'000},
      {500, std::nullopt, "Google Gemini indisponible (HTTP 500).", 60'000},
      {503, 30, "Google Gemini indisponible (HTTP 503).", 30'000},
      {302, std::nullopt, "Google Gemini indisponible (HTTP 302).", 60'000},
  };
  for (const auto& c : cases) {
    const StatusFailure failure = status_failure(gemini, c.status, c.retry_after);
    EXPECT_EQ(failure.message, c.message) << c.status;
    EXPECT_EQ(failure.pause_ms, c.pause) << c.status;
  }
}

TEST_F(ProviderCallTest, FallbackModelsServeOnlyAnOverloadedMainModel) {
  add_photo(1);
  // 503, then a light fallback answers.
  enable_ai("openai", R"("model":"gpt-5","fallbacks":{"openai":["gpt-5-mini","gpt-4.1-mini"]})");
  // A 503 carrying a 30-second retry hint on the main model, then the first listed fallback
  // answers; the verdict records the light fallback and the model it replaced.
  provider_.answer_later(503, 30);
  provider_.answer(200, provider_body("openai", verdict_text()));
  AnalysisOutcome outcome = analyze(entry(1));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  EXPECT_EQ(json_text(member(outcome.verdict, "model")), "gpt-5-mini");
  EXPECT_EQ(json_text(member(outcome.verdict, "fallbackFrom")), "gpt-5");
  EXPECT_EQ(json_text(member(outcome.verdict, "fallbackLight")), "true");
  // The second request, at index 1, names the fallback model.
  EXPECT_EQ(member(request_body(1), "model"), "gpt-5-mini");

  // Every fallback fails: the main model's message and pause.
  provider_.requests.clear();
  // 503 on the main model, 500 on the first fallback, a transport failure on the second: that
  // makes three requests, then the main model's message with a note and its 30,000 ms pause.
  provider_.answer_later(503, 30);
  provider_.answer(500, "");
  provider_.fail("Délai dépassé : le fournisseur IA n’a pas répondu.");
  outcome = analyze(entry(1));
  EXPECT_EQ(outcome.kind, Kind::kPausedFailure);
  EXPECT_EQ(outcome.message, "OpenAI indisponible (HTTP 503). Modèles de secours essayés sans succès.");
  EXPECT_EQ(outcome.pause_ms, 30'000u);
  EXPECT_EQ(provider_.requests.size(), 3u);

  // 529 is an overload only for Anthropic; 500 never tries a fallback.
  provider_.requests.clear();
  // For this provider 529 is an ordinary unavailable status, and 500 never leads to a fallback, so
  // each of these runs makes one request.
  provider_.answer(529, "");
  outcome = analyze(entry(1));
  EXPECT_EQ(outcome.message, "OpenAI indisponible (HTTP 529).");
  provider_.answer(500, "");
  outcome = analyze(entry(1));
  EXPECT_EQ(outcome.message, "OpenAI indisponible (HTTP 500).");
  EXPECT_EQ(provider_.requests.size(), 2u);

  // For the anthropic provider, 529 counts as an overload, so the configured fallback answers;
  // fallbackFrom names the main model.
  enable_ai("anthropic", R"("fallbacks":{"anthropic":["claude-haiku-5-5"]})");
  provider_.answer(529, "");
  provider_.answer(200, provider_body("anthropic", verdict_text()));
  outcome = analyze(entry(1));
  ASSERT_EQ(outcome.kind, Kind::kVerdict) << outcome.message;
  EXPECT_EQ(json_text(member(outcome.verdict, "fallbackFrom")), "claude-opus-5-5");

  // Without a fallback model the overload pauses at once.
  enable_ai("mistral");
  // With no fallback list, the 503 ends in a pause right away, of 60,000 ms here.
  provider_.answer(503, "");
  outcome = analyze(entry(1));
  EXPECT_EQ(outcome.kind, Kind::kPausedFailure);
  EXPECT_EQ(outcome.message, "Mistral indisponible (HTTP 503).");
  EXPECT_EQ(outcome.pause_ms, 60'000u);
}

// A fallback is configured, yet each transport failure makes only one request, three in all. A
// timeout fails the listing with its own message, an empty message becomes "Analyse
// indisponible.", and an unreachable provider pauses for 60,000 ms.
TEST_F(ProviderCallTest, TransportFailuresOfTheMainAttempt) {
  enable_ai("gemini", R"("fallbacks":{"gemini":["gemini-3.5-flash-lite"]})");
  add_photo(1);
  provider_.fail("Délai dépassé : le fournisseur IA n’a pas répondu.");
  AnalysisOutcome outcome = analyze(entry(1));
  EXPECT_EQ(outcome.kind, Kind::kFailure);
  EXPECT_EQ(outcome.message, "Délai dépassé : le fournisseur IA n’a pas répondu.");
  provider_.fail("");
  EXPECT_EQ(analyze(entry(1)).message, "Analyse indisponible.");
  // An unreachable provider (offline machine) pauses the queue instead of failing listing after listing.
  provider_.fail("Fournisseur IA injoignable.");
  outcome = analyze(entry(1));
  EXPECT_EQ(outcome.kind, Kind::kPausedFailure);
  EXPECT_EQ(outcome.message, "Fournisseur IA injoignable.");
  EXPECT_EQ(outcome.pause_ms, 60'000u);
  EXPECT_EQ(provider_.requests.size(), 3u);
}

// A body over 200,000 bytes is refused, while one padded to exactly 200,000 still gives a verdict.
// The verdict text must be the whole answer apart from surrounding whitespace, so a code fence or
// words after it make the answer unreadable. A safety stop, or a riskScore of 150 that fails
// validation, ends in a failure with its own message.
TEST_F(ProviderCallTest, ReadingTheAnswer) {
  enable_ai("gemini");
  add_photo(1);
  const struct {
    std::string body;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {std::string(200'001, ' '), Kind::kFailure, "Réponse trop volumineuse."},
      {[] {
         std::string body = provider_body("gemini", verdict_text());
         return body + std::string(200'000 - body.size(), ' ');
       }(),
       Kind::kVerdict, ""},
      {"<html>", Kind::kUnreadable, ""},
      {provider_body("gemini", "```json\n" + verdict_text() + "\n```"), Kind::kUnreadable, ""},
      {provider_body("gemini", verdict_text() + " Voilà."), Kind::kUnreadable, ""},
      {provider_body("gemini", "\n " + verdict_text() + "\n"), Kind::kVerdict, ""},
      {R"({"candidates":[{"finishReason":"SAFETY"}]})", Kind::kFailure,
       "Analyse IA interrompue ou refusée ; aucun score affiché."},
      {provider_body("gemini", verdict_text(R"("riskScore":150)")), Kind::kFailure,
       "Réponse IA non exploitable."},
  };
  for (const auto& c : cases) {
    provider_.answer(200, c.body);
    const AnalysisOutcome outcome = analyze(entry(1));
    EXPECT_EQ(outcome.kind, c.kind) << c.body.substr(0, 80);
    EXPECT_EQ(outcome.message, c.message) << c.body.substr(0, 80);
  }
}

// 199 and 300 fall just outside the 2xx range: even with a valid body they count as an unavailable
// provider and pause the queue.
TEST_F(ProviderCallTest, OnlyStatuses200To299CarryAnAnswer) {
  enable_ai("gemini");
  add_photo(1);
  const struct {
    std::uint16_t status;
    Kind kind;
    std::string_view message;
  } cases[] = {
      {199, Kind::kPausedFailure, "Google Gemini indisponible (HTTP 199)."},
      {200, Kind::kVerdict, ""},
      {299, Kind::kVerdict, ""},
      {300, Kind::kPausedFailure, "Google Gemini indisponible (HTTP 300)."},
  };
  for (const auto& c : cases) {
    provider_.answer(c.status, provider_body("gemini", verdict_text()));
    const AnalysisOutcome outcome = analyze(entry(1));
    EXPECT_EQ(outcome.kind, c.kind) << c.status;
    EXPECT_EQ(outcome.message, c.message) << c.status;
  }
}

}  // namespace
}  // namespace kr::test
