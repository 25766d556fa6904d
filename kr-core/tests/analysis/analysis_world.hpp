// The AI side in memory for the analysis tests: storage, vault, provider, clock and the worker's waits, all
// driven by the test; plus listings, photos and provider answers as the extension and the providers send
// them.
#pragma once

#include "ai/state.hpp"
#include "base/async/one_shot.hpp"
#include "base/async/task.hpp"
#include "support/ai_fakes.hpp"
#include "support/json_literal.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include <memory>
#include <string>
#include <vector>

namespace kr::test {

inline const std::string kGeminiKey = "AIzaSyTestKey_0123456789abcdef";
inline const std::string kOpenAiKey = "sk-proj-TestKey0123456789abcdef";
inline const std::string kMistralKey = "MistralTestKey0123456789";
inline const std::string kAnthropicKey = "sk-ant-api03-TestKey0123456789abcdef";

// 2026-03-10 12:00:00 UTC
inline constexpr std::uint64_t kNoon = 1'773'144'000'000;

inline std::string photo_url(int n) {
  return "https://images1.vinted.net/t/photo" + std::to_string(n) + ".jpeg";
}

// A base64 text whose decoded size is `bytes`.
inline std::string base64_of_size(std::uint64_t bytes) {
  std::string text(4 * (bytes / 3), 'A');
  if (bytes % 3 == 1) text += "AA==";
  if (bytes % 3 == 2) text += "AAA=";
  return text;
}

// The verdict as a model writes it.
inline std::string verdict_text(std::string_view changes = "") {
  std::string text =
      R"({"criteriaMatch":"respecte","criteriaExplanation":"Conforme.","riskScore":20,"confidence":"moyenne",)"
      R"("summary":"Bon état.","signals":[],"checks":["Demander une photo de l’étiquette."])";
  if (!changes.empty()) text += "," + std::string(changes);
  return text + "}";
}

// A provider's answer body carrying `answer` as its text, in the provider's own shape.
inline std::string provider_body(std::string_view provider, const std::string& answer,
                                 int input_tokens = 1000, int output_tokens = 500) {
  JsonObject body;
  if (provider == "gemini") {
    body["candidates"] = JsonArray{JsonObject{
        {"content", JsonObject{{"parts", JsonArray{JsonObject{{"text", answer}}}}, {"role", "model"}}},
        {"finishReason", "STOP"}}};
    body["usageMetadata"] =
        JsonObject{{"promptTokenCount", input_tokens}, {"candidatesTokenCount", output_tokens}};
  } else if (provider == "anthropic") {
    body["content"] = JsonArray{JsonObject{{"type", "text"}, {"text", answer}}};
    body["stop_reason"] = "end_turn";
    body["usage"] = JsonObject{{"input_tokens", input_tokens}, {"output_tokens", output_tokens}};
  } else {
    body["choices"] =
        JsonArray{JsonObject{{"index", 0},
                             {"message", JsonObject{{"role", "assistant"}, {"content", answer}}},
                             {"finish_reason", "stop"}}};
    body["usage"] = JsonObject{{"prompt_tokens", input_tokens}, {"completion_tokens", output_tokens}};
  }
  return write_json(body);
}

// Runs a task that gives nothing to its end, on a loop of its own.
inline void run_task(boost::asio::awaitable<void> task) {
  boost::asio::io_context io;
  bool done = false;
  boost::asio::co_spawn(io, std::move(task), [&done](std::exception_ptr error) {
    if (error) std::abort();
    done = true;
  });
  io.run();
  if (!done) std::abort();
}

// Each wait is recorded and ends only when the test fires it.
class FakeSleeper final : public Sleeper {
 public:
  std::vector<std::uint64_t> delays;

  boost::asio::awaitable<void> sleep_ms(std::uint64_t ms) override {
    delays.push_back(ms);
    auto slot = std::make_shared<OneShot<bool>>();
    slots_.push_back(slot);
    co_await slot->wait();
  }
  void fire(std::size_t i) { slots_.at(i)->set(true); }
  void fire_all() {
    for (auto& slot : slots_) slot->set(true);
  }

 private:
  std::vector<std::shared_ptr<OneShot<bool>>> slots_;
};

// A provider whose answers wait for the test, so that a round can be held in the middle.
class HeldTransport final : public ProviderTransport {
 public:
  FakeTransport inner;
  bool hold = false;
  std::size_t waiting() const { return held_.size(); }
  void release_all() {
    auto held = std::move(held_);
    held_.clear();
    for (auto& slot : held) slot->set(true);
  }

  boost::asio::awaitable<Result<TransportResponse>> send(TransportRequest request) override {
    if (hold) {
      auto slot = std::make_shared<OneShot<bool>>();
      held_.push_back(slot);
      co_await slot->wait();
    }
    co_return co_await inner.send(std::move(request));
  }

 private:
  std::vector<std::shared_ptr<OneShot<bool>>> held_;
};

class AnalysisWorld : public ::testing::Test {
 protected:
  AnalysisWorld() {
    state_->sleeper = sleeper_;
    clock_->now = kNoon;
  }
  // Tasks still waiting when the loop goes would never be freed: wake them in a world where the AI is off,
  // so that they end without doing anything.
  ~AnalysisWorld() override {
    relay_->storage.clear();
    relay_->fail_get = false;
    relay_->get_fails = nullptr;
    sleeper_->fire_all();
    poll();
  }

  // The AI switched on for `provider` with `config_members` added.
  void enable_ai(std::string_view provider = "gemini", std::string_view config_members = "") {
    const std::string* key = provider == "openai"      ? &kOpenAiKey
                             : provider == "mistral"   ? &kMistralKey
                             : provider == "anthropic" ? &kAnthropicKey
                                                       : &kGeminiKey;
    ASSERT_TRUE(secrets_->inner.set(provider, *key));
    std::string config = R"({"provider":")" + std::string(provider) +
                         R"(","enabled":true,"costAcknowledged":true,"dailyLimit":10,"notify":true)";
    if (!config_members.empty()) config += "," + std::string(config_members);
    relay_->storage["aiConfig"] = json_literal(config + "}");
  }

  void add_photo(int n, std::uint64_t bytes = 3000, std::string mime = "image/jpeg") {
    relay_->images[photo_url(n)] = FetchedImage{std::move(mime), base64_of_size(bytes)};
  }

  std::string stored(std::string_view key) const { return relay_->stored(key); }

  // As the host does: a storage.set whose call, with the longest call id, passes the browser's frame limit
  // is refused.
  void limit_frames() {
    relay_->set_failure = [](const Json& patch) -> std::optional<std::string> {
      const JsonObject call{
          {"id", "h18446744073709551615"}, {"op", "storage.set"}, {"data", JsonObject{{"patch", patch}}}};
      if (write_json(call).size() <= 1'048'576) return std::nullopt;
      return "message trop volumineux pour le navigateur (1 Mo au plus)";
    };
  }

  // 200 done results of other listings, older than now, each carrying a long fingerprint as real ones do.
  void store_long_results() {
    JsonObject results;
    for (int i = 0; i < 200; ++i) {
      results["https://www.vinted.fr/items/" + std::to_string(1000 + i)] =
          JsonObject{{"state", "done"}, {"at", kNoon - 1000 + i}, {"fingerprint", std::string(6000, 'f')}};
    }
    relay_->storage["aiResults"] = std::move(results);
  }

  // Runs ready work without waiting for timers.
  void poll() {
    io_.poll();
    io_.restart();
  }

  boost::asio::io_context io_;
  std::shared_ptr<FakeRelay> relay_ = std::make_shared<FakeRelay>();
  std::shared_ptr<FixedClock> clock_ = std::make_shared<FixedClock>();
  std::shared_ptr<HeldTransport> transport_ = std::make_shared<HeldTransport>();
  FakeTransport& provider_ = transport_->inner;
  std::shared_ptr<FakeSecretStore> secrets_ = std::make_shared<FakeSecretStore>();
  std::shared_ptr<FakeSleeper> sleeper_ = std::make_shared<FakeSleeper>();
  std::shared_ptr<AiModuleState> state_ =
      std::make_shared<AiModuleState>(relay_, clock_, transport_, secrets_);
};

}  // namespace kr::test
