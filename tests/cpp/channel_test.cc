#include "channels/channel.h"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <thread>
#include <vector>

namespace quorl {
namespace {

using namespace std::chrono_literals;

TEST(ChannelTest, DeliversInOrderAndDisconnectsAfterTheLastSender) {
  auto [sender, receiver] = make_channel<int>();
  {
    Sender<int> clone = sender;
    EXPECT_TRUE(clone.same_channel(sender));
    EXPECT_FALSE(clone.send(1).has_value());
    EXPECT_FALSE(sender.send(2).has_value());
  }
  EXPECT_FALSE(sender.send(3).has_value());
  { Sender<int> last = std::move(sender); }
  EXPECT_EQ(receiver.receive(), 1);
  EXPECT_EQ(receiver.receive(), 2);
  EXPECT_EQ(receiver.receive(), 3);  // sent before the last sender went
  EXPECT_EQ(receiver.receive(), std::nullopt);
  EXPECT_EQ(receiver.receive(), std::nullopt);
}

TEST(ChannelTest, ASendWithoutReceiverGivesTheMessageBack) {
  auto [sender, receiver] = make_channel<std::string>();
  { auto gone = std::move(receiver); }
  std::optional<std::string> returned = sender.send("lost");
  ASSERT_TRUE(returned.has_value());
  EXPECT_EQ(*returned, "lost");
}

TEST(ChannelTest, ReceiveWithADeadline) {
  auto [sender, receiver] = make_channel<int>();
  std::optional<int> message;
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 1ms, message), ReceiveStatus::kTimeout);
  sender.send(7);
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kMessage);
  EXPECT_EQ(message, 7);
  { auto last = std::move(sender); }
  EXPECT_EQ(receiver.receive_until(std::chrono::steady_clock::now() + 10s, message), ReceiveStatus::kDisconnected);
}

TEST(ChannelTest, ReceiveAllTakesEverythingQueuedInOrder) {
  auto [sender, receiver] = make_channel<int>();
  std::deque<int> batch{99};  // replaced, not appended to
  for (int i = 1; i <= 3; ++i) sender.send(i);
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(batch, (std::deque<int>{1, 2, 3}));

  // What receive has already moved out of the queue comes first, on its own.
  sender.send(4);
  sender.send(5);
  EXPECT_EQ(receiver.receive(), 4);
  sender.send(6);
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(batch, (std::deque<int>{5}));

  { auto last = std::move(sender); }
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(batch, (std::deque<int>{6}));  // sent before the last sender went
  EXPECT_FALSE(receiver.receive_all(batch));
  EXPECT_TRUE(batch.empty());
}

TEST(ChannelTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kMessages = 20000;
  for (bool batched : {false, true}) {
    SCOPED_TRACE(batched ? "receive_all" : "receive");
    auto [sender, receiver] = make_channel<std::pair<int, int>>();
    std::barrier start(kProducers);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&start, p, mine = Sender(sender)] {
        start.arrive_and_wait();
        for (int i = 0; i < kMessages; ++i) mine.send({p, i});
      });
    }
    { auto dropped = std::move(sender); }
    std::vector<int> next(kProducers, 0);
    int received = 0, out_of_order = 0;
    const auto take = [&](std::pair<int, int> message) {
      auto [p, i] = message;
      if (i != next[static_cast<std::size_t>(p)]++) ++out_of_order;
      ++received;
    };
    if (batched) {
      std::deque<std::pair<int, int>> batch;
      while (receiver.receive_all(batch)) {
        for (const auto& message : batch) take(message);
      }
    } else {
      while (std::optional<std::pair<int, int>> message = receiver.receive()) take(*message);
    }
    for (auto& producer : producers) producer.join();
    EXPECT_EQ(received, kProducers * kMessages);
    EXPECT_EQ(out_of_order, 0);
  }
}

}  // namespace
}  // namespace quorl
