// The JSON reader: whatever it accepts, written and read again, gives an equal value and the same text;
// fed in pieces as a stream arrives, it gives the same answer as read whole; with its long literals decoded
// ahead, it gives Boost's own value or error.
#include "fuzz_check.hpp"

#include "base/js.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view text = fuzz::as_text(data, size);
  const Result<Json> value = read_json(text);

  // The piece size comes from the input's length, so every size is tried without spending input bytes.
  const std::size_t chunk = 1 + size % 7;
  const Result<Json> chunked = json_detail::read_json_in_chunks(text, chunk);
  KR_FUZZ_CHECK(value.has_value() == chunked.has_value());

  const Result<Json> whole = json_detail::read_json_in_chunks(text, std::max<std::size_t>(size, 1));
  const Result<Json> decoded_ahead = json_detail::read_json_with_long_literals(text, size % 5);
  KR_FUZZ_CHECK(decoded_ahead.has_value() == whole.has_value());
  KR_FUZZ_CHECK(decoded_ahead ? *decoded_ahead == *whole : decoded_ahead.error() == whole.error());

  if (!value) return 0;
  KR_FUZZ_CHECK(*chunked == *value);

  const std::string written = write_json(*value);
  const Result<Json> again = read_json(written);
  KR_FUZZ_CHECK(again.has_value());
  KR_FUZZ_CHECK(*again == *value);
  KR_FUZZ_CHECK(write_json(*again) == written);
  return 0;
}
