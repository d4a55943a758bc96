#include "common/mutex.h"

#include <gtest/gtest.h>

#include <optional>
#include <thread>
#include <vector>

namespace quorl {
namespace {

TEST(MutexTest, NormalReleaseKeepsTheLockUsable) {
  Mutex<int> guarded(1);
  { *guarded.lock() += 1; }
  EXPECT_EQ(*guarded.lock(), 2);
  EXPECT_FALSE(guarded.is_poisoned());
}

TEST(MutexTest, AStopWhileHeldPoisonsForEveryLaterTaker) {
  Mutex<std::vector<int>> guarded;
  EXPECT_THROW(
      {
        auto held = guarded.lock();
        held->push_back(1);
        panic("half-way");
      },
      Panic);
  EXPECT_TRUE(guarded.is_poisoned());
  for (int attempt = 0; attempt < 2; ++attempt) {
    try {
      auto again = guarded.lock();
      FAIL() << "a poisoned lock was taken";
    } catch (const Panic& stop) {
      EXPECT_STREQ(stop.what(), kPoisonedLockMessage);
    }
    try {
      auto again = guarded.try_lock();
      FAIL() << "a poisoned lock was taken without waiting";
    } catch (const Panic& stop) {
      EXPECT_STREQ(stop.what(), kPoisonedLockMessage);
    }
  }
}

TEST(MutexTest, TryLockTakesOnlyAFreeLock) {
  Mutex<int> guarded(3);
  {
    auto held = guarded.lock();
    int refused = 0;
    std::thread other([&] { refused = guarded.try_lock().has_value() ? 0 : 1; });
    other.join();
    EXPECT_EQ(refused, 1);
  }
  std::optional<Mutex<int>::Guard> taken = guarded.try_lock();
  ASSERT_TRUE(taken.has_value());
  EXPECT_EQ(**taken, 3);
}

TEST(MutexTest, AnExceptionCaughtInsideTheHoldDoesNotPoison) {
  Mutex<int> guarded(0);
  {
    auto held = guarded.lock();
    try {
      panic("handled");
    } catch (const Panic&) {
    }
    *held = 5;
  }
  EXPECT_FALSE(guarded.is_poisoned());
  EXPECT_EQ(*guarded.lock(), 5);
}

TEST(MutexTest, ExcludesConcurrentHolders) {
  Mutex<long> counter(0);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&counter] {
      for (int i = 0; i < 10000; ++i) *counter.lock() += 1;
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(*counter.lock(), 40000);
}

}  // namespace
}  // namespace quorl
