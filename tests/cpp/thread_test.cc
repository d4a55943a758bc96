#include "channels/thread.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "channels/channel.h"
#include "common/error.h"
#include "test_threads.h"
#include "test_values.h"
#include "test_wait.h"

namespace quorl {
namespace {

using testing::panic_text;

// stack_size_of_this_thread is the size of the stack that the calling thread runs on.
std::size_t stack_size_of_this_thread() {
  std::size_t stack = 0;
  pthread_attr_t attributes;
  pthread_getattr_np(pthread_self(), &attributes);
  pthread_attr_getstacksize(&attributes, &stack);
  pthread_attr_destroy(&attributes);
  return stack;
}

TEST(ThreadTest, RunsTheBodyOnAStackOfTheSetSizeAndReportsHowItEnded) {
  std::size_t stack = 0;
  Thread worker = spawn_thread([&stack] { stack = stack_size_of_this_thread(); });
  EXPECT_TRUE(worker.joinable());
  EXPECT_TRUE(worker.join());
  EXPECT_FALSE(worker.joinable());
  EXPECT_GE(stack, kThreadStackSize);
  constexpr std::size_t kLarger = 8 * 1024 * 1024;
  Result<Thread> deeper = try_spawn_thread([&stack] { stack = stack_size_of_this_thread(); }, kLarger);
  ASSERT_TRUE(deeper.ok());
  EXPECT_TRUE(deeper->join());
  EXPECT_GE(stack, kLarger);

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
  EXPECT_TRUE(
      testing::IsThreadRefusal(testing::start_refused([&] { return try_spawn_thread([&ran] { ran = true; }); })));
  EXPECT_FALSE(ran);

  Result<Thread> running = try_spawn_thread([&ran] { ran = true; });
  ASSERT_TRUE(running.ok());
  EXPECT_TRUE(running->join());
  EXPECT_TRUE(ran);
}

// blocked_thread starts a thread that waits until `release` sends or is dropped. It returns once
// the thread has done all its allocating and is about to wait: a fork while another thread holds
// the allocator's lock would leave the child's allocator locked for good.
Thread blocked_thread(Receiver<int> release) {
  auto owned = std::make_shared<Receiver<int>>(std::move(release));
  auto [started, on_start] = make_channel<int>();
  Thread thread = spawn_thread([owned, started = std::move(started)]() mutable {
    started.send(1);
    owned->receive();
  });
  on_start.receive();
  return thread;
}

#if !defined(__SANITIZE_THREAD__)  // ThreadSanitizer cannot start threads in a child of a threaded process
TEST(ThreadTest, AChildMadeByForkLeavesTheParentsThreadsAlone) {
  auto [release_first, first_waits] = make_channel<int>();
  auto [release_second, second_waits] = make_channel<int>();
  Thread first = blocked_thread(std::move(first_waits));
  Thread second = blocked_thread(std::move(second_waits));

  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // The child's own threads take the stacks the parent's threads left, so the inherited ids
    // name them: a join would wait for them, a detach would take them from their owner.
    auto [release_mine, mine_waits] = make_channel<int>();
    auto [release_other, other_waits] = make_channel<int>();
    Thread mine = blocked_thread(std::move(mine_waits));
    Thread other = blocked_thread(std::move(other_waits));
    const bool let_go = first.join() && !first.joinable();
    { Thread dropped = std::move(second); }
    release_mine.send(1);
    release_other.send(1);
    const bool own_joined = mine.join() && other.join();
    _exit(let_go && own_joined ? 0 : 1);
  }

  int status = 0;
  const bool ended = testing::eventually([&] { return waitpid(child, &status, WNOHANG) == child; });
  if (!ended) {
    kill(child, SIGKILL);
    waitpid(child, &status, 0);
  }
  EXPECT_TRUE(ended) << "the child hung";
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;

  release_first.send(1);
  release_second.send(1);
  EXPECT_TRUE(first.join());
  EXPECT_TRUE(second.join());
}
#endif

}  // namespace
}  // namespace quorl
