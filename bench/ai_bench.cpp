// The AI side's two heavy steps: turning a verdict request with a full photo budget into a provider's
// request body, and reading a long model list into ranked entries.
#include <benchmark/benchmark.h>

#include <string>

#include "ai/models.hpp"
#include "ai/requests.hpp"

namespace {

// Eight photos of about 1 MB of base64 each, as the provider call sends at most.
kr::ProviderRequestInput full_request(std::string model, std::string key) {
  kr::ProviderRequestInput input;
  input.model = std::move(model);
  input.api_key = std::move(key);
  input.system_text = std::string(6000, 's');
  input.parts.push_back(kr::TextPart{std::string(4000, 't')});
  for (int i = 0; i < 8; ++i)
    input.parts.push_back(kr::ImagePart{"image/jpeg", std::string(1'000'000, 'A' + i)});
  input.timeout_ms = 30'000;
  return input;
}

void BM_BuildRequest(benchmark::State& state, std::string_view provider_id, std::string model,
                     std::string key) {
  const kr::ProviderRequestInput input = full_request(std::move(model), std::move(key));
  const kr::ProviderInfo& provider = *kr::provider_by_name(provider_id);
  for (auto _ : state) {
    auto request = kr::build_provider_request(input, provider);
    benchmark::DoNotOptimize(request);
  }
  state.SetBytesProcessed(state.iterations() * 8'000'000);
}
BENCHMARK_CAPTURE(BM_BuildRequest, gemini, "gemini", "gemini-3.8-flash", "AIzaSyBenchKey_0123456789abcdef");
BENCHMARK_CAPTURE(BM_BuildRequest, openai, "openai", "gpt-5-mini", "sk-proj-BenchKey0123456789abcdef");

// A model list of 1,000 Gemini models, as a page of the largest size asked for.
std::string gemini_model_list() {
  std::string text = R"({"models":[)";
  for (int i = 0; i < 1000; ++i) {
    if (i > 0) text += ',';
    text += R"({"name":"models/gemini-)" + std::to_string(i % 9) + "." + std::to_string(i) +
            R"(-flash","displayName":"Gemini Flash )" + std::to_string(i) +
            R"(","supportedGenerationMethods":["generateContent","countTokens"],"inputTokenLimit":1048576})";
  }
  return text + "]}";
}

void BM_ReadAndRankModelList(benchmark::State& state) {
  const std::string text = gemini_model_list();
  const kr::ProviderInfo& gemini = kr::gemini_provider();
  for (auto _ : state) {
    auto answer = kr::read_json(text);
    auto reading = kr::parse_model_list(gemini, *answer);
    auto list = kr::rank_model_list("gemini", std::move(reading->candidates), reading->declared);
    auto suggested = kr::suggest_models(list.models, "gemini-3.8-flash");
    benchmark::DoNotOptimize(suggested);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadAndRankModelList);

// A list of n distinct usable Mistral ids: each one is checked against the ids kept so far, so this shows
// whether reading stays linear in the list's length.
void BM_ReadDistinctModelIds(benchmark::State& state) {
  std::string text = "[";
  for (std::int64_t i = 0; i < state.range(0); ++i) {
    if (i > 0) text += ',';
    text +=
        R"({"id":"m-)" + std::to_string(i) + R"(","capabilities":{"vision":true,"completion_chat":true}})";
  }
  text += ']';
  const auto answer = kr::read_json(text);
  const kr::ProviderInfo& mistral = *kr::provider_by_name("mistral");
  for (auto _ : state) {
    auto reading = kr::parse_model_list(mistral, *answer);
    benchmark::DoNotOptimize(reading);
  }
  state.SetComplexityN(state.range(0));
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadDistinctModelIds)->RangeMultiplier(4)->Range(1 << 10, 1 << 16)->Complexity();

}  // namespace
