// Density and number writes: one message per comparison channel, in order, all with one time
// stamp, a channel without receiver dropping its own.
#include "channels/fan_out.h"

#include <gtest/gtest.h>

#include <optional>
#include <utility>
#include <vector>

#include "channels/channel.h"
#include "test_clock.h"
#include "test_messages.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::clock_readings;
using testing::drain;
using testing::FakeClock;
using testing::LanesEqual;
using testing::LanesNear;

TEST(FanOutTest, DensityAndNumberWritesReachEveryComparison) {
  FakeClock clock(20, 0);
  auto [below, below_receiver] = make_channel<ChannelMessage>();
  auto [above, above_receiver] = make_channel<ChannelMessage>();
  auto [lost, lost_receiver] = make_channel<ChannelMessage>();
  { auto gone = std::move(lost_receiver); }
  const std::vector<FanOutTarget> targets{{1.0, false, below}, {1.0, true, lost}, {1.0, true, above}};

  send_density(targets, Distribution{Distribution::Normal{Vector{0.0, 1.0}, Vector{1.0, 1.0}}}, std::nullopt);
  EXPECT_EQ(clock_readings, 1);
  send_number(targets, Vector{0.5, 1.0, 1.5}, 3.0);
  EXPECT_EQ(clock_readings, 1);
  send_density({}, Distribution{Distribution::Exponential{Vector{1.0}}}, std::nullopt);
  EXPECT_EQ(clock_readings, 2);  // read even with no targets

  std::vector<ChannelMessage> low = drain(below_receiver), high = drain(above_receiver);
  ASSERT_EQ(low.size(), 2u);
  ASSERT_EQ(high.size(), 2u);
  EXPECT_TRUE(LanesNear(low[0].value, {0.8413447362, 0.5000000005}, 5e-11));
  EXPECT_TRUE(LanesNear(high[0].value, {1.0 - 0.8413447362, 1.0 - 0.5000000005}, 5e-11));
  EXPECT_EQ(low[0].timestamp, 20.0);
  EXPECT_EQ(high[0].timestamp, 20.0);
  EXPECT_TRUE(LanesEqual(low[1].value, {1.0, 0.0, 0.0}));   // strictly below 1.0
  EXPECT_TRUE(LanesEqual(high[1].value, {0.0, 0.0, 1.0}));  // strictly above 1.0
  EXPECT_EQ(high[1].timestamp, 3.0);
}

}  // namespace
}  // namespace quorl
