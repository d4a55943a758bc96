// Sending one observation: the given time stamp, or exactly one clock reading, and a channel
// without receiver dropping it silently; what a bounded channel keeps of the messages that give
// way.
#include "channels/message.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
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
  // record of those that gave way: the lanes they left, and the times.
  ASSERT_GE(messages.size(), 60u);
  EXPECT_LE(weight_of(messages), std::size_t{1} << 20);
  const int kept = static_cast<int>(messages.size());
  for (std::size_t k = 0; k < messages.size(); ++k) {
    const int i = kSent - kept + static_cast<int>(k);
    EXPECT_EQ(messages[k].timestamp, 1.0 + i);
    EXPECT_EQ(messages[k].value[2047], 0.001 * (i + 1));
    EXPECT_EQ(messages[k].gave_way != nullptr, k == 0);
  }
  // A channel made without its leaves' values takes the first message for a change; every later
  // one differs from the one before it, so under the rule of a channel made without one each is a
  // change. The leaves would hold the last of them.
  const std::vector<double>& times = kept_times(messages);
  ASSERT_EQ(times.size(), static_cast<std::size_t>(kSent - kept));
  for (std::size_t k = 0; k < times.size(); ++k) EXPECT_EQ(times[k], 1.0 + static_cast<double>(k));
  ASSERT_TRUE(messages[0].gave_way->held[0]);
  EXPECT_EQ((*messages[0].gave_way->held[0])[0], 0.001 * (kSent - kept));
}

// apart is the rule of leaves that take a change beyond 0.1 in lane 0.
bool apart(LaneView held, LaneView next) { return std::fabs(held[0] - next[0]) > 0.1; }

// OneByOne: what applying every message in order does to leaves that start at `start` and follow
// `apart`: per message, what they hold before it and whether it changes them.
struct OneByOne {
  std::vector<double> before;
  std::vector<bool> changes;
};
OneByOne one_by_one(double start, const std::vector<double>& values) {
  OneByOne expected;
  double held = start;
  for (double value : values) {
    expected.before.push_back(held);
    expected.changes.push_back(std::fabs(held - value) > 0.1);
    if (expected.changes.back()) held = value;
  }
  return expected;
}

TEST(MessageBoundTest, TheMessagesThatGaveWayCountWhereTheyChangeWhatTheLeavesHold) {
  struct Row {
    const char* name;
    double start;  // what the leaves hold as the channel is made
    std::function<double(int)> value;
  };
  const Row rows[] = {
      // Within 0.1 of 0.5 each, though 0.12 apart: no message changes the leaves.
      {"noise around what the leaves hold, wider than the tolerance", 0.5, [](int i) { return 0.44 + 0.12 * (i % 2); }},
      // Every third message lies beyond 0.1 from the last that changed the leaves, although none
      // lies beyond 0.1 from the one before it.
      {"a drift of 0.04 a message", 0.0, [](int i) { return 0.04 * i; }},
      {"noise that starts away from what the leaves hold", 0.9, [](int i) { return 0.44 + 0.12 * (i % 2); }},
      {"a change at every message", 0.5, [](int i) { return 0.1 + 0.8 * (i % 2); }},
  };
  constexpr int kSent = 400;
  for (const Row& row : rows) {
    // The receiver takes nothing until the end, or the oldest message alone after every 37th send.
    for (int take_every : {0, 37}) {
      SCOPED_TRACE(std::string(row.name) + (take_every ? ", the oldest taken now and then" : ""));
      const FeedRule rule{&apart};
      auto [sender, receiver] = make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, Vector{row.start}));
      std::vector<double> values;
      std::vector<ChannelMessage> received;
      std::optional<ChannelMessage> taken;
      for (int i = 0; i < kSent; ++i) {
        values.push_back(row.value(i));
        sender.send(wide(values.back(), static_cast<double>(i)));
        if (take_every && i % take_every == take_every - 1) {
          ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now(), taken), ReceiveStatus::kMessage);
          received.push_back(std::move(*taken));
        }
      }
      for (ChannelMessage& message : drain(receiver)) received.push_back(std::move(message));
      const OneByOne expected = one_by_one(row.start, values);
      // Each message received carries the changes of those that gave way to it, since the one
      // received before it, and what they left the leaves: what it is measured against.
      std::size_t next = 0, gave_way = 0;  // next: the position after the message received last
      for (const ChannelMessage& message : received) {
        const auto at = static_cast<std::size_t>(message.timestamp);
        SCOPED_TRACE(at);
        std::vector<double> changes;
        for (std::size_t i = next; i < at; ++i) {
          if (expected.changes[i]) changes.push_back(static_cast<double>(i));
        }
        gave_way += at - next;
        if (at == next) {
          EXPECT_EQ(message.gave_way, nullptr);
        } else {
          ASSERT_NE(message.gave_way, nullptr);
          EXPECT_EQ(message.gave_way->times[0], changes);
          ASSERT_TRUE(message.gave_way->held[0]);
          EXPECT_EQ((*message.gave_way->held[0])[0], expected.before[at]);
        }
        next = at + 1;
      }
      EXPECT_EQ(next, std::size_t{kSent});
      EXPECT_GT(gave_way, kSent / 2u);
    }
  }
}

TEST(MessageBoundTest, WithoutARuleAnyDifferenceIsAChange) {
  // A NaN lane is never equal: the message that brings it and the one after it change the
  // leaves, the repeats between them do not; the first message does, as the channel was made
  // without its leaves' values.
  auto [sender, receiver] = make_channel<ChannelMessage>();
  constexpr int kSent = 100;
  for (int i = 0; i < kSent; ++i) sender.send(wide(i % 7 == 3 ? kNaN : 0.5, 1.0 + i));
  std::vector<ChannelMessage> messages = drain(receiver);
  std::vector<double> expected;
  for (int i = 0; i < kSent - static_cast<int>(messages.size()); ++i) {
    if (i == 0 || i % 7 == 3 || i % 7 == 4) expected.push_back(1.0 + i);
  }
  EXPECT_EQ(kept_times(messages), expected);
}

TEST(MessageBoundTest, EachColumnOfACategoricalChannelCountsItsOwnChanges) {
  // Two columns of 1,024 lanes, whose leaves hold 0.2 and 0.5: the first only jitters, the second
  // alternates. Every fifth message carries the first column alone, which gives the second nothing.
  const FeedRule rule{&apart, 2, 1024};
  Vector start = Vector::filled(2048, 0.2);
  std::fill(start.mutable_data() + 1024, start.mutable_data() + 2048, 0.5);
  auto [sender, receiver] = make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, start));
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
  // The second column's value flips at every message that carries it from the second on, except
  // after a short one: it then repeats the value of two messages before, which is no change.
  std::vector<double> expected;
  for (int i = 1; i < first_kept; ++i) {
    if (i % 5 == 1 || i % 5 == 2 || i % 5 == 3) expected.push_back(1.0 + i);
  }
  EXPECT_EQ(kept_times(messages, 1), expected);
}

TEST(MessageBoundTest, ACategoricalSourceOfManyCategoriesCountsEachOnesChanges) {
  // 70 columns of 32 lanes, whose leaves hold 0.5: column c flips between 0.5 and 0.7 every
  // c % 4 + 1 messages. The slots past the 64 that a message marks as it is sent are told again
  // where messages give way, to the same effect.
  constexpr std::size_t kColumns = 70, kWidth = 32;
  constexpr int kSent = 300;
  const auto column = [](int i, std::size_t c) { return 0.5 + 0.2 * ((i / static_cast<int>(c % 4 + 1)) % 2); };
  const FeedRule rule{&apart, kColumns, kWidth};
  auto [sender, receiver] =
      make_channel<ChannelMessage>(rule, FeedTrack::holding(rule, Vector::filled(kColumns * kWidth, 0.5)));
  for (int i = 0; i < kSent; ++i) {
    Vector value = Vector::uninitialized(kColumns * kWidth);
    for (std::size_t c = 0; c < kColumns; ++c) {
      std::fill(value.mutable_data() + c * kWidth, value.mutable_data() + (c + 1) * kWidth, column(i, c));
    }
    sender.send(ChannelMessage{std::move(value), static_cast<double>(i)});
  }
  std::vector<ChannelMessage> messages = drain(receiver);
  const auto first_kept = static_cast<std::size_t>(messages.front().timestamp);
  ASSERT_GT(first_kept, 100u);
  for (std::size_t c : {std::size_t{0}, std::size_t{3}, std::size_t{63}, std::size_t{64}, std::size_t{69}}) {
    SCOPED_TRACE(c);
    std::vector<double> values;
    for (int i = 0; i < kSent; ++i) values.push_back(column(i, c));
    const OneByOne expected = one_by_one(0.5, values);
    std::vector<double> changes;
    for (std::size_t i = 0; i < first_kept; ++i) {
      if (expected.changes[i]) changes.push_back(static_cast<double>(i));
    }
    EXPECT_EQ(kept_times(messages, c), changes);
    ASSERT_TRUE(messages.front().gave_way->held[c]);
    EXPECT_EQ((*messages.front().gave_way->held[c])[kWidth - 1], expected.before[first_kept]);
  }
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
