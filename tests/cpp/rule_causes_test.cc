/*
 * Checks that rule_causes gives each probabilistic rule a cause atom and a parameter group key,
 * and gives nothing to rules without a probability. The cause name comes from the flattened head
 * text plus an index, and the group key from the predicate name plus that index. The rows cover
 * heads that flatten alike, differ in variables or arity, and rules whose order shifts the
 * numbering.
 */
#include "language/rule_causes.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

using Causes = std::vector<std::optional<RuleCause>>;

// Parses a model and returns its causes; a parse failure is reported and yields an empty vector,
// which then mismatches every row's expected causes.
Causes causes_of(std::string_view model) {
  Result<ModelStatements> parsed = parse_statements(model);
  EXPECT_TRUE(parsed.ok());
  return parsed ? rule_causes(parsed->rules) : Causes{};
}

TEST(RuleCausesTest, EachRuleHasACauseAndAGroupOfItsOwn) {
  struct Row {
    const char* name;
    const char* model;
    Causes causes;
  };
  // A rule without P(...) gets nullopt and uses up no index: in the first row the third alarm rule
  // is alarm_cause_1, not alarm_cause_2.
  const Row rows[] = {
      {"no collision: counted per head text, grouped by predicate",
       "alarm <- P(0.9) if a. alarm if b. alarm <- P(0.2) if c. alarm(h1) <- P(0.8). alarm(h2) <- P(0.7).",
       {RuleCause{"alarm_cause_0", "alarm#0"}, std::nullopt, RuleCause{"alarm_cause_1", "alarm#1"},
        RuleCause{"alarm_h1_cause_0", "alarm#0"}, RuleCause{"alarm_h2_cause_0", "alarm#0"}}},
      {"heads that differ in their variables",
       "f(X) <- P(0.7) if n(X). f(Y) <- P(0.4) if n(Y).",
       {RuleCause{"f_cause_0", "f#0"}, RuleCause{"f_cause_1", "f#1"}}},
      {"heads that differ in their arity",
       "f(X) <- P(0.7) if n(X). f(X, Y) <- P(0.4) if m(X, Y).",
       {RuleCause{"f_cause_0", "f#0"}, RuleCause{"f_cause_1", "f#1"}}},
      {"a name and an atom that flatten alike",
       "a_b <- P(0.3). a(b) <- P(0.6).",
       {RuleCause{"a_b_cause_0", "a_b#0"}, RuleCause{"a_b_cause_1", "a#1"}}},
      {"arguments that flatten alike",
       "f(x_y) <- P(0.5) if a. f(x,y) <- P(0.5) if b.",
       {RuleCause{"f_x_y_cause_0", "f#0"}, RuleCause{"f_x_y_cause_1", "f#1"}}},
      {"a moved rule passes the names of later rules",
       "fire(X) <- P(0.7) if a(X). fire(Y) <- P(0.4) if b(Y). fire(X) <- P(0.1) if c(X).",
       {RuleCause{"fire_cause_0", "fire#0"}, RuleCause{"fire_cause_2", "fire#2"}, RuleCause{"fire_cause_1", "fire#1"}}},
      {"two collisions in turn",
       "a_b <- P(0.1). a(b) <- P(0.2). a_b <- P(0.3). a(b) <- P(0.4).",
       {RuleCause{"a_b_cause_0", "a_b#0"}, RuleCause{"a_b_cause_2", "a#2"}, RuleCause{"a_b_cause_1", "a_b#1"},
        RuleCause{"a_b_cause_3", "a#3"}}},
      // fire_cause_0 and fire_cause_0(X) are atoms of different arities.
      {"heads with and without variables are apart",
       "fire <- P(0.5) if a. fire(X) <- P(0.7) if b(X).",
       {RuleCause{"fire_cause_0", "fire#0"}, RuleCause{"fire_cause_0", "fire#0"}}},
      {"no probabilistic rule", "a if b. c.", {std::nullopt, std::nullopt}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Compares the whole vector, so the count and the order, one entry per rule, must both match.
    EXPECT_EQ(causes_of(row.model), row.causes);
  }
}

TEST(RuleCausesTest, ParameterGroupKeys) {
  // The key keeps only the predicate before any arguments, then '#' and the index: "alarm(h1)"
  // with 12 gives "alarm#12".
  EXPECT_EQ(parameter_group_key("alarm", 1), "alarm#1");
  EXPECT_EQ(parameter_group_key("fire(X)", 0), "fire#0");
  EXPECT_EQ(parameter_group_key("alarm(h1)", 12), "alarm#12");
}

}  // namespace
}  // namespace quorl
