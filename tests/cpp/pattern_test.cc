// The PCRE2 wrapper: groups, empty matches, literal replacement, the Unicode classes, failed
// searches as errors, and the statement patterns on long input.
#include "language/pattern.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "language/statement_patterns.h"

namespace quorl {
namespace {

// search returns an error Result only when the engine fails, and an empty optional when nothing
// matches. On "wz" group a did not take part, so it is nullopt, while b matched zero y characters
// and gives an empty view. Naming a group the pattern lacks throws Panic.
TEST(PatternTest, GroupsTellUnsetFromEmpty) {
  const Pattern pattern(R"((?<a>x)?(?<b>y*)z)");
  Result<std::optional<Match>> found = pattern.search("wz");
  ASSERT_TRUE(found.ok());
  ASSERT_TRUE(found->has_value());
  const Match& match = **found;
  EXPECT_EQ(match.text(), "z");
  EXPECT_EQ(match.begin(), 1u);
  EXPECT_EQ(match.end(), 2u);
  EXPECT_EQ(match.group("a"), std::nullopt);
  EXPECT_EQ(match.group("b"), std::optional<std::string_view>(""));
  EXPECT_THROW(match.group("c"), Panic);

  // "xy" has no z, so the search succeeds but finds no match.
  Result<std::optional<Match>> missing = pattern.search("xy");
  ASSERT_TRUE(missing.ok());
  EXPECT_FALSE(missing->has_value());
}

TEST(PatternTest, FindAllStepsOverEmptyMatchesByWholeCharacters) {
  struct Row {
    const char* subject;
    std::vector<std::pair<std::size_t, std::string>> expected;  // begin and text of each match
  };
  // Positions are byte offsets. After an empty match at 0 in "axx", the next try starts one
  // character on, finds "xx" at 1, then an empty match at the end, 3. In the second row the
  // accented e takes two bytes, so the step after the empty match lands at byte 2, not inside the
  // character.
  const Row rows[] = {
      {"axx", {{0, ""}, {1, "xx"}, {3, ""}}},
      {"\u00E9x", {{0, ""}, {2, "x"}, {3, ""}}},
      {"", {{0, ""}}},
  };
  const Pattern pattern("x*");
  for (const Row& row : rows) {
    SCOPED_TRACE(row.subject);
    Result<std::vector<Match>> matches = pattern.find_all(row.subject);
    ASSERT_TRUE(matches.ok());
    std::vector<std::pair<std::size_t, std::string>> actual;
    for (const Match& match : *matches) actual.emplace_back(match.begin(), std::string(match.text()));
    EXPECT_EQ(actual, row.expected);
  }
}

TEST(PatternTest, ReplaceAllTakesTheReplacementLiterally) {
  // The replacement is inserted byte for byte, so "$0" is not read as a group reference and the
  // backslash is not an escape.
  Result<std::string> replaced = Pattern("b").replace_all("abcb", "$0\\");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, "a$0\\c$0\\");
}

TEST(PatternTest, WordAndSpaceClassesFollowUnicode) {
  struct Row {
    const char* text;
    bool word;
  };
  // Each row is tested with \w alone and inside a class, since both forms must agree. Combining
  // marks, both zero-width joiners, connector punctuation, other scripts' digits and the Roman
  // numeral count as word characters. Superscript two and one half do not.
  const Row word_rows[] = {
      {"\u00E9", true},  {"e\u0301", true}, {"a\u200Db", true}, {"a\u200Cb", true},     {"a\u203Fb", true},
      {"x\u0663", true}, {"\u216B", true},  {"_", true},        {"\u65E5\u672C", true}, {"x\u00B2", false},
      {"\u00BD", false}, {"a-b", false},    {"a b", false},
  };
  const Pattern word(R"(^\w+$)");
  const Pattern word_in_class(R"(^[\w]+$)");
  for (const Row& row : word_rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(word.search(row.text)->has_value(), row.word);
    EXPECT_EQ(word_in_class.search(row.text)->has_value(), row.word);
  }
  // Here the field word means that the text matches \s.
  const Row space_rows[] = {
      {" ", true},      {"\t", true},     {"\u00A0", true},  {"\u3000", true},  {"\u2028", true},
      {"\u0085", true}, {"\u2003", true}, {"\u180E", false}, {"\u200B", false},
  };
  const Pattern space(R"(^\s+$)");
  for (const Row& row : space_rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(space.search(row.text)->has_value(), row.word);
  }
}

TEST(PatternTest, LookaroundsTellUnicodeWordCharacters) {
  // The word "and" standing alone: no word character directly before or after.
  Result<std::string> replaced =
      Pattern(R"((?<!\w)and(?!\w))").replace_all("and band and_x and\u00E9 and\u0301 x\u203Fand (and) and", "|");
  ASSERT_TRUE(replaced.ok());
  EXPECT_EQ(*replaced, "| band and_x and\u00E9 and\u0301 x\u203Fand (|) |");
}

TEST(PatternTest, FailedSearchesAreErrors) {
  // The nested quantifier over 40 "a" characters before a "d" backtracks without end, so the
  // engine stops at its limit and the search reports kRuntime.
  Result<std::optional<Match>> exhausted = Pattern("(a+)+[bc]").search(std::string(40, 'a') + "d");
  ASSERT_FALSE(exhausted.ok());
  EXPECT_EQ(exhausted.error().kind, ErrorKind::kRuntime);
  // The engine words the reason in parentheses; the rest is fixed.
  const std::string& message = exhausted.error().message;
  const std::string head = "Statement too complex to match (", tail = "): " + std::string(40, 'a') + "d";
  EXPECT_EQ(message.rfind(head, 0), 0u) << message;
  EXPECT_TRUE(message.size() > head.size() + tail.size() && message.ends_with(tail)) << message;

  // "\xe2\x82" is a three-byte sequence cut short, so the subject is rejected as invalid UTF-8.
  Result<std::vector<Match>> invalid = Pattern(R"(\w+)").find_all("a \xe2\x82 b");
  ASSERT_FALSE(invalid.ok());
  EXPECT_EQ(invalid.error().message.rfind("Model text is not valid UTF-8: ", 0), 0u) << invalid.error().message;
}

TEST(PatternTest, LongStatementsMatch) {
  // A topic of many segments and a body of many literals.
  std::string topic;
  // The topic is 100,000 bytes long.
  for (int k = 0; k < 50000; ++k) topic += "/s";
  const std::string source_statement = "x <- source(\"" + topic + "\", Number).";
  Result<std::optional<Match>> source = source_regex().search(source_statement);
  ASSERT_TRUE(source.ok()) << source.error().message;
  ASSERT_TRUE(source->has_value());
  EXPECT_EQ((*source)->group("topic")->size(), topic.size());

  std::string body = "b0";
  // The body holds 20,000 literals joined by " and ", and all of them must be found.
  for (int k = 1; k < 20000; ++k) body += " and b" + std::to_string(k);
  const std::string rule_statement = "h <- P(0.5) if " + body + ".";
  Result<std::optional<Match>> rule = rule_regex().search(rule_statement);
  ASSERT_TRUE(rule.ok()) << rule.error().message;
  ASSERT_TRUE(rule->has_value());
  EXPECT_EQ((*rule)->group("body"), body);
  Result<std::vector<Match>> literals = body_literal_regex().find_all(body);
  ASSERT_TRUE(literals.ok()) << literals.error().message;
  ASSERT_EQ(literals->size(), 20000u);
  // The final literal of the body sets the group "last".
  EXPECT_TRUE(literals->back().group("last"));
}

}  // namespace
}  // namespace quorl
