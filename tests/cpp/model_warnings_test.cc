/*
 * Checks model_warnings, which returns the non-fatal findings of a parsed model as plain strings.
 * Each row parses a model and compares the whole list, order included, so a missing, extra,
 * repeated or reordered warning fails the row. Findings cover atoms never defined, comparisons
 * that no Number or Density source feeds, such sources read as plain atoms, target statements
 * after the first, and a model with no target.
 */
#include "language/model_warnings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

using Strings = std::vector<std::string>;

TEST(ModelWarningsTest, EachFindingIsToldOnceWithItsLine) {
  // Carries no line number, since it concerns the whole model; an empty model gets only this
  // warning.
  const std::string kNoTarget = "the model has no target statement, so it computes nothing";
  struct Row {
    const char* name;
    const char* model;
    Strings expected;
  };
  // In the comparison row, n(X) < 1.5 gets no warning because the Density source n(k) matches n/1.
  // In the arity row, f( b ) counts as defined by f(a), blanks aside, while f(a, b) and f do not.
  const Row rows[] = {
      {"every name defined",
       "s <- source(\"/s\", Probability). t(k) <- source(\"/t\", Number). {a, b} <- source(\"/c\", Categorical).\n"
       "n(k). h(X) if n(X) and t(X) > 5 and not s. g if h(k) and a and not b. g -> target(\"/g\").",
       {}},
      {"in line order, the model's own last",
       "t if x and not y.\nu if x.\nt -> target(\"/t\").\nu -> target(\"/u\").\nv -> target(\"/v\").",
       {"line 1: 'x' is never defined, so it is always false", "line 1: 'y' is never defined, so it is always false",
        "line 2: 'x' is never defined, so it is always false",
        "line 4: only the first target statement is compiled, so the target 'u' on '/u' is ignored",
        "line 5: only the first target statement is compiled, so the target 'v' on '/v' is ignored"}},
      {"by name and number of arguments, blanks aside",
       "f(a). g if f( b ) and f(a, b) and f.\ng -> target(\"/g\").",
       {"line 1: 'f(a, b)' is never defined, so it is always false",
        "line 1: 'f' is never defined, so it is always false"}},
      {"a target that nothing defines",
       "a.\n\nb -> target(\"/b\").",
       {"line 3: 'b' is never defined, so it is always false"}},
      {"comparisons nothing feeds",
       "b <- source(\"/b\", Boolean). n(k) <- source(\"/n\", Density).\n"
       "t if b > 0.5 and n(X) < 1.5 and n(k, k) > 2 and m > -3.\nt -> target(\"/t\").",
       {"line 2: the comparison 'b > 0.5' is never true: 'b' is a Boolean source, and only Number and Density "
        "sources are compared",
        "line 2: the comparison 'n(k, k) > 2' is never true: no Number or Density source feeds 'n(k, k)'",
        "line 2: the comparison 'm > -3' is never true: no Number or Density source feeds 'm'"}},
      {"a Number or Density source read as an atom",
       "n(k) <- source(\"/n\", Number). d <- source(\"/d\", Density). m <- source(\"/m\", Number). m if d > 1.\n"
       "t if n(k) and not d and m.\nd -> target(\"/d\").",
       {"line 2: 'n(k)' is a Number source, which only comparisons read, so it is always false",
        "line 2: 'd' is a Density source, which only comparisons read, so it is always false",
        "line 3: 'd' is a Density source, which only comparisons read, so it is always false"}},
      {"no target", "a.", {kNoTarget}},
      {"nothing at all", "", {kNoTarget}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Result<ModelStatements> statements = parse_statements(row.model);
    // ASSERT so that a model that fails to parse stops the row before the statements are
    // dereferenced.
    ASSERT_TRUE(statements.ok()) << statements.error().message;
    EXPECT_EQ(model_warnings(*statements), row.expected);
  }
}

}  // namespace
}  // namespace quorl
