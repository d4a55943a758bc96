/*
 * Checks how sources become leaves of the runtime's channel manager. It covers which comparisons
 * of an atom the rules hold, and the leaf pairs and listeners that a Probability, Boolean, Number
 * or Density source gets. It also covers the writer targets a numeric source records, and the
 * one-leaf-per-category readers of a Categorical source. Each test parses a program and runs the
 * setup over its sources. It then inspects leaf names, initial values and listener channels, sends
 * one message and waits until the fed leaf shows it.
 */
#include "language/source_leaves.h"

#include <gtest/gtest.h>

#include <cmath>

#include "test_runtime.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::channel_names;
using testing::eventually;
using testing::kInf;
using testing::parsed_runtime;
using testing::semiring_values;

using Strings = std::vector<std::string>;
using Values = std::vector<std::vector<double>>;

// What a comparison list says of each comparison: name, threshold, operator.
Strings describe(const std::vector<Comparison>& comparisons) {
  // Each line reads name, threshold and operator, with " var" when the comparison has variables;
  // std::to_string prints a double with six decimals, so 50 reads 50.000000.
  Strings out;
  for (const Comparison& c : comparisons) {
    out.push_back(c.name + " " + std::to_string(c.threshold) + " " + c.op + (c.has_variables ? " var" : ""));
  }
  return out;
}

// Each target reads channel, threshold and > or < from the greater flag, e.g. "temp_kitchen_lt_20
// 20.000000 <".
Strings describe(const std::vector<WriterTarget>& targets) {
  Strings out;
  for (const WriterTarget& t : targets) {
    out.push_back(t.channel + " " + std::to_string(t.threshold) + (t.greater ? " >" : " <"));
  }
  return out;
}

// Sets up leaves for the runtime's sources in their stored order; categorical sources are not in
// this list and are set up with setup_categorical_readers instead.
template <class S>
Status setup_all_sources(Quorl<S>& runtime) {
  for (const Source& source : runtime.sources) QUORL_TRY(setup_source_leaves(runtime, source));
  return {};
}

TEST(SourceComparisonsTest, TheDistinctComparisonsOfTheAtomInOrderOfFirstAppearance) {
  // temp(kitchen) > 50 is written in hot(X), in alarm and in spaced, yet it is listed once, at its
  // first place; the rules on temp(hall) and level(X) give temp(kitchen) nothing.
  auto runtime = parsed_runtime<LogProb>(
      "hot(X) if temp(X) > 50.0.\n"
      "cold if temp(kitchen) < 20.\n"
      "alarm <- P(0.5) if temp(kitchen) > 50 and temp(kitchen) > 20.\n"
      "spaced if temp( kitchen ) > 60 and temp( kitchen ) > 50.\n"
      "elsewhere if temp(hall) > 70.\n"
      "other if level(X) > 1.\n");
  // A comparison of the atom written with other blanks concerns it too, under the same name.
  EXPECT_EQ(describe(source_comparisons(runtime->rules, "temp(kitchen)")),
            (Strings{"temp_kitchen_gt_50 50.000000 >", "temp_kitchen_lt_20 20.000000 <",
                     "temp_kitchen_gt_20 20.000000 >", "temp_kitchen_gt_60 60.000000 >"}));
  EXPECT_EQ(describe(source_comparisons(runtime->rules, "temp( kitchen )")),
            describe(source_comparisons(runtime->rules, "temp(kitchen)")));
  // hot(X) with its variable also gives temp(hall) a > 50 comparison, which comes ahead of the
  // hall's own > 70.
  EXPECT_EQ(describe(source_comparisons(runtime->rules, "temp(hall)")),
            (Strings{"temp_hall_gt_50 50.000000 >", "temp_hall_gt_70 70.000000 >"}));
  // An atom that no rule compares yields an empty list.
  EXPECT_TRUE(source_comparisons(runtime->rules, "pressure(kitchen)").empty());
}

TEST(SourceLeavesTest, AProbabilityOrBooleanSourceGetsAFedPairOfTheRuntimesLanes) {
  for (const char* dtype : {"Probability", "Boolean"}) {
    SCOPED_TRACE(dtype);
    // The runtime has three lanes; the leaf starts at -inf in each lane and its twin -rain at 0,
    // the LogProb logs of 0 and 1.
    auto runtime = parsed_runtime<LogProb>(std::string("rain <- source(\"/s/rain\", ") + dtype + ").", 3);
    ASSERT_TRUE(setup_all_sources(*runtime).ok());
    ChannelManager<LogProb>& manager = runtime->channel_manager;
    EXPECT_EQ(manager.leaf_names(), (Strings{"rain", "-rain"}));
    EXPECT_EQ(semiring_values(manager), (Values{{-kInf, -kInf, -kInf}, {0.0, 0.0, 0.0}}));
    // The source listens on its own topic and records no writer targets.
    EXPECT_EQ(channel_names(manager.listeners), Strings{"/s/rain"});
    EXPECT_TRUE(runtime->writer_targets.empty());

    ASSERT_FALSE(manager.channels.at("/s/rain").send(ChannelMessage{Vector{0.3}, 1.0}).has_value());
    // Values reach the leaves only after the send, so the check polls; the twin then holds 1 - 0.3
    // = 0.7 up to rounding.
    ASSERT_TRUE(eventually([&] { return manager.leaf_values()[0] == std::vector<double>{0.3}; }));
    EXPECT_NEAR(manager.leaf_values()[1].at(0), 0.7, 1e-15);
  }
}

TEST(SourceLeavesTest, ANumberOrDensitySourceGetsAOneLanePairPerComparisonAndItsWriterTargets) {
  for (const char* dtype : {"Number", "Density"}) {
    SCOPED_TRACE(dtype);
    auto runtime = parsed_runtime<Fuzzy>(std::string("temp(kitchen) <- source(\"/temp\", ") + dtype +
                                             ").\n"
                                             "fire(X) <- P(0.7) if temp(X) > 50.0 and temp(X) < 20.\n"
                                             "hot if temp(kitchen) > 50.\n",
                                         3);
    ASSERT_TRUE(setup_all_sources(*runtime).ok());
    ChannelManager<Fuzzy>& manager = runtime->channel_manager;
    // A numeric source gets no leaf named after its atom: each distinct comparison of
    // temp(kitchen) gets a pair, here > 50 (from fire and hot, kept once) and < 20, each one lane
    // wide and starting at 0 and 1.
    EXPECT_EQ(manager.leaf_names(),
              (Strings{"temp_kitchen_gt_50", "-temp_kitchen_gt_50", "temp_kitchen_lt_20", "-temp_kitchen_lt_20"}));
    EXPECT_EQ(semiring_values(manager), (Values{{0.0}, {1.0}, {0.0}, {1.0}}));
    EXPECT_EQ(channel_names(manager.listeners), (Strings{"temp_kitchen_gt_50", "temp_kitchen_lt_20"}));
    // No channel is opened on the source's topic itself; only the per-comparison listeners exist.
    EXPECT_FALSE(manager.channels.contains("/temp"));
    EXPECT_EQ(describe(runtime->writer_targets.at("temp(kitchen)")),
              (Strings{"temp_kitchen_gt_50 50.000000 >", "temp_kitchen_lt_20 20.000000 <"}));

    // Feeding lanes {1, 0} to the < 20 channel sets its leaf to them and the twin to the lane-wise
    // complement {0, 1}.
    ASSERT_FALSE(manager.channels.at("temp_kitchen_lt_20").send(ChannelMessage{Vector{1.0, 0.0}, 1.0}).has_value());
    ASSERT_TRUE(eventually([&] { return manager.leaf_values()[2] == std::vector<double>{1.0, 0.0}; }));
    EXPECT_EQ(manager.leaf_values()[3], (std::vector<double>{0.0, 1.0}));
  }
}

TEST(SourceLeavesTest, ANumberSourceThatNoComparisonConcernsGetsAnEmptyTargetList) {
  auto runtime = parsed_runtime<Boolean>(
      "temp(kitchen) <- source(\"/temp\", Number).\n"
      "hot if temp(hall) > 50.\n");
  ASSERT_TRUE(setup_all_sources(*runtime).ok());
  // temp(hall) > 50 concerns another atom, so no leaf or listener appears, yet temp(kitchen) still
  // gets an empty entry in writer_targets.
  EXPECT_TRUE(runtime->channel_manager.leaf_names().empty());
  EXPECT_TRUE(runtime->channel_manager.listeners.empty());
  EXPECT_TRUE(runtime->writer_targets.at("temp(kitchen)").empty());
}

TEST(SourceLeavesTest, AnAtomSourcedTwiceGetsTwoPairsAndTheLaterTargets) {
  auto runtime = parsed_runtime<LogProb>(
      "temp(kitchen) <- source(\"/t1\", Number).\n"
      "temp(kitchen) <- source(\"/t2\", Density).\n"
      "rain <- source(\"/r\", Probability).\n"
      "rain <- source(\"/r\", Boolean).\n"
      "hot if temp(kitchen) > 50.\n");
  ASSERT_TRUE(setup_all_sources(*runtime).ok());
  ChannelManager<LogProb>& manager = runtime->channel_manager;
  // Each registration adds its own pair in program order, so both the comparison pair and the rain
  // pair appear twice.
  EXPECT_EQ(manager.leaf_names(), (Strings{"temp_kitchen_gt_50", "-temp_kitchen_gt_50", "temp_kitchen_gt_50",
                                           "-temp_kitchen_gt_50", "rain", "-rain", "rain", "-rain"}));
  EXPECT_EQ(describe(runtime->writer_targets.at("temp(kitchen)")), Strings{"temp_kitchen_gt_50 50.000000 >"});
  // The later registration of /r took the channel over: only the later pair is fed.
  ASSERT_FALSE(manager.channels.at("/r").send(ChannelMessage{Vector{0.25}, 1.0}).has_value());
  ASSERT_TRUE(eventually([&] { return manager.leaf_values()[6] == std::vector<double>{0.25}; }));
  // Leaf 4, from the first rain pair, is never fed and keeps 0.
  EXPECT_EQ(manager.leaf_values()[4], std::vector<double>{0.0});
}

TEST(CategoricalReadersTest, OneLeafPerCategoryWithoutTwinsAndOneReaderOnTheTopic) {
  auto runtime = parsed_runtime<Fuzzy>(
      "{a, b, c} <- source(\"/c\", Categorical).\n"
      "{d} <- source(\"/d\", Categorical).\n",
      2);
  for (const CategoricalSource& source : runtime->categorical_sources) {
    ASSERT_TRUE(setup_categorical_readers(*runtime, source).ok());
  }
  ChannelManager<Fuzzy>& manager = runtime->channel_manager;
  // Categories become leaves in order, without negated twins, each at zero in both lanes.
  EXPECT_EQ(manager.leaf_names(), (Strings{"a", "b", "c", "d"}));
  EXPECT_EQ(semiring_values(manager), (Values(4, {0.0, 0.0})));
  EXPECT_EQ(channel_names(manager.categorical_readers), (Strings{"/c", "/d"}));

  ASSERT_FALSE(manager.channels.at("/c").send(ChannelMessage{Vector{0.1, 0.2, 0.3, 0.4, 0.5}, 1.0}).has_value());
  // The message is split over the categories two lanes at a time: a takes 0.1, 0.2 and b takes
  // 0.3, 0.4; the lone fifth value does not fill c's two lanes, and c keeps its zeros.
  ASSERT_TRUE(eventually([&] { return manager.leaf_values()[1] == std::vector<double>{0.3, 0.4}; }));
  EXPECT_EQ(manager.leaf_values()[0], (std::vector<double>{0.1, 0.2}));
  EXPECT_EQ(manager.leaf_values()[2], (std::vector<double>{0.0, 0.0}));
}

}  // namespace
}  // namespace quorl
