// Sending one observation: the given time stamp, or exactly one clock reading, and a channel
// without receiver dropping it silently.
#include "channels/message.h"

#include <gtest/gtest.h>

#include <cmath>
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
using testing::kNaN;

TEST(SendValueTest, StampsWithTheGivenTimeOrOneClockReading) {
  FakeClock clock(10, 0);
  auto [sender, receiver] = make_channel<ChannelMessage>();
  send_value(sender, Vector{0.5}, kNaN);
  send_value(sender, Vector{}, -4.0);
  EXPECT_EQ(clock_readings, 0);
  send_value(sender, Vector{0.1, 0.2}, std::nullopt);
  EXPECT_EQ(clock_readings, 1);
  std::vector<ChannelMessage> messages = drain(receiver);
  ASSERT_EQ(messages.size(), 3u);
  EXPECT_TRUE(std::isnan(messages[0].timestamp));
  EXPECT_TRUE(messages[1].value.empty());
  EXPECT_EQ(messages[1].timestamp, -4.0);
  EXPECT_EQ(messages[2].timestamp, 10.0);

  { auto gone = std::move(receiver); }
  send_value(sender, Vector{0.5}, 1.0);  // no receiver: dropped without a report
}

}  // namespace
}  // namespace quorl
