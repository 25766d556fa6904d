// redact_text: an input "<limit byte><text>". Whatever the text, the result keeps at most `limit`
// characters, no run of seven digits and no web address.
#include "fuzz_check.hpp"

#include "base/text.hpp"
#include "checkout/redact.hpp"

#include <algorithm>
#include <cctype>

namespace {

bool has_digit_run(std::string_view text, std::size_t length) {
  std::size_t run = 0;
  for (const char c : text) {
    run = (c >= '0' && c <= '9') ? run + 1 : 0;
    if (run >= length) return true;
  }
  return false;
}

// "http://" or "https://" in any case, followed by anything but the blank that white space folds to.
bool has_web_address(std::string_view text) {
  std::string lower(text);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return std::tolower(c); });
  for (const std::string_view scheme : {"http://", "https://"}) {
    for (std::size_t at = lower.find(scheme); at != std::string::npos; at = lower.find(scheme, at + 1)) {
      const std::size_t after = at + scheme.size();
      if (after < text.size() && text[after] != ' ') return true;
    }
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  if (size == 0) return 0;
  const std::size_t limit = data[0];
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  const std::string redacted = redact_text(text, limit);
  KR_FUZZ_CHECK(redacted == first_chars(redacted, limit));
  KR_FUZZ_CHECK(!has_digit_run(redacted, 7));
  KR_FUZZ_CHECK(!has_web_address(redacted));
  return 0;
}
