#include "language/runtime_gradients.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "circuit_builder.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::kNaN;
using testing::LanesEqual;
using testing::LanesNear;

using NamedProbabilities = std::vector<std::pair<std::string, double>>;

// A ProbGradient runtime holding the given leaves in the gradient layout (leaves + 1 lanes) and
// the given parameter groups; no statements, no threads.
std::unique_ptr<Quorl<ProbGradient>> runtime_with(const NamedProbabilities& leaves, ParameterGroups groups) {
  auto runtime = std::make_unique<Quorl<ProbGradient>>();
  for (const auto& [name, p] : leaves) runtime->channel_manager.add_named_leaf(name, Vector{p});
  runtime->value_size = runtime->channel_manager.reactive_circuit->lock()->give_gradient_lanes();
  runtime->parameter_groups = std::move(groups);
  return runtime;
}

std::vector<double> probabilities(Quorl<ProbGradient>& runtime) {
  std::vector<double> lane0;
  for (const Leaf<ProbGradient>& leaf : runtime.channel_manager.reactive_circuit->lock()->leafs()) {
    lane0.push_back(leaf.value[0]);
  }
  return lane0;
}

// --- collect_source_gradients ----------------------------------------------------------------

std::unique_ptr<Quorl<ProbGradient>> sources_runtime() {
  auto runtime = std::make_unique<Quorl<ProbGradient>>();
  runtime->sources = {
      {"burglary", "/s/burglary", DataType::kProbability},
      {"temp(kitchen)", "/temp", DataType::kNumber},
      {"alarm_on", "/alarm_on", DataType::kBoolean},
      {"height", "/height", DataType::kDensity},  // no comparison concerns it
      {"shadow", "/shared", DataType::kDensity},
      {"burglary", "/second", DataType::kBoolean},
  };
  runtime->categorical_sources = {{{"sunny", "rainy", "foggy"}, "/weather"}, {{"cat"}, "/shared"}};
  runtime->writer_targets["temp(kitchen)"] = {{50.0, true, "temp_kitchen_gt_50"}, {10.0, false, "temp_kitchen_lt_10"}};
  return runtime;
}

struct SourceRow {
  const char* name;
  std::optional<SourceGradients> expected;  // nothing: no source has the name
};

// Rows print as their names, so that test names hold no addresses.
void PrintTo(const SourceRow& row, std::ostream* out) { *out << '"' << row.name << '"'; }

class CollectSourceGradientsTest : public ::testing::TestWithParam<SourceRow> {};

TEST_P(CollectSourceGradientsTest, PicksTheLeavesOfTheFirstMatchingSource) {
  const auto runtime = sources_runtime();
  // Each leaf's derivative less its twin's, where the twin has one: the derivative by the
  // probability the two share. Categories have no twin, so "-sunny" is no term of theirs.
  const LeafGradients gradients{{"burglary", 0.5},
                                {"-burglary", 0.75},
                                {"temp_kitchen_gt_50", 0.25},
                                {"-temp_kitchen_gt_50", 1.0},
                                {"sunny", 1.0},
                                {"-sunny", 8.0},
                                {"rainy", 2.0},
                                {"alarm_on", -1.5},
                                {"cat", 9.0},
                                {"-temp_kitchen_lt_10", 6.0},
                                {"shadow", 4.0},
                                {"unrelated", 3.0}};
  EXPECT_EQ(collect_source_gradients(*runtime, gradients, GetParam().name), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    ByAtomAndTopic, CollectSourceGradientsTest,
    ::testing::Values(SourceRow{"burglary", {{{"burglary", -0.25}}}}, SourceRow{"/s/burglary", {{{"burglary", -0.25}}}},
                      // comparison leaves in compile order; the one without a gradient of its own is
                      // left out, though its twin has one
                      SourceRow{"temp(kitchen)", {{{"temp_kitchen_gt_50", -0.75}}}},
                      SourceRow{"/temp", {{{"temp_kitchen_gt_50", -0.75}}}},
                      // no twin in the gradients: the leaf's own
                      SourceRow{"alarm_on", {{{"alarm_on", -1.5}}}},
                      SourceRow{"/weather", {{{"sunny", 1.0}, {"rainy", 2.0}}}},
                      // a density source names no atom leaf
                      SourceRow{"/height", SourceGradients{}}, SourceRow{"height", SourceGradients{}},
                      // the typed source comes first and decides, though it yields nothing
                      SourceRow{"/shared", SourceGradients{}}, SourceRow{"/second", {{{"burglary", -0.25}}}},
                      // no source: a category atom is no name of its source, nor a twin or a leaf's
                      // name that no source has
                      SourceRow{"sunny", std::nullopt}, SourceRow{"unrelated", std::nullopt},
                      SourceRow{"-burglary", std::nullopt}, SourceRow{"", std::nullopt},
                      SourceRow{"Burglary", std::nullopt}));

// --- apply_parameter_gradients: one step per group -------------------------------------------

struct StepRow {
  const char* label;
  NamedProbabilities leaves;
  ParameterGroups groups;
  LeafGradients gradients;
  double lr;
  std::optional<std::vector<std::string>> parameters;
  std::vector<double> expected;  // lane 0 of every leaf afterwards
};

void PrintTo(const StepRow& row, std::ostream* out) { *out << row.label; }

class ApplyParameterGradientsTest : public ::testing::TestWithParam<StepRow> {};

TEST_P(ApplyParameterGradientsTest, TakesOneSharedClampedStepPerGroup) {
  const StepRow& row = GetParam();
  auto runtime = runtime_with(row.leaves, row.groups);
  ASSERT_TRUE(apply_parameter_gradients(*runtime, row.gradients, row.lr, 1.0, row.parameters, 5.0).ok());
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(probabilities(*runtime))), row.expected, 1e-12));
}

const NamedProbabilities kTwoRules{{"a0", 0.9}, {"-a0", 0.1}, {"b0", 0.4}, {"-b0", 0.6}};
const ParameterGroups kTwoGroups{{"alarm#0", {"a0"}}, {"b#0", {"b0"}}};
const NamedProbabilities kGroundings{{"f(k)", 0.5}, {"-f(k)", 0.5}, {"f(h)", 0.5}, {"-f(h)", 0.5}};
const ParameterGroups kFireGroup{{"fire#0", {"f(k)", "f(h)"}}};

// clang-format off
INSTANTIATE_TEST_SUITE_P(
    Steps, ApplyParameterGradientsTest,
    ::testing::Values(
        // 0.9 - 2 * 0.1 = 0.7; the group without a gradient keeps its value
        StepRow{"one group", kTwoRules, kTwoGroups, {{"a0", 2.0}}, 0.1, std::nullopt, {0.7, 0.3, 0.4, 0.6}},
        // G = 0.5 + 0.25, one p' = 0.5 - 0.075 for every grounding
        StepRow{"groundings", kGroundings, kFireGroup, {{"f(k)", 0.5}, {"f(h)", 0.25}}, 0.1, std::nullopt,
                {0.425, 0.575, 0.425, 0.575}},
        // no gradient: drifted groundings come back to the first one's value
        StepRow{"drifted", {{"f(k)", 0.8}, {"-f(k)", 0.2}, {"f(h)", 0.3}, {"-f(h)", 0.7}}, kFireGroup, {}, 0.1,
                std::nullopt, {0.8, 0.2, 0.8, 0.2}},
        StepRow{"compiled above one", {{"c", 1.5}, {"-c", -0.5}}, {{"c#0", {"c"}}}, {}, 0.1, std::nullopt, {1.0, 0.0}},
        StepRow{"clamped at 0", {{"c", 0.1}, {"-c", 0.9}}, {{"c#0", {"c"}}}, {{"c", 5.0}}, 0.1, std::nullopt,
                {0.0, 1.0}},
        StepRow{"clamped at 1", {{"c", 0.9}, {"-c", 0.1}}, {{"c#0", {"c"}}}, {{"c", -20.0}}, 0.1, std::nullopt,
                {1.0, 0.0}},
        StepRow{"NaN rate", kTwoRules, kTwoGroups, {}, kNaN, std::nullopt, {kNaN, kNaN, kNaN, kNaN}},
        StepRow{"NaN gradient", kTwoRules, kTwoGroups, {{"b0", kNaN}}, 0.1, std::nullopt, {0.9, 0.1, kNaN, kNaN}},
        StepRow{"no parameters", kTwoRules, kTwoGroups, {{"a0", 2.0}, {"b0", 1.0}}, 0.1,
                std::vector<std::string>{}, {0.9, 0.1, 0.4, 0.6}},
        StepRow{"chosen group", kTwoRules, kTwoGroups, {{"a0", 2.0}, {"b0", 1.0}}, 0.1,
                std::vector<std::string>{"b#0"}, {0.9, 0.1, 0.3, 0.7}},
        // a twin's gradient counts against its leaf's: G = 0.5 - 1.5 for a0, 0.9 + 0.1 = 1.0;
        // names in no group move nothing
        StepRow{"twins", kTwoRules, kTwoGroups, {{"a0", 0.5}, {"-a0", 1.5}, {"-b0", 1.0}, {"x", 1.0}, {"-x", 1.0}},
                0.05, std::nullopt, {0.95, 0.05, 0.45, 0.55}},
        // equal partials of a leaf and its twin: no net derivative, no step
        StepRow{"twins cancel", kTwoRules, kTwoGroups, {{"a0", 0.8}, {"-a0", 0.8}}, 0.1, std::nullopt,
                {0.9, 0.1, 0.4, 0.6}},
        // G sums over the groundings, each less its twin: (0.5 - 0.25) + (0.25 - 1.0) = -0.5
        StepRow{"groundings and twins", kGroundings, kFireGroup,
                {{"f(k)", 0.5}, {"-f(k)", 0.25}, {"f(h)", 0.25}, {"-f(h)", 1.0}}, 0.1, std::nullopt,
                {0.55, 0.45, 0.55, 0.45}},
        // a group whose first name is no leaf is skipped whole
        StepRow{"first name missing", kGroundings, {{"fire#0", {"f(x)", "f(k)"}}}, {{"f(k)", 1.0}}, 0.1,
                std::nullopt, {0.5, 0.5, 0.5, 0.5}},
        // a later name without a leaf is passed over, a leaf without twin is still set
        StepRow{"partial group", {{"f(k)", 0.5}, {"-f(k)", 0.5}, {"f(h)", 0.2}}, {{"fire#0", {"f(k)", "f(x)", "f(h)"}}},
                {{"f(k)", 1.0}}, 0.1, std::nullopt, {0.4, 0.6, 0.4}},
        // a name borne by two leaves stands for the later one
        StepRow{"repeated name", {{"c", 0.2}, {"c", 0.6}, {"-c", 0.4}}, {{"c#0", {"c"}}}, {{"c", 1.0}}, 0.1,
                std::nullopt, {0.2, 0.5, 0.5}}),
    [](const ::testing::TestParamInfo<StepRow>& row) {
      std::string name = row.param.label;
      for (char& c : name) {
        if (c == ' ') c = '_';
      }
      return name;
    });
// clang-format on

TEST(ApplyParameterGradientsTest, UnknownKeysAreRefusedByNameAndNoGroupSteps) {
  struct Row {
    std::vector<std::string> parameters;
    ParameterGroups groups;
    const char* message;
  };
  const Row rows[] = {
      {{"b#1"}, kTwoGroups, "No parameter group 'b#1'; the groups are 'alarm#0', 'b#0'"},
      // the known key of the same call does not step either; each unknown key is named once
      {{"b#0", "alarm", "b#1", "alarm", ""},
       kTwoGroups,
       "No parameter groups 'alarm', 'b#1', ''; the groups are 'alarm#0', 'b#0'"},
      {{"a#0"}, {}, "No parameter group 'a#0'; the model has no parameter groups"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.message);
    auto runtime = runtime_with(kTwoRules, row.groups);
    const Status refused =
        apply_parameter_gradients(*runtime, {{"a0", 2.0}, {"b0", 1.0}}, 0.1, 1.0, row.parameters, 5.0);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kRuntime);
    EXPECT_EQ(refused.error().message, row.message);
    EXPECT_EQ(probabilities(*runtime), (std::vector<double>{0.9, 0.1, 0.4, 0.6}));
    EXPECT_FALSE(runtime->channel_manager.reactive_circuit->is_poisoned());
  }
}

TEST(ApplyParameterGradientsTest, RebuildsTheGradientLanesOfEveryLeafItSets) {
  auto runtime = runtime_with(kTwoRules, kTwoGroups);
  ASSERT_TRUE(apply_parameter_gradients(*runtime, {{"a0", 2.0}}, 0.1, 1.0, std::nullopt, 5.0).ok());
  auto circuit = runtime->channel_manager.reactive_circuit->lock();
  EXPECT_TRUE(LanesNear(circuit->leafs()[0].value, {0.7, 1.0, 0.0, 0.0, 0.0}, 1e-12));
  EXPECT_TRUE(LanesNear(circuit->leafs()[1].value, {0.3, 0.0, 1.0, 0.0, 0.0}, 1e-12));
  EXPECT_TRUE(LanesEqual(circuit->leafs()[2].value, {0.4, 0.0, 0.0, 1.0, 0.0}));
}

// Marks the nodes 10 + i as dependents of leaf i.
void give_dependents(Quorl<ProbGradient>& runtime) {
  auto circuit = runtime.channel_manager.reactive_circuit->lock();
  testing::CircuitBuilder build(*circuit);
  for (std::uint32_t i = 0; i < circuit->leafs().size(); ++i) build.set_dependents(i, {10 + i});
}

TEST(ApplyParameterGradientsTest, StepsSmallerThanTheObservationsToleranceAreWritten) {
  auto runtime = runtime_with(kTwoRules, kTwoGroups);
  give_dependents(*runtime);
  // 0.9 - 0.005 * 0.1 = 0.8995, within 0.001 of the stored value, and so is its twin's change:
  // a step all the same.
  ASSERT_TRUE(apply_parameter_gradients(*runtime, {{"a0", 0.005}}, 0.1, 1.0, std::nullopt, 5.0).ok());
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(probabilities(*runtime))), {0.8995, 0.1005, 0.4, 0.6}, 1e-15));
  EXPECT_EQ(runtime->channel_manager.reactive_circuit->lock()->invalid_nodes(), (HashSet<std::uint32_t>{10, 11}));

  // A zero step leaves every value equal (twins hold 1 - p, as compiling and writers make them):
  // nothing changes, nothing is marked or timed.
  auto unmoved = runtime_with({{"a0", 0.9}, {"-a0", 1.0 - 0.9}, {"b0", 0.4}, {"-b0", 1.0 - 0.4}}, kTwoGroups);
  give_dependents(*unmoved);
  ASSERT_TRUE(apply_parameter_gradients(*unmoved, {{"a0", 0.5}, {"-a0", 0.5}}, 0.1, 1.0, std::nullopt, 6.0).ok());
  EXPECT_EQ(probabilities(*unmoved), (std::vector<double>{0.9, 1.0 - 0.9, 0.4, 1.0 - 0.4}));
  auto circuit = unmoved->channel_manager.reactive_circuit->lock();
  EXPECT_TRUE(circuit->invalid_nodes().empty());
  for (const auto& leaf : circuit->leafs()) EXPECT_FALSE(leaf.filter.last_timestamp().has_value());
}

TEST(ApplyParameterGradientsTest, ManySmallStepsAddUp) {
  // 100 steps of 0.0005 * 0.6: 0.5 - 0.03, where each step alone is far within the tolerance.
  auto runtime = runtime_with({{"c", 0.5}, {"-c", 0.5}}, {{"c#0", {"c"}}});
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(apply_parameter_gradients(*runtime, {{"c", 0.8}, {"-c", 0.2}}, 0.0005, 1.0, std::nullopt, i).ok());
  }
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(probabilities(*runtime))), {0.47, 0.53}, 1e-12));
}

TEST(ApplyParameterGradientsTest, ALeafAndItsTwinAreDecidedOnceForThePair) {
  // The leaf needs no change, its drifted twin does: both take their values and mark.
  auto runtime = runtime_with({{"c", 0.5}, {"-c", 0.3}}, {{"c#0", {"c"}}});
  give_dependents(*runtime);
  ASSERT_TRUE(apply_parameter_gradients(*runtime, {}, 0.1, 1.0, std::nullopt, 5.0).ok());
  EXPECT_EQ(probabilities(*runtime), (std::vector<double>{0.5, 0.5}));
  auto circuit = runtime->channel_manager.reactive_circuit->lock();
  EXPECT_EQ(circuit->invalid_nodes(), (HashSet<std::uint32_t>{10, 11}));
}

TEST(ApplyParameterGradientsTest, ReadsEveryProbabilityBeforeItWritesAny) {
  // The second group's first name is the first group's: it steps from the stored 0.5, not from
  // what the first group writes.
  auto runtime = runtime_with({{"c", 0.5}, {"-c", 0.5}}, {{"c#0", {"c"}}, {"c#1", {"c"}}});
  ASSERT_TRUE(apply_parameter_gradients(*runtime, {{"c", 1.0}}, 0.1, 1.0, std::nullopt, 5.0).ok());
  EXPECT_TRUE(LanesNear(Vector(std::span<const double>(probabilities(*runtime))), {0.4, 0.6}, 1e-12));
}

}  // namespace
}  // namespace quorl
