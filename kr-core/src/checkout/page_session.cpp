#include "checkout/page_session.hpp"

#include "base/regex.hpp"
#include "listing/item_page.hpp"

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

void add_first_group(JsonObject& session, std::string_view key, const Regex& pattern, std::string_view page) {
  auto match = pattern.find(page);
  if (match && *match) session[key] = (*match)->group(page, 1);
}

}  // namespace

JsonObject read_page_session(std::string_view html) {
  JsonObject session;
  auto page = unescape_quotes(html);
  if (!page) return session;
  add_first_group(session, "csrf", csrf_token(), *page);
  add_first_group(session, "anonId", anon_id(), *page);
  return session;
}

}  // namespace kr
