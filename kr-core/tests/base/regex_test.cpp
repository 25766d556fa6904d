/*
 * Exercises kr::Regex through its public calls: compile, test, find with a start offset, find_all,
 * replace_all, escape, fixed and the ValidUtf8 wrapper. The helpers must_compile, matches and
 * all_texts turn compile and match errors into test failures so a case can carry on. The tests
 * check that classes, case folding and the dot follow Unicode, and that offsets are byte positions
 * that never fall inside a character. They also check that runaway backtracking comes back as
 * kRegexLimitError on both engines, that bad UTF-8 and bad patterns are errors, and that fixed
 * patterns are shared across threads.
 */
#include "base/regex.hpp"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using kr::Regex;

// Records a failure for a pattern that does not compile and returns one built from "(?!)", an
// empty negative lookahead that never matches, so the caller still gets a usable Regex.
Regex must_compile(std::string_view pattern) {
  auto r = Regex::compile(pattern);
  if (!r) ADD_FAILURE() << pattern << ": " << r.error();
  return r ? std::move(*r) : *Regex::compile("(?!)");
}

bool matches(std::string_view pattern, std::string_view subject) {
  auto r = must_compile(pattern).test(subject);
  EXPECT_TRUE(r.has_value()) << pattern;
  // After a match error has been reported, it counts as no match.
  return r.value_or(false);
}

TEST(RegexUnicode, ClassesFollowUnicode) {
  struct Case {
    std::string_view pattern, subject;
    bool match;
  };
  const Case cases[] = {
      {"^\\d$", "\u0663", true},  // Arabic-Indic three
      {"^\\d$", "\uFF15", true},  // fullwidth five
      {"^\\d$", "x", false},
      {"^\\w+$", "Élan", true},
      {"^\\s$", "\u00A0", true},
      {"^\\s$", "\u202F", true},
      {"^\\s$", "\u3000", true},
      {"^\\s$", "\u2028", true},
      {"^\\s$", "\u0085", true},
      {"^\\s$", "\t", true},
      {"^\\s$", "\u180E", false},  // no longer white space
      {"^\\s$", "\uFEFF", false},
      {"^\\s$", "\u200B", false},
      {"^\\S$", "\u180E", true},
      {"^\\S$", "\u202F", false},
      {"^[\\s]$", "\u202F", true},  // inside a class
      {"^[\\s]$", "\u180E", false},
      {"^[a\\s]+$", "a\u3000a", true},
      {"^[^\\s]$", "\u180E", true},
      {"^[^\\s]$", "\u00A0", false},
      {"^[\\S]$", "\u180E", true},  // negated inside a class
      {"^[\\Sx]$", "\u00A0", false},
      {"^[^\\S]$", "\u00A0", true},
      {"^[^\\S]$", "\u180E", false},
      {"(?i)^élan$", "ÉLAN", true},
      {"(?i)^straße$", "STRAßE", true},
      {"(?i)^σ+$", "Σσς", true},
      {"(?i)^ǆ$", "ǅ", true},
      {"^é.$", "é😀", true},  // dot is a character, not a byte
      {"a$", "a\n", false},  // $ is the very end only
  };
  // Each case goes through matches(), so a compile or match error fails the case as well as giving
  // false.
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.subject), c.match) << c.pattern << " on " << c.subject;
}

TEST(RegexUnicode, WhiteSpaceRewriteRespectsEscapes) {
  struct Case {
    std::string_view pattern, subject;
    bool match;
  };
  // Every case hinges on whether a backslash escapes the "s" after it or is itself escaped;
  // "\\x{20}\\s" on two spaces shows a hex escape ends before the \s that follows it.
  const Case cases[] = {
      {"^\\\\s$", "\\s", true},                                  // an escaped backslash, then "s"
      {"^\\\\s$", "\u00A0", false}, {"^\\\\\\s$", "\\ ", true},  // escaped backslash, then \s
      {"^\\Q\\s\\E$", "\\s", true},                              // quoted text is literal
      {"^\\Q\\s$", "\\s$", true},                                // quoted to the end
      {"^\\c\\s$", "\x1Cs", true},                               // \c takes the backslash
      {"^\\x{20}\\s$", "  ", true}, {"^[\\\\s]+$", "s\\s", true}, {"^[\\\\s]+$", " ", false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(matches(c.pattern, c.subject), c.match) << c.pattern << " on " << c.subject;
}

TEST(RegexFind, GroupsAndOffsets) {
  const Regex r = must_compile("(\\d+)(?:-(x))?(y)?");
  // Only the three capturing groups count; (?:...) adds none.
  EXPECT_EQ(r.group_count(), 3u);
  const std::string subject = "ab 12-x 34";
  auto m = r.find(subject);
  ASSERT_TRUE(m.has_value() && m->has_value());
  const auto& found = **m;
  // Offsets are bytes into "ab 12-x 34", and end is exclusive: "12-x" spans bytes 3 to 6.
  EXPECT_EQ(found.begin(), 3u);
  EXPECT_EQ(found.end(), 7u);
  EXPECT_EQ(found.group(subject, 0), "12-x");
  EXPECT_EQ(found.group(subject, 1), "12");
  EXPECT_EQ(found.group(subject, 2), "x");
  EXPECT_FALSE(found.has(3));
  // An unset group reads as empty text.
  EXPECT_EQ(found.group(subject, 3), "");
  // A number past group_count is reported as not set.
  EXPECT_FALSE(found.has(9));

  // Resuming at the previous end (7) skips the space and finds "34" at 8, where the optional group
  // 2 stays unset.
  auto next = r.find(subject, found.end());
  ASSERT_TRUE(next.has_value() && next->has_value());
  EXPECT_EQ((*next)->group(subject, 1), "34");
  EXPECT_FALSE((*next)->has(2));

  auto none = r.find(subject, subject.size());
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());
  // A start at or past the end gives an empty result, not an error.
  auto past = r.find(subject, subject.size() + 5);
  ASSERT_TRUE(past.has_value());
  EXPECT_FALSE(past->has_value());
}

TEST(RegexFind, StartOffsetKeepsLookbehindAndAnchors) {
  const std::string subject = "prix:12 taille:34";
  auto m = must_compile("(?<=taille:)\\d+").find(subject, 8);
  ASSERT_TRUE(m.has_value() && m->has_value());
  EXPECT_EQ((*m)->group(subject, 0), "34");
  // The text before the offset still counts for the lookbehind: "34" sits right after "taille:".
  auto from_digits = must_compile("(?<=:)\\d+").find(subject, 15);
  ASSERT_TRUE(from_digits.has_value() && from_digits->has_value());
  EXPECT_EQ((*from_digits)->begin(), 15u);
  // ^ is the start of the subject, not of the search.
  auto anchored = must_compile("^\\w").find(subject, 8);
  ASSERT_TRUE(anchored.has_value());
  EXPECT_FALSE(anchored->has_value());
  // \b looks at the character before the offset.
  auto word = must_compile("\\bille").find(subject, 10);
  ASSERT_TRUE(word.has_value());
  EXPECT_FALSE(word->has_value());
}

std::vector<std::string> all_texts(std::string_view pattern, std::string_view subject) {
  std::vector<std::string> out;
  auto all = must_compile(pattern).find_all(subject);
  EXPECT_TRUE(all.has_value()) << pattern;
  if (!all) return out;
  for (const auto& m : *all)
    out.push_back(std::string(m.group(subject, 0)) + "@" + std::to_string(m.begin()));
  return out;
}

TEST(RegexFind, FindAllSkipsOneCharacterAfterAnEmptyMatch) {
  using V = std::vector<std::string>;
  EXPECT_EQ(all_texts("\\d+", "a1b22c333"), (V{"1@1", "22@3", "333@6"}));
  // An empty match at 0 advances the search one character, giving empty matches at 1 and at the
  // end, 2.
  EXPECT_EQ(all_texts("x*", "ab"), (V{"@0", "@1", "@2"}));
  // After "b" ends at 2, an empty match at 2 is still reported, then one more at 3.
  EXPECT_EQ(all_texts("b*", "abc"), (V{"@0", "b@1", "@2", "@3"}));
  // "é" takes 2 bytes and the emoji 4, so the empty matches sit at 0, 2 and 6.
  EXPECT_EQ(all_texts("x*", "é😀"), (V{"@0", "@2", "@6"}));  // never inside a character
  EXPECT_EQ(all_texts("x*", ""), (V{"@0"}));
  EXPECT_EQ(all_texts("\\d", "abc"), V{});
}

TEST(RegexFind, ReplaceAll) {
  const Regex r = must_compile("(\\d)(\\d)");
  const std::string subject = "a12b345";
  auto out = r.replace_all(subject, [&](const kr::RegexMatch& m) {
    // Swaps each pair of digits: "12" becomes "21", and in "345" only "34" pairs, giving "43".
    return std::string(m.group(subject, 2)) + std::string(m.group(subject, 1));
  });
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(*out, "a21b435");

  // Empty matches at 0, 1, 2 and 3 each insert a dash between the letters.
  auto dashes = must_compile("x*").replace_all("abc", [](const kr::RegexMatch&) { return "-"; });
  ASSERT_TRUE(dashes.has_value());
  EXPECT_EQ(*dashes, "-a-b-c-");
}

// Each pattern runs compiled to machine code and, through (*NO_JIT), in the interpreter.
class RegexLimits : public testing::TestWithParam<std::string_view> {
 protected:
  Regex compile(std::string_view pattern) const {
    // Prepends the suite parameter, "" or "(*NO_JIT)", to the pattern.
    return must_compile(std::string(GetParam()) + std::string(pattern));
  }
};

TEST_P(RegexLimits, CatastrophicBacktrackingReportsTheLimit) {
  const Regex r = compile("(a+)+$");
  // The trailing "!" stops $ from matching, so the nested + tries every way to split the run of
  // a's.
  const std::string subject = std::string(100'000, 'a') + "!";
  auto found = r.find(subject);
  ASSERT_FALSE(found.has_value());
  EXPECT_EQ(found.error(), kr::kRegexLimitError);
  auto tested = r.test(subject);
  ASSERT_FALSE(tested.has_value());
  EXPECT_EQ(tested.error(), kr::kRegexLimitError);
  auto all = r.find_all(subject);
  ASSERT_FALSE(all.has_value());
  EXPECT_EQ(all.error(), kr::kRegexLimitError);
  // The limit is per match: the next ordinary match on this thread works.
  auto ordinary = compile("a!$").test(subject);
  ASSERT_TRUE(ordinary.has_value());
  EXPECT_TRUE(*ordinary);
}

TEST_P(RegexLimits, DeepBacktrackingIsAnErrorNotACrash) {
  // Every repetition of a group with alternatives keeps a backtracking point.
  const Regex r = compile("^(?:a|b)*$");
  // With 10,000 a's the failure at "!" is a plain false.
  auto shallow = r.test(std::string(10'000, 'a') + "!");
  ASSERT_TRUE(shallow.has_value());
  EXPECT_FALSE(*shallow);
  // Two million a's must give the limit error instead of exhausting a stack.
  auto deep = r.test(std::string(2'000'000, 'a') + "!");
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error(), kr::kRegexLimitError);
}

INSTANTIATE_TEST_SUITE_P(JitAndInterpreter, RegexLimits, testing::Values("", "(*NO_JIT)"));

TEST(RegexErrors, BadSubjectOrPattern) {
  auto bad_utf8 = must_compile("a").test("a\xFF");
  ASSERT_FALSE(bad_utf8.has_value());
  EXPECT_EQ(bad_utf8.error(), "texte mal encodé (UTF-8 invalide)");
  // Invalid bytes after the first match are seen too.
  auto bad_later = must_compile("a").find_all("a a a\xFF");
  ASSERT_FALSE(bad_later.has_value());

  // Offset 1 falls between the two bytes of "é" and must be an error.
  auto inside_char = must_compile("x").find("é", 1);
  ASSERT_FALSE(inside_char.has_value());
  EXPECT_FALSE(inside_char.error().empty());

  // Each pattern is malformed: an unclosed group, a reversed count or range, a lone backslash, a
  // variable-length lookbehind, a bad byte, and a range starting at a class.
  for (std::string_view pattern : {"(", "a{2,1}", "[z-a]", "\\", "(?<=a+)b", "\xFF", "[\\s-z]"}) {
    auto r = Regex::compile(pattern);
    ASSERT_FALSE(r.has_value()) << pattern;
    EXPECT_FALSE(r.error().empty());
  }
  EXPECT_EQ(Regex::compile("(").error(), "missing closing parenthesis");
}

// check() must refuse what PCRE2 refuses, or a text it let through would be matched unchecked.
TEST(RegexValidUtf8, CheckAcceptsExactlyWhatPcre2Accepts) {
  // The first eleven texts are valid UTF-8, including the edge values of each length; the rest
  // must be refused.
  const std::string texts[] = {
      "", "plain", "é€😀", "\x7F", "\xC2\x80", "\xDF\xBF", "\xE0\xA0\x80", "\xED\x9F\xBF", "\xEE\x80\x80",
      "\xF0\x90\x80\x80", "\xF4\x8F\xBF\xBF",
      // refused: stray continuation, overlong forms, surrogates, above U+10FFFF, cut short, bad follower
      "\x80", "\xC0\xAF", "\xC1\xBF", "\xE0\x9F\xBF", "\xED\xA0\x80", "\xF0\x8F\xBF\xBF", "\xF4\x90\x80\x80",
      "\xF5\x80\x80\x80", "\xFF", "a\xC3", "\xE2\x82", "\xE2\x28\xA1", "\xF0\x9F\x98", "\xC3\x28"};
  const Regex any = must_compile("x");
  for (const std::string& text : texts) {
    // "x" can only fail with an error on text PCRE2 rejects, so has_value stands for PCRE2
    // acceptance.
    const bool pcre2_accepts = any.test(text).has_value();
    EXPECT_EQ(kr::ValidUtf8::check(text).has_value(), pcre2_accepts) << testing::PrintToString(text);
  }
}

TEST(RegexValidUtf8, MatchesAsTheCheckedFormDoes) {
  const Regex r = must_compile("(?i)(é+)(\\d)?");
  const std::string subject = "xÉé1 éé";
  // In "xÉé1 éé", starts 0 and 1 find "Éé1" at 1, 5 finds "éé" at 7, 9 finds the last "é" alone
  // and 99 finds nothing.
  for (std::size_t start : {0, 1, 5, 9, 99}) {
    auto checked = r.find(subject, start);
    auto trusted = r.find(kr::ValidUtf8(subject), start);
    ASSERT_TRUE(checked && trusted);
    ASSERT_EQ(checked->has_value(), trusted->has_value()) << start;
    if (*checked) {
      EXPECT_EQ((*checked)->begin(), (*trusted)->begin());
      EXPECT_EQ((*checked)->group(subject, 2), (*trusted)->group(subject, 2));
    }
  }
  auto all = r.find_all(kr::ValidUtf8(subject));
  ASSERT_TRUE(all);
  // The two matches are "Éé1" and "éé".
  EXPECT_EQ(all->size(), 2u);
  // value_or(true) makes a match error fail the check too.
  EXPECT_FALSE(r.test(kr::ValidUtf8("sans accent")).value_or(true));
}

#ifndef NDEBUG
TEST(RegexValidUtf8, DebugBuildsStopOnAFalseClaim) {
  // Wrapping bytes that are not UTF-8 must end a debug build, with a message containing "not".
  EXPECT_DEATH((void)must_compile("a").test(kr::ValidUtf8("a\xFF")), "not");
}
#endif

TEST(RegexErrors, FixedPatternThatDoesNotCompileStopsTheProcess) {
  // fixed stops the process with "regex: " followed by the compile error.
  EXPECT_DEATH(Regex::fixed("(ab"), "regex: missing closing parenthesis");
}

TEST(RegexFixed, CompilesOnceAcrossThreads) {
  auto use = [] {
    // The function-local static is set up once even when all threads make the first call together.
    static const Regex& r = Regex::fixed("^\\p{Lu}\\s\\d+$");
    return &r;
  };
  std::vector<const Regex*> seen(8);
  // One whole object per thread: std::vector<bool> packs the flags into shared words.
  std::array<bool, 8> results{};
  {
    // Each jthread joins when this block closes, so results and seen are complete before they are
    // read.
    std::vector<std::jthread> threads;
    for (std::size_t i = 0; i < seen.size(); ++i) {
      threads.emplace_back([&, i] {
        seen[i] = use();
        // An uppercase letter, a no-break space for \s, then digits.
        results[i] = seen[i]->test_or_abort("É\u00A042");
      });
    }
  }
  for (std::size_t i = 0; i < seen.size(); ++i) {
    EXPECT_EQ(seen[i], seen[0]);
    EXPECT_TRUE(results[i]);
  }
  // A lowercase "é" fails \p{Lu}.
  EXPECT_FALSE(use()->test_or_abort("é 42"));
}

// Threads that matched end cleanly, round after round, each state they used going to the next match.
TEST(RegexFixed, ThreadsThatMatchedEndCleanly) {
  const Regex r = Regex::fixed("^(\\p{Lu})\\s(\\d+)$");
  for (int round = 0; round < 30; ++round) {
    std::array<bool, 8> results{};
    {
      std::vector<std::jthread> threads;
      for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
          // Each thread matches its own digit, so a state left over from another thread would show
          // as a wrong group 2.
          const auto m = r.find("É\u00A0" + std::to_string(i));
          // The group is read from an equal copy of the subject, since offsets depend only on
          // content.
          results[i] = m && *m && (*m)->group("É\u00A0" + std::to_string(i), 2) == std::to_string(i);
        });
      }
    }
    for (const bool matched : results) ASSERT_TRUE(matched) << "round " << round;
  }
}

TEST(RegexEscape, EscapedTextMatchesItselfOnly) {
  std::string every_ascii;
  // Every ASCII byte, NUL and control characters included.
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  const std::string texts[] = {every_ascii, "a.b*c", "prix (€) [1+1]?", "\\s\\d", "C++ & co.", "é😀|$^"};
  for (const auto& text : texts) {
    const std::string escaped = Regex::escape(text);
    auto r = Regex::compile("^" + escaped + "$");
    ASSERT_TRUE(r.has_value()) << escaped << ": " << r.error();
    EXPECT_TRUE(r->test_or_abort(text)) << escaped;
    // The anchors make any extra character fail.
    EXPECT_FALSE(r->test_or_abort(text + "x"));
  }
  // ".", " " and "_" are escaped; letters, digits and "é" are kept.
  EXPECT_EQ(Regex::escape("a.b é_1"), "a\\.b\\ é\\_1");
  EXPECT_FALSE(must_compile(Regex::escape("a.c")).test_or_abort("abc"));
}

}  // namespace
