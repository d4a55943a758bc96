/*
 * Checks the gradient path of a ProbGradient circuit: gradient_update evaluates the targets and
 * unpacks each one's lanes into a probability and per-leaf gradients keyed by leaf name, and the
 * fit functions move leaf probabilities against those gradients. Lane 0 of a value holds the
 * probability and lane k+1 the gradient with respect to leaf k, so a circuit of eight leaves needs
 * nine lanes. A reactive update reports only targets whose nodes were marked invalid. Fitting
 * marks a leaf's nodes only when its value actually changes, so a fit followed by a reactive
 * update shows the new probabilities. gradient_step is p minus lr times gradient times loss,
 * clamped to [0, 1], with NaN passed through.
 */
#include "circuit/fitting.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "circuit_builder.h"
#include "test_models.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::Burglary;
using testing::CircuitBuilder;
using testing::kNaN;
using testing::LanesEqual;

// Indexed by leaf: each atom comes before its complement, and the gradients are checked against
// these names in this order.
const char* const kBurglaryNames[] = {"b", "-b", "e", "-e", "c1", "-c1", "c2", "-c2"};

// The burglary model under ProbGradient: eight leaves named as a compiled model names them, with
// nine lanes, and the target "/alarm".
ReactiveCircuit<ProbGradient> burglary_circuit(double pb, double pe) {
  ReactiveCircuit<ProbGradient> circuit(9);
  CircuitBuilder build(circuit);
  const std::vector<double> atoms = Burglary::atoms(pb, pe);
  for (std::size_t leaf = 0; leaf < 8; ++leaf) {
    // Even leaves take the atom's probability and odd leaves its complement; leaf / 2 picks the
    // atom, so leaves 2 and 3 are e and -e.
    const double p = leaf % 2 == 0 ? atoms[leaf / 2] : 1.0 - atoms[leaf / 2];
    build.add_leaf(Vector::filled(9, p), kBurglaryNames[leaf]);
  }
  EXPECT_TRUE(circuit.add_products(Burglary::rows(), "/alarm").ok());
  return circuit;
}

// The result must hold only "/alarm", its probability and its eight gradients in leaf order, each
// to within 1e-12 of the model's closed form.
void expect_burglary_gradients(const GradientResult& result, double pb, double pe) {
  ASSERT_EQ(result.size(), 1u);
  const TargetGradients& alarm = result.at("/alarm");
  EXPECT_NEAR(alarm.probability, Burglary::alarm(pb, pe), 1e-12);
  const std::vector<double> expected = Burglary::gradients(pb, pe);
  ASSERT_EQ(alarm.gradients.size(), 8u);
  for (std::size_t i = 0; i < 8; ++i) {
    SCOPED_TRACE(kBurglaryNames[i]);
    EXPECT_EQ(alarm.gradients[i].first, kBurglaryNames[i]);
    EXPECT_NEAR(alarm.gradients[i].second, expected[i], 1e-12);
  }
}

TEST(GradientUpdateTest, UnpacksProbabilityAndGradientsByLeafName) {
  ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
  // The first update reports the target because the new circuit's nodes all start out needing
  // evaluation.
  Result<GradientResult> first = gradient_update(circuit, false);
  ASSERT_TRUE(first.ok()) << first.error().message;
  expect_burglary_gradients(*first, 0.3, 0.6);

  // Reactive: nothing changed, nothing reported; full: every target again.
  Result<GradientResult> reactive = gradient_update(circuit, false);
  ASSERT_TRUE(reactive.ok());
  EXPECT_TRUE(reactive->empty());
  Result<GradientResult> full = gradient_update(circuit, true);
  ASSERT_TRUE(full.ok());
  expect_burglary_gradients(*full, 0.3, 0.6);

  // Setting both e and its twin keeps the pair complementary, so the reactive update below matches
  // the closed form at pe = 0.1.
  ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kEarthquake, Vector{0.1}, 1.0).ok());
  ASSERT_TRUE(circuit.apply_leaf_value(Burglary::kEarthquake + 1, Vector{0.9}, 1.0).ok());
  Result<GradientResult> changed = gradient_update(circuit, false);
  ASSERT_TRUE(changed.ok());
  expect_burglary_gradients(*changed, 0.3, 0.1);
}

TEST(GradientUpdateTest, RepeatedNamesKeepTheFirstPlaceAndTheLaterGradient) {
  TargetValues values;
  // Lane 0 is the probability 0.5; lanes 1 to 3 are the gradients of leaves 0 to 2, that is x =
  // 1.0, y = 2.0, x = 3.0.
  values.emplace("/t", Vector{0.5, 1.0, 2.0, 3.0});
  std::vector<Leaf<ProbGradient>> leafs;
  for (const char* name : {"x", "y", "x"}) {
    leafs.push_back(*Leaf<ProbGradient>::create(Vector{0.5}, 0.0, name, leafs.size()));
  }
  const GradientResult result = collect_gradients(values, leafs);
  const TargetGradients& t = result.at("/t");
  EXPECT_EQ(t.probability, 0.5);
  // The repeated x keeps the place of its first leaf but takes the value 3.0 of its later one.
  EXPECT_EQ(t.gradients, (std::vector<std::pair<std::string, double>>{{"x", 3.0}, {"y", 2.0}}));
}

TEST(GradientUpdateTest, TargetsWhoseLanesDoNotMatchTheLeafCountAreLeftOut) {
  ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
  // Nine leaves now need ten lanes while the target still has nine, so /alarm is dropped; the
  // evaluation still ran, which is why no invalid node is left.
  CircuitBuilder(circuit).add_leaf(Vector{0.5}, "late");
  Result<GradientResult> full = gradient_update(circuit, true);
  ASSERT_TRUE(full.ok());
  EXPECT_TRUE(full->empty());
  EXPECT_TRUE(circuit.invalid_nodes().empty());
}

TEST(GradientUpdateTest, AFailingEvaluationIsReturnedAndKeepsTheMarks) {
  ReactiveCircuit<ProbGradient> circuit(3);
  // Evaluating lane 1 of this one-lane leaf fails, and the error names the leaf and the target.
  CircuitBuilder(circuit).add_leaf(Vector{0.5}, "short");  // one lane of three
  ASSERT_TRUE(circuit.add_products({{0}}, "/t").ok());
  Result<GradientResult> failed = gradient_update(circuit, false);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().kind, ErrorKind::kIndexOutOfRange);
  EXPECT_EQ(failed.error().message,
            "index out of bounds: the len is 1 but the index is 1 (leaf 0 \"short\" in target \"/t\")");
  // The failed target stays marked invalid, so the next update evaluates it again.
  EXPECT_EQ(circuit.invalid_nodes(), (HashSet<std::uint32_t>{circuit.target_nodes().at("/t")}));
}

TEST(GradientStepTest, ClampsToProbabilitiesAndKeepsNaN) {
  struct Row {
    const char* name;
    double p, g, lr, loss, expected;
  };
  // Worked from p - lr * g * loss: 0.5 - 0.25 * -4 = 1.5 clamps to 1.0, 0.5 - 0.25 * 4 = -0.5
  // clamps to 0.0, and a loss of 2 doubles the step to 0.5 - 0.5 = 0.0.
  const Row rows[] = {
      {"plain step", 0.5, 1.0, 0.25, 1.0, 0.25},   {"above one", 0.5, -4.0, 0.25, 1.0, 1.0},
      {"below zero", 0.5, 4.0, 0.25, 1.0, 0.0},    {"loss scales", 0.5, 1.0, 0.25, 2.0, 0.0},
      {"zero gradient", 0.3, 0.0, 0.25, 1.0, 0.3}, {"NaN rate", 0.5, 1.0, kNaN, 1.0, kNaN},
      {"NaN loss", 0.5, 1.0, 0.25, kNaN, kNaN},    {"NaN gradient", 0.5, kNaN, 0.25, 1.0, kNaN},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const double got = gradient_step(row.p, row.g, row.lr, row.loss);
    if (std::isnan(row.expected)) {
      EXPECT_TRUE(std::isnan(got)) << got;
    } else {
      EXPECT_EQ(got, row.expected);
    }
  }
}

TEST(FitTest, StepsChosenLeavesAndStoresTheGradientLayout) {
  struct Row {
    const char* name;
    std::optional<std::vector<std::string>> atoms;
    std::vector<std::uint32_t> stepped;
  };
  // Leaf 0 is b and leaf 3 is -e; "nobody" names no leaf and is skipped rather than refused.
  const LeafGradients gradients{{"b", -0.4}, {"-e", 0.4}, {"nobody", 1.0}};
  // No atoms list means every leaf that has a gradient, an empty list means none, and names must
  // match exactly: c1 has no gradient, and neither "B" nor "e" matches a gradient's name.
  const Row rows[] = {
      {"every leaf", std::nullopt, {0, 3}},
      {"no leaf", std::vector<std::string>{}, {}},
      {"named leaves only", std::vector<std::string>{"-e", "c1"}, {3}},
      {"names compared exactly", std::vector<std::string>{"B", "e"}, {}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
    ASSERT_TRUE(circuit.update_invalid().ok());
    const std::vector<FitStep> steps = fit_steps(circuit.leafs(), gradients, 0.5, 1.0, row.atoms);
    std::vector<std::uint32_t> stepped;
    for (const FitStep& step : steps) stepped.push_back(step.leaf);
    EXPECT_EQ(stepped, row.stepped);

    ASSERT_TRUE(fit_leaf_probabilities(circuit, gradients, 0.5, 1.0, row.atoms, 10.0).ok());
    const auto is_stepped = [&](std::uint32_t leaf) {
      return std::find(row.stepped.begin(), row.stepped.end(), leaf) != row.stepped.end();
    };
    // b: 0.3 + 0.5 * 0.4 = 0.5; -e: 0.4 - 0.5 * 0.4 = 0.2.
    std::vector<double> b(9, 0.0), minus_e(9, 0.0);
    // Whether stepped or not, leaf 0 holds its probability in lane 0 and the seed 1.0 in lane 1,
    // and leaf 3 holds its seed in lane 4.
    b[0] = is_stepped(0) ? 0.5 : 0.3;
    b[1] = 1.0;
    minus_e[0] = is_stepped(3) ? 0.2 : 0.4;
    minus_e[4] = 1.0;
    EXPECT_TRUE(LanesEqual(circuit.leafs()[0].value, b));
    EXPECT_TRUE(LanesEqual(circuit.leafs()[3].value, minus_e));
    // Only a stepped leaf marks nodes invalid.
    EXPECT_EQ(circuit.invalid_nodes().empty(), row.stepped.empty());
  }
}

TEST(FitTest, TheNextUpdateShowsTheFittedProbabilities) {
  ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
  ASSERT_TRUE(circuit.update_invalid().ok());
  // Move burglary to 0.5 and its twin to 0.5 so that the pair stays complementary.
  ASSERT_TRUE(fit_leaf_probabilities(circuit, {{"b", -0.4}, {"-b", 0.4}}, 0.5, 1.0, std::nullopt, 1.0).ok());
  Result<GradientResult> after = gradient_update(circuit, false);
  ASSERT_TRUE(after.ok());
  expect_burglary_gradients(*after, 0.5, 0.6);
}

TEST(FitTest, EveryStepIsWrittenHoweverSmall) {
  ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
  ASSERT_TRUE(circuit.update_invalid().ok());
  // 0.3 - 0.0009 is within the observations' tolerance of 0.3, and is written all the same.
  ASSERT_TRUE(fit_leaf_probabilities(circuit, {{"b", 0.0009}}, 1.0, 1.0, std::nullopt, 5.0).ok());
  std::vector<double> b(9, 0.0);
  // 0.3 - 1.0 * 0.0009 * 1.0 = 0.2991, and the step's time 5.0 becomes the filter's last
  // timestamp.
  b[0] = 0.3 - 0.0009;
  b[1] = 1.0;
  EXPECT_TRUE(LanesEqual(circuit.leafs()[0].value, b));
  EXPECT_EQ(circuit.leafs()[0].filter.last_timestamp(), 5.0);
  EXPECT_EQ(circuit.invalid_nodes().size(), 1u);
  ASSERT_TRUE(circuit.update_invalid().ok());

  // A zero gradient leaves the value equal: no change, no mark, no time.
  const Vector before = circuit.leafs()[0].value;
  ASSERT_TRUE(fit_leaf_probabilities(circuit, {{"b", 0.0}}, 1.0, 1.0, std::nullopt, 6.0).ok());
  // The unchanged leaf keeps its old storage rather than receiving a copy.
  EXPECT_TRUE(circuit.leafs()[0].value.shares_storage_with(before));
  EXPECT_EQ(circuit.leafs()[0].filter.last_timestamp(), 5.0);
  EXPECT_TRUE(circuit.invalid_nodes().empty());

  // A NaN step always counts as a change and is stored.
  ASSERT_TRUE(fit_leaf_probabilities(circuit, {{"b", kNaN}}, 1.0, 1.0, std::nullopt, 7.0).ok());
  // NaN never compares equal to the old value, so this step counts as a change, stores NaN and
  // marks one node.
  EXPECT_TRUE(std::isnan(circuit.leafs()[0].value[0]));
  EXPECT_EQ(circuit.invalid_nodes().size(), 1u);
}

TEST(FitTest, ManySmallStepsAddUp) {
  // 100 steps of lr 0.0005 on a constant gradient 0.5: 0.3 - 100 * 0.00025 = 0.275.
  ReactiveCircuit<ProbGradient> circuit = burglary_circuit(0.3, 0.6);
  for (int i = 0; i < 100; ++i) {
    // No update runs between the steps, and every step still lands because each one changes the
    // value.
    ASSERT_TRUE(fit_leaf_probabilities(circuit, {{"b", 0.5}}, 0.0005, 1.0, std::nullopt, i).ok());
  }
  EXPECT_NEAR(circuit.leafs()[0].value[0], 0.275, 1e-12);
}

}  // namespace
}  // namespace quorl
