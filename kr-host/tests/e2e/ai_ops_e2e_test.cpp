// hello, ai.configure and ai.models through the built program, as the extension uses them: a fake extension
// serves the storage, a fake provider (scripts/test/fake_provider.py) answers as the four providers' API
// hosts over HTTPS, and API keys live in a real keyring. Everything runs inside
// scripts/test/in-provider-sandbox, whose network holds nothing but that fake provider; started any other
// way, this program re-executes itself under that script.
#include "../keyring_control.hpp"
#include "host_process.hpp"
#include "provider_sandbox.hpp"
#include "vault.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kr {
namespace {

using test::FakeExtension;
using test::HostProcess;
using test::kAllowedOrigin;

const std::string kBinary = KR_CORE_BINARY;
constexpr std::string_view kExtensionId = "mgkcnjpaofhdiebklgmcpanjofkhdiem";
constexpr std::string_view kProviders[] = {"gemini", "openai", "anthropic", "mistral"};

// Keys of the right form. The fake provider picks its answer by a word inside the key (see its header).
const std::string kGeminiKey = "AIzaSyKestrovaTest0123456789abcdefXYZ";
const std::string kOpenAiKey = "sk-proj-KestrovaTest0123456789abcdef";
const std::string kAnthropicKey = "sk-ant-api03-KestrovaTest0123456789abcdef";
const std::string kMistralKey = "KestrovaTest0123456789abcdefMistral";
const std::string kOtherMistralKey = "KestrovaOther0123456789abcdefMistral";
const std::string kBadOpenAiKey = "sk-Kestrova";
const std::string kBadMistralKey = "Kestrova Test 0123456789abcdef";
const std::string kGemini403Key = "AIzaSyKestrovastatus403abcdefghij";
const std::string kOpenAi401Key = "sk-proj-Kestrovastatus401abcdefghij";
const std::string kAnthropic503Key = "sk-ant-api03-Kestrovastatus503abcdefghij";
const std::string kMistral429Key = "Kestrovastatus429abcdefghijklmn";
const std::string kGeminiGarbageKey = "AIzaSyKestrovagarbageabcdefghijkl";
const std::string kMistralNothingKey = "KestrovanothingabcdefghijklmnoP";
const std::string kOpenAiCloseKey = "sk-proj-Kestrovacloseabcdefghijklmn";
const std::string kAnthropicHangKey = "sk-ant-api03-Kestrovahangabcdefghijklmn";

const std::string* const kAllKeys[] = {
    &kGeminiKey,     &kOpenAiKey,        &kAnthropicKey,      &kMistralKey,     &kOtherMistralKey,
    &kBadOpenAiKey,  &kBadMistralKey,    &kGemini403Key,      &kOpenAi401Key,   &kAnthropic503Key,
    &kMistral429Key, &kGeminiGarbageKey, &kMistralNothingKey, &kOpenAiCloseKey, &kAnthropicHangKey,
};

using test::json;

std::string text_of(const Json* value) {
  return value != nullptr ? write_json(*value) : "<absent>";
}

// What the fake provider received, one object per request.
std::vector<Json> provider_requests() {
  std::ifstream log(std::getenv("KR_FAKE_PROVIDER_LOG"));
  std::vector<Json> requests;
  for (std::string line; std::getline(log, line);) requests.push_back(json(line));
  return requests;
}

void forget_provider_requests() {
  std::filesystem::resize_file(std::getenv("KR_FAKE_PROVIDER_LOG"), 0);
}

// The headers a request carries beyond the two that every HTTP/1.1 request has.
std::string own_headers(const Json& request) {
  JsonArray kept;
  for (const Json& pair : member(request, "headers").get_array()) {
    const std::string_view name = pair.get_array()[0].get_string();
    if (name != "Host" && name != "Accept") kept.push_back(pair);
  }
  return write_json(kept);
}

class AiOps : public testing::Test {
 protected:
  void SetUp() override {
    for (std::string_view provider : kProviders) ASSERT_TRUE(vault_->erase(provider)) << provider;
    forget_provider_requests();
  }

  void TearDown() override {
    host_.close_stdin();
    EXPECT_TRUE(host_.output_ends());
    EXPECT_EQ(host_.wait_exit(), 0);
    const std::string errors = host_.stderr_text();
    for (const std::string* key : kAllKeys) {
      EXPECT_EQ(errors.find(*key), std::string::npos) << "standard error shows " << *key;
      for (const Json& frame : extension_.host_frames) {
        EXPECT_EQ(write_json(frame).find(*key), std::string::npos) << write_json(frame);
      }
    }
  }

  void store_key(std::string_view provider, const std::string& key) {
    ASSERT_TRUE(vault_->set(provider, key)) << provider;
  }

  std::string stored_keys() {
    std::string out;
    for (std::string_view provider : kProviders) {
      out += std::string(provider) + "=" + vault_->get(provider).value_or("-") + " ";
    }
    return out;
  }

  // The reply frame without its "re", which must name the request; "<none>" when no reply came.
  std::string call(std::string_view op, std::string_view data_json,
                   std::chrono::milliseconds wait = test::kReplyWait) {
    std::optional<Json> reply = extension_.request(op, json(data_json), wait);
    if (!reply) return "<none>";
    return without_re(*reply);
  }
  std::string without_re(const Json& reply) const {
    EXPECT_EQ(text_of(&member(reply, "re")), std::to_string(extension_.last_id()));
    JsonObject rest;
    for (const auto& item : reply.as_object()) {
      if (item.key() != "re") rest[item.key()] = item.value();
    }
    return write_json(rest);
  }
  static std::string answered(std::string_view data_json) {
    return R"({"ok":true,"data":)" + std::string(data_json) + "}";
  }
  static std::string refused(std::string_view error) {
    return R"({"ok":false,"error":)" + write_json(Json(error)) + "}";
  }

  const std::shared_ptr<SecretStore> vault_ = test::core_secret_store();
  HostProcess host_{kBinary, {kAllowedOrigin}, nullptr, test::SessionBus::kTestsOwn};
  FakeExtension extension_{host_};
};

// ---------------------------------------------------------------------------------------------------------
// hello

TEST_F(AiOps, HelloRefusesAnotherContractOrCallerBeforeTouchingAnything) {
  const std::string version_error =
      "Version du contrat différente (cœur : 1). Mets à jour l'extension et le cœur ensemble.";
  const std::string ours = std::string(kExtensionId);
  const struct {
    std::string data;
    std::string error;
  } cases[] = {
      {R"({"protocol":2,"extensionId":")" + ours + R"("})", version_error},
      {R"({"protocol":"1","extensionId":")" + ours + R"("})", version_error},
      {R"({"extensionId":")" + ours + R"("})", version_error},
      {R"({"protocol":1})", "Extension non reconnue."},
      {R"({"protocol":1,"extensionId":"abcdefghijklmnopabcdefghijklmnop"})", "Extension non reconnue."},
      {R"({"protocol":1,"extensionId":")" + ours + R"(/"})", "Extension non reconnue."},
  };
  extension_.storage = json(R"({"aiConfig":{"key":")" + kGeminiKey + R"("}})").get_object();
  for (const auto& c : cases) {
    EXPECT_EQ(call("hello", c.data), refused(c.error)) << c.data;
    EXPECT_TRUE(extension_.host_calls.empty()) << c.data;
  }
  EXPECT_EQ(stored_keys(), "gemini=- openai=- anthropic=- mistral=- ");
}

TEST_F(AiOps, HelloWithNothingToMoveOnlyReads) {
  store_key("anthropic", kAnthropicKey);
  extension_.storage =
      json(R"({"aiConfig":{"provider":"anthropic","model":"claude-haiku-5-5"}})").get_object();
  const std::string before = write_json(extension_.storage);
  // Browser details out of range fall back to their defaults; the handshake still succeeds.
  const std::string data = R"({"protocol":1.0,"extensionId":")" + std::string(kExtensionId) +
                           R"(","browser":{"language":")" + std::string(36, 'x') +
                           R"(","timezoneOffset":"60"}})";
  EXPECT_EQ(call("hello", data),
            answered(R"({"protocol":1,"core":"4.0.0","secrets":")" + test::secret_store_name() +
                     R"(",)"
                     R"("hasKey":{"gemini":false,"openai":false,"anthropic":true,"mistral":false},)"
                     R"("migratedKeys":false})"));
  EXPECT_EQ(extension_.host_calls, std::vector<std::string>{"storage.get"});
  EXPECT_EQ(write_json(extension_.storage), before);
}

TEST_F(AiOps, HelloMovesKeysFromTheSettingsIntoTheKeyring) {
  store_key("mistral", kMistralKey);
  // gemini comes from the legacy "key" (its "keys" member is no text); anthropic's key has the wrong form;
  // mistral already has a stored key, which wins.
  extension_.storage = json(R"({"aiConfig":{"provider":"openai","keys":{"openai":"  )" + kOpenAiKey +
                            R"(\n","anthropic":"not-a-key","mistral":")" + kOtherMistralKey +
                            R"(","gemini":42},"model":"gpt-5","notify":true,"key":")" + kGeminiKey +
                            R"("},"aiStatus":"IA désactivée."})")
                           .get_object();
  const std::string hello = R"({"protocol":1,"extensionId":")" + std::string(kExtensionId) +
                            R"(","browser":{"language":"fr-BE","timezoneOffset":-120}})";
  const std::string has_key = R"({"gemini":true,"openai":true,"anthropic":false,"mistral":true})";
  EXPECT_EQ(call("hello", hello),
            answered(R"({"protocol":1,"core":"4.0.0","secrets":")" + test::secret_store_name() +
                     R"(","hasKey":)" + has_key + R"(,"migratedKeys":true})"));
  EXPECT_EQ(extension_.host_calls, (std::vector<std::string>{"storage.get", "storage.set"}));
  EXPECT_EQ(stored_keys(),
            "gemini=" + kGeminiKey + " openai=" + kOpenAiKey + " anthropic=- mistral=" + kMistralKey + " ");
  // Removing a member puts the last one in its place.
  EXPECT_EQ(write_json(extension_.storage),
            R"({"aiConfig":{"provider":"openai","notify":true,"model":"gpt-5","hasKey":)" + has_key +
                R"(},"aiStatus":"IA désactivée."})");

  // Once moved, nothing is left to move and nothing is written.
  const std::string after = write_json(extension_.storage);
  EXPECT_EQ(call("hello", hello),
            answered(R"({"protocol":1,"core":"4.0.0","secrets":")" + test::secret_store_name() +
                     R"(","hasKey":)" + has_key + R"(,"migratedKeys":false})"));
  EXPECT_EQ(extension_.host_calls, std::vector<std::string>{"storage.get"});
  EXPECT_EQ(write_json(extension_.storage), after);
}

TEST_F(AiOps, HelloWhoseSettingsWriteFailsKeepsTheSettings) {
  extension_.storage = json(R"({"aiConfig":{"keys":{"gemini":")" + kGeminiKey + R"("}}})").get_object();
  extension_.refusals["storage.set"] = "quota dépassé";
  const std::string before = write_json(extension_.storage);
  EXPECT_EQ(call("hello", R"({"protocol":1,"extensionId":")" + std::string(kExtensionId) + R"("})"),
            answered(R"({"protocol":1,"core":"4.0.0","secrets":")" + test::secret_store_name() +
                     R"(",)"
                     R"("hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false},)"
                     R"("migratedKeys":false})"));
  EXPECT_EQ(write_json(extension_.storage), before);
  // The key was stored before the write failed, and stays.
  EXPECT_EQ(vault_->get("gemini"), kGeminiKey);
}

// ---------------------------------------------------------------------------------------------------------
// ai.configure

TEST_F(AiOps, ConfigureStoresTheKeyInTheKeyringAndTheRestInTheSettings) {
  store_key("gemini", kGeminiKey);
  extension_.storage =
      json(R"({"aiConfig":{"provider":"gemini","keys":{"gemini":"old"},"systemPrompt":"ancien"},)"
           R"("aiModels":{"openai":{"at":2},"gemini":{"at":1},"mistral":{"at":3}},"aiQueue":[{"id":"7"}]})")
          .get_object();
  const std::string config = R"({"config":{"provider":"openai","model":"gpt-5","enabled":true,)"
                             R"("costAcknowledged":true,"keys":{"openai":"  )" +
                             kOpenAiKey +
                             R"(\n"},"dailyLimit":"12","photoLimit":3.5,"notify":1,)"
                             R"("userPrompt":"  Pas de contrefaçons.  ","prices":{"in":2},)"
                             R"("fallbacks":{"openai":["gpt-5"," gpt-5-mini ","gpt-4.1-mini","o3"]}}})";
  const std::string has_key = R"({"gemini":true,"openai":true,"anthropic":false,"mistral":false})";
  EXPECT_EQ(call("ai.configure", config), answered(R"({"ok":true,"hasKey":)" + has_key + "}"));
  EXPECT_EQ(stored_keys(), "gemini=" + kGeminiKey + " openai=" + kOpenAiKey + " anthropic=- mistral=- ");
  EXPECT_EQ(extension_.host_calls, (std::vector<std::string>{"storage.get", "storage.set"}));
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiConfig")),
            R"({"provider":"openai","model":"gpt-5","enabled":true,"costAcknowledged":true,"dailyLimit":12,)"
            R"("photoLimit":4,"notify":true,"userPrompt":"Pas de contrefaçons.","prices":{"in":2,"out":0},)"
            R"("fallbacks":{"openai":["gpt-5-mini","gpt-4.1-mini"]},"hasKey":)" +
                has_key + "}");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiStatus")),
            R"("IA activée (OpenAI). Les prochaines captures seront analysées.")");
  // The list fetched with the old (absent) OpenAI key goes; the queue stays while the AI is on.
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiModels")), R"({"mistral":{"at":3},"gemini":{"at":1}})");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiQueue")), R"([{"id":"7"}])");

  // An empty key removes the stored one; switching off empties the queue.
  EXPECT_EQ(
      call("ai.configure", R"({"config":{"provider":"openai","keys":{"openai":""}}})"),
      answered(R"({"ok":true,"hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false}})"));
  EXPECT_EQ(stored_keys(), "gemini=" + kGeminiKey + " openai=- anthropic=- mistral=- ");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiConfig")),
            R"({"provider":"openai","model":"gpt-5-mini","enabled":false,"costAcknowledged":false,)"
            R"("dailyLimit":10,"photoLimit":3,"notify":false,"userPrompt":"",)"
            R"("hasKey":{"gemini":true,"openai":false,"anthropic":false,"mistral":false}})");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiStatus")), R"("IA désactivée.")");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiQueue")), "[]");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiModels")), R"({"mistral":{"at":3},"gemini":{"at":1}})");
}

TEST_F(AiOps, ConfigureRefusesABadConfigurationWithoutWritingAnything) {
  store_key("gemini", kGeminiKey);
  extension_.storage = json(R"({"aiConfig":{"provider":"gemini"},"aiQueue":[1]})").get_object();
  const std::string before = write_json(extension_.storage);
  const std::string model_error =
      "Modèle non valide : lettres, chiffres, points, tirets (80 caractères au plus).";
  const struct {
    std::string config;
    std::string error;
  } cases[] = {
      {R"({"provider":"Gemini"})", "Fournisseur IA inconnu."},
      {R"({"provider":"openai","model":"gpt 5"})", model_error},
      {R"({"keys":{"openai":")" + kOpenAiKey + R"(","mistral":")" + kBadMistralKey + R"("}})",
       "Clé Mistral au mauvais format."},
      {R"({"prices":{"in":1001,"out":1}})", "Prix par million de jetons : deux nombres entre 0 et 1 000 $."},
      {R"({"fallbacks":{"openai":[3]}})",
       "Modèle de secours non valide : lettres, chiffres, points, tirets (80 caractères au plus)."},
      {R"({"provider":"anthropic","enabled":true,"costAcknowledged":true})",
       "Ajoute une clé Anthropic Claude valide."},
      {R"({"provider":"mistral","enabled":true,"freeProjectConfirmed":true,"keys":{"mistral":")" +
           kMistralKey + R"("}})",
       "Coche « J’ai compris : ça peut m’être facturé » pour activer l’IA."},
      {R"({"userPrompt":")" + std::string(1001, 'a') + R"("})",
       "Ta consigne pour l’IA est limitée à 1000 caractères."},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call("ai.configure", R"({"config":)" + c.config + "}"),
              answered(R"({"ok":false,"error":)" + write_json(Json(c.error)) + "}"))
        << c.config;
    EXPECT_TRUE(extension_.host_calls.empty()) << c.config;
  }
  EXPECT_EQ(stored_keys(), "gemini=" + kGeminiKey + " openai=- anthropic=- mistral=- ");
  EXPECT_EQ(write_json(extension_.storage), before);
}

TEST_F(AiOps, ConfigureWhoseSettingsWriteFailsKeepsTheKeysItStored) {
  extension_.refusals["storage.set"] = "quota dépassé";
  EXPECT_EQ(call("ai.configure", R"({"config":{"keys":{"mistral":")" + kMistralKey + R"("}}})"),
            answered(R"({"ok":false,"error":"Réglages non enregistrés : quota dépassé"})"));
  EXPECT_EQ(stored_keys(), "gemini=- openai=- anthropic=- mistral=" + kMistralKey + " ");
  EXPECT_TRUE(extension_.storage.empty());
}

// The keyring locked with its password and the unlock refused (no prompt can show here): the key that the
// user clears stays, so the reply gives the keyring's refusal and nothing is written.
TEST_F(AiOps, ConfigureClearingAKeyOfALockedKeyringFailsAndKeepsIt) {
  if (test::on_wine()) GTEST_SKIP() << "the locked keyring is the Linux desktop's";
  store_key("openai", kOpenAiKey);
  extension_.storage = json(R"({"aiConfig":{"provider":"openai"}})").get_object();
  const std::string before = write_json(extension_.storage);
  test::lock_keyring_collection(test::kLoginKeyring);
  EXPECT_EQ(call("ai.configure", R"({"config":{"provider":"openai","keys":{"openai":""}}})"),
            answered(R"({"ok":false,"error":"Clé OpenAI non enregistrée dans le coffre : )"
                     R"(effacement refusé par le coffre du système"})"));
  EXPECT_TRUE(extension_.host_calls.empty());
  EXPECT_EQ(write_json(extension_.storage), before);
  test::unlock_login_keyring();
  EXPECT_EQ(stored_keys(), "gemini=- openai=" + kOpenAiKey + " anthropic=- mistral=- ");
}

// ---------------------------------------------------------------------------------------------------------
// ai.models

std::int64_t now_ms() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

struct ListCase {
  std::string_view provider;
  const std::string* key;
  std::string_view data;     // names the provider, or not
  std::string_view host;     // where the list request goes
  std::string_view target;   // its path and query
  std::string headers;       // the provider's own headers, in order
  std::string_view listing;  // the reply's "models", "declared" and "suggested"
};

TEST_F(AiOps, ModelsListsEachProvidersModelsAndKeepsThem) {
  // The configured provider is anthropic with a heavy model; the others get their first suggested model.
  extension_.storage = json(R"({"aiConfig":{"provider":"anthropic","model":"claude-opus-5-5"},)"
                            R"("aiModels":{"mistral":{"at":1,"models":[],"declared":false,"suggested":[]}}})")
                           .get_object();
  const ListCase cases[] = {
      {"gemini", &kGeminiKey, R"({"provider":"gemini"})", "generativelanguage.googleapis.com",
       "/v1beta/models?pageSize=1000", R"([["x-goog-api-key",")" + kGeminiKey + R"("]])",
       R"("models":[{"id":"gemini-4-hydrogen","label":"Gemini 4 Hydrogen","light":false,"recommended":true},)"
       R"({"id":"gemini-3.1-flash-lite","label":"Gemini 3.1 Flash-Lite","light":true,"recommended":false},)"
       R"({"id":"gemini-2.5-pro","label":"Gemini 2.5 Pro","light":false,"recommended":false},)"
       R"({"id":"gemini-2.5-flash-preview-05-20","label":"Gemini 2.5 Flash Preview 05-20","light":false,)"
       R"("recommended":false},)"
       R"({"id":"gemini-2.5-flash-lite","label":"Gemini 2.5 Flash-Lite","light":true,"recommended":false},)"
       R"({"id":"gemini-2.5-flash","label":"Gemini 2.5 Flash","light":false,"recommended":false},)"
       R"({"id":"gemini-2.0-flash-001","label":"Gemini 2.0 Flash 001","light":false,"recommended":false}],)"
       R"("declared":false,"suggested":["gemini-4-hydrogen","gemini-2.5-flash"])"},
      {"openai", &kOpenAiKey, R"({"provider":"openai"})", "api.openai.com", "/v1/models",
       R"([["Authorization","Bearer )" + kOpenAiKey + R"("]])",
       R"("models":[{"id":"gpt-6.1-terra","label":"gpt-6.1-terra","light":false,"recommended":true},)"
       R"({"id":"gpt-5-mini","label":"gpt-5-mini","light":true,"recommended":false},)"
       R"({"id":"gpt-5","label":"gpt-5","light":false,"recommended":false},)"
       R"({"id":"gpt-4.1","label":"gpt-4.1","light":false,"recommended":false},)"
       R"({"id":"gpt-4.1-mini","label":"gpt-4.1-mini","light":true,"recommended":false},)"
       R"({"id":"o3","label":"o3","light":false,"recommended":false},)"
       R"({"id":"chatgpt-4o-latest","label":"chatgpt-4o-latest","light":false,"recommended":false},)"
       R"({"id":"gpt-4o-mini-2024-07-18","label":"gpt-4o-mini-2024-07-18","light":true,"recommended":false},)"
       R"({"id":"gpt-4o","label":"gpt-4o","light":false,"recommended":false}],)"
       R"("declared":false,"suggested":["gpt-6.1-terra","gpt-5"])"},
      // No provider named: the configured one.
      {"anthropic", &kAnthropicKey, R"({"provider":""})", "api.anthropic.com", "/v1/models?limit=1000",
       R"([["x-api-key",")" + kAnthropicKey + R"("],["anthropic-version","2026-10-21"]])",
       R"("models":[{"id":"claude-opus-5-5-20260301","label":"Claude Opus 5.5","light":false,)"
       R"("recommended":false},)"
       R"({"id":"claude-sonnet-5-5","label":"Claude Sonnet 5.5","light":false,"recommended":true},)"
       R"x({"id":"claude-sonnet-5-5-20260115","label":"Claude Sonnet 5.5 (2026-01-15)","light":false,)x"
       R"("recommended":true},)"
       R"({"id":"claude-opus-4-1","label":"Claude Opus 4.1","light":false,"recommended":false},)"
       R"({"id":"claude-haiku-5-5","label":"Claude Haiku 5.5","light":true,"recommended":false}],)"
       R"("declared":true,"suggested":["claude-sonnet-5-5","claude-opus-4-1"])"},
      {"mistral", &kMistralKey, R"({"provider":"mistral"})", "api.mistral.ai", "/v1/models",
       R"([["Authorization","Bearer )" + kMistralKey + R"("]])",
       R"("models":[{"id":"mistral-medium-2508","label":"mistral-medium-2508","light":false,)"
       R"("recommended":false},)"
       R"({"id":"mistral-medium-latest","label":"mistral-medium-latest","light":false,"recommended":false},)"
       R"({"id":"mistral-small-2506","label":"mistral-small-2506","light":true,"recommended":false},)"
       R"({"id":"mistral-small-latest","label":"mistral-small-latest","light":true,"recommended":false},)"
       R"({"id":"pixtral-large-latest","label":"pixtral-large-latest","light":false,"recommended":false}],)"
       R"("declared":true,"suggested":["mistral-small-2506"])"},
  };
  for (const ListCase& c : cases) store_key(c.provider, *c.key);
  const std::string config_before = text_of(extension_.storage.if_contains("aiConfig"));

  std::map<std::string_view, std::string> records;
  for (const ListCase& c : cases) {
    SCOPED_TRACE(c.provider);
    forget_provider_requests();
    const std::int64_t before = now_ms();
    const std::optional<Json> reply = extension_.request("ai.models", json(c.data));
    const std::int64_t after = now_ms();
    ASSERT_TRUE(reply);
    const Json& at = member(member(*reply, "data"), "at");
    ASSERT_TRUE(at.is_int64()) << write_json(*reply);
    EXPECT_GE(at.get_int64(), before);
    EXPECT_LE(at.get_int64(), after);
    const std::string head = R"({"at":)" + std::to_string(at.get_int64()) + "," + std::string(c.listing);
    EXPECT_EQ(without_re(*reply),
              answered(head + R"(,"ok":true,"provider":")" + std::string(c.provider) + R"("})"));
    records[c.provider] = head + "}";
    EXPECT_EQ(extension_.host_calls, (std::vector<std::string>{"storage.get", "storage.get", "storage.set"}));

    const std::vector<Json> sent = provider_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(text_of(&member(sent[0], "method")), R"("GET")");
    EXPECT_EQ(text_of(&member(sent[0], "host")), write_json(Json(c.host)));
    EXPECT_EQ(text_of(&member(sent[0], "target")), write_json(Json(c.target)));
    EXPECT_EQ(own_headers(sent[0]), c.headers);
  }
  // The earlier mistral list is replaced in place, the others appended.
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiModels")),
            R"({"mistral":)" + records["mistral"] + R"(,"gemini":)" + records["gemini"] + R"(,"openai":)" +
                records["openai"] + R"(,"anthropic":)" + records["anthropic"] + "}");
  EXPECT_EQ(text_of(extension_.storage.if_contains("aiConfig")), config_before);
}

TEST_F(AiOps, ModelsTellsWhyThereIsNoList) {
  const struct {
    std::string_view provider;
    const std::string* key;  // none: no key stored
    std::string_view data;
    std::string_view refused_call;
    std::string error;
    bool sent;  // whether the provider was asked
  } cases[] = {
      {"gemini", nullptr, "{}", "", "Colle d’abord ta clé Google Gemini.", false},
      {"openai", &kBadOpenAiKey, R"({"provider":"openai"})", "", "Colle d’abord ta clé OpenAI.", false},
      {"mistral", &kBadMistralKey, R"({"provider":"mistral"})", "", "Colle d’abord ta clé Mistral.", false},
      {"gemini", &kGeminiKey, R"({"provider":"Gemini"})", "", "Fournisseur IA inconnu.", false},
      {"gemini", &kGeminiKey, "{}", "storage.get", "Réglages illisibles.", false},
      {"gemini", &kGemini403Key, "{}", "", "Google Gemini refuse ta clé. Vérifie-la, puis réessaie.", true},
      {"openai", &kOpenAi401Key, R"({"provider":"openai"})", "",
       "OpenAI refuse ta clé. Vérifie-la, puis réessaie.", true},
      {"mistral", &kMistral429Key, R"({"provider":"mistral"})", "",
       "Mistral limite les appels pour le moment. Réessaie dans quelques minutes.", true},
      {"anthropic", &kAnthropic503Key, R"({"provider":"anthropic"})", "",
       "Anthropic Claude ne répond pas pour le moment (HTTP 503). Réessaie plus tard.", true},
      {"gemini", &kGeminiGarbageKey, "{}", "", "Liste des modèles illisible chez Google Gemini.", true},
      {"mistral", &kMistralNothingKey, R"({"provider":"mistral"})", "",
       "Aucun modèle capable de lire les photos n’a été trouvé avec ta clé Mistral.", true},
      {"openai", &kOpenAiCloseKey, R"({"provider":"openai"})", "", "Fournisseur IA injoignable.", true},
  };
  extension_.storage = json(R"({"aiModels":{"gemini":{"at":1}}})").get_object();
  const std::string before = write_json(extension_.storage);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    ASSERT_TRUE(vault_->erase(c.provider));
    if (c.key != nullptr) store_key(c.provider, *c.key);
    extension_.refusals.clear();
    if (!c.refused_call.empty()) extension_.refusals[std::string(c.refused_call)] = "stockage indisponible";
    forget_provider_requests();
    EXPECT_EQ(call("ai.models", c.data),
              answered(R"({"ok":false,"error":)" + write_json(Json(c.error)) + "}"));
    EXPECT_EQ(provider_requests().size(), c.sent ? 1u : 0u);
    EXPECT_EQ(write_json(extension_.storage), before);
  }
}

TEST_F(AiOps, ModelsGivesUpOnAProviderThatDoesNotAnswer) {
#ifndef KR_TEST_BUILD
  GTEST_SKIP() << "this build cannot shorten the providers' time limits, so the hang would take the full "
                  "limit: configure with -DKR_ALLOW_TEST_EXTENSION=ON";
#endif
  // The list request's own limit is 15 seconds (pinned by the unit tests); this host shortens every
  // provider time limit to 1.5 seconds, so an answer within 10 seconds shows the limit at work.
  store_key("anthropic", kAnthropicHangKey);
  HostProcess quick{kBinary,
                    {kAllowedOrigin},
                    nullptr,
                    test::SessionBus::kTestsOwn,
                    {"KR_TEST_PROVIDER_TIME_LIMIT_MS=1500"}};
  FakeExtension extension{quick};
  const std::optional<Json> reply =
      extension.request("ai.models", json(R"({"provider":"anthropic"})"), std::chrono::seconds(10));
  ASSERT_TRUE(reply) << "no answer within 10 s";
  EXPECT_EQ(write_json(member(*reply, "data")),
            R"({"ok":false,"error":"Délai dépassé : le fournisseur IA n’a pas répondu."})");
  EXPECT_EQ(provider_requests().size(), 1u);
  EXPECT_TRUE(extension.storage.empty());
  quick.close_stdin();
  EXPECT_EQ(quick.wait_exit(), 0);
  EXPECT_EQ(quick.stderr_text().find(kAnthropicHangKey), std::string::npos);
}

}  // namespace
}  // namespace kr

int main(int argc, char** argv) {
  return kr::test::run_tests_in_provider_sandbox(argc, argv);
}
