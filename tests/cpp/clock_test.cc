// The wall clock: seconds and nanoseconds since the epoch through a fake clock, a time before
// the epoch refused, and the system clock's reading.
#include "common/clock.h"

#include <gtest/gtest.h>

#include <ctime>

#include "test_clock.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::FakeClock;
using testing::panic_text;

TEST(ClockTest, SecondsAndNanosecondsSinceTheEpoch) {
  {
    FakeClock clock(1'700'000'000, 250'000'000);
    EXPECT_EQ(unix_timestamp(), 1'700'000'000.25);
  }
  {
    FakeClock clock(0, 0);
    EXPECT_EQ(unix_timestamp(), 0.0);
  }
  {
    FakeClock clock(-3, 500'000'000);  // 2.5 s before the epoch
    EXPECT_EQ(panic_text([] { unix_timestamp(); }),
              "Acquiring UNIX timestamp failed!: the system clock is 2.500000000 s before the UNIX epoch");
  }
  timespec before{}, after{};
  clock_gettime(CLOCK_REALTIME, &before);
  const double now = unix_timestamp();
  clock_gettime(CLOCK_REALTIME, &after);
  EXPECT_GE(now, static_cast<double>(before.tv_sec));
  EXPECT_LE(now, static_cast<double>(after.tv_sec + 1));
}

}  // namespace
}  // namespace quorl
