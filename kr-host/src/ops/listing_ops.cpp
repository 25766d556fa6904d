#include "ops/listing_ops.hpp"

#include "checkout/page_session.hpp"
#include "listing/excluded_words.hpp"
#include "listing/item_page.hpp"
#include "listing/prefilter.hpp"
#include "listing/seller.hpp"

namespace kr {

Result<JsonObject> item_parse(const Json& data) {
  const Json& html_member = member(data, "html");
  // A text of the request's JSON: valid UTF-8, so the page's searches need not check it again.
  const ValidUtf8 html(html_member.is_string() ? std::string_view(html_member.get_string()) : "");
  const std::string item_id = json_text(member(data, "itemId"));

  // Both readers work on the page with its quotes unescaped: one copy of it serves them.
  auto page = UnescapedPage::of(html);
  if (!page) return std::unexpected(std::move(page.error()));
  auto item = parse_item_page(*page, item_id);
  if (!item) return std::unexpected(std::move(item.error()));
  if (!*item) return JsonObject{{"ok", false}, {"session", read_page_session(*page)}};

  const bool unavailable = item_unavailable(**item);
  std::optional<Json> seller = seller_from_item(**item);
  JsonObject reply;
  reply["ok"] = true;
  reply["unavailable"] = unavailable;
  reply["seller"] = seller ? std::move(*seller) : Json(nullptr);
  reply["session"] = read_page_session(*page);
  reply["item"] = std::move(**item);
  return reply;
}

Result<JsonObject> prefilter_batch(const Json& data) {
  const Json& attributes = member(data, "attributes");
  const bool apply_attributes = !(attributes.is_bool() && !attributes.get_bool());
  const Json& announcements = member(data, "announcements");
  static const JsonArray kNone;
  const JsonArray& listings = announcements.is_array() ? announcements.get_array() : kNone;

  auto verdicts = prefilter_check(listings, kPrefilterBatchLimit, data, apply_attributes);
  if (!verdicts) return std::unexpected(std::move(verdicts.error()));
  return JsonObject{{"verdicts", std::move(*verdicts)}};
}

Result<JsonObject> prefilter_excluded(const Json& data) {
  const std::string text = json_text(member(data, "text"));
  auto term = match_excluded_keyword(text, excluded_keywords(member(data, "watchlist")));
  if (!term) return std::unexpected(std::move(term.error()));
  return JsonObject{{"term", std::move(*term)}};
}

}  // namespace kr
