// What AI providers answer: an input "<provider byte><JSON body>", read both as a verdict answer and as a
// model list. Token counts are whole and never negative; the answer text, and the body itself, go through
// the verdict validation (the provider byte's high bits say whether a search was given and reference photos
// compared): a verdict holds only the allowed values, in bounds, in its fixed order, and is shallow. A model
// list names each id once, with short labels free of control characters, and is cut to its limit.
#include "fuzz_check.hpp"

#include "ai/models.hpp"
#include "ai/responses.hpp"
#include "analysis/verdict.hpp"
#include "base/text.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <set>
#include <string>

namespace {

bool has_control(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const char32_t c = kr::next_code_point(text, pos);
    if (c < 0x20 || (c >= 0x7F && c < 0xA0)) return true;
  }
  return false;
}

bool one_of(const kr::Json& value, std::initializer_list<std::string_view> allowed) {
  return value.is_string() &&
         std::ranges::find(allowed, std::string_view(value.get_string())) != allowed.end();
}

bool short_text(const kr::Json& value, std::size_t chars) {
  return value.is_string() && kr::first_chars(value.get_string(), chars) == value.get_string();
}

bool short_list(const kr::Json& value) {
  if (!value.is_array() || value.get_array().size() > 2) return false;
  return std::ranges::all_of(value.get_array(), [](const kr::Json& text) { return short_text(text, 160); });
}

void check_verdict(const kr::Json& answer, bool reference, bool search) {
  using namespace kr;
  const Result<JsonObject> verdict = validate_verdict(answer, reference, search);
  KR_FUZZ_CHECK(verdict == validate_verdict(answer, reference, search));
  if (!verdict) {
    KR_FUZZ_CHECK(verdict.error() == kVerdictUnusable ||
                  (reference && verdict.error() == kVerdictReferenceMissing));
    return;
  }
  std::string keys;
  for (const auto& item : *verdict) keys += std::string(item.key()) + " ";
  const std::string expected = std::string("criteriaMatch criteriaExplanation ") +
                               (search ? "productMatch listingProduct searchedProduct " : "") +
                               "riskScore confidence summary signals checks " +
                               (reference ? "referenceMatch " : "");
  KR_FUZZ_CHECK(keys == expected);
  const Json& criteria = member(*verdict, "criteriaMatch");
  KR_FUZZ_CHECK(one_of(criteria, {"respecte", "ne_respecte_pas", "indéterminé", "sans_critères"}));
  KR_FUZZ_CHECK(short_text(member(*verdict, "criteriaExplanation"), 300));
  KR_FUZZ_CHECK(one_of(member(*verdict, "confidence"), {"faible", "moyenne", "élevée"}));
  KR_FUZZ_CHECK(short_text(member(*verdict, "summary"), 280));
  const Json& score = member(*verdict, "riskScore");
  const std::optional<std::int64_t> whole = json_integer(score);
  KR_FUZZ_CHECK(score.is_null() || (whole && *whole >= 0 && *whole <= 100));
  KR_FUZZ_CHECK(short_list(member(*verdict, "signals")) && short_list(member(*verdict, "checks")));
  if (search) {
    const Json& product = member(*verdict, "productMatch");
    KR_FUZZ_CHECK(one_of(product, {"oui", "non", "incertain", "sans_recherche"}));
    KR_FUZZ_CHECK(short_text(member(*verdict, "listingProduct"), 80));
    KR_FUZZ_CHECK(short_text(member(*verdict, "searchedProduct"), 80));
    // A listing not shown to sell the searched product never keeps a favourable verdict.
    if (product.get_string() == "non") KR_FUZZ_CHECK(criteria.get_string() == "ne_respecte_pas");
    if (product.get_string() != "oui") KR_FUZZ_CHECK(!one_of(criteria, {"respecte", "sans_critères"}));
  }
  if (reference)
    KR_FUZZ_CHECK(one_of(member(*verdict, "referenceMatch"), {"identique", "différent", "indéterminé"}));
  KR_FUZZ_CHECK(!nested_deeper_than(Json(*verdict), 2));
  const Result<Json> again = read_json(write_json(*verdict));
  KR_FUZZ_CHECK(again && *again == Json(*verdict));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  const ProviderInfo& provider = kProviders[data[0] % kProviders.size()];
  const Result<Json> body = read_json(fuzz::as_text(data + 1, size - 1));
  if (!body) return 0;

  const bool search = (data[0] & 0x10) != 0;
  const bool reference = (data[0] & 0x20) != 0;
  check_verdict(*body, reference, search);
  if (const Result<ProviderAnswer> answer = parse_provider_response(provider.id, *body)) {
    for (const double tokens : {answer->input_tokens, answer->output_tokens})
      KR_FUZZ_CHECK(std::isfinite(tokens) && tokens >= 0 && std::trunc(tokens) == tokens);
    if (const Result<Json> verdict = read_json(answer->answer_text))
      check_verdict(*verdict, reference, search);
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
