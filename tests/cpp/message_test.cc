// Sending one observation: the given time stamp, or exactly one clock reading, and a channel
// without receiver dropping it silently; what a bounded channel keeps of the messages that give
// way.
#include "channels/message.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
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

// weight_of is what the messages count towards the bound of their channel.
std::size_t weight_of(const std::vector<ChannelMessage>& messages) {
  std::size_t bytes = 0;
  for (const ChannelMessage& message : messages) bytes += ChannelBound<ChannelMessage>::weight(message);
  return bytes;
}

// kept_times: the times the first message's record kept for slot `slot`.
const std::vector<double>& kept_times(const std::vector<ChannelMessage>& messages, std::size_t slot = 0) {
  return messages.front().gave_way->times.at(slot);
}

TEST(MessageBoundTest, AWriterFarAheadKeepsAMebibyteWaitingAndTheLastMessage) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.001 * (i + 1), 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  // A message of 2,048 lanes weighs 64 + 8 * 2,048 = 16,448 bytes; the first also holds the
  // record of those that gave way: the oldest's lanes, the lanes held, and the times.
  ASSERT_GE(messages.size(), 60u);
  EXPECT_LE(weight_of(messages), std::size_t{1} << 20);
  const int kept = static_cast<int>(messages.size());
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const int i = kSent - kept + static_cast<int>(k);
    EXPECT_EQ(messages[k].timestamp, 1.0 + i);
    EXPECT_EQ(messages[k].value[2047], 0.001 * (i + 1));
    EXPECT_EQ(messages[k].gave_way != nullptr, k == 0);
  }
  // The oldest is kept whole; every later one differs from the one before it, so under the rule
  // of a channel made without one each is a change.
  const GaveWay& gone = *messages[0].gave_way;
  EXPECT_EQ(gone.first_time, 1.0);
  EXPECT_EQ(gone.first[0], 0.001);
  const std::vector<double>& times = kept_times(messages);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kSent - kept - 1));
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], 2.0 + static_cast<double>(k));
}

// apart is the rule of leaves that take a change beyond 0.1 in lane 0.
bool apart(LaneView held, LaneView next) { return std::fabs(held[0] - next[0]) > 0.1; }

TEST(MessageBoundTest, AMessageThatGaveWayCountsWhereItChangesWhatTheLeavesWouldHold) {
  auto [sender, receiver] = make_channel<ChannelMessage>(FeedRule{&apart});
  // A drift of 0.04 a message: every third one lies beyond 0.1 from the last that changed the
  // leaves, although none lies beyond 0.1 from the one before it. Messages 0 to 29 give way at
  // least; 0 is the oldest, kept whole, and 3, 6, 9, ... are the changes after it.
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.04 * i, 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  const int first_kept = kSent - static_cast<int>(messages.size());
  ASSERT_GE(first_kept, 30);
  std::vector<double> expected;
  for (int i = 3; i < first_kept; i += 3) expected.push_back(1.0 + i);
  EXPECT_EQ(kept_times(messages), expected);
  ASSERT_TRUE(messages[0].gave_way->held[0]);
  EXPECT_EQ((*messages[0].gave_way->held[0])[0], 0.04 * static_cast<double>(3 * expected.size()));

  // Noise around one value changes nothing after the oldest.
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.5 + 0.05 * (i % 2), 1.0 + i));
  messages = drain(receiver);
  EXPECT_TRUE(kept_times(messages).empty());

  // Without a rule any difference counts, and a NaN lane is never equal: the message that brings
  // it and the one after it change the leaves, the repeats between them do not.
  auto [exact, exact_receiver] = make_channel<ChannelMessage>();
  for (int i = 0; i < kSent; ++i) exact.send(wide(i % 7 == 3 ? kNaN : 0.5, 1.0 + i));
  messages = drain(exact_receiver);
  expected.clear();
  for (int i = 1; i < kSent - static_cast<int>(messages.size()); ++i) {
    if (i % 7 == 3 || i % 7 == 4) expected.push_back(1.0 + i);
  }
  EXPECT_EQ(kept_times(messages), expected);
}

TEST(MessageBoundTest, EachColumnOfACategoricalChannelCountsItsOwnChanges) {
  // Two columns of 1,024 lanes: the first only jitters, the second alternates. Every fifth
  // message carries the first column alone, which gives the second nothing.
  auto [sender, receiver] = make_channel<ChannelMessage>(FeedRule{&apart, 2, 1024});
  constexpr int kSent = 200;
  for (int i = 0; i < kSent; ++i) {
    Vector value = Vector::filled(i % 5 == 4 ? 1024 : 2048, 0.2 + 0.01 * (i % 2));
    if (i % 5 != 4) {
      double* lanes = value.mutable_data();
      for (std::size_t k = 1024; k < 2048; ++k) lanes[k] = 0.5 + 0.3 * (i % 2);
    }
    sender.send(ChannelMessage{std::move(value), 1.0 + i});
  }
  std::vector<ChannelMessage> messages = drain(receiver);
  EXPECT_LE(weight_of(messages), std::size_t{1} << 20);
  const int first_kept = kSent - static_cast<int>(messages.size());
  EXPECT_TRUE(kept_times(messages, 0).empty());
  // The second column's value flips at every message that carries it, except after a short one:
  // it then repeats the value of two messages before, which is no change.
  std::vector<double> expected;
  for (int i = 1; i < first_kept; ++i) {
    if (i % 5 == 1 || i % 5 == 2 || i % 5 == 3) expected.push_back(1.0 + i);
  }
  EXPECT_EQ(kept_times(messages, 1), expected);
}

TEST(MessageBoundTest, AMessageKeepsTheLatestOfThousandsOfTimesBeforeIt) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  constexpr int kSent = 5000;
  for (int i = 0; i < kSent; ++i) sender.send(wide(0.1 + 0.8 * (i % 2), 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  ASSERT_FALSE(messages.empty());
  EXPECT_EQ(messages.back().timestamp, static_cast<double>(kSent));
  // The times kept are the latest that gave way, without a gap: at least the half of the most
  // a slot keeps, at most all of it.
  const std::vector<double>& times = kept_times(messages);
  ASSERT_GE(times.size(), kSupersededTimes / 2);
  ASSERT_LE(times.size(), kSupersededTimes);
  EXPECT_EQ(times.back() + 1.0, messages[0].timestamp);
  for (std::size_t k = 1; k < times.size(); ++k) EXPECT_EQ(times[k], times[k - 1] + 1.0);
}

}  // namespace
}  // namespace quorl
