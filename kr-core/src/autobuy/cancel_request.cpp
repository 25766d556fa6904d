/*
 * Checks a withdrawal's inputs before anything is sent, and builds the info record for an
 * automatic withdrawal. The purchase id must fit a single path segment, and the marketplace domain
 * must agree with the listing's link.
 */
#include "autobuy/cancel_request.hpp"

#include "base/text.hpp"
#include "base/url.hpp"
#include "checkout/marketplace_request.hpp"
#include "listing/urls.hpp"

namespace kr {

JsonObject withdrawal_info(Json domain, std::string_view url, const Json& entry, std::string_view why) {
  JsonObject info;
  info["domain"] = std::move(domain);
  info["url"] = url;
  info["title"] = member(entry, "title");
  info["price"] = member(entry, "price");
  info["currency"] = member(entry, "currency");
  info["why"] = why;
  info["source"] = "auto";
  return info;
}

Result<std::string> checked_purchase_id(std::string_view purchase_id) {
  const std::string_view id = trim_white_space(purchase_id);
  if (!is_plain_path_segment(id)) return std::unexpected(std::string(kBadPurchaseId));
  std::size_t chars = 0;
  // Counts code points rather than bytes against kMaxPurchaseIdChars, and refuses inner white
  // space, "/", "?" and "#".
  for (std::size_t pos = 0; pos < id.size();) {
    const char32_t c = next_code_point(id, pos);
    if (++chars > kMaxPurchaseIdChars || is_white_space(c) || c == U'/' || c == U'?' || c == U'#')
      return std::unexpected(std::string(kBadPurchaseId));
  }
  return std::string(id);
}

Result<std::string> cancel_domain(const Json& info) {
  const std::string url = json_text(member(info, "url"));
  const std::string url_domain =
      url.empty() ? std::string() : text_or_question_mark(host_domain(parse_url(url)));
  std::string domain = normalize_domain(json_text(member(info, "domain")));
  // The chosen domain is info.domain normalized, else the link's host, else kDefaultDomain; when
  // both are given they must be equal.
  if (domain.empty()) domain = url_domain.empty() ? std::string(kDefaultDomain) : url_domain;
  if (!is_marketplace_domain(domain) || (!url_domain.empty() && url_domain != domain))
    return std::unexpected(std::string(kBadCancelDomain));
  return domain;
}

}  // namespace kr
