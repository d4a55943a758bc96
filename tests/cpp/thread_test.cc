#include "channels/thread.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "common/error.h"
#include "test_values.h"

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

int refuse(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

TEST(ThreadTest, ARefusedStartStopsWithTheSystemsError) {
  bool ran = false;
  ThreadCreateFunction previous = set_thread_create_function(&refuse);
  const std::string text = panic_text([&] { spawn_thread([&ran] { ran = true; }); });
  set_thread_create_function(previous);
  EXPECT_EQ(text, "failed to spawn thread: Resource temporarily unavailable (os error 11)");
  EXPECT_FALSE(ran);
}

}  // namespace
}  // namespace quorl
