/*
 * Builds each MarketplaceRequest the purchase flow sends. JSON bodies are serialised through
 * json_request, and bodiless GETs go through relay_get_request. Purchase ids are percent-encoded
 * with encode_path_segment before going into a path. Callers check is_plain_path_segment first.
 * Header lists start from purchase_headers and gain session tokens in purchase_headers_for.
 */
#include "checkout/marketplace_request.hpp"

#include "checkout/payment_means.hpp"

#include <charconv>
#include <cstdlib>

namespace kr {

MarketplaceRequest relay_get_request(std::string url, HeaderPairs headers) {
  // No body at all, not an empty one.
  return MarketplaceRequest{std::move(url), "GET", std::move(headers), std::nullopt};
}

MarketplaceRequest json_request(std::string url, std::string method, HeaderPairs headers, const Json& body) {
  return MarketplaceRequest{std::move(url), std::move(method), std::move(headers), write_json(body)};
}

HeaderPairs purchase_headers() {
  return {{"Content-Type", "application/json"},
          {"accept", "application/json, text/plain, */*"},
          {"platform", "web"},
          {"x-next-app", "marketplace-web"},
          {"locale", "fr-FR"}};
}

HeaderPairs purchase_headers_for(const Json& page_session) {
  HeaderPairs headers = purchase_headers();
  const Json& csrf = member(page_session, "csrf");
  // An empty or non-text token is skipped, so no empty header is sent.
  if (csrf.is_string() && !csrf.get_string().empty()) headers.emplace_back("X-CSRF-Token", csrf.get_string());
  const Json& anon = member(page_session, "anonId");
  if (anon.is_string() && !anon.get_string().empty()) headers.emplace_back("X-Anon-Id", anon.get_string());
  return headers;
}

std::string encode_path_segment(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    // Bytes of multi-byte UTF-8 are escaped one by one. For example, "é" (C3 A9) becomes "%C3%A9"
    // and "a/b" becomes "a%2Fb".
    const bool kept = (byte >= 'a' && byte <= 'z') || (byte >= 'A' && byte <= 'Z') ||
                      (byte >= '0' && byte <= '9') || byte == '*' || byte == '-' || byte == '.' ||
                      byte == '_';
    if (kept) {
      out += c;
    } else if (byte == ' ') {
      out += "%20";
    } else {
      out += '%';
      // High nibble first, then low: "/" is 0x2F and gives "%2F".
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool is_plain_path_segment(std::string_view text) {
  // "..." passes, since only the exact texts "." and ".." act as folder steps.
  return !text.empty() && text != "." && text != "..";
}

std::string site_base(std::string_view domain) {
  return "https://www." + std::string(domain);
}

MarketplaceRequest item_page_request(std::string_view base, std::string_view item_id) {
  // item_id goes into the path as given, without encode_path_segment.
  return relay_get_request(std::string(base) + "/items/" + std::string(item_id),
                           {{"accept", "text/html,application/xhtml+xml"}});
}

MarketplaceRequest inquiry_request(std::string_view domain, const HeaderPairs& headers,
                                   std::string_view item_id, std::string_view seller_id) {
  JsonObject body;
  body["item_ids"] = JsonArray{Json(item_id)};
  body["receiver_id"] = seller_id;
  // The inquiry goes to the "api." host of the domain rather than to the site base.
  return json_request("https://api." + std::string(domain) + "/messaging/main/inquiries", "POST", headers,
                      body);
}

MarketplaceRequest checkout_build_request(std::string_view base, const HeaderPairs& headers,
                                          std::string_view transaction_id) {
  std::uint64_t id = 0;
  const auto parsed =
      std::from_chars(transaction_id.data(), transaction_id.data() + transaction_id.size(), id);
  // Empty text, a sign, any trailing non-digit or an overflow of 64 bits aborts the process. For
  // example, "123abc" aborts because parsing stops at "a".
  if (parsed.ec != std::errc{} || parsed.ptr != transaction_id.data() + transaction_id.size()) std::abort();
  JsonObject item;
  item["id"] = id;
  item["type"] = "transaction";
  JsonObject body;
  body["purchase_items"] = JsonArray{std::move(item)};
  return json_request(std::string(base) + "/api/v2/purchases/checkout/build", "POST", headers, body);
}

MarketplaceRequest card_change_request(std::string_view base, std::string_view purchase_id,
                                       const HeaderPairs& headers, const PaymentOption& candidate) {
  JsonObject method;
  // A candidate without a card id sends an empty card_id text.
  method["card_id"] = candidate.card_id.value_or("");
  method["payment_method"] = "card";
  JsonObject components;
  // The other checkout components are sent as empty objects.
  components["additional_service"] = JsonObject{};
  components["payment_method"] = std::move(method);
  components["shipping_address"] = JsonObject{};
  components["shipping_pickup_options"] = JsonObject{};
  components["shipping_pickup_details"] = JsonObject{};
  JsonObject body;
  body["components"] = std::move(components);
  return json_request(
      std::string(base) + "/api/v2/purchases/" + encode_path_segment(purchase_id) + "/checkout", "PUT",
      headers, body);
}

MarketplaceRequest payment_request(std::string_view base, std::string_view purchase_id,
                                   const HeaderPairs& headers, std::string body) {
  // The body is already serialised text, as payment_body gives it.
  return MarketplaceRequest{
      std::string(base) + "/api/v2/purchases/" + encode_path_segment(purchase_id) + "/checkout/payment",
      "POST", headers, std::move(body)};
}

MarketplaceRequest transaction_status_request(std::string_view base, std::string_view transaction_id) {
  // transaction_id is not encoded here. completion only calls this for an id that is_numeric_id
  // accepts.
  return relay_get_request(
      std::string(base) + "/api/v2/transactions/" + std::string(transaction_id),
      {{"accept", "application/json, text/plain, */*"}, {"x-requested-with", "XMLHttpRequest"}});
}

}  // namespace kr
