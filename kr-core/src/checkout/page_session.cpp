/*
 * Pulls the CSRF token and the anonymous id out of a page's text. The string_view overload checks
 * UTF-8, the ValidUtf8 overload unescapes the page, and the UnescapedPage overload runs both
 * searches. A failure in either earlier step gives an empty object.
 */
#include "checkout/page_session.hpp"

#include "base/regex.hpp"
#include "base/substring_search.hpp"

namespace kr {

namespace {

const Regex& csrf_token() {
  static const Regex r = Regex::fixed(R"re("CSRF_TOKEN":"([0-9a-zA-Z-]{8,80})")re");
  return r;
}
const Regex& anon_id() {
  static const Regex r = Regex::fixed(R"re("anon_id":"([0-9a-f-]{36})")re");
  return r;
}

// Every match starts with `opening`: the pattern runs from its first occurrence, not from every quote of
// the page.
void add_first_group(JsonObject& session, std::string_view key, std::string_view opening,
                     const Regex& pattern, ValidUtf8 page) {
  const std::size_t from = TextSearch(opening).find(page.view());
  // Without the opening text, the member stays absent.
  if (from == TextSearch::npos) return;
  auto match = pattern.find(page, from);
  // Both layers of the find result must hold a match. Otherwise the member stays absent.
  if (match && *match) session[key] = (*match)->group(page.view(), 1);
}

}  // namespace

JsonObject read_page_session(std::string_view html) {
  const auto valid = ValidUtf8::check(html);
  return valid ? read_page_session(*valid) : JsonObject{};
}

JsonObject read_page_session(ValidUtf8 html) {
  auto page = UnescapedPage::of(html);
  return page ? read_page_session(*page) : JsonObject{};
}

JsonObject read_page_session(const UnescapedPage& html) {
  JsonObject session;
  // Both searches read the unescaped text, not the raw page.
  add_first_group(session, "csrf", R"("CSRF_TOKEN":")", csrf_token(), html.unescaped());
  add_first_group(session, "anonId", R"("anon_id":")", anon_id(), html.unescaped());
  return session;
}

}  // namespace kr
