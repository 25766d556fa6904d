#include "checkout/page_session.hpp"

#include "base/regex.hpp"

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

void add_first_group(JsonObject& session, std::string_view key, const Regex& pattern, ValidUtf8 page) {
  auto match = pattern.find(page);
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
  add_first_group(session, "csrf", csrf_token(), html.unescaped());
  add_first_group(session, "anonId", anon_id(), html.unescaped());
  return session;
}

}  // namespace kr
