// A grounding that ran out of memory, in the model's terms: the count of ground atoms, the
// predicate held most, and the rule statement that derives it, whatever lines it was written to.
#include "language/grounding_report.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace quorl {
namespace {

// Each expected message is kGrounding, then the row's detail, then kMultiplies; with no detail the
// two join directly.
constexpr const char* kGrounding = "Grounding the model's program ran out of memory";
constexpr const char* kMultiplies =
    ". A rule has a ground instance for every combination of values of its variables that its body allows, so "
    "their number multiplies with every variable: write rules with fewer variables, or whose variables take "
    "fewer values.";

// The program of four statements on model lines 2 to 5: two facts, a grid, a use of it.
AspProgram grid_program() {
  AspProgram program;
  program.text = "{s}.\nn(1).\nn(2).\nh(X, Y) :- n(X), n(Y).\nt :- s, h(1, 2).\n:- not t.\n";
  // Each entry ties a stretch of the program text to its model statement and model line; "{s}."
  // and the closing constraint have no entry and so are never named.
  program.rule_lines = {
      {2, 1, "n(1).", 2}, {3, 1, "n(2).", 3}, {4, 1, "h(X, Y) if n(X) and n(Y).", 4}, {5, 1, "t if s and h(1, 2).", 5}};
  return program;
}

// A probabilistic rule with variables, whose cause choice is guarded, on model line 1.
AspProgram cause_program() {
  AspProgram program;
  program.text = "{h_cause_0(X, Y)} :- n(X), n(Y).\nh(X, Y) :- h_cause_0(X, Y), n(X), n(Y).\n:- not h(1, 2).\n";
  // The guards are kept apart from the program text, and guarded_causes lists which cause
  // predicate and arity they guard.
  program.guard_rules = "quorl__guard(h_cause_0(X, Y)) :- n(X), n(Y).\n";
  program.guarded_causes = {{"h_cause_0", 2}};
  program.rule_lines = {{1, 2, "h(X, Y) <- P(0.5) if n(X) and n(Y).", 1}};
  return program;
}

struct Row {
  const char* name;
  AspProgram program;
  std::string grounded;  // empty: the program's own text
  std::optional<GroundAtoms> held;
  std::string expected;  // between kGrounding and kMultiplies
};

TEST(GroundingReportTest, AGroundingOutOfMemoryNamesThePredicateHeldMostAndTheRuleThatDerivesIt) {
  AspProgram unknown_lines = grid_program();
  for (RuleLines& lines : unknown_lines.rule_lines) lines.line = 0;
  AspProgram long_statement = grid_program();
  // A statement longer than 80 bytes is cut to its first 80 bytes, followed by "...".
  long_statement.rule_lines[2].statement =
      "h(X, Y) if n(X) and n(Y) and a0 and a1 and a2 and a3 and a4 and a5 and a6 and a7 and a8 and a9 and a10.";
  AspProgram chained;
  // The grounded text splits the long body into a link predicate; atoms of that link are reported
  // as made for the long body of the rule that owns it.
  chained.text = "n(1).\nh(X, Y) :- n(X), n(Y), a0, a1.\n";
  chained.rule_lines = {{1, 1, "n(1).", 1}, {2, 1, "h(X, Y) if n(X) and n(Y) and a0 and a1.", 2}};
  // Numbers are printed with thousands separators, for example 4000006 as "4,000,006". With
  // nothing counted, or with a zero count, there is no detail at all. A predicate that no
  // statement derives (h/3) stops after the count. Two statements deriving n/1 name the first and
  // add "1 other rule". Guard atoms with the guarded flag are reported as made for rule causes,
  // and fall back to predicate/arity when no rule owns the cause.
  const Row rows[] = {
      {"nothing counted", grid_program(), "", std::nullopt, ""},
      {"no atom counted", grid_program(), "", GroundAtoms{}, ""},
      {"the grid", grid_program(), "", GroundAtoms{4000006, "h", 2, 4000000, false},
       " when the solver held 4,000,006 ground atoms, 4,000,000 of them of h/2, derived by the rule "
       "\"h(X, Y) if n(X) and n(Y).\" on line 4"},
      {"facts", grid_program(), "", GroundAtoms{5, "n", 1, 2, false},
       " when the solver held 5 ground atoms, 2 of them of n/1, derived by the rule \"n(1).\" on line 2 and 1 other "
       "rule"},
      {"another arity", grid_program(), "", GroundAtoms{1500, "h", 3, 1000, false},
       " when the solver held 1,500 ground atoms, 1,000 of them of h/3"},
      {"no model line", unknown_lines, "", GroundAtoms{9, "h", 2, 4, false},
       " when the solver held 9 ground atoms, 4 of them of h/2, derived by the rule \"h(X, Y) if n(X) and n(Y).\""},
      {"a long statement", long_statement, "", GroundAtoms{9, "h", 2, 4, false},
       " when the solver held 9 ground atoms, 4 of them of h/2, derived by the rule \"h(X, Y) if n(X) and n(Y) and "
       "a0 and a1 and a2 and a3 and a4 and a5 and a6 and a7...\" on line 4"},  // its first 80 bytes
      {"the links of a chained body", chained,
       "n(1).\nquorl'link'0(X,Y) :- n(X), n(Y), a0. h(X, Y) :- quorl'link'0(X,Y), a1.\n",
       GroundAtoms{3000, "quorl'link'0", 2, 2000, false},
       " when the solver held 3,000 ground atoms, 2,000 of them made for the long body of the rule "
       "\"h(X, Y) if n(X) and n(Y) and a0 and a1.\" on line 2"},
      {"the chain's head", chained, "n(1).\nquorl'link'0(X,Y) :- n(X), n(Y), a0. h(X, Y) :- quorl'link'0(X,Y), a1.\n",
       GroundAtoms{3000, "h", 2, 2000, false},
       " when the solver held 3,000 ground atoms, 2,000 of them of h/2, derived by the rule "
       "\"h(X, Y) if n(X) and n(Y) and a0 and a1.\" on line 2"},
      {"the guards of causes", cause_program(), "", GroundAtoms{2100, "h_cause_0", 2, 2000, true},
       " when the solver held 2,100 ground atoms, 2,000 of them made for the rule causes of the rule "
       "\"h(X, Y) <- P(0.5) if n(X) and n(Y).\" on line 1"},
      {"the causes", cause_program(), "", GroundAtoms{2100, "h_cause_0", 2, 2000, false},
       " when the solver held 2,100 ground atoms, 2,000 of them of h_cause_0/2, derived by the rule "
       "\"h(X, Y) <- P(0.5) if n(X) and n(Y).\" on line 1"},
      {"guards without their rule", grid_program(), "", GroundAtoms{2100, "h_cause_0", 2, 2000, true},
       " when the solver held 2,100 ground atoms, 2,000 of them made for the rule causes of h_cause_0/2"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // An empty grounded text stands for the program's own text.
    const std::string& grounded = row.grounded.empty() ? row.program.text : row.grounded;
    const Error error = grounding_out_of_memory(row.program, grounded, row.held);
    EXPECT_EQ(error.kind, ErrorKind::kOutOfMemory);
    EXPECT_EQ(error.message, kGrounding + row.expected + kMultiplies);
  }
}

TEST(GroundingReportTest, EveryStatementThatDerivesThePredicateCounts) {
  AspProgram facts;
  for (int k = 0; k < 3; ++k) {
    facts.text += "n(" + std::to_string(k) + ").\n";
    facts.rule_lines.push_back(
        {static_cast<std::size_t>(k) + 1, 1, "n(" + std::to_string(k) + ").", static_cast<std::size_t>(k) + 7});
  }
  facts.text += "m(X) :- n(X).\n:- not m(1).\n";
  facts.rule_lines.push_back({4, 1, "m(X) if n(X).", 10});
  EXPECT_EQ(grounding_out_of_memory(facts, facts.text, GroundAtoms{6, "n", 1, 3, false}).message,
            kGrounding +
                std::string(" when the solver held 6 ground atoms, 3 of them of n/1, derived by the rule \"n(0).\" on "
                            "line 7 and 2 other rules") +
                kMultiplies);
}

}  // namespace
}  // namespace quorl
