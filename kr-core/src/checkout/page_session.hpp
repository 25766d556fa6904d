// The session tokens a marketplace page carries: its CSRF token and the browser's anonymous id.
#pragma once

#include "base/js.hpp"
#include "base/regex.hpp"
#include "listing/item_page.hpp"

#include <string_view>

namespace kr {

// {csrf, anonId}, each member present only when the page holds it. A page too hostile to scan gives {}.
// Text of unknown origin is checked for valid UTF-8 first.
JsonObject read_page_session(ValidUtf8 html);
JsonObject read_page_session(std::string_view html);
JsonObject read_page_session(const UnescapedPage& html);

}  // namespace kr
