#include "language/quorl.h"

#include <gtest/gtest.h>

#include "test_values.h"

namespace quorl {
namespace {

using testing::LanesNear;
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
      {0.0, "cannot derive a period from the frequency 0.000000: value is either too big or NaN"},
      {-2.0, "cannot derive a period from the frequency -2.000000: value is negative"},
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

}  // namespace
}  // namespace quorl
