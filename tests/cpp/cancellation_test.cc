// Cancellation: the request as the work sees it, and when a registered interrupt runs.
#include "common/cancellation.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "test_values.h"

namespace quorl {
namespace {

TEST(CancellationTest, TheRequestIsSeenOnceMade) {
  Cancellation cancel;
  EXPECT_FALSE(cancel.cancelled());
  cancel.cancel();
  cancel.cancel();
  EXPECT_TRUE(cancel.cancelled());
}

TEST(CancellationTest, AnInterruptRunsOnceWhileRegisteredAndAtOnceWhenTheRequestCameFirst) {
  Cancellation cancel;
  int before = 0;
  {
    const Cancellation::Interrupt interrupt(cancel, [&] { ++before; });
    EXPECT_EQ(before, 0);
    cancel.cancel();
    cancel.cancel();
  }
  EXPECT_EQ(before, 1);
  int after = 0;
  {
    const Cancellation::Interrupt interrupt(cancel, [&] { ++after; });
  }
  EXPECT_EQ(after, 1);

  Cancellation unused;
  int ended = 0;
  {
    const Cancellation::Interrupt interrupt(unused, [&] { ++ended; });
  }
  unused.cancel();
  EXPECT_EQ(ended, 0);
}

TEST(CancellationTest, OneInterruptAtATime) {
  Cancellation cancel;
  const Cancellation::Interrupt first(cancel, [] {});
  EXPECT_EQ(testing::panic_text([&] { const Cancellation::Interrupt second(cancel, [] {}); }),
            "a Cancellation holds one interrupt at a time");
}

TEST(CancellationTest, ACancelFromAnotherThreadMeetsARegistrationOrNone) {
  // The work registers and drops interrupts, each on state of its own round, until one runs; a
  // cancel that ran an interrupt after its registration ended would touch a round that is gone
  // (a fault the sanitizers see).
  Cancellation cancel;
  std::atomic<int> runs{0};
  std::thread work([&] {
    while (runs.load() == 0) {
      int round_runs = 0;
      const Cancellation::Interrupt interrupt(cancel, [&] {
        ++round_runs;
        runs.fetch_add(1);
      });
    }
  });
  cancel.cancel();
  work.join();
  EXPECT_EQ(runs.load(), 1);
}

}  // namespace
}  // namespace quorl
