// The item-page reader: turns a marketplace item page (HTML embedding the item's data as partly escaped
// JSON, plus a JSON-LD product) into a ParsedItem shaped like the marketplace's item data.
//
// Traps: every search that must stay within the item's own data runs on a bounded block found by
// find_item_json, so recommendations of other items on the page are never read; block limits count UTF-16
// units. A search that hits the regex limits is an error, not "nothing found".
#pragma once

#include "base/js.hpp"
#include "base/regex.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace kr {

// A page and its text with escaped quotes unescaped (unescape_quotes), made once for the readers that need
// both: unescaping is a copy of the whole page. It keeps a view of the page, which must outlive it.
class UnescapedPage {
 public:
  static Result<UnescapedPage> of(ValidUtf8 page);

  ValidUtf8 page() const { return page_; }
  // Only ASCII changes, so the text stays valid UTF-8.
  ValidUtf8 unescaped() const { return ValidUtf8(unescaped_); }

 private:
  UnescapedPage(ValidUtf8 page, std::string unescaped) : page_(page), unescaped_(std::move(unescaped)) {}

  ValidUtf8 page_;
  std::string unescaped_;
};

// A ParsedItem, or none when the id is not all digits or the item's availability block (with a non-zero
// seller id) cannot be found. A page of unknown origin is checked for valid UTF-8 first.
Result<std::optional<Json>> parse_item_page(ValidUtf8 page, std::string_view item_id);
Result<std::optional<Json>> parse_item_page(std::string_view page, std::string_view item_id);
Result<std::optional<Json>> parse_item_page(const UnescapedPage& page, std::string_view item_id);

Result<std::string_view> find_item_json(std::string_view page, std::string_view anchor,
                                        std::string_view item_id, std::size_t max_utf16_units);
Result<std::optional<bool>> page_bool_after_key(std::string_view text, std::string_view key);
Result<std::optional<double>> page_number_after_key(std::string_view text, std::string_view key);
Result<std::string> attribute_value_by_code(ValidUtf8 page, std::string_view code);
Result<std::string> attribute_value_by_code(std::string_view page, std::string_view code);
Result<std::string> unescape_quotes(std::string_view text);
std::optional<int> condition_status_id(std::string_view text);
// "Neuf avec étiquette", ... for ids 6, 1, 2, 3, 4; empty for any other id.
std::string_view condition_display_label(int id);

}  // namespace kr
