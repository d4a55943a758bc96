// Chained bodies: which lines are chained, what a chain looks like, the stable models of chained
// programs against those clingo gives for the programs as written, and the refused bodies.
#include "language/body_chains.h"

#include <gtest/gtest.h>

#include <clingo.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

#include "common/text.h"
#include "language/clingo_session.h"
#include "language/solve.h"
#include "test_values.h"

namespace quorl {
namespace {

using ModelSet = std::set<std::set<std::string>>;

// literals: "<prefix>0, <prefix>1, ..." up to count.
std::string literals(std::string_view prefix, std::size_t count, std::string_view suffix = "") {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += ", ";
    text += concatenate({prefix, std::to_string(k), suffix});
  }
  return text;
}

// repeated: "<literal>, <literal>, ..." `count` times.
std::string repeated(std::string_view literal, std::size_t count) {
  std::string text(literal);
  for (std::size_t k = 1; k < count; ++k) text += concatenate({", ", literal});
  return text;
}

// facts: "<prefix>0.\n<prefix>1.\n..." up to count.
std::string facts(std::string_view prefix, std::size_t count) {
  std::string text;
  for (std::size_t k = 0; k < count; ++k) text += concatenate({prefix, std::to_string(k), ".\n"});
  return text;
}

// clingo_models: every stable model of `text` as clingo grounds and solves it, as the set of its
// true atoms, link atoms left out.
ModelSet clingo_models(const std::string& text) {
  const char* const arguments[] = {"--models=0"};
  ClingoControl control(arguments, "create");
  control.check(clingo_control_add(control.get(), "base", nullptr, 0, text.c_str()), "add", "clingo_control_add");
  const clingo_part_t parts[] = {{"base", nullptr, 0}};
  control.check(clingo_control_ground(control.get(), parts, 1, nullptr, nullptr), "ground", "clingo_control_ground");
  ModelSet models;
  ClingoSolveHandle handle(control, clingo_solve_mode_yield, "solve");
  for (;;) {
    control.check(clingo_solve_handle_resume(handle.get()), "resume", "clingo_solve_handle_resume");
    const clingo_model_t* model = nullptr;
    control.check(clingo_solve_handle_model(handle.get(), &model), "model", "clingo_solve_handle_model");
    if (model == nullptr) break;
    std::size_t size = 0;
    control.check(clingo_model_symbols_size(model, kShowTrueAtoms, &size), "size", "clingo_model_symbols_size");
    std::vector<clingo_symbol_t> symbols(size);
    control.check(clingo_model_symbols(model, kShowTrueAtoms, symbols.data(), size), "symbols", "clingo_model_symbols");
    std::set<std::string> atoms;
    for (clingo_symbol_t symbol : symbols) {
      std::string atom = symbol_text(symbol);
      if (!is_link_predicate(atom)) atoms.insert(std::move(atom));
    }
    models.insert(std::move(atoms));
  }
  handle.close("close");
  return models;
}

std::size_t line_count(std::string_view text) { return static_cast<std::size_t>(std::ranges::count(text, '\n')); }

// A line the reader does not know through and through goes to the solver as written, however
// long its body; so does a body of kChainLink literals.
TEST(BodyChainsTest, LinesLeftAsWritten) {
  const std::string many = literals("a", 40);
  std::string nested = "p(";
  for (int k = 0; k < 9; ++k) nested += "f(";
  nested += "x" + std::string(10, ')');
  const std::string rows[] = {
      "h :- " + literals("a", kChainLink) + ".",
      "h :- " + many + ", X < 3.",
      "h :- " + many + ", p(\"x\").",
      "h :- " + many + ", 7.",
      "h :- " + many + ", Y.",
      "h :- " + many + ", -p.",
      "h :- " + many + ", not(p).",
      "h :- " + many + ", p().",
      "h :- " + many + ", p(007).",
      "h :- " + many + ", p(1..3).",
      "h :- " + many + ", #count { X : q(X) } > 1.",
      "h :- " + many + ", p : q.",
      "h :- " + many + ", " + nested + ".",
      "h :- " + many + ", caf\xc3\xa9.",
      "h :- " + many + ". g.",
      "h :- " + many + " % a comment",
      "h :- " + many,
      "1 { h ; g } 1 :- " + many + ".",
      "h ; g :- " + many + ".",
      "h(X) :- " + many + ", p(X)\f.",
      "H :- " + many + ".",
      "not :- " + many + ".",
      "h :- not, " + many + ".",
  };
  for (const std::string& row : rows) {
    SCOPED_TRACE(row);
    const ChainedProgram chained = chain_long_bodies(row + "\n");
    EXPECT_FALSE(chained.text.has_value()) << *chained.text;
    EXPECT_FALSE(chained.oversized.has_value());
  }
}

// A chain keeps its line and passes on only the variables still needed: X to the head, Y to the
// negative literal of the last link, Z never.
TEST(BodyChainsTest, AChainOnTheRulesOwnLine) {
  const std::string rule = "  h(X) :- not q(Y), n(X), m(Y), o(Z, _), " + literals("a", 60) + ".  ";
  const ChainedProgram chained = chain_long_bodies("before.\n" + rule + "\nafter.\n");
  ASSERT_TRUE(chained.text.has_value());
  const std::string expected = "before.\n  quorl'link'0(X,Y) :- n(X), m(Y), o(Z, _), " + literals("a", 29) +
                               ". h(X) :- quorl'link'0(X,Y), " +
                               literals("a", 60).substr(literals("a", 29).size() + 2) + ", not q(Y).\nafter.\n";
  EXPECT_EQ(*chained.text, expected);
}

TEST(BodyChainsTest, LinksAreNumberedThroughTheProgram) {
  const std::string program = "h :- " + literals("a", 100) + ".\n" + ":- " + literals("b", 40) + ".\n" +
                              "{c(X)} :- n(X), " + literals("a", 40) + ".\n" + "quorl__guard(c(f(X))) :- n(X), " +
                              literals("a", 40) + ".\n";
  const ChainedProgram chained = chain_long_bodies(program);
  ASSERT_TRUE(chained.text.has_value());
  EXPECT_EQ(line_count(*chained.text), line_count(program));
  // 100 literals take three links, 40 or 41 one each.
  EXPECT_NE(chained.text->find("quorl'link'2 :- quorl'link'1, a64, "), std::string::npos);
  EXPECT_NE(chained.text->find("h :- quorl'link'2, a96, a97, a98, a99.\n"), std::string::npos);
  EXPECT_NE(chained.text->find(":- quorl'link'3, b32, "), std::string::npos);
  EXPECT_NE(chained.text->find("quorl'link'4(X) :- n(X), a0, "), std::string::npos);
  EXPECT_NE(chained.text->find("{c(X)} :- quorl'link'4(X), a31, "), std::string::npos);
  EXPECT_NE(chained.text->find("quorl__guard(c(f(X))) :- quorl'link'5(X), a31, "), std::string::npos);
  EXPECT_EQ(chained.text->find("quorl'link'6"), std::string::npos);
  EXPECT_TRUE(is_link_predicate("quorl'link'12"));
  EXPECT_FALSE(is_link_predicate("quorl_link_12"));
}

struct ModelsRow {
  const char* name;
  std::string program;
};

// Chained programs have the stable models of the programs as written, link atoms left out.
TEST(BodyChainsTest, ChainsKeepTheStableModels) {
  const std::string e = literals("e", 70);
  const std::string es = facts("e", 70);
  const std::string domain = "n(1). n(2). n(3).\n{p(1..3)}.\n{q(1..3)}.\n";
  const ModelsRow rows[] = {
      {"ground, negation last", es + "{c1}.\n{c2}.\nh :- not c2, " + e + ", c1.\n"},
      {"ground, unknown atoms", "{c1}.\nh :- c1, " + literals("u", 80) + ".\n{h}.\n"},
      {"variables", es + domain + "h(X) :- n(X), p(X), " + e + ", not q(X).\n"},
      {"a negative literal before its binder", es + domain + "h(X) :- not q(X), " + e + ", n(X).\n"},
      {"variables across links", es + domain + "g(X,Y) :- n(X), " + e + ", n(Y), p(Y), not q(X).\n"},
      {"variable only in a negative link", es + domain + "g(X) :- n(X), " + e + ", not p(X), not q(X).\n"},
      {"choice head", es + domain + "{c(X)} :- n(X), " + e + ", not q(X).\n"},
      {"constraint", es + domain + ":- n(X), p(X), " + e + ", q(X).\n"},
      {"recursion", es + "edge(1,2). edge(2,3). edge(3,1).\n{start(1..3)}.\nreach(X) :- start(X).\n" +
                        "reach(Y) :- reach(X), " + e + ", edge(X,Y).\n"},
      {"negation through a long body", es + "{c}.\na :- not b, c, " + e + ".\nb :- not a, " + e + ".\n"},
      {"anonymous variables", es + domain + "h :- p(_), " + e + ", not q(_).\n"},
      {"double negation", es + "{c}.\nh :- not not c, " + e + ".\n"},
      {"nothing but negative literals", "{u5}.\nh :- " + literals("not u", 100) + ".\n"},
      {"the same literal many times", "{f}.\nh :- " + repeated("f", 200) + ".\n"},
  };
  for (const ModelsRow& row : rows) {
    SCOPED_TRACE(row.name);
    const ChainedProgram chained = chain_long_bodies(row.program);
    ASSERT_TRUE(chained.text.has_value());
    EXPECT_NE(chained.text->find("quorl'link'"), std::string::npos);
    const ModelSet expected = clingo_models(row.program);
    EXPECT_FALSE(expected.empty());
    EXPECT_EQ(clingo_models(*chained.text), expected);
  }
}

// solve_asp chains a long body: the models come out as for a short body, no link atom among the
// chosen atoms.
TEST(BodyChainsTest, SolveReadsNoLinkAtoms) {
  const AspProgram program{
      facts("e", 100) + "{s}.\n{c}.\nt :- s, " + literals("e", 100) + ", not c.\n:- not t.\n", {}, {}, {}, {}};
  const Result<SolvedModels> solved = solve_asp(
      program, false, [](std::string_view) { return true; }, RepeatedChoices::kRefused);
  ASSERT_TRUE(solved) << solved.error().message;
  EXPECT_EQ(solved->models.size(), 1u);
  for (const std::string& atom : solved->atoms) EXPECT_FALSE(is_link_predicate(atom)) << atom;
  EXPECT_EQ(solved->atoms.size(), 103u);  // the facts, s, t, and c, false
}

// An unsafe variable of a chained body is reported as for the rule as written.
TEST(BodyChainsTest, UnsafeVariablesOfAChainedBodyNameTheRule) {
  AspProgram program{
      facts("a", 40) + "n(1). q(1). r(1). s(1).\nf(X) :- not q(Y), n(X), " + literals("a", 40) + ", not r(Z), s(Z).\n",
      {},
      {},
      {},
      {}};
  program.rule_lines = {{42, 1, "f(X) if not q(Y) and n(X) and ... and s(Z).", 7}};
  const Result<SolvedModels> solved = solve_asp(
      program, false, [](std::string_view) { return true; }, RepeatedChoices::kRefused);
  ASSERT_FALSE(solved);
  EXPECT_EQ(solved.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(solved.error().message,
            "line 7: unsafe variables in the rule \"f(X) if not q(Y) and n(X) and ... and s(Z).\": Y");
}

// A body whose literals times variables pass the bound is refused, by the rule it came from.
TEST(BodyChainsTest, AnOversizedBodyIsRefusedNamingItsRule) {
  const std::size_t count = 2600;  // 2,600 literals, each with its own variable: 6,760,000
  std::string text = "h :- ";
  for (std::size_t k = 0; k < count; ++k) {
    if (k > 0) text += ", ";
    text += concatenate({"p", std::to_string(k), "(X", std::to_string(k), ")"});
  }
  text += ".\n";
  const ChainedProgram chained = chain_long_bodies("a.\n" + text);
  ASSERT_TRUE(chained.oversized.has_value());
  EXPECT_FALSE(chained.text.has_value());
  EXPECT_EQ(chained.oversized->line, 2u);
  EXPECT_EQ(chained.oversized->literals, count);
  EXPECT_EQ(chained.oversized->variables, count);

  AspProgram program{"a.\n" + text, {}, {}, {}, {}};
  const std::string statement = "h if " + std::string(200, 'p') + ".";
  program.rule_lines = {{2, 1, statement, 3}};
  const Result<SolvedModels> solved = solve_asp(
      program, false, [](std::string_view) { return true; }, RepeatedChoices::kRefused);
  ASSERT_FALSE(solved);
  EXPECT_EQ(solved.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(solved.error().message, "line 3: the body of the rule \"" + statement.substr(0, 80) +
                                        "...\" is too large to ground: 2600 literals with 2600 variables, where a "
                                        "body of more than 32 literals may hold at most 6400000 literals times "
                                        "variables");
}

}  // namespace
}  // namespace quorl
