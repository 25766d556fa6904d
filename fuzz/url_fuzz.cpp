// The URL parser: the serialisation of any URL it parses parses again to the same URL, which serialises
// to the same text. An input "<base>\0<input>" is parsed against its base.
#include "fuzz_check.hpp"

#include "base/url.hpp"

namespace {

bool same_url(const kr::Url& a, const kr::Url& b) {
  return a.scheme == b.scheme && a.username == b.username && a.password == b.password && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.opaque_path == b.opaque_path && a.query == b.query &&
         a.fragment == b.fragment;
}

void check_idempotent(const kr::Url& url) {
  const std::string href = url.href();
  const std::optional<kr::Url> again = kr::parse_url(href);
  KR_FUZZ_CHECK(again.has_value());
  KR_FUZZ_CHECK(same_url(*again, url));
  KR_FUZZ_CHECK(again->href() == href);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view text = fuzz::as_text(data, size);
  const std::size_t split = text.find('\0');
  if (split == std::string_view::npos) {
    if (const auto url = parse_url(text)) check_idempotent(*url);
    return 0;
  }
  const std::optional<Url> base = parse_url(text.substr(0, split));
  if (!base) return 0;
  check_idempotent(*base);
  if (const auto url = parse_url(text.substr(split + 1), &*base)) check_idempotent(*url);
  return 0;
}
