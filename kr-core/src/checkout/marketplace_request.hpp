// Every request a purchase sends to the marketplace, as the extension's vinted.fetch carries it: the
// request shapes, the header sets, and the addresses of the item page, inquiry, checkout build, checkout
// update (card change), payment and transaction status.
//
// Traps: the purchase header list is built once per purchase and sent unchanged with every purchase API
// request; "locale" is always "fr-FR", whatever the browser's language.
#pragma once

#include "base/js.hpp"
#include "ports/browser_relay.hpp"

#include <string>
#include <string_view>

namespace kr {

struct PaymentOption;

MarketplaceRequest relay_get_request(std::string url, HeaderPairs headers);
// The body is the compact JSON text of `body`.
MarketplaceRequest json_request(std::string url, std::string method, HeaderPairs headers, const Json& body);

// Content-Type, accept, platform, x-next-app, locale.
HeaderPairs purchase_headers();
// purchase_headers, then X-CSRF-Token and X-Anon-Id when the page session holds them as non-empty texts.
HeaderPairs purchase_headers_for(const Json& page_session);

// Form-urlencoded bytes (letters, digits and * - . _ kept, every other byte %XX), a space as %20.
std::string encode_path_segment(std::string_view text);
// Whether an id, once encoded, stays one segment of the path it is put in: "" would drop the segment, and
// "." and ".." (kept by the encoding) resolve to the current or parent folder.
bool is_plain_path_segment(std::string_view text);

// "https://www." + domain.
std::string site_base(std::string_view domain);

MarketplaceRequest item_page_request(std::string_view base, std::string_view item_id);
MarketplaceRequest inquiry_request(std::string_view domain, const HeaderPairs& headers,
                                   std::string_view item_id, std::string_view seller_id);
// `transaction_id` must be numeric (is_numeric_id): it is sent as a JSON integer.
MarketplaceRequest checkout_build_request(std::string_view base, const HeaderPairs& headers,
                                          std::string_view transaction_id);
// PUT moving the checkout to the candidate's card.
MarketplaceRequest card_change_request(std::string_view base, std::string_view purchase_id,
                                       const HeaderPairs& headers, const PaymentOption& candidate);
MarketplaceRequest payment_request(std::string_view base, std::string_view purchase_id,
                                   const HeaderPairs& headers, std::string body);
MarketplaceRequest transaction_status_request(std::string_view base, std::string_view transaction_id);

}  // namespace kr
