/*
 * Table-driven tests for the model checks: each model text is parsed with parse_statements, given
 * to one check function, and the refusal it returns is compared word for word with an expected
 * message. expect_refusals also runs check_model on the same text and requires the same message,
 * so every row pins both the single check and which fault the whole check reports first. Helpers
 * such as collision build the messages, so rows give only atoms, line numbers and the generated
 * name or topic. Models that must pass go straight through check_model.
 */
#include "language/model_checks.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

// Parses a model and records a failure if the text does not parse, then returns empty
// ModelStatements so the caller still has something to check instead of reading a value that is
// not there.
ModelStatements parsed(const std::string& model) {
  Result<ModelStatements> statements = parse_statements(model);
  // EXPECT rather than ASSERT, because gtest's ASSERT macros return early and can only be used in
  // functions that return void.
  EXPECT_TRUE(statements.ok()) << statements.error().message;
  return statements.ok() ? std::move(statements).value() : ModelStatements{};
}

// One row of a refusal table: a label for the trace, the model text and the exact message the
// check must give.
struct Refusal {
  const char* name;
  const char* model;
  // A std::string rather than a literal, because most messages are assembled at run time by
  // collision or a local lambda.
  std::string message;
};

// Takes the check as a plain function pointer, so each test can pass check_generated_names,
// check_sources, check_source_variables or check_targets; every row is parsed afresh for each of
// the two calls.
void expect_refusals(Status (*check)(const ModelStatements&), const std::vector<Refusal>& rows) {
  for (const Refusal& row : rows) {
    SCOPED_TRACE(row.name);
    const Status checked = check(parsed(row.model));
    // ASSERT here returns from the whole helper, so a row that wrongly passes also skips the rows
    // after it, and error() is never read from an ok Status.
    ASSERT_FALSE(checked.ok());
    // Every refusal in these tables is a runtime error, never a parse error; only the message is
    // compared again for check_model below.
    EXPECT_EQ(checked.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(checked.error().message, row.message);
    // check_model finds the same first fault.
    const Status whole = check_model(parsed(row.model));
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().message, row.message);
  }
}

// Builds the message check_generated_names gives when two atoms map to one generated name. The
// atoms come in the order the check reports them, not line order: in one row the line-3 atom
// temp(a_b) is named before the line-1 source temp(a,b).
std::string collision(const std::string& first, int first_line, const std::string& second, int second_line,
                      const std::string& generated) {
  return "Atoms '" + first + "' (line " + std::to_string(first_line) + ") and '" + second + "' (line " +
         std::to_string(second_line) + ") both get the generated name '" + generated + "'; rename one of them";
}

// Models that must pass every check, including near misses: alarm(a_b) and alarm(a,b) have causes
// numbered apart, and f_cause_0 with no arguments sits beside the cause of f(X), while
// f_cause_0(k) is refused in the tests below.
TEST(ModelChecksTest, ModelsWithoutCollisionsPass) {
  struct Row {
    const char* name;
    const char* model;
  };
  const Row rows[] = {
      {"comparisons and causes of distinct names",
       "temp(kitchen) <- source(\"/t\", Number). temp(hall) <- source(\"/h\", Density).\n"
       "hot(X) <- P(0.7) if temp(X) > 50.0. cold if temp(kitchen) < 5 and temp(kitchen) > 5.\n"
       "alarm <- P(0.3). alarm <- P(0.4) if hot(kitchen). alarm(h1) <- P(0.2).\n"},
      {"one atom written with other blanks", "t(a, b) <- source(\"/t\", Number). x if t(a ,b) > 5. y if t(X, Y) > 5."},
      {"heads of one predicate share their template", "fire(X) <- P(0.7) if a(X). fire(Y, Z) <- P(0.4) if b(Y, Z)."},
      {"causes that flatten alike are numbered apart",
       "alarm(a_b) <- P(0.3). alarm(a,b) <- P(0.4) if c. a_b(X) <- P(0.3) if r(X). a\u203Fb(X) <- P(0.4) if r(X)."},
      {"one comparison written twice", "n(a_b) <- source(\"/n\", Number). x if n(a_b) > 5. y if n(X) > 5.0."},
      {"a cause's name with another arity", "f(X) <- P(0.5) if n(X). n(k). f_cause_0. g if f_cause_0."},
      {"one comparison with variables in two rules", "h(X) if t(X) > 5. g(X) if t(X) > 5 and h(X)."},
      {"sources of one name on distinct topics",
       "s <- source(\"/s\", Probability). s(k) <- source(\"/s/k\", Boolean). {s(a), s(b)} <- source(\"/c\", "
       "Categorical)."},
      {"ground targets", "t. t -> target(\"/t\"). f(a, b) -> target(\"/f\")."},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // check_model rather than a single check, so a row passes only if no check refuses it.
    const Status checked = check_model(parsed(row.model));
    EXPECT_TRUE(checked.ok()) << checked.error().message;
  }
}

// Two different atoms whose texts flatten to one generated name are refused. For example,
// temp(a_b) and temp(a,b) compared with > 5.0 both become temp_a_b_gt_5: parentheses and the comma
// turn into underscores and the threshold 5.0 is written 5. In the second row, the rule comparison
// temp(X, Y) > 5 is grounded against the source temp(a,b), and the line of the source is the one
// reported.
TEST(ModelChecksTest, DistinctAtomsOfOneGeneratedNameAreRefused) {
  expect_refusals(check_generated_names,
                  {
                      {"two number sources",
                       "temp(a_b) <- source(\"/x\", Number). temp(a,b) <- source(\"/y\", Number).\n"
                       "hot if temp(a_b) > 5.0. warm if temp(a,b) > 5.0.",
                       collision("temp(a_b)", 2, "temp(a,b)", 2, "temp_a_b_gt_5")},
                      {"a rule comparison and a grounded source comparison",
                       "temp(a,b) <- source(\"/t\", Density).\nhot if temp(X, Y) > 5.\ncold if temp(a_b) > 5.",
                       collision("temp(a_b)", 3, "temp(a,b)", 1, "temp_a_b_gt_5")},
                      {"rule comparisons without a source", "x if g(a,b) < 1.5.\ny if g(a_b) < 1.5.",
                       collision("g(a,b)", 1, "g(a_b)", 2, "g_a_b_lt_1_5")},
                  });
}

TEST(ModelChecksTest, ModelAtomsThatAreGeneratedNamesAreRefused) {
  expect_refusals(
      check_generated_names,
      {
          {"a rule head named as a cause", "f <- P(0.3).\nf_cause_0 <- P(0.6).\ng if f and f_cause_0.",
           collision("f", 1, "f_cause_0", 2, "f_cause_0")},
          {"a rule head named as a comparison",
           "n0 <- source(\"/n\", Number).\nn0_gt_5 <- P(0.2).\nt if n0 > 5.0.\nt -> target(\"/t\").",
           collision("n0", 3, "n0_gt_5", 2, "n0_gt_5")},
          {"a body atom named as a cause of a head with variables",
           "n(k).\nf(X) <- P(0.5) if n(X).\nh if f_cause_0(k).", collision("f(X)", 2, "f_cause_0(k)", 3, "f_cause_0")},
          {"a fact named as a comparison with variables", "hot(X) if temp(X) > 50.\nquorl_temp_gt_50(k).",
           collision("temp(X)", 1, "quorl_temp_gt_50(k)", 2, "quorl_temp_gt_50")},
          {"a source named as a comparison",
           "temp(k) <- source(\"/t\", Number).\nh if temp(k) > 5.\ntemp_k_gt_5 <- source(\"/a\", Probability).",
           collision("temp(k)", 2, "temp_k_gt_5", 3, "temp_k_gt_5")},
          {"a category named as a cause", "a <- P(0.5).\n{a_cause_0, b} <- source(\"/c\", Categorical).",
           collision("a", 1, "a_cause_0", 2, "a_cause_0")},
          {"a target named as a cause", "a <- P(0.5).\na_cause_0 -> target(\"/t\").",
           collision("a", 1, "a_cause_0", 2, "a_cause_0")},
          {"blanks do not hide a name", "n(k).\nf(X) <- P(0.5) if n(X).\nh if f_cause_0( k ).",
           collision("f(X)", 2, "f_cause_0( k )", 3, "f_cause_0")},
          {"a head that flattens to a cause", "f(a) <- P(0.5).\ng if f_a_cause_0.",
           collision("f(a)", 1, "f_a_cause_0", 2, "f_a_cause_0")},
          {"a hidden guard atom", "t if quorl__guard(x).",
           "Atom 'quorl__guard(x)' (line 1) has the name 'quorl__guard' of the compiler's hidden atoms; rename it"},
          {"a hidden observed atom", "\nquorl__observed.",
           "Atom 'quorl__observed' (line 2) has the name 'quorl__observed' of the compiler's hidden atoms; "
           "rename it"},
      });
}

// The two refusals of check_sources: one atom declared as a source more than once, where members
// of a categorical source count, and two sources reading one topic. Blanks inside an atom do not
// matter for matching, and the later spelling is the one quoted, as f( a, b ).
TEST(ModelChecksTest, SourcesDeclaredTwiceOrSharingATopicAreRefused) {
  const auto twice = [](const std::string& atom, const std::string& lines) {
    return "Atom '" + atom + "' is declared as a source twice (" + lines + "); declare it once";
  };
  // A categorical source is named by its whole member set as written, such as {x, y}.
  const auto shared = [](const std::string& first, int first_line, const std::string& second, int second_line,
                         const std::string& topic) {
    return "Sources '" + first + "' (line " + std::to_string(first_line) + ") and '" + second + "' (line " +
           std::to_string(second_line) + ") both read the topic '" + topic + "'; give each source its own topic";
  };
  expect_refusals(
      check_sources,
      {
          {"one atom on two topics", "a <- source(\"/a\", Probability).\n\na <- source(\"/b\", Boolean).",
           twice("a", "lines 1 and 3")},
          {"the same statement twice", "a <- source(\"/a\", Probability). a <- source(\"/a\", Probability).",
           twice("a", "line 1")},
          {"one atom with other blanks", "f(a,b) <- source(\"/f\", Number).\nf( a, b ) <- source(\"/g\", Density).",
           twice("f( a, b )", "lines 1 and 2")},
          {"a source and a category", "s <- source(\"/s\", Probability).\n{s, t} <- source(\"/c\", Categorical).",
           twice("s", "lines 1 and 2")},
          {"one category twice", "{x, y, x} <- source(\"/c\", Categorical).", twice("x", "line 1")},
          {"two categorical sources", "{x, y} <- source(\"/c\", Categorical).\n{z, y} <- source(\"/d\", Categorical).",
           twice("y", "lines 1 and 2")},
          {"two sources on one topic", "a <- source(\"/s\", Probability).\nb <- source(\"/s\", Boolean).",
           shared("a", 1, "b", 2, "/s")},
          {"number sources on one topic", "t(a) <- source(\"/t\", Number).\nt(b) <- source(\"/t\", Density).",
           shared("t(a)", 1, "t(b)", 2, "/t")},
          {"a categorical source on a source's topic",
           "{x, y} <- source(\"/s\", Categorical).\na <- source(\"/s\", Probability).",
           shared("{x, y}", 1, "a", 2, "/s")},
          {"two categorical sources on one topic",
           "{x, y} <- source(\"/w\", Categorical).\n{z} <- source(\"/w\", Categorical).",
           shared("{x, y}", 1, "{z}", 2, "/w")},
      });
}

// A source feeds one ground atom. Before, a source with a variable stopped the grounding with the
// solver's "unsafe variables" text, or was made a leaf that no clause reached, or was dropped.
TEST(ModelChecksTest, SourcesAndCategoriesWithAVariableAreRefused) {
  const auto refused = [](int line, const std::string& atom) {
    return "line " + std::to_string(line) + ": the source '" + atom +
           "' has a variable; declare one source per ground atom";
  };
  expect_refusals(
      check_source_variables,
      {
          {"a probability source read by a rule",
           "room(k). room(h).\nsmoke(R) <- source(\"/smoke\", Probability).\n"
           "fire(R) <- P(0.5) if room(R) and smoke(R).",
           refused(2, "smoke(R)")},
          {"a probability source no rule reads", "room(k).\nsmoke(R) <- source(\"/smoke\", Probability).",
           refused(2, "smoke(R)")},
          {"a boolean source", "door(D, k) <- source(\"/d\", Boolean).", refused(1, "door(D, k)")},
          {"a number source", "temp(R) <- source(\"/temp\", Number).\nt if temp(R) > 5.", refused(1, "temp(R)")},
          {"a density source", "temp(R) <- source(\"/temp\", Density).", refused(1, "temp(R)")},
          {"a category", "{w(X), v} <- source(\"/w\", Categorical).", refused(1, "w(X)")},
          {"the first in line order",
           "a <- source(\"/a\", Probability).\n{c(Y)} <- source(\"/c\", Categorical).\nb(X) <- source(\"/b\", Number).",
           refused(2, "c(Y)")},
          // Checked before the declarations: a variable makes the atom no declaration at all.
          {"declared twice as well", "f(X) <- source(\"/f\", Probability).\nf(X) <- source(\"/f\", Probability).",
           refused(1, "f(X)")},
      });
  // Ground atoms pass, and so do comparisons and rules with variables.
  for (const char* model : {"smoke(k) <- source(\"/s\", Probability). temp(k) <- source(\"/t\", Number).\n"
                            "{w(a), v} <- source(\"/w\", Categorical). room(k).\n"
                            "fire(R) <- P(0.5) if room(R) and smoke(R) and temp(R) > 50.0 and w(R).",
                            "f(a, b) <- source(\"/f\", Boolean). g(_x) <- source(\"/g\", Probability)."}) {
    SCOPED_TRACE(model);
    // g(_x) passes, so an argument starting with an underscore is not taken as a variable, in line
    // with contains_variables("f(_x)") being false.
    const Status checked = check_source_variables(parsed(model));
    EXPECT_TRUE(checked.ok()) << checked.error().message;
  }
}

// Only the first target with a variable is reported. Ground targets such as f(a, b) pass in the
// first test.
TEST(ModelChecksTest, TargetsWithVariablesAreRefused) {
  const auto refused = [](int line, const std::string& atom) {
    return "line " + std::to_string(line) + ": the target '" + atom + "' has a variable; a target is one ground atom";
  };
  expect_refusals(check_targets,
                  {
                      {"one variable", "f(k).\nf(X) -> target(\"/t\").", refused(2, "f(X)")},
                      {"a later target", "t -> target(\"/t\").\ng(a, Y) -> target(\"/g\").", refused(2, "g(a, Y)")},
                  });
}

}  // namespace
}  // namespace quorl
