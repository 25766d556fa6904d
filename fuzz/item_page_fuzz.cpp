// The item-page reader, on any page for item 4242: no crash, and the item it reads from a well-formed
// (UTF-8) page is one the extension can read back.
#include "fuzz_check.hpp"

#include "listing/item_page.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kr;
  const std::string_view page = fuzz::as_text(data, size);
  const Result<std::optional<Json>> item = parse_item_page(page, "4242");
  if (!item || !*item) return 0;
  KR_FUZZ_CHECK(member(**item, "id") == Json(4242));
  const std::string written = write_json(**item);
  if (fuzz::is_utf8(page)) KR_FUZZ_CHECK(read_json(written).has_value());
  return 0;
}
