// Periods to the nearest nanosecond (hand-computed, ties to even) and their refusals, and timed
// writers resending, stopping and failing.
#include "channels/timed_writer.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "channels/channel.h"
#include "test_clock.h"
#include "test_messages.h"
#include "test_threads.h"
#include "test_values.h"

namespace quorl {
namespace {

using namespace std::chrono_literals;
using testing::drain;
using testing::FakeClock;
using testing::kNaN;
using testing::LanesEqual;

TEST(PeriodTest, ReciprocalsToTheNearestNanosecond) {
  struct Row {
    double frequency;
    Period period;
  };
  const Row rows[] = {
      {1.0, {1, 0}},           {4.0, {0, 250'000'000}},
      {3.0, {0, 333'333'333}}, {7.0, {0, 142'857'143}},
      {0.5, {2, 0}},           {std::numeric_limits<double>::infinity(), {0, 0}},
      {3e9, {0, 0}},                                                // a third of a nanosecond
      {0.25, {4, 0}},          {1e-9, {999'999'999, 999'999'881}},  // 1 / 1e-9 is just below 1e9 in binary
      {1024.0, {0, 976'562}},  // 976562.5 ns exactly: the tie goes to the even count
      {2048.0, {0, 488'281}},  // 488281.25 ns
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.frequency);
    Result<Period> period = period_of(row.frequency);
    ASSERT_TRUE(period.ok()) << period.error().message;
    EXPECT_EQ(period->seconds, row.period.seconds);
    EXPECT_EQ(period->nanoseconds, row.period.nanoseconds);
  }
  struct Refused {
    double frequency;
    const char* message;
  };
  const Refused refused[] = {
      {-1.0, "cannot derive a period from the frequency -1: value is negative"},
      {-0.0, "cannot derive a period from the frequency -0: value is negative"},
      {-std::numeric_limits<double>::infinity(), "cannot derive a period from the frequency -inf: value is negative"},
      {0.0, "cannot derive a period from the frequency 0: value is either too big or NaN"},
      {kNaN, "cannot derive a period from the frequency nan: value is either too big or NaN"},
      {-kNaN, "cannot derive a period from the frequency nan: value is either too big or NaN"},
      {1e-20, "cannot derive a period from the frequency 1e-20: value is either too big or NaN"},
      {-1e300, "cannot derive a period from the frequency -1e+300: value is negative"},
      {-0.1, "cannot derive a period from the frequency -0.1: value is negative"},
      {5e-324, "cannot derive a period from the frequency 5e-324: value is either too big or NaN"},
  };
  for (const Refused& row : refused) {
    SCOPED_TRACE(row.frequency);
    Result<Period> period = period_of(row.frequency);
    ASSERT_FALSE(period.ok());
    EXPECT_EQ(period.error().kind, ErrorKind::kValue);
    EXPECT_EQ(period.error().message, row.message);
  }
}

TEST(TimedWriterTest, ResendsTheSharedVectorUntilStopped) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  auto shared = std::make_shared<SharedVectorState>(Vector{0.1});
  std::optional<TimedWriter> writer(std::in_place, sender, shared, 1000.0);
  ASSERT_TRUE(writer->start().ok());
  ASSERT_TRUE(writer->start().ok());  // a started writer is not started again

  std::optional<ChannelMessage> message;
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  ASSERT_EQ(receiver.receive_until(deadline, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(LanesEqual(message->value, {0.1}));
  EXPECT_GT(message->timestamp, 1e9);
  // Lanes of its own, which a receiving thread may convert in place while the SharedVector is read.
  EXPECT_FALSE(message->value.shares_storage_with(shared->get()));

  shared->set(Vector{0.2, 0.3});
  bool replaced = false;
  while (!replaced && receiver.receive_until(deadline, message) == ReceiveStatus::kMessage) {
    replaced = message->value.size() == 2;
  }
  EXPECT_TRUE(replaced);
  EXPECT_TRUE(writer->stop().ok());
  EXPECT_TRUE(writer->stop().ok());  // stopping again does nothing
  drain(receiver);
  { MessageSender last = std::move(sender); }
  writer.reset();
  // Every sender is gone once the writer is: the channel disconnects.
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kDisconnected);
  // The shared vector outlives its writer, which held it no longer: it still stores a new value,
  // and nothing sends it.
  EXPECT_EQ(shared.use_count(), 1);
  EXPECT_TRUE(LanesEqual(shared->get(), {0.2, 0.3}));
  shared->set(Vector{0.9});
  EXPECT_TRUE(LanesEqual(shared->get(), {0.9}));
}

TEST(TimedWriterTest, ASlowWriterSendsItsFirstValueAtOnce) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  auto shared = std::make_shared<SharedVectorState>(Vector{0.4});
  TimedWriter writer(sender, shared, 0.001);  // the second send would come after 1000 s
  ASSERT_TRUE(writer.start().ok());
  std::optional<ChannelMessage> message;
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(LanesEqual(message->value, {0.4}));
  EXPECT_TRUE(writer.stop().ok());
}

TEST(TimedWriterTest, AnEndlessRateStillStopsWithinOnePass) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  TimedWriter writer(sender, std::make_shared<SharedVectorState>(Vector{}), std::numeric_limits<double>::infinity());
  ASSERT_TRUE(writer.start().ok());
  std::optional<ChannelMessage> message;
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(writer.stop().ok());
}

TEST(TimedWriterTest, AClockBeforeTheEpochEndsTheThreadAndFailsTheJoin) {
  FakeClock clock(-1, 0);
  auto [sender, receiver] = make_channel<ChannelMessage>();
  TimedWriter writer(sender, std::make_shared<SharedVectorState>(Vector{0.5}), 1.0);
  ASSERT_TRUE(writer.start().ok());
  Status stopped = writer.stop();
  ASSERT_FALSE(stopped.ok());
  EXPECT_EQ(stopped.error().message, kJoinFailedMessage);
  EXPECT_TRUE(drain(receiver).empty());
}

// A running writer is tied to its thread through its stop channel: nothing may move it away.
TEST(TimedWriterTest, AWriterCannotBeMoved) {
  EXPECT_FALSE(std::is_move_constructible_v<TimedWriter>);
  EXPECT_FALSE(std::is_move_assignable_v<TimedWriter>);
}

TEST(TimedWriterTest, ARefusedStartLeavesTheWriterUnstarted) {
  auto [sender, receiver] = make_channel<ChannelMessage>();
  TimedWriter writer(sender, std::make_shared<SharedVectorState>(Vector{0.5}), 1000.0);
  EXPECT_TRUE(testing::IsThreadRefusal(testing::start_refused([&] { return writer.start(); })));
  EXPECT_TRUE(writer.stop().ok());  // nothing to stop

  // Unstarted, it starts once threads are granted again.
  ASSERT_TRUE(writer.start().ok());
  std::optional<ChannelMessage> message;
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kMessage);
  EXPECT_TRUE(LanesEqual(message->value, {0.5}));
  EXPECT_TRUE(writer.stop().ok());

  TimedWriter without_period(sender, std::make_shared<SharedVectorState>(Vector{0.5}), 0.0);
  Status refused_period = without_period.start();
  ASSERT_FALSE(refused_period.ok());
  EXPECT_EQ(refused_period.error().kind, ErrorKind::kValue);
}

}  // namespace
}  // namespace quorl
