#include "channels/channel.h"

#include <gtest/gtest.h>

#include <barrier>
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

TEST(ChannelTest, ManyProducersLoseNothingAndKeepEachProducersOrder) {
  constexpr int kProducers = 4, kMessages = 20000;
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
  int received = 0;
  while (std::optional<std::pair<int, int>> message = receiver.receive()) {
    auto [p, i] = *message;
    ASSERT_EQ(i, next[static_cast<std::size_t>(p)]) << "producer " << p;
    ++next[static_cast<std::size_t>(p)];
    ++received;
  }
  for (auto& producer : producers) producer.join();
  EXPECT_EQ(received, kProducers * kMessages);
}

}  // namespace
}  // namespace quorl
