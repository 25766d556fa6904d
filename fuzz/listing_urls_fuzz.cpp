// The marketplace links read from listings: an input "<domain>\0<link>", or a link alone. A purchase link
// the reader accepts is an https item page of the marketplace's www host, with nothing but its path, and
// reads back as itself.
#include "fuzz_check.hpp"

#include "listing/urls.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view input = fuzz::as_text(data, size);
  const std::size_t split = input.find('\0');
  const std::string_view link = split == std::string_view::npos ? input : input.substr(split + 1);

  JsonObject entry;
  entry["url"] = link;
  if (split != std::string_view::npos) entry["domain"] = input.substr(0, split);
  const std::string buy = normalize_buy_url(entry);
  if (!buy.empty()) {
    const std::optional<Url> url = parse_url(buy);
    KR_FUZZ_CHECK(url.has_value());
    KR_FUZZ_CHECK(url->scheme == "https" && url->host && is_marketplace_www_host(*url->host));
    KR_FUZZ_CHECK(url->username.empty() && url->password.empty() && !url->port);
    KR_FUZZ_CHECK(!url->query && !url->fragment);
    KR_FUZZ_CHECK(url->path.starts_with("/items/"));
    JsonObject again;
    again["url"] = buy;
    KR_FUZZ_CHECK(normalize_buy_url(again) == buy);
  }

  // \d takes any decimal digit, not only ASCII ones; an id is at least a piece of the link after "/items/".
  if (const auto id = item_id_from_url(link)) {
    KR_FUZZ_CHECK(!id->empty() && link.find("/items/" + *id) != std::string_view::npos);
  }
  (void)is_marketplace_photo_url(link);
  (void)is_marketplace_domain(normalize_domain(link));
  return 0;
}
