/*
 * Checks how ProbGradient lays out its lanes, with one probability lane plus one seed lane per
 * leaf, and that the other semirings are left alone. refuse_gradient_batching admits only one lane
 * for ProbGradient and any count for the rest. init_gradient_slots runs after the leaves exist,
 * resizes both the runtime and its circuit to the leaf count plus one, and writes each leaf's
 * probability and seed.
 */
#include "language/gradient_lanes.h"

#include <gtest/gtest.h>

#include "language/cause_leaves.h"
#include "language/source_leaves.h"
#include "test_models.h"
#include "test_runtime.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::parsed_runtime;
using testing::semiring_values;

using Values = std::vector<std::vector<double>>;

TEST(GradientBatchingTest, OnlyProbGradientRefusesALaneCountOtherThanOneAsABadArgument) {
  for (std::size_t value_size : {std::size_t{2}, std::size_t{0}}) {
    // Both too many and zero lanes are refused, and the message repeats the value that was given.
    const Status refused = refuse_gradient_batching<ProbGradient>(value_size);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().kind, ErrorKind::kValue);
    EXPECT_EQ(refused.error().message,
              "ProbGradient does not support batching (value_size must be 1, got " + std::to_string(value_size) + ")");
  }
  EXPECT_TRUE(refuse_gradient_batching<ProbGradient>(1).ok());
  // Every other semiring accepts three lanes.
  testing::for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>(
      []<class S>(S) { EXPECT_TRUE(refuse_gradient_batching<S>(3).ok()) << S::name; });
}

// The leaves of the alarm model: burglary and earthquake pairs, then the causes 0.9 and 0.2.
template <class S>
std::unique_ptr<Quorl<S>> alarm_leaves() {
  auto runtime = parsed_runtime<S>(testing::Burglary::kModel);
  // Source leaves are set up before the rule leaves, giving the leaf order the expected tables
  // rely on: the burglary and earthquake pairs first, then the two causes and their complements.
  for (const Source& source : runtime->sources) EXPECT_TRUE(setup_source_leaves(*runtime, source).ok());
  setup_rule_leaves(*runtime);
  return runtime;
}

TEST(GradientSlotsTest, EveryLeafGetsItsProbabilityAndItsSeedAmongLeavesPlusOneLanes) {
  auto runtime = alarm_leaves<ProbGradient>();
  init_gradient_slots(*runtime);
  EXPECT_EQ(runtime->value_size, 9u);
  EXPECT_EQ(runtime->channel_manager.reactive_circuit->lock()->value_size(), 9u);
  const double probability[] = {0.0, 1.0, 0.0, 1.0, 0.9, 1.0 - 0.9, 0.2, 1.0 - 0.2};
  Values expected;
  for (std::size_t k = 0; k < 8; ++k) {
    std::vector<double> lanes(9, 0.0);
    lanes[0] = probability[k];
    // Leaf k seeds lane k + 1, so eight leaves use lanes 1 to 8 and the last leaf ends up with its
    // seed in lane 8.
    lanes[k + 1] = 1.0;
    expected.push_back(lanes);
  }
  EXPECT_EQ(semiring_values(runtime->channel_manager), expected);
  EXPECT_EQ(expected[7], (std::vector<double>{1.0 - 0.2, 0, 0, 0, 0, 0, 0, 0, 1}));
}

TEST(GradientSlotsTest, WithoutLeavesTheLaneCountIsOne) {
  auto runtime = parsed_runtime<ProbGradient>("a if b.");
  init_gradient_slots(*runtime);
  // With no leaves the count is 0 + 1, leaving only the probability lane.
  EXPECT_EQ(runtime->value_size, 1u);
  EXPECT_EQ(runtime->channel_manager.reactive_circuit->lock()->value_size(), 1u);
}

TEST(GradientSlotsTest, TheOtherSemiringsKeepTheirLanes) {
  testing::for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean>([]<class S>(S) {
    SCOPED_TRACE(S::name);
    auto runtime = alarm_leaves<S>();
    const Values before = semiring_values(runtime->channel_manager);
    // Under these semirings the call changes neither lane count nor any leaf value.
    init_gradient_slots(*runtime);
    EXPECT_EQ(runtime->value_size, 1u);
    EXPECT_EQ(runtime->channel_manager.reactive_circuit->lock()->value_size(), 1u);
    EXPECT_EQ(semiring_values(runtime->channel_manager), before);
  });
}

}  // namespace
}  // namespace quorl
