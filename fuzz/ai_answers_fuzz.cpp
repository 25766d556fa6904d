// What AI providers answer: an input "<provider byte><JSON body>", read both as a verdict answer and as a
// model list. Token counts stay finite; a model list names each id once, with short labels free of control
// characters, and is cut to its limit.
#include "fuzz_check.hpp"

#include "ai/models.hpp"
#include "ai/responses.hpp"
#include "base/text.hpp"

#include <cmath>
#include <set>

namespace {

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = kr::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  const ProviderInfo& provider = kProviders[data[0] % kProviders.size()];
  const Result<Json> body = read_json(fuzz::as_text(data + 1, size - 1));
  if (!body) return 0;

  if (const Result<ProviderAnswer> answer = parse_provider_response(provider.id, *body)) {
    KR_FUZZ_CHECK(std::isfinite(answer->input_tokens) && std::isfinite(answer->output_tokens));
  }

  const Result<ModelListReading> reading = parse_model_list(provider, *body);
  if (!reading) return 0;
  std::set<std::string> ids;
  for (const ModelCandidate& candidate : reading->candidates) {
    KR_FUZZ_CHECK(ids.insert(candidate.id).second);
    KR_FUZZ_CHECK(first_chars(candidate.label, 60) == candidate.label);
    KR_FUZZ_CHECK(!has_control(candidate.label));
    KR_FUZZ_CHECK(std::isfinite(candidate.created));
  }
  const ModelList list = rank_model_list(provider.id, reading->candidates, reading->declared);
  KR_FUZZ_CHECK(list.models.size() <= kMaxListedModels);
  const std::string written = write_json(model_list_json(list.models));
  KR_FUZZ_CHECK(read_json(written).has_value());
  return 0;
}
