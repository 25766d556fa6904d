// redact_text: an input "<limit byte><text>". Whatever the text, the result keeps at most `limit`
// characters, no run of seven digits, no web address and no e-mail address.
#include "fuzz_check.hpp"
#include "redaction_check.hpp"

#include "base/text.hpp"
#include "checkout/redact.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::string redacted = redact_text(text, limit);
  KR_FUZZ_CHECK(redacted == first_chars(redacted, limit));
  KR_FUZZ_CHECK(!fuzz::has_digit_run(redacted, 7));
  KR_FUZZ_CHECK(!fuzz::has_web_address(redacted));
  KR_FUZZ_CHECK(!fuzz::has_email(redacted));
  return 0;
}
