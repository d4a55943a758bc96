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
  void reacquire() noexcept override { ++reacquires; }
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
  for (double frequency : {0.0, -2.0, -std::numeric_limits<double>::infinity(), testing::kNaN}) {
    const std::string text = panic_text([&] { add_timed_writer(AnyQuorl(runtime), "/a", frequency, outer); });
    EXPECT_NE(text.find("cannot derive a period"), std::string::npos) << text;
  }
  EXPECT_FALSE(runtime->is_poisoned());
  EXPECT_TRUE(runtime->lock()->channel_manager.channels.empty());
  EXPECT_TRUE(runtime->lock()->channel_manager.timed_writers.empty());
}

}  // namespace
}  // namespace quorl
