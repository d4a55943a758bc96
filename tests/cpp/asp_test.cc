// The answer-set program of parsed models, byte for byte: the stages in order, cause counting,
// comparison definitions, source uses, categories, guarded causes and refused categories.
#include "language/asp.h"

#include <gtest/gtest.h>

#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "language/source_leaves.h"

namespace quorl {

// Lets gtest print a CauseSignature as name/arity, such as fire_cause_3/2, when a comparison of
// guarded_causes fails, instead of as raw bytes.
void PrintTo(const CauseSignature& cause, std::ostream* os) { *os << cause.name << "/" << cause.arity; }

namespace {

// The writer targets of the density and number sources as compilation makes them.
HashMap<std::string, std::vector<WriterTarget>> writer_targets_of(const ModelStatements& model) {
  // Maps each density or number source atom to one WriterTarget per comparison that the rules make
  // on it. A comparison such as temp(X) > 50.0 gives threshold 50.0 with the flag set, because the
  // flag holds op == '>'.
  HashMap<std::string, std::vector<WriterTarget>> writer_targets;
  for (const Source& source : model.sources) {
    // Sources of any other data type get no entry at all, while a density or number source with no
    // comparisons gets an empty vector.
    if (source.dtype != DataType::kDensity && source.dtype != DataType::kNumber) continue;
    std::vector<WriterTarget> targets;
    for (const Comparison& comparison : source_comparisons(model.rules, source.atom)) {
      targets.push_back(WriterTarget{comparison.threshold, comparison.op == '>', comparison.name});
    }
    // The map is keyed by atom text, so a second source with the same atom replaces the first
    // one's targets.
    writer_targets[source.atom] = std::move(targets);
  }
  return writer_targets;
}

// Parses the model, derives writer targets as compilation does, and builds the program for the
// model's first target only. Parse errors are passed through unchanged.
Result<AspProgram> program_of(std::string_view model_text) {
  Result<ModelStatements> model = parse_statements(model_text);
  if (!model) return model.error();
  // build_asp_program takes exactly one target, and front() on an empty vector is undefined, so a
  // model without a target is refused first.
  if (model->targets.empty()) return Error{ErrorKind::kRuntime, "test model without a target"};
  const auto writer_targets = writer_targets_of(*model);
  return build_asp_program(
      {model->rules, model->sources, model->categorical_sources, model->targets.front(), writer_targets});
}

// One expected program: a row name for the failure trace, the model text, and the exact program
// text the build must write.
struct ProgramRow {
  const char* name;
  const char* model;
  const char* program;
};

TEST(AspProgramTest, WritesTheProgramOfAModel) {
  // The rows pin the cause numbering. Counters are kept per head, and arguments are flattened into
  // the cause name, as alarm(h1) takes alarm_h1_cause_0 and then alarm_h1_cause_1 while alarm(h2)
  // has its own 0. When flattening makes two heads collide, they still get distinct names: a(b)
  // takes a_b_cause_1 after a_b's cause_0, and g(x,y) takes g_x_y_cause_2 while the later g(x_y)
  // takes g_x_y_cause_1.
  const ProgramRow rows[] = {
      {"two causes of one head",
       R"(burglary <- source("/s/burglary", Probability). earthquake <- source("/s/quake", Probability).
          alarm <- P(0.9) if burglary. alarm <- P(0.2) if earthquake. alarm -> target("/alarm").)",
       "{burglary}.\n"
       "{earthquake}.\n"
       "{alarm_cause_0}.\n"
       "alarm :- alarm_cause_0, burglary.\n"
       "{alarm_cause_1}.\n"
       "alarm :- alarm_cause_1, earthquake.\n"
       ":- not alarm.\n"},
      {"comparison with variables and a guarded cause",
       R"(smoke(kitchen) <- source("/smoke", Probability). temp(kitchen) <- source("/temp", Number).
          room(kitchen). fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0.
          fire(kitchen) -> target("/fire").)",
       "{smoke(kitchen)}.\n"
       "{temp_kitchen_gt_50}.\n"
       "quorl_temp_gt_50(kitchen) :- temp_kitchen_gt_50.\n"
       "room(kitchen).\n"
       "{fire_cause_0(X)} :- room(X).\n"
       "fire(X) :- fire_cause_0(X), room(X), smoke(X), quorl_temp_gt_50(X).\n"
       ":- not fire(kitchen).\n"},
      {"categories, negation and a plain rule",
       R"({sunny, rainy} <- source("/weather", Categorical). wet if rainy.
          dry <- P(0.8) if sunny and not wet. dry -> target("/dry").)",
       "1 { sunny ; rainy } 1.\n"
       "wet :- rainy.\n"
       "{dry_cause_0}.\n"
       "dry :- dry_cause_0, sunny, not wet.\n"
       ":- not dry.\n"},
      {"a plain rule between two causes does not count",
       R"(b <- source("/b", Probability). a <- P(0.5) if b. a if b. a <- P(0.4) if b. a -> target("/a").)",
       "{b}.\n"
       "{a_cause_0}.\n"
       "a :- a_cause_0, b.\n"
       "a :- b.\n"
       "{a_cause_1}.\n"
       "a :- a_cause_1, b.\n"
       ":- not a.\n"},
      {"heads differing in arguments are counted apart",
       R"(b <- source("/b", Probability). alarm(h1) <- P(0.9) if b. alarm(h2) <- P(0.8) if b.
          alarm(h1) <- P(0.7) if b. alarm(h1) -> target("/a").)",
       "{b}.\n"
       "{alarm_h1_cause_0}.\n"
       "alarm(h1) :- alarm_h1_cause_0, b.\n"
       "{alarm_h2_cause_0}.\n"
       "alarm(h2) :- alarm_h2_cause_0, b.\n"
       "{alarm_h1_cause_1}.\n"
       "alarm(h1) :- alarm_h1_cause_1, b.\n"
       ":- not alarm(h1).\n"},
      {"one definition per comparison line across rules; an ungrounded comparison has none",
       R"(temp(kitchen) <- source("/t", Number). temp(hall) <- source("/h", Density). room(kitchen).
          hot(X) if room(X) and temp(X) > 50.0. warm(X) if temp(X) > 50.0 and room(X).
          cold(X) if room(X) and heat(X) < 3. hot(kitchen) -> target("/hot").)",
       "{temp_kitchen_gt_50}.\n"
       "{temp_hall_gt_50}.\n"
       "quorl_temp_gt_50(kitchen) :- temp_kitchen_gt_50.\n"
       "quorl_temp_gt_50(hall) :- temp_hall_gt_50.\n"
       "room(kitchen).\n"
       "hot(X) :- room(X), quorl_temp_gt_50(X).\n"
       "warm(X) :- quorl_temp_gt_50(X), room(X).\n"
       "cold(X) :- room(X), quorl_heat_lt_3(X).\n"
       ":- not hot(kitchen).\n"},
      {"a source is declared when a body uses it, whatever its blanks, or when it is the target",
       R"(smoke(kitchen) <- source("/s", Probability). gas(kitchen) <- source("/g", Probability).
          dust(kitchen) <- source("/d", Boolean). fog <- source("/f", Probability).
          f(a, b) <- source("/ab", Probability). alarm <- source("/a", Probability).
          quiet <- source("/q", Probability). hum <- source("/h", Boolean). a if not gas(kitchen).
          b if smoke(Y). c if dust( kitchen ) and dust(hall) and not  f(a,b). alarm if fog. quiet if fog.
          alarm -> target("/alarm").)",
       "{smoke(kitchen)}.\n"
       "{gas(kitchen)}.\n"
       "{dust(kitchen)}.\n"
       "{fog}.\n"
       "{f(a, b)}.\n"
       "{quorl__observed(alarm)}.\n"
       "alarm :- quorl__observed(alarm).\n"
       "a :- not gas(kitchen).\n"
       "b :- smoke(Y).\n"
       "c :- dust( kitchen ), dust(hall), not  f(a,b).\n"
       "alarm :- fog.\n"
       "quiet :- fog.\n"
       ":- not alarm.\n"},
      {"sources and categories that a rule head may derive are chosen on an atom of their own",
       R"(s <- source("/s", Probability). r(k) <- source("/r", Boolean). q <- source("/q", Probability).
          {a, b} <- source("/c", Categorical). s <- P(0.5). r(X) if n(X). n(k). a if q. t if s and r(k) and q and b.
          t -> target("/t").)",
       "{quorl__observed(s)}.\n"
       "s :- quorl__observed(s).\n"
       "{quorl__observed(r(k))}.\n"
       "r(k) :- quorl__observed(r(k)).\n"
       "{q}.\n"
       "1 { quorl__observed(a) ; b } 1.\n"
       "a :- quorl__observed(a).\n"
       "{s_cause_0}.\n"
       "s :- s_cause_0.\n"
       "r(X) :- n(X).\n"
       "n(k).\n"
       "a :- q.\n"
       "t :- s, r(k), q, b.\n"
       ":- not t.\n"},
      {"atoms of another arity neither use a source nor derive it, nor leave a guard",
       R"(s <- source("/s", Probability). node(k). s(X) if node(X) and s. g(X) <- P(0.7) if s(X).
          h(X) if s(X) and node(X). g(k) -> target("/t").)",
       "{s}.\n"
       "node(k).\n"
       "s(X) :- node(X), s.\n"
       "{g_cause_0(X)} :- s(X).\n"
       "g(X) :- g_cause_0(X), s(X).\n"
       "h(X) :- s(X), node(X).\n"
       ":- not g(k).\n"},
      {"a body literal of another arity with variables is no use of a source",
       R"(s <- source("/s", Probability). n(k). t(X) if s(X) and n(X). s(k). t(k) -> target("/t").)",
       "n(k).\n"
       "t(X) :- s(X), n(X).\n"
       "s(k).\n"
       ":- not t(k).\n"},
      {"a target written with other blanks than its source",
       R"(f(a,b) <- source("/f", Boolean). f( a, b ) -> target("/f").)",
       "{f(a,b)}.\n"
       ":- not f( a, b ).\n"},
      {"rules whose causes would share an atom",
       R"(n(a). f(X) <- P(0.7) if n(X). f(Y) <- P(0.4) if n(Y). a_b <- P(0.3). a(b) <- P(0.6).
          g(x_y) <- P(0.5) if n(a). g(x,y) <- P(0.5) if n(a). g(x_y) <- P(0.2). t -> target("/t").)",
       "n(a).\n"
       "{f_cause_0(X)} :- n(X).\n"
       "f(X) :- f_cause_0(X), n(X).\n"
       "{f_cause_1(Y)} :- n(Y).\n"
       "f(Y) :- f_cause_1(Y), n(Y).\n"
       "{a_b_cause_0}.\n"
       "a_b :- a_b_cause_0.\n"
       "{a_b_cause_1}.\n"
       "a(b) :- a_b_cause_1.\n"
       "{g_x_y_cause_0}.\n"
       "g(x_y) :- g_x_y_cause_0, n(a).\n"
       "{g_x_y_cause_2}.\n"
       "g(x,y) :- g_x_y_cause_2, n(a).\n"
       "{g_x_y_cause_1}.\n"
       "g(x_y) :- g_x_y_cause_1.\n"
       ":- not t.\n"},
      {"a ground comparison, and a density source without comparisons",
       R"(level <- source("/l", Density). t(k) <- source("/t", Number). a <- source("/a", Probability).
          hot <- P(0.6) if a and t(k) > 20. hot -> target("/hot").)",
       "{t_k_gt_20}.\n"
       "{a}.\n"
       "{hot_cause_0}.\n"
       "hot :- hot_cause_0, a, t_k_gt_20.\n"
       ":- not hot.\n"},
      {"comparisons of one atom written with other blanks",
       R"(t( k ) <- source("/t", Number). room(k). hot if t(k) > 20. warm if room(X) and t(X) > 20.
          cold if t(k ) < 5. hot -> target("/hot").)",
       "{t_k_gt_20}.\n"
       "{t_k_lt_5}.\n"
       "quorl_t_gt_20(k) :- t_k_gt_20.\n"
       "room(k).\n"
       "hot :- t_k_gt_20.\n"
       "warm :- room(X), quorl_t_gt_20(X).\n"
       "cold :- t_k_lt_5.\n"
       ":- not hot.\n"},
      // A statement without a category is dropped, so that no line allows no world.
      {"categorical sources with one and with no category",
       R"({only} <- source("/o", Categorical). { , } <- source("/n", Categorical). x if only.
          x -> target("/x").)",
       "1 { only } 1.\n"
       "x :- only.\n"
       ":- not x.\n"},
      {"a guard keeps negated user literals and drops source atoms",
       R"(s(a) <- source("/s", Probability). p(X) <- P(0.5) if q(X) and not r(X) and s(X). q(a).
          p(a) -> target("/p").)",
       "{s(a)}.\n"
       "{p_cause_0(X)} :- q(X), not r(X).\n"
       "p(X) :- p_cause_0(X), q(X), not r(X), s(X).\n"
       "q(a).\n"
       ":- not p(a).\n"},
      {"only the first target is demanded",
       R"(a <- source("/a", Probability). b if a. c if a. b -> target("/b"). c -> target("/c").)",
       "{a}.\n"
       "b :- a.\n"
       "c :- a.\n"
       ":- not b.\n"},
  };
  // SCOPED_TRACE names the failing row. The ASSERT returns from the whole test, so one row that
  // fails to build hides the rows after it.
  for (const ProgramRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<AspProgram> program = program_of(row.model);
    ASSERT_TRUE(program) << program.error().message;
    // The comparison is byte for byte, so blanks, line order and the trailing newline all count.
    EXPECT_EQ(program->text, row.program);
  }
}

// Two builds from the same text must agree on the program text, the guard rules and the guarded
// causes. The model mixes two number sources with one comparison, a probability source, a
// categorical source, a guarded cause and an unguarded cause, so each stage has output to compare.
TEST(AspProgramTest, EqualInputsGiveIdenticalPrograms) {
  const char* model = R"(temp(kitchen) <- source("/t", Number). temp(hall) <- source("/h", Number).
      smoke(hall) <- source("/s", Probability). {sunny, rainy} <- source("/w", Categorical).
      fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0. room(kitchen). room(hall).
      alarm <- P(0.2) if sunny. fire(hall) -> target("/fire").)";
  const Result<AspProgram> first = program_of(model);
  const Result<AspProgram> second = program_of(model);
  ASSERT_TRUE(first && second);
  EXPECT_EQ(first->text, second->text);
  EXPECT_EQ(first->guard_rules, second->guard_rules);
  EXPECT_EQ(first->guarded_causes, second->guarded_causes);
}

// One expected result of the guard stage: the hidden guard rules as one text, and the guarded
// causes as (name, arity) pairs in the order those rules are written.
struct GuardRow {
  const char* name;
  const char* model;
  const char* guard_rules;
  std::vector<CauseSignature> guarded_causes;
};

// Each guarded cause gets one hidden rule quorl__guard(cause(vars)) :- guard. The guard keeps the
// body's non-source literals in body order, negations included. Causes whose guard would be empty
// get no rule, whether the body is only source atoms or the head is ground.
TEST(AspProgramTest, GuardedCausesGetHiddenRules) {
  // The third row shows that heads are counted apart by their variables as well as their arity.
  // fire(X) takes causes 0 and 1, fire(Y) takes 2, and fire(X, Y) takes 3 with arity 2.
  const GuardRow rows[] = {
      {"one guarded cause",
       R"(smoke(kitchen) <- source("/smoke", Probability). temp(kitchen) <- source("/temp", Number).
          room(kitchen). fire(X) <- P(0.7) if room(X) and smoke(X) and temp(X) > 50.0.
          fire(kitchen) -> target("/fire").)",
       "quorl__guard(fire_cause_0(X)) :- room(X).\n",
       {{"fire_cause_0", 1}}},
      {"guard literals in body order, negations kept",
       R"(s(a) <- source("/s", Probability). p(X) <- P(0.5) if q(X) and s(X) and not r(X). q(a).
          p(a) -> target("/p").)",
       "quorl__guard(p_cause_0(X)) :- q(X), not r(X).\n",
       {{"p_cause_0", 1}}},
      {"heads differing in their variables or their arity have causes of their own",
       R"(fire(X) <- P(0.5) if room(X). fire(Y) <- P(0.6) if hall(Y). ok(Z) <- P(0.1) if room(Z).
          fire(X) <- P(0.2) if hall(X). fire(X, Y) <- P(0.3) if room(X) and hall(Y). room(k).
          fire(k) -> target("/f").)",
       "quorl__guard(fire_cause_0(X)) :- room(X).\n"
       "quorl__guard(fire_cause_2(Y)) :- hall(Y).\n"
       "quorl__guard(ok_cause_0(Z)) :- room(Z).\n"
       "quorl__guard(fire_cause_1(X)) :- hall(X).\n"
       "quorl__guard(fire_cause_3(X, Y)) :- room(X), hall(Y).\n",
       {{"fire_cause_0", 1}, {"fire_cause_2", 1}, {"ok_cause_0", 1}, {"fire_cause_1", 1}, {"fire_cause_3", 2}}},
      {"no guard, no hidden rule",
       R"(s(a) <- source("/s", Probability). p(X) <- P(0.5) if s(X). g <- P(0.5) if s(a).
          p(a) -> target("/p").)",
       "",
       {}},
  };
  for (const GuardRow& row : rows) {
    SCOPED_TRACE(row.name);
    const Result<AspProgram> program = program_of(row.model);
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(program->guard_rules, row.guard_rules);
    EXPECT_EQ(program->guarded_causes, row.guarded_causes);
    // The guard rules are kept out of the program text entirely; the guard predicate must not
    // appear anywhere in it.
    EXPECT_EQ(program->text.find(kGuardPredicate), std::string::npos);
  }
}

// Each rule statement owns the lines written from it, one or two.
TEST(AspProgramTest, RuleLinesNameTheStatementOfEachWrittenLine) {
  // The rule "b if not\nc." spans two lines. Its recorded statement is "b if not c.", with the
  // line break read as a blank.
  const Result<AspProgram> program = program_of(
      "a <- source(\"/a\", Probability). q(k).\nb if not\nc. f(X) <- P(0.5) if q(X). g <- P(0.2) if a.\n"
      "b -> target(\"/b\").");
  ASSERT_TRUE(program) << program.error().message;
  EXPECT_EQ(program->text,
            "{a}.\n"
            "q(k).\n"
            "b :- not c.\n"
            "{f_cause_0(X)} :- q(X).\n"
            "f(X) :- f_cause_0(X), q(X).\n"
            "{g_cause_0}.\n"
            "g :- g_cause_0, a.\n"
            ":- not b.\n");
  // first is the 1-based program line where a statement's output starts, and count is how many
  // lines it wrote: 1 for a fact or plain rule, 2 for a cause (its choice line and its rule).
  struct Row {
    std::size_t first, count;
    const char* statement;
  };
  const Row expected[] = {
      {2, 1, "q(k)."}, {3, 1, "b if not c."}, {4, 2, "f(X) <- P(0.5) if q(X)."}, {6, 2, "g <- P(0.2) if a."}};
  // Checking the size first keeps the indexing below within range.
  ASSERT_EQ(program->rule_lines.size(), std::size(expected));
  for (std::size_t k = 0; k < std::size(expected); ++k) {
    SCOPED_TRACE(expected[k].statement);
    EXPECT_EQ(program->rule_lines[k].first, expected[k].first);
    EXPECT_EQ(program->rule_lines[k].count, expected[k].count);
    EXPECT_EQ(program->rule_lines[k].statement, expected[k].statement);
  }
}

// Wraps a braces text into a categorical source on /w with target x. For example, "{sunny, rainy}"
// becomes "{sunny, rainy} <- source("/w", Categorical). x -> target("/x")."; nothing derives x, so
// each program ends with ":- not x.".
std::string categorical_model(std::string_view braces) {
  return std::string(braces) + R"( <- source("/w", Categorical). x -> target("/x").)";
}

// program_with_categories builds the program of one categorical source on /w and the target x
// from records, as no model text gives categories that are not atoms.
Result<AspProgram> program_with_categories(std::vector<std::string> categories) {
  // Every input except the one categorical source and the target is left empty, so the program
  // holds only the category choice line and the target constraint.
  const std::vector<Rule> rules;
  const std::vector<Source> sources;
  const std::vector<CategoricalSource> categorical_sources{{std::move(categories), "/w"}};
  const Target target{"x", "/x"};
  const HashMap<std::string, std::vector<WriterTarget>> writer_targets;
  return build_asp_program({rules, sources, categorical_sources, target, writer_targets});
}

// Categories that are single atoms are written exactly as given, inner blanks and missing blanks
// kept, joined by " ; " inside "1 { ... } 1.".
TEST(AspProgramTest, AcceptsCategoriesThatAreAtoms) {
  const std::pair<const char*, const char*> rows[] = {
      {"{sunny, rainy}", "1 { sunny ; rainy } 1.\n"},
      {"{a(x, y), b}", "1 { a(x, y) ; b } 1.\n"},
      {"{a(x,y,z),b}", "1 { a(x,y,z) ; b } 1.\n"},
      {"{a( x ), b_2}", "1 { a( x ) ; b_2 } 1.\n"},
  };
  for (const auto& [braces, line] : rows) {
    SCOPED_TRACE(braces);
    const Result<AspProgram> program = program_of(categorical_model(braces));
    ASSERT_TRUE(program) << program.error().message;
    EXPECT_EQ(program->text, std::string(line) + ":- not x.\n");
  }
  // A record without categories (no model text gives one) writes a choice of none.
  const Result<AspProgram> none = program_with_categories({});
  ASSERT_TRUE(none) << none.error().message;
  EXPECT_EQ(none->text, "1 {  } 1.\n:- not x.\n");
}

// Each row pairs a braces text with one category that is not a single atom. The forms include a
// semicolon, a colon, two words, a comment marker, unbalanced parentheses, text after a closing
// parenthesis, a nested term and a leading minus.
TEST(AspProgramTest, RefusesCategoriesThatAreNotOneAtom) {
  // The model reader drops such a statement; the program's own check refuses the records.
  const std::pair<const char*, const char*> rows[] = {
      {"{sunny; rainy}", "sunny; rainy"},
      {"{a : b, c}", "a : b"},
      {"{big dog}", "big dog"},
      {"{a %*, *% b}", "a %*"},
      {"{a, b %*}", "b %*"},
      {"{a(x, b}", "a(x, b"},
      {"{a(x), y)}", "y)"},
      {"{a(x)y}", "a(x)y"},
      {"{a(b(c))}", "a(b(c))"},
      {"{-a}", "-a"},
  };
  for (const auto& [braces, category] : rows) {
    SCOPED_TRACE(braces);
    // read_statements, unlike parse_statements in program_of, returns the model even when it drops
    // statements, so the dropped list can be checked.
    const ModelStatements read = read_statements(categorical_model(braces));
    EXPECT_TRUE(read.categorical_sources.empty());
    EXPECT_EQ(read.dropped.size(), 1u);
    // The category goes straight to the build, past the reader, to test the build's own check.
    const Result<AspProgram> program = program_with_categories({category});
    ASSERT_FALSE(program);
    EXPECT_EQ(program.error().kind, ErrorKind::kRuntime);
    // Errors of this kind read "Failed to add ASP to Clingo.: " followed by the detail, which
    // names both the category and the source path.
    EXPECT_EQ(program.error().message, std::string("Failed to add ASP to Clingo.: the category \"") + category +
                                           "\" of the categorical source \"/w\" is not one atom");
  }
}

TEST(AspProgramTest, RefusesANulByte) {
  // The length argument keeps the NUL inside the string; a plain string literal would end at it
  // and give "a".
  const Result<AspProgram> from_category = program_with_categories({std::string("a\0b", 3)});
  ASSERT_FALSE(from_category);
  EXPECT_EQ(from_category.error().message, "Failed to add ASP to Clingo.: the program text holds a NUL byte");

  const std::vector<Rule> rules;
  const std::vector<Source> sources;
  const std::vector<CategoricalSource> categorical_sources;
  // Checks the second path into the text: a NUL in the target atom is refused with the same kind
  // and message as a NUL in a category.
  const Target target{std::string("x\0y", 3), "/x"};
  const HashMap<std::string, std::vector<WriterTarget>> writer_targets;
  const Result<AspProgram> from_target =
      build_asp_program({rules, sources, categorical_sources, target, writer_targets});
  ASSERT_FALSE(from_target);
  EXPECT_EQ(from_target.error().kind, ErrorKind::kRuntime);
  EXPECT_EQ(from_target.error().message, "Failed to add ASP to Clingo.: the program text holds a NUL byte");
}

}  // namespace
}  // namespace quorl
