#include "listing/item_page.hpp"

#include "base/regex.hpp"
#include "base/substring_search.hpp"
#include "base/text.hpp"
#include "listing/urls.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <unordered_set>
#include <utility>
#include <vector>

namespace kr {

namespace {

constexpr std::uint64_t kEachByte = 0x0101010101010101ULL;

// 0x80 in each byte of `word` equal to `c`, 0 in the others. Exact, unlike the shorter form that borrows
// into the byte above a match.
constexpr std::uint64_t bytes_equal(std::uint64_t word, char c) {
  constexpr std::uint64_t kLow7 = 0x7F * kEachByte;
  const std::uint64_t x = word ^ (static_cast<unsigned char>(c) * kEachByte);
  return ~(((x & kLow7) + kLow7) | x | kLow7);
}

std::uint64_t load_word(const char* at) {
  std::uint64_t word;
  std::memcpy(&word, at, sizeof word);
  return word;
}

// The index, in memory order, of the first byte flagged by bytes_equal.
std::size_t first_flagged_byte(std::uint64_t flags) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(flags)) / 8;
  } else {
    return static_cast<std::size_t>(std::countl_zero(flags)) / 8;
  }
}

constexpr std::string_view kBlockStart = R"({"data":{)";
constexpr std::string_view kBlockEnd = R"("exposures")";
constexpr std::size_t kAvailabilityUnits = 3000;
constexpr std::size_t kFeedbackUnits = 3000;
constexpr std::size_t kPhotosUnits = 60000;
constexpr std::size_t kBrandChars = 80;

std::string_view view_of(const boost::json::string& text) {
  return {text.data(), text.size()};
}

bool is_ascii_digits(std::string_view text) {
  return !text.empty() && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// The UTF-16 length of a stretch of text whose two ends only ever move forward. Both ends always sit on ASCII
// bytes, where the count splits exactly, so each move costs only the bytes passed over and a whole scan of
// the anchors stays linear in the page.
class Utf16Window {
 public:
  explicit Utf16Window(std::string_view text) : text_(text) {}

  std::size_t length(std::size_t begin, std::size_t end) {
    if (begin < begin_ || begin >= end_ || end < end_) {
      units_ = utf16_length(text_.substr(begin, end - begin));
    } else {
      units_ -= utf16_length(text_.substr(begin_, begin - begin_));
      units_ += utf16_length(text_.substr(end_, end - end_));
    }
    begin_ = begin;
    end_ = end;
    return units_;
  }

 private:
  std::string_view text_;
  std::size_t begin_ = 0;
  std::size_t end_ = 0;
  std::size_t units_ = 0;
};

// Whether a stretch of `bytes` bytes starting at `begin` fits in `max` UTF-16 units. One unit never takes
// more than three bytes, nor less than one, which settles most stretches without counting.
bool fits_utf16(Utf16Window& window, std::size_t begin, std::size_t bytes, std::size_t max) {
  if (bytes <= max) return true;
  if (bytes / 3 + (bytes % 3 != 0) > max) return false;
  return window.length(begin, begin + bytes) <= max;
}

// The item's block for an anchor: from the last block start before the first anchor whose block holds the
// item's id (whole) to the first block end at or after that anchor, and no longer than a number of UTF-16
// units. One finder serves several anchors on one page and looks for the id only once.
//
// Every marker is looked up at most a bounded number of times per stretch of page, so a page full of
// anchors, starts or ids stays linear: starts, ends and ids only move forward as the anchors do. Anchors
// whose block cannot hold the id are skipped without being looked at (see `find`), and the start of the
// block of an anchor far ahead is found by looking back from it: on a real page the item's own blocks come
// after hundreds of recommended items, so the page is not walked marker by marker.
class ItemJsonFinder {
 public:
  ItemJsonFinder(std::string_view page, std::string_view item_id)
      : page_(page), needle_(R"("item_id":")" + std::string(item_id) + "\""), needles_(needle_) {}
  ItemJsonFinder(const ItemJsonFinder&) = delete;  // the id search points into its own needle
  ItemJsonFinder& operator=(const ItemJsonFinder&) = delete;

  std::string_view find(std::string_view anchor, std::size_t max_utf16_units) {
    constexpr std::size_t npos = std::string_view::npos;
    if (anchor.empty()) return {};
    static const TextSearch block_start(kBlockStart);
    static const TextSearch block_end(kBlockEnd);
    const TextSearch anchors(anchor);

    std::size_t start = npos;                             // the last block start before the anchor
    std::size_t next_start = block_start.find(page_, 0);  // the first one after `start`
    std::size_t end = npos;
    std::size_t needle_at = npos;
    bool needle_known = false;
    Utf16Window window(page_);

    for (std::size_t at = anchors.find(page_, 0); at != npos;) {
      if (next_start < at) {
        start = block_start.rfind(page_, next_start, at);
        next_start = block_start.find(page_, start + 1);
      }
      if (end == npos || end < at) {
        end = block_end.find(page_, at);
        if (end == npos) break;  // no later anchor can have an end either
      }
      if (start == npos) {
        at = anchors.find(page_, at + 1);
        continue;
      }
      if (!needle_known || needle_at < start) {
        needle_at = needle_at_or_after(start);
        needle_known = true;
      }
      if (needle_at == npos) break;  // nothing from here on holds the item's id
      if (needle_at + needle_.size() > end) {
        // No id starts before this one from the block's start on, so the block of every later anchor up to
        // the last block end before this id's end closes too early as well: those anchors are skipped.
        at = anchors.find(page_, block_end.rfind(page_, end, needle_at + needle_.size()) + 1);
        continue;
      }
      if (fits_utf16(window, start, end - start, max_utf16_units)) return page_.substr(start, end - start);
      at = anchors.find(page_, at + 1);
    }
    return {};
  }

 private:
  // The first id at or after `from`. The ids are found left to right once, for every anchor.
  std::size_t needle_at_or_after(std::size_t from) {
    constexpr std::size_t npos = std::string_view::npos;
    const auto known = std::lower_bound(found_.begin(), found_.end(), from);
    if (known != found_.end()) return *known;
    while (searched_to_ != npos) {
      const std::size_t at = needles_.find(page_, searched_to_);
      searched_to_ = at == npos ? npos : at + 1;
      if (at == npos) break;
      found_.push_back(at);
      if (at >= from) return at;
    }
    return npos;
  }

  std::string_view page_;
  std::string needle_;
  TextSearch needles_;
  std::vector<std::size_t> found_;  // the ids found so far, in page order
  std::size_t searched_to_ = 0;     // where the search for the next id resumes; npos once there is none
};

std::optional<char32_t> hex_unit(std::string_view digits) {
  std::uint32_t value = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value, 16);
  if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
  return static_cast<char32_t>(value);
}

bool is_high_surrogate(char32_t c) {
  return c >= 0xD800 && c <= 0xDBFF;
}
bool is_low_surrogate(char32_t c) {
  return c >= 0xDC00 && c <= 0xDFFF;
}

// Replaces \uXXXX escapes (behind any number of backslashes) by their characters. A high and a low surrogate
// written back to back make one character; a lone half is dropped.
Result<std::string> decode_unicode_escapes(std::string_view raw) {
  static const Regex escape = Regex::fixed(R"re(\\+u([0-9a-fA-F]{4}))re");
  auto matches = escape.find_all(raw);
  if (!matches) return std::unexpected(matches.error());
  std::string out;
  out.reserve(raw.size());
  std::size_t last = 0;
  for (std::size_t i = 0; i < matches->size(); ++i) {
    const RegexMatch& m = (*matches)[i];
    out.append(raw.substr(last, m.begin() - last));
    last = m.end();
    const char32_t unit = hex_unit(m.group(raw, 1)).value_or(0xD800);
    if (is_high_surrogate(unit) && i + 1 < matches->size()) {
      const RegexMatch& next = (*matches)[i + 1];
      const char32_t low = hex_unit(next.group(raw, 1)).value_or(0);
      if (next.begin() == m.end() && is_low_surrogate(low)) {
        append_utf8(out, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
        last = next.end();
        ++i;
        continue;
      }
    }
    if (!is_high_surrogate(unit) && !is_low_surrogate(unit)) append_utf8(out, unit);
  }
  out.append(raw.substr(last));
  return out;
}

std::string replace_text(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t last = 0;
  for (std::size_t at = text.find(from); at != std::string_view::npos; at = text.find(from, last)) {
    out.append(text.substr(last, at - last));
    out.append(to);
    last = at + from.size();
  }
  out.append(text.substr(last));
  return out;
}

Result<JsonArray> photo_list(std::string_view block) {
  static const Regex url =
      Regex::fixed(R"re("url":"(https://images\d*\.)re" + Regex::escape(kImageHost) + R"re(/[^"]+)")re");
  auto matches = url.find_all(block);
  if (!matches) return std::unexpected(matches.error());

  std::vector<std::string> urls;
  std::unordered_set<std::string> seen;
  for (const RegexMatch& m : *matches) {
    std::string link = replace_text(m.group(block, 1), R"(\u0026)", "&");
    if (seen.insert(link).second) urls.push_back(std::move(link));
  }
  // The page lists each photo in several sizes; the 800-pixel ones are the ones worth keeping.
  constexpr std::string_view kFullSize = "/f800/";
  const bool any_full_size = std::any_of(urls.begin(), urls.end(),
                                         [&](const std::string& u) { return u.find(kFullSize) != u.npos; });

  JsonArray photos;
  for (std::string& link : urls) {
    if (any_full_size && link.find(kFullSize) == link.npos) continue;
    JsonObject photo;
    photo["url"] = std::move(link);
    photos.push_back(std::move(photo));
  }
  return photos;
}

// Writes the text with each backslash run that ends at a quote dropped (the quote kept) into `out`, which
// has room for the whole text, and gives the length written. A hand scan rather than the pattern \\+"
// (same result): this runs over the whole page, whose JSON has an escaped quote every few words, so it
// copies a word at a time and stops only at backslashes.
std::size_t unescape_quotes_into(std::string_view text, char* out) {
  const char* src = text.data();
  const char* const end = src + text.size();
  char* dst = out;
  while (src < end) {
    // The output never runs ahead of the input, so a whole word always fits where it is copied to.
    while (end - src >= 8) {
      std::memcpy(dst, src, 8);
      const std::uint64_t backslashes = bytes_equal(load_word(src), '\\');
      if (backslashes != 0) {
        const std::size_t at = first_flagged_byte(backslashes);
        src += at;
        dst += at;
        break;
      }
      src += 8;
      dst += 8;
    }
    while (src < end && *src != '\\') *dst++ = *src++;
    if (src == end) break;
    const char* run_end = src;
    while (run_end < end && *run_end == '\\') ++run_end;
    if (run_end < end && *run_end == '"') {
      *dst++ = '"';
      src = run_end + 1;
    } else {
      while (src < run_end) *dst++ = *src++;
    }
  }
  return static_cast<std::size_t>(dst - out);
}

// The JSON-LD scripts are found as the pattern (?is)<script[^>]*application/ld\+json[^>]*>(.*?)</script>
// finds them, by a scan: a pattern would try every "<script" against the rest of the page, which a page of
// tags that never close makes quadratic, and the matcher's limits do not catch it under JIT.

constexpr char ascii_lower_byte(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c;
}
constexpr char ascii_upper_byte(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - ('a' - 'A')) : c;
}

// The length of the lower-case ASCII word at `at`, letters in any case, or 0. As in caseless matching,
// ſ (U+017F) also stands for s.
std::size_t caseless_word_at(std::string_view page, std::size_t at, std::string_view word) {
  constexpr std::string_view kLongS = "\u017F";
  std::size_t pos = at;
  for (const char w : word) {
    if (pos < page.size() && ascii_lower_byte(page[pos]) == w) {
      ++pos;
    } else if (w == 's' && page.substr(pos, kLongS.size()) == kLongS) {
      pos += kLongS.size();
    } else {
      return 0;
    }
  }
  return pos - at;
}

// The next occurrence of a caseless word at or after a position that only moves forward: each stretch of
// the page is searched once, however many tags ask. The search runs memchr on the word's key byte, one that
// no case or long s can change or move: not a letter, and before any s.
class CaselessWordFinder {
 public:
  struct Hit {
    std::size_t begin = std::string_view::npos;
    std::size_t length = 0;
  };

  CaselessWordFinder(std::string_view page, std::string_view word, std::size_t key)
      : page_(page), word_(word), key_(key) {
    const bool moves = key >= word.size() || word.substr(0, key).find('s') != std::string_view::npos ||
                       ascii_lower_byte(word[key]) != ascii_upper_byte(word[key]);
    if (moves) std::abort();
  }

  Hit at_or_after(std::size_t from) {
    if (searched_ && (hit_.begin == std::string_view::npos || hit_.begin >= from)) return hit_;
    searched_ = true;
    hit_ = {};
    const char* const base = page_.data();
    for (std::size_t at = from + key_; at < page_.size();) {
      const void* found = std::memchr(base + at, word_[key_], page_.size() - at);
      if (found == nullptr) break;
      const std::size_t key_at = static_cast<std::size_t>(static_cast<const char*>(found) - base);
      if (const std::size_t length = caseless_word_at(page_, key_at - key_, word_)) {
        hit_ = {key_at - key_, length};
        break;
      }
      at = key_at + 1;
    }
    return hit_;
  }

 private:
  std::string_view page_;
  std::string_view word_;
  std::size_t key_;
  Hit hit_;
  bool searched_ = false;
};

// The first byte c at or after a position that only moves forward.
class ByteFinder {
 public:
  ByteFinder(std::string_view page, char c) : page_(page), c_(c) {}

  std::size_t at_or_after(std::size_t from) {
    if (searched_ && (hit_ == std::string_view::npos || hit_ >= from)) return hit_;
    searched_ = true;
    hit_ = page_.find(c_, from);
    return hit_;
  }

 private:
  std::string_view page_;
  char c_;
  std::size_t hit_ = std::string_view::npos;
  bool searched_ = false;
};

// The bodies of the page's JSON-LD scripts, in page order.
class LinkedDataScripts {
 public:
  explicit LinkedDataScripts(std::string_view page) : page_(page) {}

  std::optional<std::string_view> next() {
    constexpr std::size_t npos = std::string_view::npos;
    while (true) {
      const auto open = opens_.at_or_after(from_);
      if (open.begin == npos) return std::nullopt;
      const std::size_t attributes = open.begin + open.length;
      const std::size_t tag_end = tag_ends_.at_or_after(attributes);
      const auto type = types_.at_or_after(attributes);
      // No later tag can close, or be JSON-LD, if this one cannot.
      if (tag_end == npos || type.begin == npos) return std::nullopt;
      if (type.begin > tag_end) {
        from_ = open.begin + 1;
        continue;
      }
      const auto close = closes_.at_or_after(tag_end + 1);
      if (close.begin == npos) return std::nullopt;
      from_ = close.begin + close.length;
      return page_.substr(tag_end + 1, close.begin - tag_end - 1);
    }
  }

 private:
  std::string_view page_;
  std::size_t from_ = 0;
  CaselessWordFinder opens_{page_, "<script", 0};
  CaselessWordFinder types_{page_, "application/ld+json", 14};
  CaselessWordFinder closes_{page_, "</script>", 0};
  ByteFinder tag_ends_{page_, '>'};
};

struct LinkedProduct {
  std::string brand;
  std::string description;
};

// The JSON-LD product blocks of the page, in page order, until one carries a description.
LinkedProduct linked_product(std::string_view page) {
  LinkedProduct product;
  LinkedDataScripts scripts(page);
  while (const auto body = scripts.next()) {
    auto value = read_json(*body);
    if (!value) continue;
    const Json& type = member(*value, "@type");
    if (!type.is_string() || type.get_string() != "Product") continue;

    const Json& brand = member(*value, "brand");
    const Json& name = member(brand, "name");
    std::string_view brand_text;
    if (name.is_string()) {
      brand_text = view_of(name.get_string());
    } else if (brand.is_string()) {
      brand_text = view_of(brand.get_string());
    }
    product.brand = first_chars(trim_white_space(brand_text), kBrandChars);

    const Json& description = member(*value, "description");
    if (description.is_string()) {
      product.description = std::string(view_of(description.get_string()));
      break;
    }
  }
  return product;
}

Result<JsonObject> seller_user(double seller, std::string_view feedback) {
  static const Regex name = Regex::fixed(R"re("name":"([^"]{1,80})")re");
  JsonObject user;
  user["id"] = number_value(seller);

  auto login = name.find(feedback);
  if (!login) return std::unexpected(login.error());
  if (*login) user["login"] = std::string((*login)->group(feedback, 1));

  for (std::string_view key : {"feedback_reputation", "feedback_count"}) {
    auto number = page_number_after_key(feedback, key);
    if (!number) return std::unexpected(number.error());
    if (*number) user[key] = number_value(**number);
  }
  return user;
}

struct ConditionLabel {
  int id;
  std::string_view label;
};

constexpr ConditionLabel kConditionTable[] = {
    {6, "neuf avec etiquette"},
    {6, "new with tags"},
    {6, "neu mit etikett"},
    {6, "nuovo con cartellino"},
    {6, "nuevo con etiquetas"},
    {6, "nieuw met prijskaartje"},
    {6, "nieuw met label"},
    {6, "nowy z metka"},
    {6, "nowy z metkami"},
    {1, "neuf sans etiquette"},
    {1, "new without tags"},
    {1, "neu ohne etikett"},
    {1, "nuovo senza cartellino"},
    {1, "nuevo sin etiquetas"},
    {1, "nieuw zonder prijskaartje"},
    {1, "nieuw zonder label"},
    {1, "nowy bez metki"},
    {1, "nowy bez metek"},
    {2, "tres bon etat"},
    {2, "very good"},
    {2, "sehr gut"},
    {2, "ottime condizioni"},
    {2, "muy bueno"},
    {2, "zeer goed"},
    {2, "bardzo dobry"},
    {3, "bon etat"},
    {3, "good"},
    {3, "gut"},
    {3, "buone condizioni"},
    {3, "bueno"},
    {3, "goed"},
    {3, "dobry"},
    {4, "satisfaisant"},
    {4, "satisfactory"},
    {4, "zufriedenstellend"},
    {4, "discrete condizioni"},
    {4, "satisfactorio"},
    {4, "redelijk"},
    {4, "zadowalajacy"},
};

// Longest first, so that "tres bon etat" is tried before "bon etat" and "very good" before "good".
const std::vector<ConditionLabel>& labels_longest_first() {
  static const std::vector<ConditionLabel> labels = [] {
    std::vector<ConditionLabel> sorted(std::begin(kConditionTable), std::end(kConditionTable));
    std::stable_sort(sorted.begin(), sorted.end(), [](const ConditionLabel& a, const ConditionLabel& b) {
      return a.label.size() > b.label.size();
    });
    return sorted;
  }();
  return labels;
}

// `"` + the key as literal text + the rest of the pattern.
std::string key_pattern(std::string_view key, std::string_view rest) {
  std::string pattern = "\"";
  pattern += Regex::escape(key);
  pattern += rest;
  return pattern;
}

constexpr std::string_view kCodeKey = R"("code":")";

// Where the text "code":"<code>" first occurs for each code, or npos: one pass over the page for all.
template <std::size_t N>
std::array<std::size_t, N> first_code_texts(std::string_view page,
                                            const std::array<std::string_view, N>& codes) {
  constexpr std::size_t npos = std::string_view::npos;
  static const TextSearch code_keys(kCodeKey);
  std::array<std::size_t, N> first;
  first.fill(npos);
  std::size_t missing = N;
  for (std::size_t at = code_keys.find(page); at != npos && missing > 0; at = code_keys.find(page, at + 1)) {
    const std::string_view rest = page.substr(at + kCodeKey.size());
    for (std::size_t i = 0; i < N; ++i) {
      if (first[i] == npos && rest.starts_with(codes[i]) && rest.substr(codes[i].size()).starts_with('"')) {
        first[i] = at;
        --missing;
      }
    }
  }
  return first;
}

// The attribute's value, given where its code's text first occurs. Both patterns hold that text whole: the
// first starts with it, the second starts at most kValueBeforeCode bytes before it (its literal bytes, and
// four bytes per character of its three stretches). Each search starts there, rather than trying every
// quote of the page before it.
Result<std::string> attribute_value_from(ValidUtf8 page_text, std::string_view code, std::size_t first_code) {
  constexpr std::size_t kValueBeforeCode = 9 + 1 + 1 + 4 * (80 + 400 + 200);
  const std::string_view page = page_text.view();
  if (first_code == std::string_view::npos) return std::string{};
  std::size_t value_start = first_code > kValueBeforeCode ? first_code - kValueBeforeCode : 0;
  while (value_start < page.size() && (static_cast<unsigned char>(page[value_start]) & 0xC0) == 0x80) {
    ++value_start;
  }

  const std::string escaped = Regex::escape(code);
  const std::pair<std::string, std::size_t> patterns[] = {
      {R"re("code":")re" + escaped + R"re("[^{}]{0,200}\{[^{}]{0,400}?"value":"([^"]{1,80})")re", first_code},
      {R"re("value":"([^"]{1,80})"[^{}]{0,400}\}[^{}]{0,200}"code":")re" + escaped + "\"", value_start},
  };
  for (const auto& [pattern, start] : patterns) {
    auto regex = Regex::compile(pattern);
    if (!regex) continue;
    auto found = regex->find(page_text, start);
    if (!found) return std::unexpected(found.error());
    if (!*found) continue;
    auto decoded = decode_unicode_escapes((*found)->group(page, 1));
    if (!decoded) return std::unexpected(decoded.error());
    return std::string(trim_white_space(*decoded));
  }
  return std::string{};
}

}  // namespace

Result<std::optional<Json>> parse_item_page(std::string_view page, std::string_view item_id) {
  const auto valid = ValidUtf8::check(page);
  if (!valid) return std::unexpected(std::string(kInvalidUtf8Error));
  return parse_item_page(*valid, item_id);
}

Result<UnescapedPage> UnescapedPage::of(ValidUtf8 page) {
  auto unescaped = unescape_quotes(page.view());
  if (!unescaped) return std::unexpected(std::move(unescaped.error()));
  return UnescapedPage(page, std::move(*unescaped));
}

Result<std::optional<Json>> parse_item_page(ValidUtf8 page, std::string_view item_id) {
  if (!is_ascii_digits(item_id)) return std::optional<Json>{};
  auto unescaped = UnescapedPage::of(page);
  if (!unescaped) return std::unexpected(std::move(unescaped.error()));
  return parse_item_page(*unescaped, item_id);
}

Result<std::optional<Json>> parse_item_page(const UnescapedPage& page_text, std::string_view item_id) {
  using None = std::optional<Json>;
  if (!is_ascii_digits(item_id)) return None{};
  const std::string_view page = page_text.page().view();
  // The blocks cut out of the unescaped text at ASCII marks stay valid UTF-8 too.
  const std::string_view u = page_text.unescaped().view();

  ItemJsonFinder blocks(u, item_id);
  const std::string_view a = blocks.find(R"("can_buy":)", kAvailabilityUnits);
  auto can_buy = page_bool_after_key(a, "can_buy");
  if (!can_buy) return std::unexpected(can_buy.error());
  auto seller = page_number_after_key(a, "seller_id");
  if (!seller) return std::unexpected(seller.error());
  if (a.empty() || !*seller || **seller == 0) return None{};

  std::string_view f = blocks.find(R"("feedback_reputation":)", kFeedbackUnits);
  auto feedback_seller = page_number_after_key(f, "seller_id");
  if (!feedback_seller) return std::unexpected(feedback_seller.error());
  // Feedback of another seller (a recommendation's) must not be shown as this seller's.
  if (!*feedback_seller || **feedback_seller != **seller) f = {};

  const std::string_view p = blocks.find(R"("photos":[)", kPhotosUnits);
  auto photos = photo_list(p);
  if (!photos) return std::unexpected(photos.error());

  LinkedProduct product = linked_product(page);

  auto user = seller_user(**seller, f);
  if (!user) return std::unexpected(user.error());

  const auto codes = first_code_texts<3>(u, {"status", "brand", "size"});
  auto status = attribute_value_from(ValidUtf8(u), "status", codes[0]);
  if (!status) return std::unexpected(status.error());
  auto brand = attribute_value_from(ValidUtf8(u), "brand", codes[1]);
  if (!brand) return std::unexpected(brand.error());
  if (brand->empty()) *brand = product.brand;
  auto size = attribute_value_from(ValidUtf8(u), "size", codes[2]);
  if (!size) return std::unexpected(size.error());

  auto hidden = page_bool_after_key(a, "is_hidden");
  if (!hidden) return std::unexpected(hidden.error());
  auto reserved_flag = page_bool_after_key(a, "is_reserved");
  if (!reserved_flag) return std::unexpected(reserved_flag.error());
  bool reserved = *reserved_flag == true;
  if (!reserved) {
    static const Regex reservation = Regex::fixed(R"("reservation":\{)");
    auto found = reservation.test(a);
    if (!found) return std::unexpected(found.error());
    reserved = *found;
  }

  auto timestamp = page_number_after_key(p, "timestamp");
  if (!timestamp) return std::unexpected(timestamp.error());

  JsonObject item;
  std::uint64_t id = 0;
  const bool id_fits = std::from_chars(item_id.data(), item_id.data() + item_id.size(), id).ec == std::errc{};
  item["id"] = id_fits ? Json(id) : Json(nullptr);
  item["brand"] = std::move(*brand);
  item["size"] = std::move(*size);
  const std::optional<int> status_id = condition_status_id(*status);
  item["status"] = std::move(*status);
  item["status_id"] = status_id ? Json(*status_id) : Json(nullptr);
  item["can_buy"] = *can_buy ? Json(**can_buy) : Json(nullptr);
  item["is_closed"] = *can_buy == false;
  item["is_hidden"] = *hidden == true;
  item["is_reserved"] = reserved;
  item["description"] = std::move(product.description);
  item["photos"] = std::move(*photos);
  JsonObject high_resolution;
  high_resolution["timestamp"] = *timestamp ? number_value(**timestamp) : Json(nullptr);
  JsonObject photo;
  photo["high_resolution"] = std::move(high_resolution);
  item["photo"] = std::move(photo);
  item["user"] = std::move(*user);
  return None{Json(std::move(item))};
}

Result<std::string_view> find_item_json(std::string_view page, std::string_view anchor,
                                        std::string_view item_id, std::size_t max_utf16_units) {
  return ItemJsonFinder(page, item_id).find(anchor, max_utf16_units);
}

Result<std::optional<bool>> page_bool_after_key(std::string_view text, std::string_view key) {
  using None = std::optional<bool>;
  if (text.empty()) return None{};
  auto regex = Regex::compile(key_pattern(key, R"re(":(true|false))re"));
  if (!regex) return None{};
  auto found = regex->find(text);
  if (!found) return std::unexpected(found.error());
  if (!*found) return None{};
  return None{(*found)->group(text, 1) == "true"};
}

Result<std::optional<double>> page_number_after_key(std::string_view text, std::string_view key) {
  using None = std::optional<double>;
  if (text.empty()) return None{};
  auto regex = Regex::compile(key_pattern(key, R"re(":"?(-?\d+(?:\.\d+)?)"?[,}])re"));
  if (!regex) return None{};
  auto found = regex->find(text);
  if (!found) return std::unexpected(found.error());
  if (!*found) return None{};
  return None{text_to_number((*found)->group(text, 1))};
}

Result<std::string> attribute_value_by_code(std::string_view page, std::string_view code) {
  const auto valid = ValidUtf8::check(page);
  if (!valid) return std::unexpected(std::string(kInvalidUtf8Error));
  return attribute_value_by_code(*valid, code);
}

Result<std::string> attribute_value_by_code(ValidUtf8 page, std::string_view code) {
  return attribute_value_from(page, code, first_code_texts<1>(page.view(), {code})[0]);
}

Result<std::string> unescape_quotes(std::string_view text) {
  std::string out;
  out.resize_and_overwrite(text.size(),
                           [&](char* buffer, std::size_t) { return unescape_quotes_into(text, buffer); });
  return out;
}

std::optional<int> condition_status_id(std::string_view text) {
  // Only the letters a to z count; everything else separates words.
  const std::string folded = fold_text(text);
  std::string words;
  bool gap = false;
  for (char c : folded) {
    if (c >= 'a' && c <= 'z') {
      if (gap && !words.empty()) words += ' ';
      gap = false;
      words += c;
    } else {
      gap = true;
    }
  }
  if (words.empty()) return std::nullopt;
  // A label equal to the words, or starting them, is also contained in them: one test covers all three.
  for (const ConditionLabel& entry : labels_longest_first()) {
    if (words.find(entry.label) != std::string::npos) return entry.id;
  }
  return std::nullopt;
}

std::string_view condition_display_label(int id) {
  switch (id) {
    case 6:
      return "Neuf avec étiquette";
    case 1:
      return "Neuf sans étiquette";
    case 2:
      return "Très bon état";
    case 3:
      return "Bon état";
    case 4:
      return "Satisfaisant";
    default:
      return {};
  }
}

}  // namespace kr
