// Solving: the stable models against brute-force enumeration, the literal order against clingo's
// own model listing, the guarded causes, the failures of the solver, the verbose trace,
// cancellation, and the literal texts.
#include "language/solve.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <future>
#include <latch>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <unistd.h>

#include "language/clingo_session.h"
#include "language/names.h"
#include "test_output.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::DescriptorCapture;
using testing::panic_text;

using Literals = std::vector<std::string>;
using ModelSet = std::set<std::set<std::string>>;

AspProgram program(std::string text, std::string guard_rules = {}, std::vector<CauseSignature> guarded = {}) {
  return AspProgram{std::move(text), std::move(guard_rules), std::move(guarded), {}, {}};
}

bool every_atom(std::string_view) { return true; }

// solve gives the stable models of a program, which must have one per choice of the chosen
// atoms unless `repeated` keeps repeats.
SolvedModels solve(const AspProgram& program, bool verbose, const AtomFilter& chosen,
                   RepeatedChoices repeated = RepeatedChoices::kRefused) {
  Result<SolvedModels> solved = solve_asp(program, verbose, chosen, repeated);
  if (!solved) {
    ADD_FAILURE() << solved.error().message;
    return {};
  }
  return std::move(solved).value();
}

// solve_for_stop solves a program that must stop.
void solve_for_stop(const AspProgram& program) {
  static_cast<void>(solve_asp(program, false, every_atom, RepeatedChoices::kRefused));
}

// literal_texts: each model as its literal texts, in order ("-" before a false atom, a literal
// that the model's clause does not weigh in brackets).
std::vector<Literals> literal_texts(const SolvedModels& solved) {
  std::vector<Literals> models;
  for (const SolvedModel& model : solved.models) {
    Literals literals;
    for (const ModelLiteral& literal : model) {
      const std::string& atom = solved.atoms.at(literal.atom);
      const std::string text = literal.negated ? "-" + atom : atom;
      literals.push_back(literal.in_clause ? text : "[" + text + "]");
    }
    models.push_back(literals);
  }
  return models;
}

ModelSet as_sets(const std::vector<Literals>& models) {
  ModelSet sets;
  for (const Literals& model : models) sets.emplace(model.begin(), model.end());
  return sets;
}

// The first example program: two sources, two causes of the alarm, the alarm demanded.
constexpr const char* kAlarmProgram =
    "{burglary}.\n{earthquake}.\n{alarm_cause_0}.\nalarm :- alarm_cause_0, burglary.\n"
    "{alarm_cause_1}.\nalarm :- alarm_cause_1, earthquake.\n:- not alarm.\n";

// alarm_oracle enumerates the 16 assignments of the four choices and keeps those that derive alarm.
ModelSet alarm_oracle() {
  ModelSet models;
  for (unsigned bits = 0; bits < 16; ++bits) {
    const bool burglary = bits & 1u, earthquake = bits & 2u, cause_0 = bits & 4u, cause_1 = bits & 8u;
    if (!((cause_0 && burglary) || (cause_1 && earthquake))) continue;
    models.insert({burglary ? "burglary" : "-burglary", earthquake ? "earthquake" : "-earthquake",
                   cause_0 ? "alarm_cause_0" : "-alarm_cause_0", cause_1 ? "alarm_cause_1" : "-alarm_cause_1",
                   "alarm"});
  }
  return models;
}

// choice_oracle: every subset of x(1..n) as a model.
ModelSet choice_oracle(unsigned n) {
  ModelSet models;
  for (unsigned bits = 0; bits < (1u << n); ++bits) {
    std::set<std::string> model;
    for (unsigned k = 0; k < n; ++k) {
      model.insert(((bits >> k) & 1u ? "x(" : "-x(") + std::to_string(k + 1) + ")");
    }
    models.insert(model);
  }
  return models;
}

TEST(SolveTest, AlarmProgramHasTheSevenModelsOfTheCauses) {
  const SolvedModels solved = solve(program(kAlarmProgram), false, every_atom);
  const std::vector<Literals> models = literal_texts(solved);
  EXPECT_EQ(models.size(), 7u);
  EXPECT_EQ(as_sets(models), alarm_oracle());
  // True atoms first, then the false ones, each in the solver's order.
  const Literals burglary_model = {"burglary", "alarm_cause_0", "alarm", "-earthquake", "-alarm_cause_1"};
  EXPECT_EQ(std::count(models.begin(), models.end(), burglary_model), 1);
}

TEST(SolveTest, FilterChoosesTheAtomsReadAndIsAskedOncePerAtom) {
  std::map<std::string, int> asked;
  const SolvedModels solved = solve(
      program(kAlarmProgram), false,
      [&](std::string_view atom) {
        ++asked[std::string(atom)];
        return atom.find("_cause_") != std::string_view::npos;
      },
      RepeatedChoices::kKept);
  const std::map<std::string, int> every_atom_once = {
      {"alarm", 1}, {"alarm_cause_0", 1}, {"alarm_cause_1", 1}, {"burglary", 1}, {"earthquake", 1}};
  EXPECT_EQ(asked, every_atom_once);
  EXPECT_EQ(solved.atoms, (std::vector<std::string>{"alarm_cause_0", "alarm_cause_1"}));
  // The models projected on the causes, counted, as the brute force projects them.
  auto project = [](const std::set<std::string>& model) {
    std::set<std::string> causes;
    for (const std::string& literal : model) {
      if (literal.find("_cause_") != std::string::npos) causes.insert(literal);
    }
    return causes;
  };
  std::map<std::set<std::string>, int> counts, expected;
  for (const Literals& model : literal_texts(solved)) ++counts[project({model.begin(), model.end()})];
  for (const std::set<std::string>& model : alarm_oracle()) ++expected[project(model)];
  EXPECT_EQ(counts, expected);
}

struct ModelsRow {
  const char* name;
  const char* text;
  ModelSet expected;
};

TEST(SolveTest, ModelsOfSmallPrograms) {
  const ModelsRow rows[] = {
      {"unsatisfiable", "{a}.\n:- not b.\n", {}},
      {"no categories", "1 {  } 1.\n", {}},
      {"all atoms true", "a.\nb :- a.\n{c}.\n:- not c.\n", {{"a", "b", "c"}}},
      {"facts in every model", "f(1).\nf(2).\n{g}.\n", {{"f(1)", "f(2)", "g"}, {"f(1)", "f(2)", "-g"}}},
      {"categories",
       "1 { sunny ; rainy } 1.\nwet :- rainy.\n",
       {{"sunny", "-rainy", "-wet"}, {"rainy", "wet", "-sunny"}}},
      {"blanks written away", "{f(a, b)}.\n:- not f(a,b).\n", {{"f(a,b)"}}},
      {"three choices", "{x(1..3)}.\n", choice_oracle(3)},
  };
  for (const ModelsRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::vector<Literals> models = literal_texts(solve(program(row.text), false, every_atom));
    EXPECT_EQ(models.size(), row.expected.size());
    EXPECT_EQ(as_sets(models), row.expected);
    for (const Literals& model : models) {  // no false literal before a true one
      const auto first_false = std::find_if(model.begin(), model.end(), [](auto& l) { return l[0] == '-'; });
      EXPECT_TRUE(std::all_of(first_false, model.end(), [](auto& l) { return l[0] == '-'; }));
    }
  }
}

TEST(SolveTest, UnsatisfiableProgramPrintsNothing) {
  DescriptorCapture output;
  EXPECT_TRUE(solve(program("{a}.\n:- not b.\n"), true, every_atom).models.empty());
  EXPECT_EQ(output.text(), "");
}

// ClingoListing: what clingo itself lists for every model under the two show selections,
// and the whole symbolic atom table.
struct ClingoListing {
  std::vector<std::string> table;
  std::vector<std::pair<Literals, Literals>> models;  // true atoms, false atoms
};

Literals listed_symbols(const clingo_model_t* model, clingo_show_type_bitset_t show) {
  std::size_t size = 0;
  EXPECT_TRUE(clingo_model_symbols_size(model, show, &size));
  std::vector<clingo_symbol_t> symbols(size);
  EXPECT_TRUE(clingo_model_symbols(model, show, symbols.data(), size));
  Literals texts;
  for (clingo_symbol_t symbol : symbols) texts.push_back(symbol_text(symbol));
  return texts;
}

ClingoListing clingo_listing(const char* text) {
  const char* const arguments[] = {"--models=0"};
  ClingoControl control(arguments, "control");
  control.check(clingo_control_add(control.get(), "base", nullptr, 0, text), "add", "clingo_control_add");
  const clingo_part_t parts[] = {{"base", nullptr, 0}};
  control.check(clingo_control_ground(control.get(), parts, 1, nullptr, nullptr), "ground", "clingo_control_ground");
  ClingoListing listing;
  const clingo_symbolic_atoms_t* atoms = nullptr;
  EXPECT_TRUE(clingo_control_symbolic_atoms(control.get(), &atoms));
  clingo_symbolic_atom_iterator_t at = 0, end = 0;
  EXPECT_TRUE(clingo_symbolic_atoms_begin(atoms, nullptr, &at));
  EXPECT_TRUE(clingo_symbolic_atoms_end(atoms, &end));
  for (bool done = false; clingo_symbolic_atoms_iterator_is_equal_to(atoms, at, end, &done) && !done;) {
    clingo_symbol_t symbol = 0;
    EXPECT_TRUE(clingo_symbolic_atoms_symbol(atoms, at, &symbol));
    listing.table.push_back(symbol_text(symbol));
    EXPECT_TRUE(clingo_symbolic_atoms_next(atoms, at, &at));
  }
  ClingoSolveHandle handle(control, clingo_solve_mode_yield, "solve");
  for (;;) {
    EXPECT_TRUE(clingo_solve_handle_resume(handle.get()));
    const clingo_model_t* model = nullptr;
    EXPECT_TRUE(clingo_solve_handle_model(handle.get(), &model));
    if (model == nullptr) break;
    listing.models.emplace_back(listed_symbols(model, kShowTrueAtoms), listed_symbols(model, kShowFalseAtoms));
  }
  handle.close("close");
  return listing;
}

// The show selections split the atom table in every model, on the installed clingo, and the
// literals of every model stand in the order clingo lists them.
TEST(SolveTest, TrueAndFalseSelectionsPartitionTheAtomsInClingosOrder) {
  const char* programs[] = {
      kAlarmProgram,
      "room(kitchen). room(hall). {smoke(kitchen)}. {smoke(hall)}. hot(X) :- room(X), smoke(X).\n"
      "{fire_cause_0(X)} :- hot(X). fire(X) :- fire_cause_0(X), hot(X). b(z). a(y). b(y). {b(x)}.\n",
      "p(X) :- q(X), not r(X). q(1..3). r(2). {s(1..2)}. t :- s(1), not u. u :- s(2), not t.\n",
      "1 { sunny ; rainy } 1. wet :- rainy. {dry_cause_0}. dry :- dry_cause_0, sunny, not wet.\n",
      "{f(\"a b\", -3)}. {g(f(1), (1, 2))}. a :- b. b :- a. {c}. d :- c, not e. e :- c, not d.\n",
  };
  for (const char* text : programs) {
    SCOPED_TRACE(text);
    const ClingoListing listing = clingo_listing(text);
    const std::set<std::string> table(listing.table.begin(), listing.table.end());
    ASSERT_FALSE(listing.models.empty());
    std::set<Literals> expected;
    for (const auto& [true_atoms, false_atoms] : listing.models) {
      std::set<std::string> seen;
      for (const std::string& atom : true_atoms) EXPECT_TRUE(seen.insert(atom).second) << atom;
      for (const std::string& atom : false_atoms) EXPECT_TRUE(seen.insert(atom).second) << atom << " twice";
      EXPECT_EQ(seen, table);
      Literals literals = true_atoms;
      for (const std::string& atom : false_atoms) literals.push_back("-" + atom);
      expected.insert(literals);
    }
    const std::vector<Literals> models = literal_texts(solve(program(text), false, every_atom, RepeatedChoices::kKept));
    EXPECT_EQ(std::set<Literals>(models.begin(), models.end()), expected);
    EXPECT_EQ(models.size(), listing.models.size());
  }
}

// The guard oracle model: two rooms, a smoke source for each, fire caused in a hot room.
AspProgram guard_program() {
  return program(
      "{smoke(kitchen)}.\n{smoke(hall)}.\nroom(kitchen).\nroom(hall).\nhot(X) :- room(X), smoke(X).\n"
      "{fire_cause_0(X)} :- hot(X).\nfire(X) :- fire_cause_0(X), hot(X).\n:- not fire(kitchen).\n",
      "quorl__guard(fire_cause_0(X)) :- hot(X).\n", {{"fire_cause_0", 1}});
}

TEST(SolveTest, FalseCauseOfARoomWhoseGuardFailsIsNotWeighed) {
  const SolvedModels solved = solve(guard_program(), false, every_atom);
  for (const std::string& atom : solved.atoms) EXPECT_EQ(atom.find("quorl__guard"), std::string::npos) << atom;
  const std::set<std::string> kitchen = {"room(kitchen)",         "room(hall)",   "smoke(kitchen)", "hot(kitchen)",
                                         "fire_cause_0(kitchen)", "fire(kitchen)"};
  auto with = [&](std::set<std::string> hall) {
    hall.insert(kitchen.begin(), kitchen.end());
    return hall;
  };
  const ModelSet expected = {
      with({"-smoke(hall)", "-hot(hall)", "-fire(hall)", "[-fire_cause_0(hall)]"}),  // not free here
      with({"smoke(hall)", "hot(hall)", "fire_cause_0(hall)", "fire(hall)"}),
      with({"smoke(hall)", "hot(hall)", "-fire_cause_0(hall)", "-fire(hall)"}),
  };
  EXPECT_EQ(as_sets(literal_texts(solved)), expected);
}

// weighted_count sums over the models the product of the weights of their weighted literals.
double weighted_count(const SolvedModels& solved, const std::map<std::string, double>& weights) {
  double total = 0.0;
  for (const SolvedModel& model : solved.models) {
    double product = 1.0;
    for (const ModelLiteral& literal : model) {
      if (!literal.in_clause) continue;
      const double p = weights.at(solved.atoms[literal.atom]);
      product *= literal.negated ? 1.0 - p : p;
    }
    total += product;
  }
  return total;
}

TEST(SolveTest, GuardedModelsWeighTheTargetAsTheRulesSay) {
  const SolvedModels solved = solve(guard_program(), false, [](std::string_view atom) {
    return atom.starts_with("smoke(") || atom.starts_with("fire_cause_0(");
  });
  // P(fire(kitchen)) = P(smoke(kitchen)) * 0.7, whatever the hall does.
  for (double hall : {0.0, 0.5}) {
    SCOPED_TRACE(hall);
    const std::map<std::string, double> weights = {
        {"smoke(kitchen)", 1.0}, {"smoke(hall)", hall}, {"fire_cause_0(kitchen)", 0.7}, {"fire_cause_0(hall)", 0.7}};
    EXPECT_NEAR(weighted_count(solved, weights), 0.7, 1e-12);
  }
}

TEST(SolveTest, GuardedCauseWithoutGuardAtomIsNeverFree) {
  // c(b) is grounded by the plain rule only, so no guard atom exists for it.
  const SolvedModels solved =
      solve(program("g(a).\n{c(X)} :- g(X).\n{h}.\nc(b) :- h.\n", "quorl__guard(c(X)) :- g(X).\n", {{"c", 1}}), false,
            every_atom);
  const ModelSet expected = {{"g(a)", "c(a)", "h", "c(b)"},
                             {"g(a)", "-c(a)", "h", "c(b)"},
                             {"g(a)", "c(a)", "-h", "[-c(b)]"},
                             {"g(a)", "-c(a)", "-h", "[-c(b)]"}};
  EXPECT_EQ(as_sets(literal_texts(solved)), expected);
}

// Only instances of the guarded template c/1 have their false literal weighed by the guard: the
// atoms c and c(a,a), of the same name but another arity, are free everywhere.
TEST(SolveTest, AGuardedTemplateIsMatchedByNameAndArity) {
  const SolvedModels solved =
      solve(program("{c}.\ng(a).\n{c(X)} :- g(X).\n{c(X,X)} :- g(X).\n", "quorl__guard(c(X)) :- g(X).\n", {{"c", 1}}),
            false, every_atom);
  const std::string atoms[] = {"c", "c(a)", "c(a,a)"};
  ModelSet expected;
  for (unsigned bits = 0; bits < 8; ++bits) {
    std::set<std::string> model = {"g(a)"};
    for (unsigned k = 0; k < 3; ++k) model.insert((bits >> k) & 1 ? atoms[k] : "-" + atoms[k]);
    expected.insert(model);
  }
  EXPECT_EQ(as_sets(literal_texts(solved)), expected);
}

// Ground rules that loop through "not" are refused before solving, naming the loop's atoms in
// loop order; kept, the program is solved as it is.
TEST(SolveTest, LoopsThroughNegationAreRefusedNamingTheLoop) {
  struct Row {
    const char* name;
    const char* text;
    const char* loop;
    std::size_t kept_models;
  };
  const Row rows[] = {
      {"an atom that denies itself", "{s}.\np :- not p, s.\nt :- s.\n:- not t.\n", "p", 0},
      {"two atoms that deny each other", "{s}.\na :- not b.\nb :- not a.\nt :- a, s.\nt :- b, s.\n:- not t.\n", "a, b",
       2},
      {"a loop through a positive step", "a :- not c.\nb :- a.\nc :- b.\n", "a, c, b", 0},
      {"a loop through ground instances", "n(1..2).\nq(X) :- n(X), not q(Y), n(Y), X != Y.\n", "q(2), q(1)", 2},
      {"a choice whose guard it defeats", "{c} :- not r.\nr :- c.\n", "c, r", 1},
      {"a loop through a guarded cause", "g(k).\n{f(X)} :- g(X), not h(X).\nh(X) :- f(X).\n", "f(k), h(k)", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<SolvedModels> refused = solve_asp(program(row.text), false, every_atom, RepeatedChoices::kRefused);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(refused.error().message, std::string("Negation that is not stratified: a loop through 'not' joins the "
                                                   "atoms ") +
                                           row.loop +
                                           ", so an assignment of the sources, categories and rule causes may have no "
                                           "stable model or several");
    EXPECT_EQ(solve(program(row.text), false, every_atom, RepeatedChoices::kKept).models.size(), row.kept_models);
  }
}

// Negation that does not loop is stratified: every assignment of the choices has one stable model.
TEST(SolveTest, NegationWithoutALoopIsSolved) {
  const char* programs[] = {
      "{s}.\na :- not s.\nb :- not a.\nt :- b.\n",
      "1 { x ; y ; z } 1.\nw :- not x, not y.\n",  // the solver's own atoms for the bounds use "not"
      "n(1..3).\nr(2).\np(X) :- n(X), not r(X).\nq :- not p(1).\n",
      "{c(X)} :- n(X), not r(X).\nn(1..2).\nr(1).\nd(X) :- c(X).\n",
  };
  for (const char* text : programs) {
    SCOPED_TRACE(text);
    const Result<SolvedModels> solved = solve_asp(program(text), false, every_atom, RepeatedChoices::kRefused);
    EXPECT_TRUE(solved.ok()) << solved.error().message;
  }
}

// A stratified program has one stable model per assignment of its choices; a filter that leaves a
// choice out sees two models with the same chosen literals, which are refused naming the atoms
// that differ, or kept.
TEST(SolveTest, OneChoiceWithTwoStableModelsIsRefusedNamingWhatDiffers) {
  const AspProgram choices = program("{s}.\n{r}.\nt :- s.\nt :- r.\n:- not t.\n");
  const auto only_s = [](std::string_view atom) { return atom == "s"; };
  const Result<SolvedModels> refused = solve_asp(choices, false, only_s, RepeatedChoices::kRefused);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(refused.error().message,
            "Negation that is not stratified: one assignment of the sources, categories and rule causes has several "
            "stable models, which differ in the atoms r");
  EXPECT_EQ(solve(choices, false, only_s, RepeatedChoices::kKept).models.size(), 3u);
  // Stable models that differ in what is chosen are no repeat, whatever else they share.
  EXPECT_EQ(solve(program("{s}.\n{r}.\nt :- s.\nt :- r.\nu :- not t.\n:- u.\n"), false,
                  [](std::string_view atom) { return atom == "s" || atom == "r"; })
                .models.size(),
            3u);
}

// The hidden guard rule repeats a printed choice rule's body, so only the printed lines are
// reported, and those of a rule statement by the statement's own text.
TEST(SolveTest, GroundingErrorsNameTheRuleStatementsAndNeverTheGuards) {
  AspProgram unsafe = program(
      "r(k).\n"
      "{f_cause_0(X)} :- not r(X), not q(Y).\n"
      "f(X) :- f_cause_0(X), not r(X), not q(Y).\n"
      "g(Z) :- not r(Z).\n"
      "h(W) :- not r(W).\n",
      "quorl__guard(f_cause_0(X)) :- not r(X), not q(Y).\n", {{"f_cause_0", 1}});
  unsafe.rule_lines = {
      {1, 1, "r(k)."}, {2, 2, "f(X) <- P(0.5) if not r(X) and not q(Y)."}, {4, 1, "g(Z) if not r(Z)."}};
  const std::string message = panic_text([&] { solve_for_stop(unsafe); });
  EXPECT_EQ(message,
            "Failed to ground the ASP with Clingo.: Call to clingo_control_ground() failed (Runtime): grounding "
            "stopped because of errors\n"
            "unsafe variables in the rule \"f(X) <- P(0.5) if not r(X) and not q(Y).\": X, Y\n"
            "unsafe variables in the rule \"g(Z) if not r(Z).\": Z\n"
            "<block>:5:1-18: error: unsafe variables in:\n"
            "  h(W):-[#inc_base];not r(W).\n"
            "<block>:5:3-4: note: 'W' is unsafe");
}

// A grounding that fails only on unsafe variables of rule statements is the model's mistake: an
// error naming each rule by its line, and no stop.
TEST(SolveTest, UnsafeVariablesOfRuleStatementsAloneAreAnError) {
  AspProgram unsafe = program(
      "r(k).\n"
      "{f_cause_0(X)} :- not r(X).\n"
      "f(X) :- f_cause_0(X), not r(X).\n"
      "g(Z) :- not r(Z).\n",
      "quorl__guard(f_cause_0(X)) :- not r(X).\n", {{"f_cause_0", 1}});
  unsafe.rule_lines = {{1, 1, "r(k).", 1}, {2, 2, "f(X) <- P(0.5) if not r(X).", 3}, {4, 1, "g(Z) if not r(Z).", 7}};
  const Result<SolvedModels> refused = solve_asp(unsafe, false, every_atom, RepeatedChoices::kRefused);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(refused.error().message,
            "line 3: unsafe variables in the rule \"f(X) <- P(0.5) if not r(X).\": X\n"
            "line 7: unsafe variables in the rule \"g(Z) if not r(Z).\": Z");
}

TEST(SolveTest, VerboseListsWholeModelsBeforeGuardedLiteralsAreLeftOut) {
  DescriptorCapture output;
  static_cast<void>(solve(guard_program(), true, every_atom));
  const std::string text = output.text();
  auto count = [&](const std::string& piece) {
    std::size_t n = 0;
    for (std::size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("Found stable model: [\n"), 3u);
  EXPECT_EQ(count("\n    \"-fire_cause_0(hall)\",\n"), 2u);
  EXPECT_EQ(count("quorl__guard"), 0u);
}

TEST(SolveTest, VerboseTraceOfOneModel) {
  DescriptorCapture output;
  const SolvedModels solved =
      solve(program("{a}.\n{b}.\n:- not a.\n:- b.\n{f(\"q\\\"x\\\\\")}.\n:- not f(\"q\\\"x\\\\\").\n",
                    "quorl__guard(a) :- a.\n"),
            true, every_atom);
  EXPECT_EQ(solved.models.size(), 1u);
  EXPECT_EQ(output.text(),
            "Found stable model: [\n"
            "    \"a\",\n"
            "    \"f(\\\"q\\\\\\\"x\\\\\\\\\\\")\",\n"
            "    \"-b\",\n"
            "]\n");
}

struct FailureRow {
  const char* name;
  AspProgram program;
  std::string prefix;
  std::vector<std::string> pieces;  // what the description must hold
};

TEST(SolveTest, SolverFailuresStopWithTheStepAndClingosMessage) {
  const std::string add = "Failed to add ASP to Clingo.: ";
  const std::string ground = "Failed to ground the ASP with Clingo.: ";
  const FailureRow rows[] = {
      {"syntax error",
       program("1 { big dog ; cat } 1.\n"),
       add,
       {"Call to clingo_control_add() failed (Runtime): parsing failed", "syntax error"}},
      {"syntax error in guard rules",
       program("{a}.\n", "quorl__guard(a :- a.\n", {{"a", 0}}),
       add,
       {"Call to clingo_control_add() failed (Runtime)", "syntax error"}},
      {"unsafe variables",
       program("{fire_cause_0(X)}.\n{alarm_cause_0(Y)}.\n"),
       ground,
       {"Call to clingo_control_ground() failed (Runtime): grounding stopped because of errors", "unsafe variables",
        "'X' is unsafe", "'Y' is unsafe"}},
      {"NUL byte", program(std::string("{a}.\n\0{b}.\n", 11)), add, {"NUL byte"}},
      {"NUL byte in guard rules",
       program("{a}.\n", std::string("quorl__guard(a) :- a.\0", 22), {{"a", 0}}),
       add,
       {"NUL byte"}},
  };
  for (const FailureRow& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string message = panic_text([&] { solve_for_stop(row.program); });
    EXPECT_TRUE(message.starts_with(row.prefix)) << message;
    for (const std::string& piece : row.pieces) EXPECT_NE(message.find(piece), std::string::npos) << message;
  }
}

TEST(SolveTest, SolverMessagesDoNotReachStandardError) {
  DescriptorCapture errors(STDERR_FILENO);
  static_cast<void>(panic_text([] { solve_for_stop(program("1 { big dog } 1.\n")); }));
  static_cast<void>(panic_text([] { solve_for_stop(program("a(X) :- b.\n")); }));
  static_cast<void>(solve(program("a :- b.\n{c}.\n"), false, every_atom));  // b: an undefined atom
  EXPECT_EQ(errors.text(), "");
}

TEST(SolveTest, TwoThreadsSolveAtOnce) {
  constexpr int kRounds = 20;
  std::latch start(2);
  auto solve_rounds = [&](const char* text) {
    start.arrive_and_wait();
    std::vector<ModelSet> results;
    for (int round = 0; round < kRounds; ++round) {
      results.push_back(as_sets(literal_texts(solve(program(text), false, every_atom))));
    }
    return results;
  };
  auto alarm = std::async(std::launch::async, solve_rounds, kAlarmProgram);
  auto choices = std::async(std::launch::async, solve_rounds, "{x(1..4)}.\n");
  ASSERT_EQ(alarm.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  ASSERT_EQ(choices.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  for (const ModelSet& models : alarm.get()) EXPECT_EQ(models, alarm_oracle());
  for (const ModelSet& models : choices.get()) EXPECT_EQ(models, choice_oracle(4));
}

// expect_cancelled checks that a solve ended as cancelled.
void expect_cancelled(const Result<SolvedModels>& solved) {
  ASSERT_FALSE(solved.ok());
  EXPECT_EQ(solved.error().kind, ErrorKind::kCancelled);
}

TEST(SolveTest, ACancelMadeBeforehandEndsTheSolveCancelled) {
  Cancellation cancel;
  cancel.cancel();
  expect_cancelled(solve_asp(program(kAlarmProgram), false, every_atom, RepeatedChoices::kRefused, cancel));
}

TEST(SolveTest, ACancelInterruptsTheSearchFromAnotherThread) {
  // The first model (hard false) comes at once; the search for the next one, thirteen pigeons in
  // twelve holes, runs for minutes unless interrupted. The cancel comes once the first model has
  // been printed, while the solver searches.
  const AspProgram pigeons =
      program("{hard}.\np(1..13).\nh(1..12).\n1 { at(P,H) : h(H) } 1 :- p(P), hard.\n:- at(P,H), at(Q,H), P < Q.\n");
  Cancellation cancel;
  DescriptorCapture output;
  auto solved = std::async(std::launch::async, [&] {
    return solve_asp(
        pigeons, true, [](std::string_view atom) { return atom == "hard"; }, RepeatedChoices::kKept, cancel);
  });
  ASSERT_TRUE(testing::eventually([&] { return output.so_far().find("Found stable model") != std::string::npos; }));
  cancel.cancel();
  ASSERT_EQ(solved.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  expect_cancelled(solved.get());
}

TEST(SolveTest, LiteralTexts) {
  const std::pair<std::string, std::string> stripped[] = {{"-a", "a"}, {"a", "a"}, {"-", ""}, {"--a", "-a"}, {"", ""}};
  for (const auto& [literal, expected] : stripped) EXPECT_EQ(strip_negation(literal), expected) << literal;
  const std::pair<std::string, std::string> negated[] = {
      {"a", "-a"}, {"-a", "a"}, {"-", ""}, {"", "-"}, {"f(a,b)", "-f(a,b)"}};
  for (const auto& [atom, expected] : negated) EXPECT_EQ(negate_literal(atom), expected) << atom;
  // clang-format off
  const std::pair<std::string, std::string> canonical[] = {
      {"f(a,b)", "f(a,b)"},
      {"f(a, b)", "f(a,b)"},
      {" f( a ,\tb\r\n) ", "f(a,b)"},
      {"g(a,\xC2\xA0" "b)", "g(a,b)"},         // no-break space
      {"g(a,\xE3\x80\x80" "b)", "g(a,b)"},     // ideographic space
      {"g(\xC3\xA9, b)", "g(\xC3\xA9,b)"},     // other characters stay
      {"g(\xFF, b)", "g(\xFF,b)"},             // so does a malformed byte
      {"\t \n", ""},
      {"", ""},
  };
  // clang-format on
  for (const auto& [atom, expected] : canonical) EXPECT_EQ(canonical_atom(atom), expected) << atom;
}

}  // namespace
}  // namespace quorl
