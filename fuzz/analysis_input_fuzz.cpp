// A listing entry as the extension submits it for analysis: an input "<configuration byte><JSON entry>". The
// byte sets the photo limit (as a number or a text) and a user prompt. The input is refused exactly when the
// entry gives no purchase link (the submission's early check relies on that), and otherwise is the same
// every time, keeps at most the photo limit of distinct marketplace photo links, cuts its texts, differs
// from the one built without a configuration only in photoLimit and userPrompt, carries photoTS only as a
// time, and reads back as written.
#include "fuzz_check.hpp"

#include "analysis/input.hpp"
#include "base/text.hpp"
#include "listing/urls.hpp"

#include <set>
#include <string>

namespace {

bool within(const kr::Json& value, std::size_t chars) {
  return value.is_string() && kr::first_chars(value.get_string(), chars) == value.get_string();
}

kr::JsonObject without(kr::JsonObject input, std::initializer_list<std::string_view> names) {
  for (const std::string_view name : names) input.erase(name);
  return input;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  const Result<Json> entry = read_json(fuzz::as_text(data + 1, size - 1));
  if (!entry) return 0;
  JsonObject config;
  const int limit = data[0] % 12;
  if (data[0] & 0x10) {
    config["photoLimit"] = std::to_string(limit);
  } else {
    config["photoLimit"] = limit;
  }
  if (data[0] & 0x20) config["userPrompt"] = " Pas de taches. ";

  const Result<JsonObject> input = build_analysis_input(*entry, config);
  const Result<JsonObject> bare = build_analysis_input(*entry, JsonObject{});
  KR_FUZZ_CHECK(input.has_value() == !normalize_buy_url(*entry).empty());
  KR_FUZZ_CHECK(bare.has_value() == input.has_value());
  if (!input) {
    KR_FUZZ_CHECK(input.error() == kBadListingLink);
    return 0;
  }
  KR_FUZZ_CHECK(input == build_analysis_input(*entry, config));
  KR_FUZZ_CHECK(without(*input, {"photoLimit", "userPrompt", "photoUrls"}) ==
                without(*bare, {"photoLimit", "userPrompt", "photoUrls"}));

  const Json& photos = member(*input, "photoUrls");
  KR_FUZZ_CHECK(photos.is_array() && photos.get_array().size() <= photo_limit(config));
  KR_FUZZ_CHECK(photo_limit(config) >= 3 && photo_limit(config) <= 8);
  std::set<std::string> seen;
  for (const Json& photo : photos.get_array()) {
    KR_FUZZ_CHECK(photo.is_string() && is_marketplace_photo_url(photo.get_string()));
    KR_FUZZ_CHECK(seen.insert(std::string(photo.get_string())).second);
  }
  // The bare input keeps the first three of the same links.
  const JsonArray& bare_photos = member(*bare, "photoUrls").get_array();
  KR_FUZZ_CHECK(bare_photos.size() <= 3);
  for (std::size_t i = 0; i < bare_photos.size(); ++i) KR_FUZZ_CHECK(bare_photos[i] == photos.get_array()[i]);

  KR_FUZZ_CHECK(within(member(*input, "url"), 1u << 20) && !member(*input, "url").get_string().empty());
  KR_FUZZ_CHECK(within(member(*input, "title"), 500));
  KR_FUZZ_CHECK(within(member(*input, "currency"), 8));
  KR_FUZZ_CHECK(within(member(*input, "description"), 4000));
  KR_FUZZ_CHECK(within(member(member(*input, "aiPreferences"), "text"), 1000));

  // Only photoTS is carried over as it came, and only when it can be a time: a scalar, a short text.
  // Everything else the input builds itself, so it never nests past search.requirements.
  if (const Json* photo_ts = input->if_contains("photoTS")) {
    KR_FUZZ_CHECK(*photo_ts == member(*entry, "photoTS"));
    KR_FUZZ_CHECK(!photo_ts->is_array() && !photo_ts->is_object());
    KR_FUZZ_CHECK(!photo_ts->is_string() || within(*photo_ts, kMaxPhotoTimeChars));
  }
  KR_FUZZ_CHECK(!nested_deeper_than(Json(*input), 3));
  const Result<Json> again = read_json(write_json(*input));
  KR_FUZZ_CHECK(again && *again == Json(*input));
  return 0;
}
