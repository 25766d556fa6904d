// analysis.submit and analysis.drain through the built program: the extension submits listings, the worker
// fetches their photos through the extension, asks the fake provider (scripts/test/fake_provider.py) over
// HTTPS and stores the results, with API keys in a real keyring. Runs inside
// scripts/test/in-provider-sandbox, whose network holds nothing but that fake provider; started any other
// way, this program re-executes itself under that script.
#include "host_process.hpp"
#include "provider_sandbox.hpp"
#include "vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kr {
namespace {

using test::FakeExtension;
using test::HostProcess;
using test::kAllowedOrigin;

const std::string kBinary = KR_CORE_BINARY;
constexpr std::string_view kProviders[] = {"gemini", "openai", "anthropic", "mistral"};
constexpr std::string_view kLink = "https://www.vinted.fr/items/4242-veste-en-jean";
constexpr std::chrono::seconds kAnalysisWait{30};

// Keys of the right form; the fake provider picks its answer by a word inside the key.
const std::string kGeminiKey = "AIzaSyKestrovaTest0123456789abcdefXYZ";
const std::string kGemini500Key = "AIzaSyKestrovastatus500abcdefghij";
const std::string kGeminiGarbageKey = "AIzaSyKestrovagarbageabcdefghijkl";
const std::string kGeminiCutoffKey = "AIzaSyKestrovacutoffabcdefghijklm";
const std::string kOpenAiRefusalKey = "sk-proj-Kestrovarefusalabcdefghijk";
const std::string kOpenAi429Key = "sk-proj-Kestrovastatus429retry120abcdef";
const std::string kGeminiHangKey = "AIzaSyKestrovahang0123456789abcdefXYZ";
const std::string kAnthropicKey = "sk-ant-api03-KestrovaTest0123456789abcdef";
const std::string kAnthropicCutoffKey = "sk-ant-api03-Kestrovacutoffabcdefghijk";
const std::string kAnthropicRefusalKey = "sk-ant-api03-Kestrovarefusalabcdefghij";
const std::string kAnthropicCloseKey = "sk-ant-api03-Kestrovacloseabcdefghijklmn";
const std::string kMistralKey = "KestrovaTest0123456789abcdefMistral";
const std::string kMistralNonJsonKey = "KestrovanonjsonabcdefghijklmnoP";

const std::string* const kAllKeys[] = {
    &kGeminiKey,         &kGemini500Key, &kGeminiGarbageKey,  &kGeminiCutoffKey,    &kGeminiHangKey,
    &kOpenAiRefusalKey,  &kOpenAi429Key, &kAnthropicKey,      &kAnthropicCutoffKey, &kAnthropicRefusalKey,
    &kAnthropicCloseKey, &kMistralKey,   &kMistralNonJsonKey,
};

using test::json;

std::string photo(int n) {
  return "https://images1.vinted.net/t/kestrova/" + std::to_string(n) + ".jpeg";
}

std::vector<Json> provider_requests() {
  std::ifstream log(std::getenv("KR_FAKE_PROVIDER_LOG"));
  std::vector<Json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(json(line));
  return requests;
}

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class Analysis : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view provider : kProviders) ASSERT_TRUE(vault_->erase(provider)) << provider;
    std::filesystem::resize_file(std::getenv("KR_FAKE_PROVIDER_LOG"), 0);
    // Two small photos and one just over the 1,500,000 bytes a photo may have.
    extension_.images[photo(1)] = {"image/jpeg", "/9j/4AAQSkZJRgABAQAAAQABAAD/2wBDAAgGBgcGBQgHBwcJ"};
    extension_.images[photo(2)] = {"image/webp",
                                   "UklGRiQAAABXRUJQVlA4IBgAAAAwAQCdASoBAAEAAwA0JaQAA3AA/vuUAAA="};
    extension_.images[photo(3)] = {"image/jpeg", std::string(2'000'000, 'A') + "AA=="};
  }

  void TearDown() override {
    // A worker started by the last request may still read the settings.
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(500));
    host_.close_stdin();
    EXPECT_TRUE(host_.output_ends());
    EXPECT_EQ(host_.wait_exit(), 0);
    const std::string errors = host_.stderr_text();
    const std::string storage = write_json(extension_.storage);
    for (const std::string* key : kAllKeys) {
      EXPECT_EQ(errors.find(*key), std::string::npos) << "standard error shows " << *key;
      EXPECT_EQ(storage.find(*key), std::string::npos) << "the settings hold " << *key;
      for (const Json& frame : extension_.host_frames) {
        EXPECT_EQ(write_json(frame).find(*key), std::string::npos) << write_json(frame).substr(0, 300);
      }
    }
  }

  // The AI switched on for `provider` with `key` in the keyring; a fresh queue.
  void configure(std::string_view provider, const std::string& key) {
    for (std::string_view other : kProviders) ASSERT_TRUE(vault_->erase(other));
    ASSERT_TRUE(vault_->set(provider, key));
    extension_.storage = json(R"({"aiConfig":{"provider":")" + std::string(provider) +
                              R"(","enabled":true,"costAcknowledged":true,"dailyLimit":50,"notify":true}})")
                             .get_object();
    extension_.notifications.clear();
  }

  std::string call(std::string_view op, const Json& data) {
    std::optional<Json> reply = extension_.request(op, data);
    if (!reply) return "<none>";
    return write_json(member(*reply, "ok")) + " " + write_json(member(*reply, "data"));
  }

  static Json listing() {
    return JsonObject{{"url", kLink},
                      {"title", "Veste en jean"},
                      {"price", 35},
                      {"currency", "EUR"},
                      {"description", "Portée deux fois."},
                      {"photoUrls", JsonArray{photo(1), photo(2), photo(3)}},
                      {"stars", 4.8},
                      {"sellerReviews", 37},
                      {"aiPreferences", JsonObject{{"noDefects", true}, {"text", "Taille M"}}}};
  }

  // Submits the listing and serves the worker's calls until its result is final.
  Json analyse() {
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", listing()}}), R"(true {"ok":true})");
    // Final once stored, and for a finished analysis once announced.
    const auto final_result = [this] {
      const std::string state = json_text(member(member(extension_.storage["aiResults"], kLink), "state"));
      return state == "error" || (state == "done" && !extension_.notifications.empty());
    };
    EXPECT_TRUE(extension_.serve_until(final_result, kAnalysisWait));
    // The worker's last look at the queue.
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
    return member(extension_.storage["aiResults"], kLink);
  }

  std::string stored(std::string_view key) {
    const Json* value = extension_.storage.if_contains(key);
    return value != nullptr ? write_json(*value) : "<absent>";
  }

  const std::shared_ptr<SecretStore> vault_ = test::core_secret_store();
  HostProcess host_{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
  FakeExtension extension_{host_};
};

TEST_F(Analysis, AListingIsJudgedStoredAndAnnounced) {
  configure("gemini", kGeminiKey);
  const Json result = analyse();
  EXPECT_EQ(json_text(member(result, "state")), "done") << write_json(result);
  EXPECT_EQ(json_text(member(result, "model")), "gemini-3.1-flash-lite");
  EXPECT_EQ(json_text(member(result, "riskScore")), "12");
  EXPECT_EQ(json_text(member(result, "confidence")), "élevée");
  EXPECT_EQ(json_text(member(result, "photos")), "2");
  EXPECT_EQ(write_json(member(result, "missing")),
            R"(["Profil vendeur complet non consulté","Certaines photos inaccessibles"])");
  EXPECT_EQ(stored("aiQueue"), "[]");
  EXPECT_EQ(stored("aiStatus"), R"("Dernière analyse terminée.")");
  const Json usage = extension_.storage["aiUsage"];
  EXPECT_EQ(write_json(usage), R"({"day":")" + json_text(member(usage, "day")) +
                                   R"(","count":1,"inputTokens":1200,"outputTokens":80,"costUnknown":true})");

  // Every photo was asked for within the per-photo cap.
  int fetches = 0;
  for (const Json& frame : extension_.host_frames) {
    if (json_text(member(frame, "op")) != "image.fetch") continue;
    ++fetches;
    EXPECT_EQ(json_text(member(member(frame, "data"), "maxBytes")), "1500000");
  }
  EXPECT_EQ(fetches, 3);

  ASSERT_EQ(extension_.notifications.size(), 1u);
  const Json& event = extension_.notifications[0];
  EXPECT_EQ(json_text(member(event, "event")), "ai_result");
  EXPECT_EQ(json_text(member(member(member(event, "payload"), "entry"), "state")), "processing");
  EXPECT_EQ(member(member(event, "payload"), "result"), result);

  // The provider got one request with the key in its header only, the listing text and the two photos.
  const std::vector<Json> requests = provider_requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(json_text(member(requests[0], "target")), "/v1beta/models/gemini-3.1-flash-lite:generateContent");
  bool key_header = false;
  for (const Json& pair : member(requests[0], "headers").get_array()) {
    key_header |=
        json_text(pair.get_array()[0]) == "x-goog-api-key" && json_text(pair.get_array()[1]) == kGeminiKey;
  }
  EXPECT_TRUE(key_header);
  const JsonArray& parts =
      member(member(requests[0], "body"), "contents").get_array()[0].get_object().at("parts").get_array();
  ASSERT_EQ(parts.size(), 3u);
  const Json text = json(json_text(member(parts[0], "text")));
  EXPECT_EQ(json_text(member(text, "title")), "Veste en jean");
  EXPECT_EQ(json_text(member(text, "photoCount")), "2");
  EXPECT_EQ(json_text(member(member(parts[2], "inline_data"), "mime_type")), "image/webp");

  // Submitted again, the listing is answered from the stored result.
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", listing()}}), R"(true {"ok":true,"cached":true})");
  EXPECT_EQ(provider_requests().size(), 1u);
}

TEST_F(Analysis, EachProvidersAnswersAndFailuresEndInTheirRecords) {
  const struct {
    std::string_view provider;
    const std::string* key;
    std::string_view state;
    std::string message;  // for errors
    std::int64_t pause;   // aiAfter beyond the end of the analysis
  } cases[] = {
      {"anthropic", &kAnthropicKey, "done", "", 0},
      {"mistral", &kMistralKey, "done", "", 0},
      {"openai", &kOpenAiRefusalKey, "error", "Analyse refusée par le fournisseur IA ; aucun score affiché.",
       0},
      {"anthropic", &kAnthropicRefusalKey, "error",
       "Analyse refusée par le filtre de sécurité de Claude ; aucun score affiché.", 0},
      {"gemini", &kGeminiCutoffKey, "error", "Analyse IA interrompue ou refusée ; aucun score affiché.", 0},
      {"anthropic", &kAnthropicCutoffKey, "error",
       "Analyse IA interrompue (réponse incomplète) ; aucun score affiché.", 0},
      {"mistral", &kMistralNonJsonKey, "error", "Réponse IA illisible ; aucun score affiché.", 0},
      {"gemini", &kGeminiGarbageKey, "error", "Réponse IA illisible ; aucun score affiché.", 0},
      {"gemini", &kGemini500Key, "error", "Google Gemini indisponible (HTTP 500).", 60'000},
      {"openai", &kOpenAi429Key, "error",
       "OpenAI : limite d’appels ou quota atteint. IA en pause, alertes normales conservées.", 120'000},
      // A closed connection is an unreachable provider: the queue pauses instead of failing every listing.
      {"anthropic", &kAnthropicCloseKey, "error", "Fournisseur IA injoignable.", 60'000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(*c.key);
    configure(c.provider, *c.key);
    const std::int64_t before = now_ms();
    const Json result = analyse();
    const std::int64_t after = now_ms();
    EXPECT_EQ(json_text(member(result, "state")), c.state) << write_json(result);
    if (c.state == "done") {
      EXPECT_EQ(json_text(member(result, "provider")), c.provider);
      EXPECT_EQ(stored("aiStatus"), R"("Dernière analyse terminée.")");
      EXPECT_EQ(extension_.notifications.size(), 1u);
    } else {
      EXPECT_EQ(json_text(member(result, "message")), c.message);
      EXPECT_EQ(stored("aiStatus"), write_json(Json(c.message)));
      EXPECT_EQ(stored("aiUsage").find("inputTokens"), std::string::npos);
      EXPECT_TRUE(extension_.notifications.empty());
    }
    const double resume_at = json_to_number(extension_.storage["aiAfter"]);
    if (c.pause > 0) {
      EXPECT_GE(resume_at, static_cast<double>(before + c.pause));
      EXPECT_LE(resume_at, static_cast<double>(after + c.pause));
    } else {
      EXPECT_LE(resume_at, static_cast<double>(after + 1500));
    }
    EXPECT_EQ(stored("aiQueue"), "[]");
  }
  // Built-in prices of the answering Anthropic model: 1200 × 4 + 80 × 20 per million tokens.
  configure("anthropic", kAnthropicKey);
  analyse();
  EXPECT_EQ(json_text(member(extension_.storage["aiUsage"], "cost")), "0.0064");
}

TEST_F(Analysis, PhotosCountAgainstTheProvidersRequestCap) {
  // Mistral takes 10,000,000 bytes per request: five photos of 1,400,000 bytes fit (4 × ceil(n / 3)
  // characters each), the sixth does not.
  configure("mistral", kMistralKey);
  extension_.storage["aiConfig"].as_object()["photoLimit"] = 8;
  Json entry = listing();
  JsonArray photos;
  for (int i = 10; i < 16; ++i) {
    extension_.images[photo(i)] = {"image/jpeg", std::string(1'866'668, 'B')};
    photos.emplace_back(photo(i));
  }
  entry.as_object()["photoUrls"] = std::move(photos);
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", entry}}), R"(true {"ok":true})");
  ASSERT_TRUE(extension_.serve_until([this] { return !extension_.notifications.empty(); }, kAnalysisWait));
  const Json result = member(extension_.storage["aiResults"], kLink);
  EXPECT_EQ(json_text(member(result, "photos")), "5");
  EXPECT_EQ(
      write_json(member(result, "missing")),
      R"x(["Profil vendeur complet non consulté","Certaines photos non envoyées (taille totale limitée)"])x");
  const std::vector<Json> requests = provider_requests();
  ASSERT_EQ(requests.size(), 1u);
  const JsonArray& messages = member(member(requests[0], "body"), "messages").get_array();
  EXPECT_EQ(member(messages[1], "content").get_array().size(), 6u);  // the text and five photos
}

TEST_F(Analysis, RefusedSubmissionsAndDrain) {
  configure("gemini", kGeminiKey);
  EXPECT_EQ(
      call("analysis.submit", JsonObject{{"entry", JsonObject{{"url", "https://example.com/items/1"}}}}),
      R"(true {"ok":false,"error":"Lien de capture invalide."})");
  EXPECT_TRUE(extension_.host_calls.empty());
  EXPECT_EQ(call("analysis.submit", JsonObject{}),
            R"(true {"ok":false,"error":"Lien de capture invalide."})");
  extension_.storage["aiConfig"].as_object()["enabled"] = false;
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", listing()}}),
            R"(true {"ok":false,"error":"Active l’IA dans Réglages."})");
  EXPECT_EQ(call("analysis.drain", JsonObject{}), "true {}");

  // A listing left waiting is analysed once drained.
  configure("gemini", kGeminiKey);
  Json entry = listing();
  extension_.storage["aiAfter"] = now_ms() + 60'000;
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", entry}, {"manual", true}}), R"(true {"ok":true})");
  EXPECT_EQ(json_text(member(extension_.storage["aiQueue"].get_array()[0], "manual")), "true");
  extension_.storage["aiAfter"] = 0;
  EXPECT_EQ(call("analysis.drain", JsonObject{}), "true {}");
  EXPECT_TRUE(extension_.serve_until(
      [this] {
        return json_text(member(member(extension_.storage["aiResults"], kLink), "state")) == "done" &&
               !extension_.notifications.empty();
      },
      kAnalysisWait));
}

// ---- The purchase that follows a verdict
// ---------------------------------------------------------------------

Result<Json> marketplace_answer(int status, std::string body) {
  return Json(JsonObject{{"status", status},
                         {"headers", JsonObject{{"content-type", "application/json"}}},
                         {"body", std::move(body)}});
}

// A listing armed at submission (its checkout prepared while the AI judges it), then paid or withdrawn.
class Purchase : public Analysis {
 protected:
  void SetUp() override {
    Analysis::SetUp();
    configure("gemini", kGeminiKey);
    extension_.storage["autoBuyConfig"] =
        json(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3,"dailyBudget":100})");
    extension_.storage["collectorBridge"] = json(R"({"enabled":true})");
    extension_.storage["watchlists"] =
        json(R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"noDefects":true,"text":"Taille M"}}])");
    extension_.marketplace = [this](const Json& call) -> Result<Json> {
      const std::string request = json_text(member(call, "method")) + " " + json_text(member(call, "url"));
      marketplace_requests.push_back(request);
      if (request == "POST https://api.vinted.fr/messaging/main/inquiries")
        return marketplace_answer(200, R"({"transaction_id":987654})");
      if (request == "POST https://www.vinted.fr/api/v2/purchases/checkout/build")
        return marketplace_answer(
            200, R"({"code":0,"checkout":{"id":555,"checksum":"chk","components":{"pay_button_v2":{"total":)"
                 R"({"price":{"amount":"36.20","currency_code":"EUR"}},"payments_available":true},)"
                 R"("payment_method":{"cards":[{"id":"c1","brand":"VISA","last4":"4242"}],)"
                 R"("selected_payment_method":{"card_id":"c1"}}}}})");
      if (request == "POST https://www.vinted.fr/api/v2/purchases/555/checkout/payment")
        return marketplace_answer(200, R"({"code":0,"payment":{"status":"success"}})");
      return marketplace_answer(200, "{}");
    };
  }

  static Json buyable() {
    JsonObject entry = listing().get_object();
    entry["source"] = "collector";
    entry["aiPreferences"] = JsonObject{{"autoBuy", true}, {"noDefects", true}, {"text", "Taille M"}};
    entry["pageSession"] = JsonObject{{"csrf", "jeton"}};
    entry["oppositeUserId"] = "77";
    entry["sellerInfo"] = JsonObject{{"stars", 4.8}, {"reviews", 37}, {"login", "marie"}};
    return entry;
  }

  // Submits and serves the calls until the analysis was announced and the purchase side is done.
  void submit_and_serve(const std::function<bool()>& done) {
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", buyable()}}), R"(true {"ok":true})");
    EXPECT_TRUE(extension_.serve_until(done, kAnalysisWait));
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
  }

  std::vector<std::string> events() const {
    std::vector<std::string> names;
    for (const Json& notification : extension_.notifications)
      names.push_back(json_text(member(notification, "event")));
    return names;
  }
  long count(std::string_view request) const {
    return std::count(marketplace_requests.begin(), marketplace_requests.end(), request);
  }

  std::vector<std::string> marketplace_requests;
};

TEST_F(Purchase, APassingVerdictPaysTheArmedCheckoutOnce) {
  submit_and_serve([this] {
    const auto names = events();
    return std::find(names.begin(), names.end(), "ai_result") != names.end();
  });
  EXPECT_EQ(events(), (std::vector<std::string>{"buy_success", "ai_result"}));
  // Prepared once while the AI judged the listing, paid once.
  EXPECT_EQ(count("POST https://www.vinted.fr/api/v2/purchases/checkout/build"), 1);
  EXPECT_EQ(count("POST https://www.vinted.fr/api/v2/purchases/555/checkout/payment"), 1);
  const Json record = member(extension_.storage["autoBuyResults"], kLink);
  EXPECT_EQ(json_text(member(record, "state")), "paid") << write_json(record);
  EXPECT_EQ(json_text(member(record, "total")), "36.2");
  EXPECT_EQ(json_text(member(extension_.storage["autoBuyUsage"], "count")), "1");
  EXPECT_EQ(json_text(member(extension_.storage["autoBuyUsage"], "spent")), "36.2");
  const Json trace = extension_.storage["autoBuyTrace"].get_array().back();
  std::string steps;
  for (const Json& step : member(trace, "steps").get_array()) steps += json_text(member(step, "step")) + ",";
  EXPECT_EQ(steps, "conversation,checkout_build,payment,");
  EXPECT_EQ(json_text(member(trace, "state")), "paid");
  EXPECT_EQ(stored("autoBuyStatus"), "<absent>");
}

// The user withdraws the armed checkout right before the run pays it, and the marketplace answers the
// first try 503: while the withdrawal lasts no payment is sent. The purchase ends refused without charge,
// saying that the user withdrew it, and the user's retry 2 s later withdraws the checkout.
TEST_F(Purchase, TheUsersWithdrawalKeepsThePaymentFromLeaving) {
  const std::string build = "POST https://www.vinted.fr/api/v2/purchases/checkout/build";
  const std::string pay = "POST https://www.vinted.fr/api/v2/purchases/777004/checkout/payment";
  const std::string cancel = "POST https://www.vinted.fr/api/v2/purchases/777004/cancel";
  int cancels = 0;
  extension_.marketplace = [&, fixture = extension_.marketplace](const Json& call) -> Result<Json> {
    const std::string request = json_text(member(call, "method")) + " " + json_text(member(call, "url"));
    if (request != build && request != pay && request != cancel) return fixture(call);
    marketplace_requests.push_back(request);
    if (request == build) {
      return marketplace_answer(
          200, R"({"code":0,"checkout":{"id":777004,"checksum":"chk","components":{"pay_button_v2":{"total":)"
               R"({"price":{"amount":"36.20","currency_code":"EUR"}},"payments_available":true},)"
               R"("payment_method":{"cards":[{"id":"c1","brand":"VISA","last4":"4242"}],)"
               R"("selected_payment_method":{"card_id":"c1"}}}}})");
    }
    if (request == pay) return marketplace_answer(200, R"({"code":0,"payment":{"status":"success"}})");
    return marketplace_answer(++cancels == 1 ? 503 : 200, "{}");
  };
  // The run's record of the day's spending, the last write before its payment, is held.
  std::optional<Json> spend;
  extension_.unanswered = [&](const std::string& op, const Json& data) {
    const Json& patch = member(data, "patch");
    if (op != "storage.set" || spend || !patch.is_object() || patch.get_object().size() != 1 ||
        !patch.get_object().contains("autoBuyUsage"))
      return false;
    spend = extension_.host_frames.back();
    return true;
  };
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", buyable()}}), R"(true {"ok":true})");
  ASSERT_TRUE(extension_.serve_until([&] { return spend.has_value(); }, kAnalysisWait));

  const std::int64_t withdrawal = 900;
  const JsonObject info{{"domain", "vinted.fr"}, {"url", kLink}, {"source", "manual"}};
  ASSERT_TRUE(
      host_.send(write_json(JsonObject{{"id", withdrawal},
                                       {"op", "autobuy.cancel"},
                                       {"data", JsonObject{{"purchaseId", "777004"}, {"info", info}}}})));
  ASSERT_TRUE(extension_.serve_until([&] { return count(cancel) == 1; }));
  // The first try was answered 503: the spending is stored, and the run goes on to its payment.
  extension_.storage["autoBuyUsage"] = member(member(member(*spend, "data"), "patch"), "autoBuyUsage");
  ASSERT_TRUE(
      host_.send(write_json(JsonObject{{"re", member(*spend, "id")}, {"ok", true}, {"data", JsonObject{}}})));

  const auto reply = [&]() -> std::optional<Json> {
    for (const Json& frame : extension_.host_frames)
      if (member(frame, "re") == Json(withdrawal)) return member(frame, "data");
    return std::nullopt;
  };
  const auto ended = [&] {
    const std::string state = json_text(member(member(extension_.storage["autoBuyResults"], kLink), "state"));
    const auto names = events();
    return reply() && !state.empty() && state != "in_progress" &&
           std::find(names.begin(), names.end(), "ai_result") != names.end();
  };
  ASSERT_TRUE(extension_.serve_until(ended, kAnalysisWait));
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));

  EXPECT_EQ(count(pay), 0);
  EXPECT_EQ(count(cancel), 2);
  EXPECT_EQ(write_json(*reply()), R"({"ok":true,"tries":2})");
  const Json record = member(extension_.storage["autoBuyResults"], kLink);
  const std::string withdrawn_by_user =
      "Envoi du paiement non enregistré : paiement annulé (tu as demandé le retrait de cette demande "
      "d’achat).";
  EXPECT_EQ(json_text(member(record, "state")), "failed") << write_json(record);
  EXPECT_EQ(json_text(member(record, "reason")), withdrawn_by_user);
  EXPECT_EQ(json_text(member(extension_.storage["autoBuyUsage"], "count")), "0");
  EXPECT_EQ(events(), (std::vector<std::string>{"buy_failed", "ai_result"}));
  bool traced = false;
  for (const Json& trace : extension_.storage["autoBuyTrace"].get_array())
    traced = traced || json_text(member(trace, "reason")) == withdrawn_by_user;
  EXPECT_TRUE(traced) << write_json(extension_.storage["autoBuyTrace"]);
  EXPECT_TRUE(member(extension_.storage["autoBuyOpenCheckouts"], "777004").is_null());
}

TEST_F(Purchase, AFailingVerdictWithdrawsTheArmedCheckout) {
  extension_.storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
  // The record and the trace are written after the withdrawal is asked for, so wait for all three.
  submit_and_serve([this] {
    const auto names = events();
    const Json* traces = extension_.storage.if_contains("autoBuyTrace");
    return count("POST https://www.vinted.fr/api/v2/purchases/555/cancel") > 0 &&
           std::find(names.begin(), names.end(), "ai_result") != names.end() && traces &&
           traces->is_array() && !traces->get_array().empty() &&
           json_text(member(traces->get_array().back(), "state")) == "cancelled";
  });
  EXPECT_EQ(count("POST https://www.vinted.fr/api/v2/purchases/555/checkout/payment"), 0);
  EXPECT_EQ(count("POST https://www.vinted.fr/api/v2/purchases/555/cancel"), 1);
  EXPECT_EQ(json_text(member(member(extension_.storage["autoBuyResults"], kLink), "reason")),
            "L’IA a noté 8,8/10, sous ton minimum de 9,5.");
  const Json trace = extension_.storage["autoBuyTrace"].get_array().back();
  EXPECT_EQ(json_text(member(trace, "state")), "cancelled");
  EXPECT_EQ(json_text(member(member(trace, "context"), "why")),
            "L’IA a noté 8,8/10, sous ton minimum de 9,5.");
  EXPECT_EQ(events(), std::vector<std::string>{"ai_result"});
}

// The payment may have left when the extension goes away after the checkout's record was marked: before
// the payment is sent, with the payment unanswered, during "preparing" or a 3-D Secure action while the
// program waits to read the transaction, or after a paid answer while the final trace entry, the final
// result or the record's forgetting is written. The next start sends nothing to the marketplace and no
// trace says that nothing was paid; a purchase left in progress ends as "unknown", with its trace entry and
// buy_uncertain, and is not bought again. A paid purchase whose final result was stored keeps it. Each
// purchase is told exactly once, over both starts.
TEST_F(Purchase, ACheckoutWhosePaymentMayHaveLeftIsNeverWithdrawnAtTheNextStart) {
  const std::string payment = "POST https://www.vinted.fr/api/v2/purchases/555/checkout/payment";
  const std::string uncertain =
      "Achat interrompu avant d’en connaître le résultat : le paiement a peut-être été envoyé. Vérifie tes "
      "achats sur Vinted avant tout nouvel essai.";
  enum class Leaves {
    kNever,
    kBeforePayment,
    kAfterPayment,
    kAtFinalTrace,
    kAtFinalResult,
    kDuringForgetting
  };
  const struct {
    const char* name;
    std::optional<std::string> answer;  // none: the payment is never answered
    Leaves leaves;                      // kAfterPayment: 1.5 s after the payment was sent
  } cases[] = {
      {"paid, the record's forgetting refused once", R"({"code":0,"payment":{"status":"success"}})",
       Leaves::kNever},
      {"the mark stored, its answer lost", R"({"code":0,"payment":{"status":"success"}})",
       Leaves::kBeforePayment},
      {"no answer", std::nullopt, Leaves::kAfterPayment},
      {"preparing", R"({"code":0,"payment":{"status":"preparing"}})", Leaves::kAfterPayment},
      {"3-D Secure", R"({"action":{"type":"three_ds"}})", Leaves::kAfterPayment},
      {"paid, gone while the final trace entry is written", R"({"code":0,"payment":{"status":"success"}})",
       Leaves::kAtFinalTrace},
      {"paid, gone while the final result is written", R"({"code":0,"payment":{"status":"success"}})",
       Leaves::kAtFinalResult},
      {"paid, gone while the record is forgotten", R"({"code":0,"payment":{"status":"success"}})",
       Leaves::kDuringForgetting},
  };
  const auto buy_events = [](const std::vector<Json>& notifications) {
    return std::count_if(notifications.begin(), notifications.end(), [](const Json& notification) {
      return json_text(member(notification, "event")).starts_with("buy_");
    });
  };
  // Whether a storage.set patch holds `key`'s final write: the last trace entry, or the listing's result,
  // no longer in progress.
  const auto final_write = [](const Json& data, std::string_view key) {
    const Json& value = member(member(data, "patch"), key);
    const Json& written =
        value.is_array() && !value.get_array().empty() ? value.get_array().back() : member(value, kLink);
    return written.is_object() && !is_text(member(written, "state"), "in_progress");
  };
  const auto key = [](const Json& call) {
    return json_text(member(call, "method")) + " " + json_text(member(call, "url"));
  };
  // The patch of the open checkouts' key in a storage.set, null for any other call.
  const auto records_patch = [](const std::string& op, const Json& data) -> const Json& {
    static const Json none;
    if (op != "storage.set") return none;
    return member(member(data, "patch"), "autoBuyOpenCheckouts");
  };
  for (const auto& c : cases) {
    JsonObject storage = extension_.storage;
    bool paying = false;
    long told = 0;
    {
      HostProcess first{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
      FakeExtension extension{first};
      extension.storage = storage;
      extension.images = extension_.images;
      bool gone = false;
      extension.marketplace = [&, fixture = extension_.marketplace](const Json& call) -> Result<Json> {
        if (key(call) != payment) return fixture(call);
        paying = true;
        return marketplace_answer(200, *c.answer);
      };
      extension.unanswered = [&](const std::string& op, const Json& data) {
        const Json& records = records_patch(op, data);
        if (c.leaves == Leaves::kBeforePayment && records.is_object() &&
            json_truthy(member(member(records, "555"), "paymentSent"))) {
          // Stored, but the extension is gone before it answers.
          extension.storage["autoBuyOpenCheckouts"] = records;
          gone = true;
        } else if (c.leaves == Leaves::kDuringForgetting && paying && records.is_object() &&
                   member(records, "555").is_null()) {
          gone = true;
        } else if ((c.leaves == Leaves::kAtFinalTrace && op == "storage.set" &&
                    final_write(data, "autoBuyTrace")) ||
                   (c.leaves == Leaves::kAtFinalResult && op == "storage.set" &&
                    final_write(data, "autoBuyResults"))) {
          gone = true;
        } else if (op == "vinted.fetch" && key(data) == payment && !c.answer) {
          paying = true;
          return true;
        }
        return gone;
      };
      extension.refusal_of = [&, refused = false](const std::string& op,
                                                  const Json& data) mutable -> std::optional<std::string> {
        const Json& records = records_patch(op, data);
        if (c.leaves != Leaves::kNever || refused || !records.is_object() ||
            !member(records, "555").is_null())
          return std::nullopt;
        refused = true;
        return "Délai dépassé";
      };
      ASSERT_EQ(
          write_json(member(*extension.request("analysis.submit", JsonObject{{"entry", buyable()}}), "data")),
          R"({"ok":true})")
          << c.name;
      if (c.leaves == Leaves::kNever) {
        const auto paid = [&] {
          return json_text(member(member(extension.storage["autoBuyResults"], kLink), "state")) == "paid";
        };
        EXPECT_TRUE(extension.serve_until(paid, kAnalysisWait)) << c.name;
        extension.serve_until([] { return false; }, std::chrono::milliseconds(300));
      } else if (c.leaves == Leaves::kAfterPayment) {
        EXPECT_TRUE(extension.serve_until([&] { return paying; }, kAnalysisWait)) << c.name;
        extension.serve_until([] { return false; }, std::chrono::milliseconds(1500));
      } else {
        EXPECT_TRUE(extension.serve_until([&] { return gone; }, kAnalysisWait)) << c.name;
        extension.serve_until([] { return false; }, std::chrono::milliseconds(300));
      }
      first.close_stdin();
      EXPECT_EQ(first.wait_exit(), 0) << c.name;
      storage = extension.storage;
      told = buy_events(extension.notifications);
    }
    EXPECT_EQ(paying, c.leaves != Leaves::kBeforePayment) << c.name;
    EXPECT_TRUE(json_truthy(member(member(member(storage, "autoBuyOpenCheckouts"), "555"), "paymentSent")))
        << c.name << ": " << write_json(member(storage, "autoBuyOpenCheckouts"));
    const bool in_progress =
        json_text(member(member(member(storage, "autoBuyResults"), kLink), "state")) == "in_progress";
    EXPECT_EQ(in_progress, c.leaves != Leaves::kNever && c.leaves != Leaves::kDuringForgetting) << c.name;
    EXPECT_EQ(told, in_progress ? 0 : 1) << c.name;

    HostProcess next{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
    FakeExtension extension{next};
    extension.storage = storage;
    std::vector<std::string> requests;
    extension.marketplace = [&](const Json& call) -> Result<Json> {
      requests.push_back(key(call));
      return std::unexpected("pas de réponse prévue : " + key(call));
    };
    EXPECT_TRUE(extension.request("analysis.drain", JsonObject{})) << c.name;
    const auto forgotten = [&] { return member(extension.storage["autoBuyOpenCheckouts"], "555").is_null(); };
    EXPECT_TRUE(extension.serve_until(forgotten, std::chrono::seconds(5))) << c.name;
    extension.serve_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(requests.empty()) << c.name << ": " << requests.front();
    EXPECT_EQ(write_json(extension.storage["autoBuyTrace"]).find("Rien n’a été payé"), std::string::npos)
        << c.name;
    const Json& result = member(extension.storage["autoBuyResults"], kLink);
    if (!in_progress) {
      EXPECT_EQ(json_text(member(result, "state")), "paid") << c.name;
      EXPECT_EQ(json_text(member(extension.storage["autoBuyTrace"].as_array().back(), "state")), "paid")
          << c.name;
      EXPECT_TRUE(extension.notifications.empty()) << c.name;
    } else {
      EXPECT_EQ(json_text(member(result, "state")), "unknown") << c.name;
      EXPECT_EQ(json_text(member(result, "reason")), uncertain) << c.name;
      EXPECT_EQ(json_text(member(result, "purchaseId")), "555") << c.name;
      const Json& attempt = extension.storage["autoBuyTrace"].as_array().back();
      EXPECT_EQ(json_text(member(attempt, "url")), kLink) << c.name;
      EXPECT_EQ(json_text(member(attempt, "state")), "unknown") << c.name;
      EXPECT_EQ(json_text(member(attempt, "reason")), uncertain) << c.name;
      EXPECT_EQ(member(attempt, "at"), member(result, "at")) << c.name;
      ASSERT_EQ(extension.notifications.size(), 1u) << c.name;
      EXPECT_EQ(json_text(member(extension.notifications[0], "event")), "buy_uncertain") << c.name;
      const Json& payload = member(extension.notifications[0], "payload");
      EXPECT_EQ(json_text(member(member(payload, "entry"), "url")), kLink) << c.name;
      EXPECT_EQ(json_text(member(member(payload, "decision"), "state")), "unknown") << c.name;
      EXPECT_EQ(member(payload, "attempt"), attempt) << c.name;
      // It still stands for the item: the listing is not bought again.
      requests.clear();
      EXPECT_TRUE(extension.request("analysis.submit", JsonObject{{"entry", buyable()}})) << c.name;
      extension.serve_until([] { return false; }, std::chrono::milliseconds(500));
      EXPECT_TRUE(requests.empty()) << c.name << ": " << requests.front();
    }
    next.close_stdin();
    EXPECT_EQ(next.wait_exit(), 0) << c.name;
  }
}

// Every write of the open checkouts' key refused: no checkout the program builds can be recorded for a
// later start, so no payment leaves; the purchase ends refused without charge and its checkout is
// withdrawn, the extension told once.
TEST_F(Purchase, NoPaymentLeavesWithoutItsStoredMark) {
  extension_.refusal_of = [](const std::string& op, const Json& data) -> std::optional<std::string> {
    if (op == "storage.set" && member(data, "patch").get_object().contains("autoBuyOpenCheckouts"))
      return "Délai dépassé";
    return std::nullopt;
  };
  // The armed checkout is withdrawn at once; the run reads the item page to build its own.
  extension_.marketplace = [fixture = extension_.marketplace](const Json& call) -> Result<Json> {
    if (json_text(member(call, "method")) != "GET" ||
        json_text(member(call, "url")) != "https://www.vinted.fr/items/4242")
      return fixture(call);
    const std::string item =
        R"({"data":{"item":{"id":4242,"item_id":"4242","can_buy":true,"is_hidden":false,"is_reserved":false,"seller_id":77}},"exposures":[{"name":"x"}]})";
    const std::string user =
        R"({"data":{"item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_reputation":0.96,"feedback_count":37}},"exposures":[{"name":"x"}]})";
    return Json(JsonObject{
        {"status", 200},
        {"headers", JsonObject{{"content-type", "text/html"}}},
        {"body", "<html><body><script>self.__next_f.push([1,\"" + test::escaped_quotes(item) +
                     "\"])</script><script>window.__data = " + user + ";</script></body></html>"}});
  };
  submit_and_serve([this] {
    const auto names = events();
    return std::find(names.begin(), names.end(), "ai_result") != names.end() &&
           count("POST https://www.vinted.fr/api/v2/purchases/555/cancel") > 0;
  });
  EXPECT_EQ(count("POST https://www.vinted.fr/api/v2/purchases/555/checkout/payment"), 0);
  const Json record = member(extension_.storage["autoBuyResults"], kLink);
  EXPECT_EQ(json_text(member(record, "state")), "failed") << write_json(record);
  EXPECT_TRUE(is_true(member(record, "notCharged"))) << write_json(record);
  EXPECT_EQ(json_text(member(extension_.storage["autoBuyUsage"], "count")), "0") << write_json(record);
  EXPECT_EQ(events(), (std::vector<std::string>{"buy_failed", "ai_result"}));
}

// Decisions a clock a day ahead left in autoBuyResults never push out the purchase just paid: the item
// would be bought again once its listing came back.
TEST_F(Purchase, APaidListingKeepsItsRecordAmongRecordsDatedAhead) {
  JsonObject results;
  for (int i = 0; i < 200; ++i) {
    results["https://www.vinted.fr/items/" + std::to_string(i)] =
        JsonObject{{"state", "rejected"}, {"at", now_ms() + 86'400'000}, {"fingerprint", "x"}};
  }
  extension_.storage["autoBuyResults"] = results;
  submit_and_serve([this] {
    const auto names = events();
    return std::find(names.begin(), names.end(), "ai_result") != names.end();
  });
  const JsonObject& kept = extension_.storage["autoBuyResults"].as_object();
  EXPECT_EQ(kept.size(), 200u);
  EXPECT_EQ(json_text(member(member(Json(kept), kLink), "state")), "paid");
}

// Submitted by hand, a listing that every arming test would take opens nothing in advance: with a verdict
// the rules then refuse, the seller never hears of it.
TEST_F(Purchase, AManualSubmissionArmsNothing) {
  extension_.storage["autoBuyConfig"].as_object()["minGeminiScore"] = 9.5;
  EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", buyable()}, {"manual", true}}),
            R"(true {"ok":true})");
  EXPECT_TRUE(extension_.serve_until([this] { return !events().empty(); }, kAnalysisWait));
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_EQ(events(), std::vector<std::string>{"ai_result"});
  EXPECT_EQ(json_text(member(member(extension_.storage["autoBuyResults"], kLink), "reason")),
            "L’IA a noté 8,8/10, sous ton minimum de 9,5.");
  EXPECT_TRUE(marketplace_requests.empty()) << marketplace_requests.front();
}

// Listings the extension hands over with what the queue does not keep as given: the run judges the queue's
// entry and refuses them, so the submission arms nothing and the seller sees no request.
TEST_F(Purchase, WhatTheRunWouldRefuseIsNotArmed) {
  const struct {
    const char* name;
    std::function<void(JsonObject& entry, JsonObject& settings)> change;
    std::string record;  // the run's record or skip, "" for none
  } cases[] = {
      {"seller's figures only in its record",
       [](JsonObject& entry, JsonObject& settings) {
         entry.erase("stars");
         entry.erase("sellerReviews");
         entry["seller"] = JsonObject{{"stars", 4.9}, {"reviews", 40}};
         settings["autoBuyConfig"].as_object()["minSellerStars"] = 4.5;
       },
       "rejected: Étoiles du vendeur inconnues (ton minimum : 4,5/5)."},
      {"ticked as 1",
       [](JsonObject& entry, JsonObject&) { entry["aiPreferences"].as_object()["autoBuy"] = 1; },
       "skip: Achat automatique non coché pour cette alerte."},
      {"the alert's requireNew as a text",
       [](JsonObject& entry, JsonObject& settings) {
         entry["aiPreferences"].as_object()["requireNew"] = "yes";
         settings["watchlists"].as_array()[0].as_object()["aiPreferences"].as_object()["requireNew"] = "yes";
       },
       "skip: Aucune alerte active avec l’achat automatique et ces critères : rien n’est acheté."},
      {"a feed id the queue drops",
       [](JsonObject& entry, JsonObject& settings) {
         entry["source"] = "orvane-server";
         entry["linkSearchId"] = "42";
         settings["serverFeed"] = json(R"({"enabled":true,"links":[{"searchId":"42"}]})");
       },
       ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string link = std::string(kLink) + "-" + std::to_string(++n);
    JsonObject entry = buyable().as_object();
    entry["url"] = link;
    c.change(entry, extension_.storage);
    extension_.notifications.clear();
    marketplace_requests.clear();
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", entry}}), R"(true {"ok":true})") << c.name;
    EXPECT_TRUE(extension_.serve_until([this] { return !events().empty(); }, kAnalysisWait)) << c.name;
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_EQ(events(), std::vector<std::string>{"ai_result"}) << c.name;
    EXPECT_TRUE(marketplace_requests.empty()) << c.name << ": " << marketplace_requests.front();
    const Json storage(extension_.storage);
    std::string outcome;
    if (const Json& record = member(member(storage, "autoBuyResults"), link); !record.is_null())
      outcome = json_text(member(record, "state")) + ": " + json_text(member(record, "reason"));
    if (const Json& skip = member(member(storage, "autoBuySkips"), link); !skip.is_null())
      outcome = "skip: " + json_text(member(skip, "reason"));
    EXPECT_EQ(outcome, c.record) << c.name;
  }
}

// Refused at the door: nothing armed (not even the settings read for it, no marketplace request), nothing
// stored, whatever the listing's purchase rules.
TEST_F(Purchase, AListingTooDeepOrTooLargeIsRefusedBeforeAnythingIsArmed) {
  Json stars = 4.8;
  for (int i = 0; i < 63; ++i) stars = JsonArray{std::move(stars)};
  JsonObject too_deep = buyable().as_object();
  too_deep["stars"] = std::move(stars);
  JsonObject too_large = buyable().as_object();
  JsonArray photos;
  for (int n = 1; n <= 8; ++n) photos.emplace_back(photo(n) + "?v=" + std::string(9000, 'v'));
  too_large["photoUrls"] = std::move(photos);
  const std::string settings = write_json(extension_.storage);
  const struct {
    JsonObject entry;
    std::string_view error;
  } cases[] = {
      {too_deep, "annonce trop imbriquée (63 niveaux au plus)"},
      {too_large, "annonce trop volumineuse pour la file IA (128 Ko au plus)"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", c.entry}}),
              R"(true {"ok":false,"error":"Analyse non enregistrée : )" + std::string(c.error) + "\"}");
    EXPECT_TRUE(extension_.host_calls.empty()) << c.error;
  }
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
  EXPECT_TRUE(marketplace_requests.empty());
  EXPECT_EQ(write_json(extension_.storage), settings);
}

// ---- Armed purchases through the program
// -----------------------------------------------------------------------------

const std::string kCancelRequest = "POST https://www.vinted.fr/api/v2/purchases/555/cancel";

// The marketplace of item 4242: its page, the inquiry, the checkout build and the withdrawal are answered;
// every request is kept.
struct Marketplace {
  std::vector<std::string> requests;

  static Json answer(int status, std::string body, std::string type = "application/json") {
    return JsonObject{{"status", status},
                      {"headers", JsonArray{JsonArray{"Content-Type", type}}},
                      {"body", std::move(body)}};
  }
  void attach(FakeExtension& extension) {
    extension.marketplace = [this](const Json& call) -> Result<Json> {
      const std::string key = json_text(member(call, "method")) + " " + json_text(member(call, "url"));
      requests.push_back(key);
      if (key == "GET https://www.vinted.fr/items/4242") {
        const std::string item =
            R"({"data":{"item":{"id":4242,"item_id":"4242","can_buy":true,"is_hidden":false,"is_reserved":false,"seller_id":77}},"exposures":[{"name":"x"}]})";
        const std::string user =
            R"({"data":{"item_id":"4242","seller_id":77,"user":{"name":"marie_l","feedback_count":12}},"exposures":[{"name":"x"}]})";
        return answer(200,
                      "<html><body><script>self.__next_f.push([1,\"" + test::escaped_quotes(item) +
                          "\"])</script><script>window.__data = " + user + ";</script></body></html>",
                      "text/html");
      }
      if (key == "POST https://api.vinted.fr/messaging/main/inquiries")
        return answer(200, R"({"transaction_id":987654})");
      if (key == "POST https://www.vinted.fr/api/v2/purchases/checkout/build") {
        return answer(
            200,
            R"({"code":0,"checkout":{"id":555,"checksum":"chk","components":{"pay_button_v2":{"payments_available":true,)"
            R"("total":{"price":{"amount":"35.00","currency_code":"EUR"}}},"payment_method":{"cards":[{"id":"c1","brand":"VISA",)"
            R"("last4":"4242"}],"selected_payment_method":{"card_id":"c1"}}}}})");
      }
      if (key == "GET https://www.vinted.fr/") return answer(200, "<html></html>", "text/html");
      if (key == kCancelRequest) return answer(200, "{}");
      return std::unexpected("pas de réponse prévue : " + key);
    };
  }
  bool sent(const std::string& key) const {
    return std::find(requests.begin(), requests.end(), key) != requests.end();
  }
};

class ArmedAnalysis : public Analysis {
 protected:
  void SetUp() override {
    Analysis::SetUp();
    marketplace_.attach(extension_);
  }

  // The AI ready, automatic purchase on for the collector's alert of the listing.
  void configure_purchase(std::string_view provider = "gemini", const std::string& key = kGeminiKey) {
    configure(provider, key);
    extension_.storage["autoBuyConfig"] =
        json(R"({"enabled":true,"mode":"real","maxTotal":50,"dailyLimit":3})");
    extension_.storage["collectorBridge"] = json(R"({"enabled":true})");
    extension_.storage["watchlists"] =
        json(R"([{"enabled":true,"aiPreferences":{"autoBuy":true,"noDefects":true,"text":"Taille M"}}])");
  }

  static Json armable() {
    Json entry = listing();
    entry.as_object()["source"] = "collector";
    entry.as_object()["aiPreferences"].as_object()["autoBuy"] = true;
    return entry;
  }

  // Submitted while a short pause holds the queue: armed, its checkout built and recorded.
  void arm() {
    configure_purchase();
    extension_.storage["aiAfter"] = now_ms() + 5'000;
    submit_armed();
  }

  void submit_armed() {
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", armable()}}), R"(true {"ok":true})");
    const auto recorded = [this] {
      return member(extension_.storage["autoBuyOpenCheckouts"], "555").is_object();
    };
    ASSERT_TRUE(extension_.serve_until(recorded, std::chrono::seconds(5)));
    EXPECT_EQ(json_text(member(member(extension_.storage["autoBuyOpenCheckouts"], "555"), "url")), kLink);
  }

  // A listing of another item that is analysed and never armed.
  void submit_ahead() {
    JsonObject ahead = listing().as_object();
    ahead["url"] = kAheadLink;
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", ahead}}), R"(true {"ok":true})");
  }

  // Served until the armed checkout was withdrawn for `why`, or `wait` passed.
  bool withdrawn_for(std::string_view why, std::chrono::milliseconds wait) {
    const auto withdrawn = [this] {
      const Json* traces = extension_.storage.if_contains("autoBuyTrace");
      return member(extension_.storage["autoBuyOpenCheckouts"], "555").is_null() && traces != nullptr &&
             traces->is_array() && !traces->get_array().empty();
    };
    if (!extension_.serve_until(withdrawn, wait)) return false;
    const Json& trace = extension_.storage["autoBuyTrace"].as_array().back();
    EXPECT_EQ(json_text(member(member(trace, "context"), "why")), why);
    return marketplace_.sent(kCancelRequest);
  }

  static constexpr std::string_view kAheadLink = "https://www.vinted.fr/items/5151-pull";

  Marketplace marketplace_;
};

std::string utc_day_today() {
  const std::time_t now = std::time(nullptr);
  char day[16];
  std::strftime(day, sizeof day, "%Y-%m-%d", std::gmtime(&now));
  return day;
}

// A listing the program can know it will not judge soon opens nothing at the marketplace.
TEST_F(ArmedAnalysis, NothingIsOpenedForAListingThatWillNotBeJudgedSoon) {
  struct Case {
    const char* name;
    std::function<void(JsonObject&)> setup;
    std::string reply;
  };
  const std::string queued = R"(true {"ok":true})";
  const Case cases[] = {
      {"AI off", [](JsonObject& s) { s["aiConfig"].as_object()["enabled"] = false; },
       R"(true {"ok":false,"error":"Active l’IA dans Réglages."})"},
      {"queue full",
       [](JsonObject& s) {
         JsonArray queue;
         for (int i = 0; i < 20; ++i)
           queue.push_back(JsonObject{{"url", "https://www.vinted.fr/items/" + std::to_string(i)}});
         s["aiQueue"] = queue;
         s["aiAfter"] = now_ms() + 3'600'000;
       },
       R"(true {"ok":false,"error":"File IA pleine (20). Réessaie plus tard."})"},
      {"the AI's day used up",
       [](JsonObject& s) {
         s["aiUsage"] = JsonObject{{"day", utc_day_today()}, {"count", 50}};
       },
       queued},
      {"a provider's pause of an hour", [](JsonObject& s) { s["aiAfter"] = now_ms() + 3'600'000; }, queued},
      // The worker would start the listing ahead first, with the day's last analysis.
      {"the day's last analysis left to a listing ahead",
       [](JsonObject& s) {
         s["aiUsage"] = JsonObject{{"day", utc_day_today()}, {"count", 49}};
         JsonObject ahead = listing().as_object();
         ahead["url"] = kAheadLink;
         ahead["fingerprint"] = "f";
         ahead["state"] = "pending";
         s["aiQueue"] = JsonArray{ahead};
         s["aiAfter"] = now_ms() + 3'000;
       },
       queued},
  };
  for (const Case& c : cases) {
    configure_purchase();
    c.setup(extension_.storage);
    EXPECT_EQ(call("analysis.submit", JsonObject{{"entry", armable()}}), c.reply) << c.name;
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_TRUE(marketplace_.requests.empty()) << c.name;
  }
}

// A change of settings that leaves an armed purchase without an analysis to buy on withdraws it at once:
// the AI switched off empties the queue, automatic purchase switched off refuses every listing.
TEST_F(ArmedAnalysis, ASettingsChangeWithdrawsWhatItLeavesWithoutAPurchase) {
  const struct {
    const char* op;
    const char* config;
    const char* why;
  } cases[] = {
      {"ai.configure", R"({"provider":"gemini","enabled":false})", "L’IA n’a pas pu analyser l’annonce."},
      {"autobuy.configure", R"({"enabled":false,"mode":"real","maxTotal":50,"dailyLimit":3})",
       "L’achat automatique est coupé : rien n’est acheté."},
  };
  for (const auto& c : cases) {
    marketplace_.requests.clear();
    arm();
    EXPECT_FALSE(marketplace_.sent(kCancelRequest)) << c.op;
    EXPECT_EQ(call(c.op, JsonObject{{"config", json(c.config)}}).substr(0, 16), R"(true {"ok":true,)")
        << c.op;
    const auto withdrawn = [this] {
      return member(extension_.storage["autoBuyOpenCheckouts"], "555").is_null() &&
             extension_.storage.contains("autoBuyTrace");
    };
    ASSERT_TRUE(extension_.serve_until(withdrawn, std::chrono::seconds(5))) << c.op;
    EXPECT_TRUE(marketplace_.sent(kCancelRequest)) << c.op;
    const Json& trace = extension_.storage["autoBuyTrace"].as_array().back();
    EXPECT_EQ(json_text(member(member(trace, "context"), "why")), c.why) << c.op;
  }
}

// The listing ahead of an armed one is answered 429 with a pause of two minutes: the armed listing's checkout
// is withdrawn as soon as the pause starts, not when it ends.
TEST_F(ArmedAnalysis, APauseThatStartsAfterTheArmingWithdrawsAtOnce) {
  configure_purchase("openai", kOpenAi429Key);
  extension_.storage["aiAfter"] = now_ms() + 2'000;
  submit_ahead();
  submit_armed();
  EXPECT_FALSE(marketplace_.sent(kCancelRequest));
  EXPECT_TRUE(withdrawn_for("L’IA n’a pas pu analyser l’annonce.", std::chrono::seconds(20)));
  EXPECT_EQ(json_text(member(member(extension_.storage["aiResults"], kAheadLink), "state")), "error");
  EXPECT_EQ(json_text(member(member(extension_.storage["aiResults"], kLink), "state")), "pending");
  EXPECT_GT(json_to_number(extension_.storage["aiAfter"]), static_cast<double>(now_ms() + 60'000));
}

// While a round holds the worker (its provider never answers), ai.configure withdraws at once what it leaves
// without an analysis soon: the AI switched off (the queue emptied), or the day's limit lowered to the
// analyses made.
TEST_F(ArmedAnalysis, AnAiConfigurationWithdrawsAtOnceWhileTheWorkerIsBusy) {
  const struct {
    const char* name;
    const char* config;
  } cases[] = {
      {"switched off", R"({"provider":"gemini","enabled":false})"},
      {"day's limit lowered",
       R"({"provider":"gemini","enabled":true,"costAcknowledged":true,"dailyLimit":1})"},
  };
  bool held = false;
  for (const auto& c : cases) {
    configure_purchase("gemini", kGeminiHangKey);
    if (!held) {
      submit_ahead();
      // The host sends nothing while it waits for the provider: looked at between short serves.
      for (int i = 0; i < 100 && provider_requests().empty(); ++i)
        extension_.serve_until([] { return false; }, std::chrono::milliseconds(100));
      ASSERT_EQ(provider_requests().size(), 1u);
      held = true;
    }
    // The analysis the held round started.
    extension_.storage["aiUsage"] = JsonObject{{"day", utc_day_today()}, {"count", 1}};
    marketplace_.requests.clear();
    submit_armed();
    extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
    EXPECT_FALSE(marketplace_.sent(kCancelRequest)) << c.name;
    EXPECT_EQ(call("ai.configure", JsonObject{{"config", json(c.config)}}).substr(0, 16),
              R"(true {"ok":true,)")
        << c.name;
    EXPECT_TRUE(withdrawn_for("L’IA n’a pas pu analyser l’annonce.", std::chrono::seconds(5))) << c.name;
  }
  EXPECT_EQ(provider_requests().size(), 1u);
}

// The extension goes away while a purchase is armed: the next start withdraws the checkout it recorded.
TEST_F(ArmedAnalysis, TheNextStartWithdrawsWhatADisconnectedExtensionLeft) {
  arm();
  // The preparation ends; the listing waits for its analysis when the extension goes.
  extension_.serve_until([] { return false; }, std::chrono::milliseconds(300));
  host_.close_stdin();
  EXPECT_EQ(host_.wait_exit(), 0);
  EXPECT_FALSE(marketplace_.sent(kCancelRequest));

  HostProcess next{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
  FakeExtension extension{next};
  extension.storage = extension_.storage;
  Marketplace marketplace;
  marketplace.attach(extension);
  EXPECT_TRUE(extension.request("analysis.drain", JsonObject{}));
  const auto withdrawn = [&] { return member(extension.storage["autoBuyOpenCheckouts"], "555").is_null(); };
  EXPECT_TRUE(extension.serve_until(withdrawn, std::chrono::seconds(5)));
  EXPECT_EQ(marketplace.requests, (std::vector<std::string>{"GET https://www.vinted.fr/", kCancelRequest}));
  next.close_stdin();
  EXPECT_EQ(next.wait_exit(), 0);
}

// An earlier start left a checkout of the item open, and the marketplace answers the item's build with that
// very checkout: the purchase takes it over from the withdrawal under way, whether that withdrawal's first
// request was refused (503, tried again 2 s later) or its home-page read was slow. The paid checkout is never
// withdrawn after its payment, and no trace says that nothing was paid.
TEST_F(Purchase, ACheckoutAnEarlierStartLeftAndBuiltAgainIsPaidNeverWithdrawn) {
  const std::string build = "POST https://www.vinted.fr/api/v2/purchases/checkout/build";
  const std::string pay = "POST https://www.vinted.fr/api/v2/purchases/104242/checkout/payment";
  const std::string cancel = "POST https://www.vinted.fr/api/v2/purchases/104242/cancel";
  const std::string home = "GET https://www.vinted.fr/";
  const auto key = [](const Json& call) {
    return json_text(member(call, "method")) + " " + json_text(member(call, "url"));
  };
  for (const bool slow_home : {false, true}) {
    const char* name = slow_home ? "slow home page" : "first withdrawal answered 503";
    HostProcess host{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
    FakeExtension extension{host};
    extension.storage = extension_.storage;
    extension.images = extension_.images;
    extension.storage["autoBuyOpenCheckouts"] = JsonObject{
        {"104242",
         JsonObject{
             {"id", "104242"}, {"domain", "vinted.fr"}, {"url", kLink}, {"at", now_ms() - 3'600'000}}}};
    Marketplace item;
    item.attach(extension);
    std::vector<std::string> requests;
    int cancels = 0;
    extension.marketplace = [&, fixture = extension.marketplace](const Json& call) -> Result<Json> {
      const std::string request = key(call);
      requests.push_back(request);
      if (request == build) {
        return Marketplace::answer(
            200,
            R"({"code":0,"checkout":{"id":104242,"checksum":"chk","components":{"pay_button_v2":{"payments_available":true,)"
            R"("total":{"price":{"amount":"36.20","currency_code":"EUR"}}},"payment_method":{"cards":[{"id":"c1","brand":"VISA",)"
            R"("last4":"4242"}],"selected_payment_method":{"card_id":"c1"}}}}})");
      }
      if (request == pay) return Marketplace::answer(200, R"({"code":0,"payment":{"status":"success"}})");
      if (request == cancel) return Marketplace::answer(++cancels == 1 && !slow_home ? 503 : 200, "{}");
      return fixture(call);
    };
    // The sweep's first home-page read, or its first withdrawal, is answered late: once the checkout was
    // built (and, for the slow page, paid) or 1.5 s later.
    const std::string late = slow_home ? home : cancel;
    std::optional<Json> held;
    bool released = false;
    auto held_since = std::chrono::steady_clock::now();
    extension.unanswered = [&](const std::string& op, const Json& data) {
      if (op != "vinted.fetch" || held || key(data) != late) return false;
      held = extension.host_frames.back();
      held_since = std::chrono::steady_clock::now();
      return true;
    };
    const auto seen = [&](const std::string& request) {
      return std::find(requests.begin(), requests.end(), request) != requests.end();
    };
    const auto release_when_due = [&] {
      if (!held || released) return;
      if (!seen(slow_home ? pay : build) &&
          std::chrono::steady_clock::now() - held_since < std::chrono::milliseconds(1500))
        return;
      released = true;
      const Json& data = member(*held, "data");
      Result<Json> answer = extension.marketplace(data);
      ASSERT_TRUE(answer);
      ASSERT_TRUE(
          host.send(write_json(JsonObject{{"re", member(*held, "id")}, {"ok", true}, {"data", *answer}})));
    };
    const auto paid = [&] {
      return json_text(member(member(extension.storage["autoBuyResults"], kLink), "state")) == "paid";
    };
    ASSERT_EQ(
        write_json(member(*extension.request("analysis.submit", JsonObject{{"entry", buyable()}}), "data")),
        R"({"ok":true})")
        << name;
    const auto deadline = std::chrono::steady_clock::now() + kAnalysisWait;
    while (!(paid() && released) && std::chrono::steady_clock::now() < deadline) {
      extension.serve_until([&] { return paid() && released; }, std::chrono::milliseconds(50));
      release_when_due();
    }
    ASSERT_TRUE(paid()) << name << ": " << write_json(extension.storage["autoBuyResults"]) << " "
                        << write_json(extension.storage["aiResults"]) << " "
                        << write_json(JsonArray(requests.begin(), requests.end()));
    // Beyond the withdrawal's retry, 2 s after a refused try.
    extension.serve_until([] { return false; }, std::chrono::milliseconds(3000));

    EXPECT_EQ(std::count(requests.begin(), requests.end(), pay), 1) << name;
    const auto paid_at = std::find(requests.begin(), requests.end(), pay);
    EXPECT_EQ(std::find(paid_at, requests.end(), cancel), requests.end())
        << name << ": withdrawn after its payment";
    EXPECT_EQ(write_json(extension.storage["autoBuyTrace"]).find("Rien n’a été payé"), std::string::npos)
        << name << ": " << write_json(extension.storage["autoBuyTrace"]);
    EXPECT_TRUE(member(extension.storage["autoBuyOpenCheckouts"], "104242").is_null()) << name;
    host.close_stdin();
    EXPECT_EQ(host.wait_exit(), 0) << name;
  }
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  return kr::test::run_tests_in_provider_sandbox(argc, argv);
}
