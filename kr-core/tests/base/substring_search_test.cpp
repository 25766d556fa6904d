#include "base/substring_search.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace kr {
namespace {

std::vector<std::size_t> all_occurrences(const SubstringSearch& search, std::string_view text) {
  std::vector<std::size_t> out;
  auto scan = search.scan(text);
  for (std::size_t at = scan.next(); at != SubstringSearch::npos; at = scan.next()) out.push_back(at);
  // Once done, a scan stays done.
  EXPECT_EQ(scan.next(), SubstringSearch::npos);
  return out;
}

std::vector<std::size_t> naive_occurrences(std::string_view needle, std::string_view text) {
  std::vector<std::size_t> out;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    out.push_back(at);
  return out;
}

TEST(SubstringSearch, FindsEveryOccurrenceOverlappingOnesIncluded) {
  struct Case {
    std::string needle;
    std::string text;
    std::vector<std::size_t> expected;
  };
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
    EXPECT_EQ(search.occurs_in(c.text), !c.expected.empty()) << c.needle << " in " << c.text;
  }
}

// Small alphabets give many partial matches, where a wrong fallback table would show.
TEST(SubstringSearch, AgreesWithTheNaiveSearchOnGeneratedTexts) {
  std::mt19937 random(90125);
  for (const std::string alphabet : {"ab", "abc", "a\xFF"}) {
    std::uniform_int_distribution<std::size_t> letter(0, alphabet.size() - 1);
    auto make = [&](std::size_t length) {
      std::string out;
      for (std::size_t i = 0; i < length; ++i) out += alphabet[letter(random)];
      return out;
    };
    for (int round = 0; round < 3000; ++round) {
      const std::string needle = make(1 + round % 9);
      const std::string text = make(static_cast<std::size_t>(round % 60));
      ASSERT_EQ(all_occurrences(SubstringSearch(needle), text), naive_occurrences(needle, text))
          << needle << " in " << text;
    }
  }
}

}  // namespace
}  // namespace kr
