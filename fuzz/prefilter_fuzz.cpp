// The prefilter on one listing and one alert. The input is either the JSON {"listing": ..., "watchlist":
// ..., "attributes": ...}, or texts "<keywords>\0<excluded words>\0<title>\0<description>". A batch of one
// gives the same verdict (or error) as the listing judged alone.
#include "fuzz_check.hpp"

#include "listing/prefilter.hpp"

#include <array>

namespace {

struct Case {
  kr::Json listing;
  kr::Json watchlist;
  bool attributes = true;
};

Case from_texts(std::string_view input) {
  std::array<std::string_view, 4> fields;
  for (std::size_t i = 0; i < fields.size(); ++i) {
    const std::size_t end = i + 1 < fields.size() ? input.find('\0') : std::string_view::npos;
    fields[i] = input.substr(0, end);
    input = end == std::string_view::npos ? std::string_view{} : input.substr(end + 1);
  }
  kr::JsonObject watchlist;
  watchlist["keywords"] = fields[0];
  watchlist["excludedKeywords"] = fields[1];
  kr::JsonObject listing;
  listing["title"] = fields[2];
  listing["description"] = fields[3];
  listing["currency"] = "EUR";
  listing["price"] = 20;
  return {std::move(listing), std::move(watchlist)};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view input = fuzz::as_text(data, size);
  Case c;
  if (auto value = read_json(input); value && value->is_object()) {
    c = {member(*value, "listing"), member(*value, "watchlist"), json_truthy(member(*value, "attributes"))};
  } else {
    c = from_texts(input);
  }

  const Result<Json> alone = prefilter_listing(c.listing, c.watchlist, c.attributes);
  JsonObject request;
  request["watchlist"] = c.watchlist;
  const Result<JsonArray> batch =
      prefilter_check(JsonArray{c.listing}, kPrefilterBatchLimit, request, c.attributes);
  KR_FUZZ_CHECK(alone.has_value() == batch.has_value());
  if (!alone) {
    KR_FUZZ_CHECK(alone.error() == batch.error());
    return 0;
  }
  KR_FUZZ_CHECK(batch->size() == 1);
  KR_FUZZ_CHECK((*batch)[0] == *alone);
  return 0;
}
