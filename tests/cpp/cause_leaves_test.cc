/*
 * Checks how probabilistic rules become pairs of leaves in the channel manager. setup_rule_leaves
 * gives each probabilistic rule with a ground head a cause leaf holding its probability and a
 * negated twin holding the complement, both in the semiring's form, and files the cause under a
 * parameter group named by predicate and index. CauseTemplates matches instance atoms of rules
 * whose heads hold variables. setup_grounded_cause_leaves adds a pair, once per atom, for each
 * instance met in given stable models, into the same groups. Each test parses its model into a
 * fresh runtime through parsed_runtime.
 */
#include "language/cause_leaves.h"

#include <gtest/gtest.h>

#include <cmath>

#include "language/source_leaves.h"
#include "test_models.h"
#include "test_runtime.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::kInf;
using testing::LanesNear;
using testing::parsed_runtime;
using testing::semiring_values;

using Strings = std::vector<std::string>;

TEST(RuleLeavesTest, TheAlarmModelGetsTwoCausePairsAfterItsSourcesAndOneGroupEach) {
  auto runtime = parsed_runtime<Fuzzy>(testing::Burglary::kModel);
  // Sources are set up before rules so that their leaves take the first indices.
  for (const Source& source : runtime->sources) ASSERT_TRUE(setup_source_leaves(*runtime, source).ok());
  setup_rule_leaves(*runtime);
  EXPECT_EQ(runtime->channel_manager.leaf_names(),
            (Strings{"burglary", "-burglary", "earthquake", "-earthquake", "alarm_cause_0", "-alarm_cause_0",
                     "alarm_cause_1", "-alarm_cause_1"}));
  // Leaves 0 to 3 are the sources' pairs, so the rule pairs start at index 4. Fuzzy keeps plain
  // probabilities, giving 0.9, 0.1, 0.2 and 0.8.
  const auto values = semiring_values(runtime->channel_manager);
  EXPECT_EQ(std::vector(values.begin() + 4, values.end()),
            (std::vector<std::vector<double>>{{0.9}, {1.0 - 0.9}, {0.2}, {1.0 - 0.2}}));
  // Each probabilistic rule of alarm has its own index, so the two causes land in separate groups,
  // alarm#0 and alarm#1.
  EXPECT_EQ(runtime->parameter_groups,
            (ParameterGroups{{"alarm#0", {"alarm_cause_0"}}, {"alarm#1", {"alarm_cause_1"}}}));
  // None of the eight new leaves has an update frequency yet.
  EXPECT_EQ(runtime->channel_manager.leaf_frequencies(), std::vector<double>(8, 0.0));
}

// The pair of one rule of probability p over two lanes, in each semiring's own form.
TEST(RuleLeavesTest, ACausePairHoldsTheProbabilityAndItsComplementInEachSemiring) {
  struct Row {
    const char* p;
    SemiringTag tag;
    double cause, twin;
  };
  // LogProb and MaxProduct hold the natural log, so p of 0 gives minus infinity and p of 1 gives
  // 0. Boolean holds 1 for 0.9 and 0 for its complement, and 0 and 1 for p of 0.
  const Row rows[] = {
      {"0.9", SemiringTag::kLogProb, std::log(0.9), std::log(1.0 - 0.9)},
      {"0.9", SemiringTag::kMaxProduct, std::log(0.9), std::log(1.0 - 0.9)},
      {"0.9", SemiringTag::kFuzzy, 0.9, 1.0 - 0.9},
      {"0.9", SemiringTag::kBoolean, 1.0, 0.0},
      {"0.0", SemiringTag::kLogProb, -kInf, 0.0},
      {"1.0", SemiringTag::kLogProb, 0.0, -kInf},
      {"0.0", SemiringTag::kBoolean, 0.0, 1.0},
  };
  for (const Row& row : rows) {
    visit_semiring(row.tag, [&]<class S>(S) {
      SCOPED_TRACE(std::string(S::name) + " " + row.p);
      // The 2 asks for two lanes, and each expected value is checked on both.
      auto runtime = parsed_runtime<S>(std::string("a <- P(") + row.p + ") if b.", 2);
      setup_rule_leaves(*runtime);
      EXPECT_EQ(runtime->channel_manager.leaf_names(), (Strings{"a_cause_0", "-a_cause_0"}));
      // The circuit's leaves are read under its lock.
      auto circuit = runtime->channel_manager.reactive_circuit->lock();
      EXPECT_TRUE(LanesNear(circuit->leafs().at(0).value, {row.cause, row.cause}, 1e-12));
      EXPECT_TRUE(LanesNear(circuit->leafs().at(1).value, {row.twin, row.twin}, 1e-12));
    });
  }
  // Under ProbGradient the pair has one lane until the gradient lanes are added.
  auto runtime = parsed_runtime<ProbGradient>("a <- P(0.9) if b.");
  setup_rule_leaves(*runtime);
  EXPECT_EQ(semiring_values(runtime->channel_manager), (std::vector<std::vector<double>>{{0.9}, {1.0 - 0.9}}));
}

TEST(RuleLeavesTest, GroundHeadsAreCountedByTheirWholeTextAndGroupedByPredicate) {
  auto runtime = parsed_runtime<Fuzzy>(
      "alarm(h1) <- P(0.9) if a.\n"
      "alarm(h1) if c.\n"
      "alarm(h2) <- P(0.8) if b.\n"
      "alarm(h1) <- P(0.3) if b.\n"
      "fire(X) <- P(0.7) if a(X).\n"
      "quiet if a.\n");
  // Counting goes by the whole head text: alarm(h1) takes causes 0 and 1, alarm(h2) its own 0, and
  // the rule without P takes no index. fire(X) has a variable in its head and gets no leaf here.
  // Groups join by predicate and index, so alarm#0 holds both heads' cause 0.
  setup_rule_leaves(*runtime);
  EXPECT_EQ(runtime->channel_manager.leaf_names(),
            (Strings{"alarm_h1_cause_0", "-alarm_h1_cause_0", "alarm_h2_cause_0", "-alarm_h2_cause_0",
                     "alarm_h1_cause_1", "-alarm_h1_cause_1"}));
  EXPECT_EQ(runtime->parameter_groups, (ParameterGroups{{"alarm#0", {"alarm_h1_cause_0", "alarm_h2_cause_0"}},
                                                        {"alarm#1", {"alarm_h1_cause_1"}}}));
}

TEST(RuleLeavesTest, AModelWithoutProbabilisticRulesHasNoGroups) {
  auto runtime = parsed_runtime<LogProb>("a if b. c if not a.");
  setup_rule_leaves(*runtime);
  EXPECT_TRUE(runtime->channel_manager.leaf_names().empty());
  EXPECT_TRUE(runtime->parameter_groups.empty());
}

// Heads that differ only in their variables would share a name: the later takes the next free one.
TEST(CauseTemplatesTest, EveryRuleWithVariablesInItsHeadHasATemplateOfItsOwn) {
  // The two fire(X) rules take indices 0 and 1, so fire(Y), whose cause 0 would clash with
  // fire(X)'s, ends at index 2, with group fire#2 to match. smoke has no probability and alarm's
  // head is ground, so neither yields a template.
  const auto runtime = parsed_runtime<LogProb>(
      "fire(X) <- P(0.7) if a(X).\n"
      "fire(Y) <- P(0.4) if b(Y).\n"
      "fire(X) <- P(0.1) if c(X).\n"
      "smoke(X, Y) if fire(X).\n"
      "alarm <- P(0.9) if a.\n");
  const CauseTemplates templates(runtime->rules);
  ASSERT_FALSE(templates.empty());
  struct Row {
    const char* atom;
    const char* name;  // nullptr: no match
    double probability;
    const char* group;
  };
  // Only the exact name followed by arguments of the template's arity matches. A longer index, a
  // suffix, a prefix or another count of arguments gives nullptr.
  const Row rows[] = {
      {"fire_cause_0(kitchen)", "fire_cause_0", 0.7, "fire#0"},
      {"fire_cause_1(a)", "fire_cause_1", 0.1, "fire#1"},
      // An instance has the template's arity: fire_cause_0 alone is another atom.
      {"fire_cause_0", nullptr, 0, ""},
      {"fire_cause_1(a,b)", nullptr, 0, ""},
      {"fire_cause_2(kitchen)", "fire_cause_2", 0.4, "fire#2"},
      {"fire_cause_01(a)", nullptr, 0, ""},
      {"fire_cause_0x", nullptr, 0, ""},
      {"xfire_cause_0(a)", nullptr, 0, ""},
      {"alarm_cause_0", nullptr, 0, ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.atom);
    const CauseTemplate* found = templates.match(row.atom);
    if (row.name == nullptr) {
      EXPECT_EQ(found, nullptr);
      continue;
    }
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->name, row.name);
    EXPECT_EQ(found->probability, row.probability);
    EXPECT_EQ(found->group, row.group);
  }
  // Ground probabilistic rules and variable heads without P give no templates.
  EXPECT_TRUE(CauseTemplates(parsed_runtime<LogProb>("alarm <- P(0.9) if a. f(X) if g(X).")->rules).empty());
}

// Stable models given by hand: chosen atoms and the literals of each model.
SolvedModels solved(Strings atoms, std::vector<SolvedModel> models) {
  // Each literal pairs an index into atoms with a flag, which the test below sets to true for a
  // literal met negated.
  return SolvedModels{std::move(atoms), std::move(models)};
}

TEST(GroundedCauseLeavesTest, InstancesGetPairsInTheOrderFirstMetOncePerAtom) {
  auto runtime = parsed_runtime<LogProb>(
      "fire <- P(0.5) if a.\n"
      "fire(X) <- P(0.7) if b(X).\n"
      "smoke(X) <- P(0.2) if fire(X).\n"
      "flood(X) <- P(0.3) if b(X).\n");
  // setup_rule_leaves runs first, so the ground rule's pair fire_cause_0 leads the leaf list.
  setup_rule_leaves(*runtime);
  const CauseTemplates templates(runtime->rules);
  // Leaves follow the first meeting across the models, negated literals included: model one meets
  // hall, and model two meets kitchen, then smoke(hall). b(kitchen) and the bare fire_cause_0 are
  // no instances, and the empty model adds nothing.
  const SolvedModels models =
      solved({"fire_cause_0(kitchen)", "b(kitchen)", "fire_cause_0(hall)", "smoke_cause_0(hall)", "fire_cause_0"},
             {
                 {{1, false}, {2, true}},  // hall is met negated only
                 {{0, false}, {3, false}, {2, true}},
                 {{0, false}, {4, false}},  // the ground rule's cause is no instance: no arguments
                 {},
             });
  setup_grounded_cause_leaves(*runtime, templates, models);
  EXPECT_EQ(
      runtime->channel_manager.leaf_names(),
      (Strings{"fire_cause_0", "-fire_cause_0", "fire_cause_0(hall)", "-fire_cause_0(hall)", "fire_cause_0(kitchen)",
               "-fire_cause_0(kitchen)", "smoke_cause_0(hall)", "-smoke_cause_0(hall)"}));
  // The values are compared as probabilities even under LogProb: ground 0.5 and 0.5, fire
  // instances 0.7 and 0.3, smoke 0.2 and 0.8.
  const auto values = runtime->channel_manager.leaf_values();
  const double expected[] = {0.5, 0.5, 0.7, 0.3, 0.7, 0.3, 0.2, 0.8};
  for (std::size_t i = 0; i < values.size(); ++i) EXPECT_NEAR(values[i].at(0), expected[i], 1e-15) << i;
  // flood's template has no instance: no leaves and no group.
  EXPECT_EQ(runtime->parameter_groups,
            (ParameterGroups{{"fire#0", {"fire_cause_0", "fire_cause_0(hall)", "fire_cause_0(kitchen)"}},
                             {"smoke#0", {"smoke_cause_0(hall)"}}}));
}

TEST(GroundedCauseLeavesTest, WithoutTemplatesNothingIsAdded) {
  auto runtime = parsed_runtime<Boolean>("fire <- P(0.5) if a.\n");
  // The only rule is ground, so no template exists and the model's fire_cause_0 adds nothing.
  // setup_rule_leaves is not called here, which leaves the manager empty.
  setup_grounded_cause_leaves(*runtime, CauseTemplates(runtime->rules), solved({"fire_cause_0"}, {{{0, false}}}));
  EXPECT_TRUE(runtime->channel_manager.leaf_names().empty());
  EXPECT_TRUE(runtime->parameter_groups.empty());
}

}  // namespace
}  // namespace quorl
