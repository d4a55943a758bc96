#include "language/quorl.h"

#include <gtest/gtest.h>

#include <type_traits>

namespace quorl {
namespace {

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
