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

// wide is a message of 2,048 lanes that all hold `p`, stamped `t`.
ChannelMessage wide(double p, double t) { return ChannelMessage{Vector::filled(2048, p), t}; }

TEST(MessageBoundTest, AWriterFarAheadKeepsAMebibyteWaitingAndTheLastMessage) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.001 * (i + 1), 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  // A message of 2,048 lanes weighs 64 + 8 * 2,048 = 16,448 bytes: 63 fit in 1 MiB, 64 do not.
  ASSERT_EQ(messages.size(), 63u);
  std::size_t bytes = 0;
  for (const ChannelMessage& message : messages) {
    bytes += 64 + 8 * (message.value.size() + message.superseded.size());
  }
  EXPECT_LE(bytes, std::size_t{1} << 20);
  // The newest 63 are kept whole, in order; the first of them carries the times of the 137
  // before it, every one a change of value.
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const int i = kSent - 63 + static_cast<int>(k);
    EXPECT_EQ(messages[k].timestamp, 1.0 + i);
    EXPECT_EQ(messages[k].value[2047], 0.001 * (i + 1));
    if (k > 0) {
      EXPECT_TRUE(messages[k].superseded.empty());
    }
  }
  ASSERT_EQ(messages[0].superseded.size(), 137u);
  for (int i = 0; i < 137; ++i) EXPECT_EQ(messages[0].superseded[static_cast<std::size_t>(i)], 1.0 + i);
}

TEST(MessageBoundTest, AMessageRepeatedExactlyCountsOncePerRun) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  // Runs of ten equal values; messages 0 to 36 give way. Of those, only the last of each run
  // (9, 19 and 29) is followed by another value: a run changes the leaf once. Message 36 is
  // followed by 37 of its own run, and a NaN lane is never a repeat.
  for (int i = 0; i < 100; ++i) sender.send(wide(0.1 * (i / 10 + 1), 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  ASSERT_EQ(messages.size(), 63u);
  EXPECT_EQ(messages[0].timestamp, 38.0);
  EXPECT_EQ(messages[0].superseded, (std::vector<double>{10.0, 20.0, 30.0}));

  for (int i = 0; i < 70; ++i) sender.send(wide(kNaN, 1.0 + i));
  messages = drain(receiver);
  ASSERT_EQ(messages.size(), 63u);
  EXPECT_EQ(messages[0].superseded, (std::vector<double>{1, 2, 3, 4, 5, 6, 7}));
}

TEST(MessageBoundTest, AMessageKeepsTheLatestOfThousandsOfTimesBeforeIt) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  constexpr int kSent = 5000;
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.1 + 0.8 * (i % 2), 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().timestamp, static_cast<double>(kSent));
  // The times kept are the latest that gave way, without a gap: at least the half of the most
  // a message keeps, at most all of it.
  const std::vector<double>& times = messages[0].superseded;
  ASSERT_GE(times.size(), kSupersededTimes / 2);
  ASSERT_LE(times.size(), kSupersededTimes);
  EXPECT_EQ(times.back() + 1.0, messages[0].timestamp);
  for (std::size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k], times[k - 1] + 1.0);
}

}  // namespace
}  // namespace quorl
