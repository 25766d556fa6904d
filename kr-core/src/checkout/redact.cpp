#include "checkout/redact.hpp"

#include "base/regex.hpp"
#include "base/text.hpp"

#include <optional>

namespace kr {

namespace {

const Regex& web_address() {
  static const Regex r = Regex::fixed(R"((?i)https?://\S+)");
  return r;
}
const Regex& email_address() {
  static const Regex r = Regex::fixed(R"([A-Za-z0-9_.+-]+@[A-Za-z0-9_-]+\.[A-Za-z0-9_.-]+)");
  return r;
}
// Card and phone numbers written in groups: a hyphen or any run of white space (two blanks, a tab, a no-break
// space) separates groups. The run is possessive: it must be followed by a digit, so giving some back never
// helps.
const Regex& grouped_digits() {
  static const Regex r = Regex::fixed(R"((?:[0-9](?:-|\s++)?){11,}[0-9])");
  return r;
}
const Regex& digit_run() {
  static const Regex r = Regex::fixed(R"([0-9]{7,})");
  return r;
}
const Regex& white_space_run() {
  static const Regex r = Regex::fixed(R"(\s+)");
  return r;
}

std::optional<std::string> redact_all(std::string_view text) {
  std::string current(text);
  const std::pair<const Regex*, std::string_view> steps[] = {
      {&web_address(), "[adresse]"}, {&email_address(), "[email]"}, {&grouped_digits(), "[n°]"},
      {&digit_run(), "[n°]"},        {&white_space_run(), " "},
  };
  for (const auto& [pattern, replacement] : steps) {
    auto replaced =
        pattern->replace_all(current, [&](const RegexMatch&) { return std::string(replacement); });
    if (!replaced) return std::nullopt;
    current = std::move(*replaced);
  }
  return current;
}

}  // namespace

std::string redact_text(std::string_view text, std::size_t limit) {
  if (text.empty() || limit == 0) return {};
  // A text too hostile to scan is masked whole rather than kept unredacted.
  const std::optional<std::string> redacted = redact_all(text);
  const std::string_view kept = redacted ? std::string_view(*redacted) : kUnredactableText;
  return first_chars(trim_white_space(kept), limit);
}

}  // namespace kr
