/*
 * Tests semiring_from_name on names it accepts and names it refuses. An accepted name maps to its
 * SemiringTag whatever its ASCII case and whether or not an underscore separates its words, and
 * the default name maps to LogProb. A refusal is a kRuntime error whose message repeats the input
 * with only ASCII letters lowered. Hyphens and trailing spaces are kept and cause the refusal, and
 * full-width letters and the UTF-8 bytes of a non-ASCII letter pass through unchanged.
 */
#include "language/semiring_choice.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>

namespace quorl {
namespace {

struct NameRow {
  const char* name;
  SemiringTag tag;
};

// Each parameter prints as its quoted spelling, so the test output names the input that failed.
void PrintTo(const NameRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class SemiringChoiceTest : public ::testing::TestWithParam<NameRow> {};

TEST_P(SemiringChoiceTest, AcceptsEverySpellingInAnyAsciiCase) {
  Result<SemiringTag> tag = semiring_from_name(GetParam().name);
  ASSERT_TRUE(tag.ok()) << tag.error().message;
  EXPECT_EQ(*tag, GetParam().tag);
}

INSTANTIATE_TEST_SUITE_P(
    Names, SemiringChoiceTest,
    ::testing::Values(NameRow{"logprob", SemiringTag::kLogProb}, NameRow{"LogProb", SemiringTag::kLogProb},
                      NameRow{"LOG_PROB", SemiringTag::kLogProb}, NameRow{"maxproduct", SemiringTag::kMaxProduct},
                      NameRow{"Max_Product", SemiringTag::kMaxProduct}, NameRow{"FUZZY", SemiringTag::kFuzzy},
                      NameRow{"Boolean", SemiringTag::kBoolean}, NameRow{"ProbGradient", SemiringTag::kProbGradient},
                      NameRow{"prob_GRADIENT", SemiringTag::kProbGradient},
                      NameRow{kDefaultSemiringName.data(), SemiringTag::kLogProb}));

// The pair holds the input and the folded form the error message must repeat.
class SemiringRefusalTest : public ::testing::TestWithParam<std::pair<std::string, std::string>> {};

TEST_P(SemiringRefusalTest, RefusesWithTheFoldedName) {
  Result<SemiringTag> tag = semiring_from_name(GetParam().first);
  ASSERT_FALSE(tag.ok());
  EXPECT_EQ(tag.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(tag.error().message, "Unknown semiring '" + GetParam().second +
                                     "'. Supported: LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient");
}

INSTANTIATE_TEST_SUITE_P(Names, SemiringRefusalTest,
                         ::testing::Values(std::pair<std::string, std::string>{"Log-Prob", "log-prob"},
                                           std::pair<std::string, std::string>{"Fuzzy ", "fuzzy "},
                                           std::pair<std::string, std::string>{"", ""},
                                           std::pair<std::string, std::string>{"ＦＵＺＺＹ", "ＦＵＺＺＹ"},
                                           std::pair<std::string, std::string>{"FUZZ\xC3\x9C", "fuzz\xC3\x9C"},
                                           std::pair<std::string, std::string>{"bool", "bool"}));

}  // namespace
}  // namespace quorl
