#include "language/quorl.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

#include "test_outer_lock.h"
#include "test_threads.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::LanesNear;
using testing::NoOuterLock;
using testing::panic_text;

// Counts the releases and re-takes of the caller's outer lock.
class CountingOuterLock final : public OuterLock {
 public:
  void release() override { ++releases; }
  void reacquire() override { ++reacquires; }
  int releases = 0, reacquires = 0;
};

TEST(AddTimedWriterTest, DispatchesOnTheSemiringOfTheRuntime) {
  auto runtime = std::make_shared<Mutex<Quorl<LogProb>>>();
  runtime->lock()->channel_manager.add_named_leaf("a", Vector{0.25});
  CountingOuterLock outer;
  SharedVectorHandle shared = add_timed_writer(AnyQuorl(runtime), "/a", 1000.0, outer);
  EXPECT_TRUE(LanesNear(shared->get(), {0.25}, 1e-15));
  EXPECT_EQ(outer.releases, 1);
  EXPECT_EQ(outer.reacquires, 1);
  EXPECT_EQ(runtime->lock()->channel_manager.timed_writers.size(), 1u);
  EXPECT_TRUE(runtime->lock()->channel_manager.clear_timed_writers().ok());
}

TEST(AddTimedWriterTest, AFrequencyWithoutAPeriodStopsBeforeAnything) {
  auto runtime = std::make_shared<Mutex<Quorl<Fuzzy>>>();
  NoOuterLock outer;
  struct Row {
    double frequency;
    const char* message;
  };
  const Row rows[] = {
      {0.0, "cannot derive a period from the frequency 0: value is either too big or NaN"},
      {-2.0, "cannot derive a period from the frequency -2: value is negative"},
      {1e-20, "cannot derive a period from the frequency 1e-20: value is either too big or NaN"},
      {-std::numeric_limits<double>::infinity(), "cannot derive a period from the frequency -inf: value is negative"},
      {testing::kNaN, "cannot derive a period from the frequency nan: value is either too big or NaN"},
  };
  for (const Row& row : rows) {
    EXPECT_EQ(panic_text([&] { add_timed_writer(AnyQuorl(runtime), "/a", row.frequency, outer); }), row.message);
  }
  EXPECT_FALSE(runtime->is_poisoned());
  EXPECT_TRUE(runtime->lock()->channel_manager.channels.empty());
  EXPECT_TRUE(runtime->lock()->channel_manager.timed_writers.empty());
}

TEST(AddTimedWriterTest, ARefusedThreadStopsWithTheRuntimeLeftUsable) {
  auto runtime = std::make_shared<Mutex<Quorl<Fuzzy>>>();
  CountingOuterLock outer;
  const std::string text = testing::start_refused(
      [&] { return panic_text([&] { add_timed_writer(AnyQuorl(runtime), "/a", 1000.0, outer); }); });
  EXPECT_EQ(text, testing::RefusedThreads::message());
  EXPECT_EQ(outer.releases, 1);
  EXPECT_EQ(outer.reacquires, 1);
  ASSERT_FALSE(runtime->is_poisoned());
  EXPECT_TRUE(runtime->lock()->channel_manager.channels.empty());
  EXPECT_TRUE(runtime->lock()->channel_manager.timed_writers.empty());

  SharedVectorHandle shared = add_timed_writer(AnyQuorl(runtime), "/a", 1000.0, outer);
  EXPECT_TRUE(LanesNear(shared->get(), {0.0}, 0.0));
  EXPECT_EQ(runtime->lock()->channel_manager.timed_writers.size(), 1u);
  EXPECT_TRUE(runtime->lock()->channel_manager.clear_timed_writers().ok());
}

// The record is built in place, in its shared block, and never copied or moved afterwards.
template <class S>
void expect_built_in_place() {
  EXPECT_TRUE(std::is_default_constructible_v<Quorl<S>>);
  EXPECT_FALSE(std::is_copy_constructible_v<Quorl<S>>);
  EXPECT_FALSE(std::is_move_constructible_v<Quorl<S>>);
  SharedQuorl<S> runtime = std::make_shared<Mutex<Quorl<S>>>();
  auto quorl = runtime->lock();
  EXPECT_EQ(quorl->value_size, 1u);
  EXPECT_TRUE(quorl->channel_manager.leaf_names().empty());
}

TEST(QuorlTest, TheRecordIsBuiltInPlaceInEverySemiring) {
  expect_built_in_place<LogProb>();
  expect_built_in_place<MaxProduct>();
  expect_built_in_place<Fuzzy>();
  expect_built_in_place<Boolean>();
  expect_built_in_place<ProbGradient>();
}

}  // namespace
}  // namespace quorl
