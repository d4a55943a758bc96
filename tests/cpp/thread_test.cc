#include "channels/thread.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "common/error.h"
#include "test_threads.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::panic_text;

TEST(ThreadTest, RunsTheBodyOnABigStackAndReportsHowItEnded) {
  std::size_t stack = 0;
  Thread worker = spawn_thread([&stack] {
    pthread_attr_t attributes;
    pthread_getattr_np(pthread_self(), &attributes);
    pthread_attr_getstacksize(&attributes, &stack);
    pthread_attr_destroy(&attributes);
  });
  EXPECT_TRUE(worker.joinable());
  EXPECT_TRUE(worker.join());
  EXPECT_FALSE(worker.joinable());
  EXPECT_GE(stack, kThreadStackSize);

  Thread failing = spawn_thread([] { panic("stopped"); });
  EXPECT_FALSE(failing.join());
  Thread throwing = spawn_thread([] { throw std::runtime_error("anything"); });
  EXPECT_FALSE(throwing.join());
}

TEST(ThreadTest, EndedTellsOnceTheBodyHasReturnedAndReleasedWhatItHeld) {
  std::atomic<bool> go{false};
  auto held = std::make_shared<int>(0);
  Thread worker = spawn_thread([held, &go] {
    while (!go.load()) std::this_thread::yield();
  });
  EXPECT_FALSE(worker.ended());
  go.store(true);
  ASSERT_TRUE(testing::eventually([&] { return worker.ended(); }));
  EXPECT_EQ(held.use_count(), 1);  // the body's copy went before the end was told
  EXPECT_TRUE(worker.join());
  EXPECT_TRUE(worker.ended());
  EXPECT_FALSE(Thread().ended());

  Thread failing = spawn_thread([] { panic("stopped"); });
  ASSERT_TRUE(testing::eventually([&] { return failing.ended(); }));
  EXPECT_FALSE(failing.join());
}

TEST(ThreadTest, ARefusedStartStopsWithTheSystemsError) {
  bool ran = false;
  const std::string text =
      testing::start_refused([&] { return panic_text([&] { spawn_thread([&ran] { ran = true; }); }); });
  EXPECT_EQ(text, "failed to spawn thread: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(ran);
}

TEST(ThreadTest, ARefusedStartCanBeHandedBackAsAStop) {
  bool ran = false;
  EXPECT_TRUE(testing::IsThreadRefusal(testing::start_refused([&] { return try_spawn_thread([&ran] { ran = true; }); })));
  EXPECT_FALSE(ran);

  Result<Thread> running = try_spawn_thread([&ran] { ran = true; });
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running->join());
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace quorl
