/*
 * Checks SubstringSearch and TextSearch against std::string_view's own find and rfind.
 * all_occurrences drains a scan cursor until it returns npos, naive_occurrences builds the
 * expected list of overlapping matches, and random_text builds seeded texts over small alphabets.
 * The tests compare whole lists of positions, or compare TextSearch's find and rfind with
 * string_view one start position at a time. Fixed seeds make every generated case the same on each
 * run.
 */
#include "base/substring_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kr {
namespace {

// Collects the positions the cursor yields, in order, by calling next until it returns npos.
std::vector<std::size_t> all_occurrences(const SubstringSearch& search, std::string_view text) {
  std::vector<std::size_t> out;
  auto scan = search.scan(text);
  for (std::size_t at = scan.next(); at != SubstringSearch::npos; at = scan.next()) out.push_back(at);
  // Once done, a scan stays done.
  EXPECT_EQ(scan.next(), SubstringSearch::npos);
  return out;
}

// Restarting at at + 1 instead of at + needle length keeps overlapping hits: "aa" in "aaaa" gives
// 0, 1, 2. It is only called with non-empty needles, since an empty one would match at every
// position up to the text's size.
std::vector<std::size_t> naive_occurrences(std::string_view needle, std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    out.push_back(at);
  return out;
}

// Each letter is drawn uniformly from the alphabet. The alphabet must not be empty, because size()
// - 1 would wrap around at zero.
std::string random_text(std::mt19937& random, std::string_view alphabet, std::size_t length) {
  std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
  std::string out;
  for (std::size_t i = 0; i < length; ++i) out += alphabet[letter(random)];
  return out;
}

TEST(SubstringSearch, FindsEveryOccurrenceOverlappingOnesIncluded) {
  struct Case {
    std::string needle;
    std::string text;
    std::vector<std::size_t> expected;
  };
  // The cases cover overlaps, an empty text, a needle longer than the text, multi-byte sequences
  // and embedded NUL bytes. The last case pins the empty needle to a single match at 0.
  const Case cases[] = {
      {"aa", "aaaa", {0, 1, 2}},
      {"aba", "ababa xaba", {0, 2, 7}},
      {"abcab", "abcabcab", {0, 3}},
      {"x", "", {}},
      {"abc", "ab", {}},
      {"tache", "sans tache, grosse tache", {5, 19}},
      {"\xC3\xA9", "\xC3\xA9t\xC3\xA9", {0, 3}},
      {std::string("a\0b", 3), std::string("a\0ba\0b", 6), {0, 3}},
      {"", "abc", {0}},
  };
  for (const Case& c : cases) {
    const SubstringSearch search(c.needle);
    EXPECT_EQ(all_occurrences(search, c.text), c.expected) << c.needle << " in " << c.text;
    // occurs_in must agree with whether the full scan found anything.
    EXPECT_EQ(search.occurs_in(c.text), !c.expected.empty()) << c.needle << " in " << c.text;
  }
}

// Small alphabets give many partial matches, where a wrong fallback table would show.
TEST(SubstringSearch, AgreesWithTheNaiveSearchOnGeneratedTexts) {
  std::mt19937 random(90125);
  // The third alphabet holds a byte above 0x7F, which is negative when read as a signed char.
  for (const std::string_view alphabet : {"ab", "abc", "a\xFF"}) {
    auto make = [&](std::size_t length) { return random_text(random, alphabet, length); };
    for (int round = 0; round < 3000; ++round) {
      // Needle lengths cycle from 1 to 9 and text lengths from 0 to 59, so empty texts and texts
      // shorter than the needle both occur.
      const std::string needle = make(1 + round % 9);
      const std::string text = make(static_cast<std::size_t>(round % 60));
      ASSERT_EQ(all_occurrences(SubstringSearch(needle), text), naive_occurrences(needle, text))
          << needle << " in " << text;
    }
  }
}

// Generated texts of page bytes (quotes, underscores, digits, a byte above 0x7F) long enough to cross
// several blocks of sixty-four positions: every occurrence from every start, forward and back.
TEST(TextSearch, AgreesWithStringViewOnGeneratedTexts) {
  std::mt19937 random(4242);
  auto make = [&](std::size_t length) { return random_text(random, "\"_1a\xC3", length); };
  for (int round = 0; round < 600; ++round) {
    const std::string needle = make(1 + round % 5);
    const std::string text = make(static_cast<std::size_t>(round % 150));
    const std::string_view view = text;
    const TextSearch search(needle);
    // from goes one past the end, where find must give npos just as string_view does.
    for (std::size_t from = 0; from <= text.size() + 1; ++from) {
      ASSERT_EQ(search.find(text, from), view.find(needle, from))
          << needle << " in " << text << " from " << from;
      // The last start before `from`, from 0 or from a later lowest position.
      const std::size_t before = from == 0 ? std::string_view::npos : view.rfind(needle, from - 1);
      ASSERT_EQ(search.rfind(text, 0, from), before) << needle << " in " << text << " before " << from;
      // lowest = from / 2 adds a lower bound. For example, from 10 gives lowest 5, so a last match
      // starting at 3 must come back as npos.
      const std::size_t lowest = from / 2;
      const std::size_t in_range =
          before != std::string_view::npos && before >= lowest ? before : std::string_view::npos;
      ASSERT_EQ(search.rfind(text, lowest, from), in_range) << needle << " in " << text << " before " << from;
    }
  }
  // Sparse occurrences in long filler, where whole runs of positions are passed over at once.
  for (int round = 0; round < 200; ++round) {
    const std::string needle = R"("item_id":")" + make(1 + round % 4);
    // The filler 'x' never occurs in the needle, so matches appear only where copies are written.
    // A later copy may overwrite part of an earlier one.
    std::string text(static_cast<std::size_t>(50 + round % 250), 'x');
    for (int copy = 0; copy < 1 + round % 3; ++copy) {
      // The needle is at most 15 bytes and the text at least 50, so the modulus is positive and
      // each copy lies fully inside the text.
      text.replace(static_cast<std::size_t>(random() % (text.size() - needle.size())), needle.size(), needle);
    }
    const std::string_view view = text;
    const TextSearch search(needle);
    for (std::size_t from = 0; from <= text.size(); ++from) {
      ASSERT_EQ(search.find(text, from), view.find(needle, from))
          << needle << " in " << text << " from " << from;
      const std::size_t before = from == 0 ? std::string_view::npos : view.rfind(needle, from - 1);
      ASSERT_EQ(search.rfind(text, 0, from), before) << needle << " in " << text << " before " << from;
    }
  }
  // Long needles, and the empty one.
  const std::string page = std::string(40, 'x') + R"("item_id":"4242000001")" + std::string(40, '_');
  EXPECT_EQ(TextSearch(R"("item_id":"4242000001")").find(page), 40u);
  EXPECT_EQ(TextSearch(R"("item_id":"4242000001")").rfind(page, 0, page.size()), 40u);
  EXPECT_EQ(TextSearch(R"("item_id":"4242000002")").find(page), std::string_view::npos);
  // An empty needle is found at the start position itself, but rfind over the range before 5 gives
  // npos.
  EXPECT_EQ(TextSearch("").find(page, 5), 5u);
  EXPECT_EQ(TextSearch("").rfind(page, 0, 5), std::string_view::npos);
}

}  // namespace
}  // namespace kr
