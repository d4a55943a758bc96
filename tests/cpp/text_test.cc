// The text helpers against answers written out by hand.
#include "common/text.h"

#include <gtest/gtest.h>

#include <cfloat>
#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace quorl {
namespace {

TEST(TextTest, Concatenate) {
  EXPECT_EQ(concatenate({}), "");
  EXPECT_EQ(concatenate({"temp", "_gt_", "50"}), "temp_gt_50");
  EXPECT_EQ(concatenate({"", "a", "", "b", ""}), "ab");
  // A piece is taken by its length, not cut at a NUL: "a\0" of length 2 followed by "b" gives
  // three characters.
  EXPECT_EQ(concatenate({std::string_view("a\0", 2), "b"}), std::string("a\0b", 3));
}

TEST(TextTest, AppendJoinedPutsTheSeparatorOnlyBetweenPieces) {
  struct Row {
    std::vector<std::string> pieces;
    const char* separator;
    const char* appended;
  };
  // The rows cover no, one and many pieces. Two empty pieces still get one separator between them,
  // giving "out:|", and an empty separator simply concatenates.
  const Row rows[] = {
      {{}, ", ", "out:"},       {{"a"}, ", ", "out:a"},     {{"a", "b", "c"}, ", ", "out:a, b, c"},
      {{"", ""}, "|", "out:|"}, {{"x", "y"}, "", "out:xy"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.appended);
    // The text starts non-empty so that each expected result shows the pieces were added after
    // "out:" rather than replacing it.
    std::string out = "out:";
    append_joined(out, row.pieces, row.separator);
    EXPECT_EQ(out, row.appended);
  }
}

TEST(TextTest, NumberTextIsTheShortestTextThatReadsBack) {
  struct Row {
    double value;
    const char* text;
  };
  // Fixed or scientific notation, whichever is shorter (fixed on a tie).
  const Row rows[] = {
      {0.0, "0"},
      {-0.0, "-0"},
      {0.5, "0.5"},
      {1.0, "1"},
      {100.0, "100"},
      {123456789.0, "123456789"},
      {0.1, "0.1"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3.0, "0.3333333333333333"},
      {0.001, "0.001"},
      {0.0001, "1e-04"},
      {1e-20, "1e-20"},
      {1e16, "1e+16"},
      {1e300, "1e+300"},
      {DBL_MAX, "1.7976931348623157e+308"},
      {-DBL_MIN, "-2.2250738585072014e-308"},  // the longest shortest form
      {std::numeric_limits<double>::denorm_min(), "5e-324"},
      {std::numeric_limits<double>::infinity(), "inf"},
      {-std::numeric_limits<double>::infinity(), "-inf"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {-std::numeric_limits<double>::quiet_NaN(), "nan"},
  };
  // The tie rule at work: 0.001 is "0.001" against "1e-03", five characters each, so fixed wins;
  // 0.0001 is six characters in fixed against five in "1e-04". Both NaN signs print as "nan".
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(number_text(row.value), row.text);
  }
}

TEST(TextTest, AsciiLowercaseFoldsOnlyAToZ) {
  struct Row {
    const char* text;
    const char* folded;
  };
  // The neighbours '@', '[', '`' and '{' sit just outside the letter ranges, and the multibyte
  // rows show that no byte of a non-ASCII letter is changed.
  const Row rows[] = {
      {"", ""},
      {"Normal", "normal"},
      {"LogProb", "logprob"},
      {"AZaz09_", "azaz09_"},
      {"@[`{", "@[`{"},  // the neighbours of A..Z and a..z
      {"\xC3\x84"
       "BC",
       "\xC3\x84"
       "bc"},                            // A with diaeresis stays
      {"\xEF\xBC\xAE", "\xEF\xBC\xAE"},  // fullwidth N stays
      {"\xC4\xB0", "\xC4\xB0"},          // dotted capital I stays
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(ascii_lowercase(row.text), row.folded);
  }
}

}  // namespace
}  // namespace quorl
