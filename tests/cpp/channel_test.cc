#include "channels/channel.h"

#include <gtest/gtest.h>

#include <barrier>
#include <deque>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace quorl {
namespace {

// Weighed: a message whose channel holds at most ten units of weight; folding one into the next
// records which messages the next one took over. As it is sent, it notes whether the queue was
// empty, and how many messages the receiver had taken alone, with others left, before.
struct Weighed {
  int id;
  std::size_t weight;
  std::vector<int> took_over{};
  bool alone = false;
  int taken_alone = 0;
};

}  // namespace

template <>
struct ChannelBound<Weighed> {
  static constexpr bool kBounded = true;
  static constexpr std::size_t kCapacity = 10;
  struct Rule {};
  struct Track {
    int taken_alone = 0;
  };
  static std::size_t weight(const Weighed& message) { return message.weight + message.took_over.size(); }
  static void sent(Weighed& message, bool alone, const Rule&, Track& track) {
    message.alone = alone;
    message.taken_alone = track.taken_alone;
  }
  static void took_oldest(const Weighed&, const Rule&, Track& track) { ++track.taken_alone; }
  static void fold(Weighed& oldest, Weighed& next, const Rule&, Track&) {
    std::vector<int> ids = std::move(oldest.took_over);
    ids.push_back(oldest.id);
    ids.insert(ids.end(), next.took_over.begin(), next.took_over.end());
    next.took_over = std::move(ids);
  }
};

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

// The ids of a batch, each followed by the ids it took over in brackets, marked * where it was
// sent to an empty queue.
std::string ids_of(const std::deque<Weighed>& batch) {
  std::string text;
  for (const Weighed& message : batch) {
    text += std::to_string(message.id) + (message.alone ? "*" : "");
    if (!message.took_over.empty()) {
      text += '[';
      for (int id : message.took_over) text += std::to_string(id) + (id == message.took_over.back() ? "]" : " ");
    }
    text += ' ';
  }
  return text;
}

TEST(ChannelTest, ABoundedChannelFoldsItsOldestMessagesPastTheCapAndKeepsTheNewest) {
  auto [sender, receiver] = make_channel<Weighed>();
  std::deque<Weighed> batch;
  // Weights 3 + 3 + 3 fit the cap of 10; the fourth folds the first into the second, which then
  // weighs 3 + 1 for the id it took over: 4 + 3 + 3 fit.
  for (int id = 1; id <= 4; ++id) sender.send({id, 3});
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(ids_of(batch), "2[1] 3 4 ");  // 1, sent alone, was folded

  // Taking the queue empties its weight: three more fit again. A message heavier than the cap
  // alone is kept, and the next one takes over everything before it.
  for (int id = 5; id <= 7; ++id) sender.send({id, 3});
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(ids_of(batch), "5* 6 7 ");
  sender.send({8, 30});
  sender.send({9, 1});
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(ids_of(batch), "9[8] ");

  // A message taken on its own gives back its weight as well, and the track hears of it while
  // others wait.
  for (int id = 10; id <= 12; ++id) sender.send({id, 3});
  std::optional<Weighed> first;
  ASSERT_EQ(receiver.receive_until(std::chrono::steady_clock::now(), first), ReceiveStatus::kMessage);
  EXPECT_EQ(ids_of({*first}), "10* ");
  sender.send({13, 3});
  ASSERT_TRUE(receiver.receive_all(batch));
  EXPECT_EQ(ids_of(batch), "11 12 13 ");
  EXPECT_EQ(batch.front().taken_alone, 0);
  EXPECT_EQ(batch.back().taken_alone, 1);

  // The newest message is never folded, whatever was sent before it.
  for (int id = 14; id <= 40; ++id) sender.send({id, 2});
  { auto last = std::move(sender); }
  std::deque<Weighed> all;
  while (receiver.receive_all(batch)) all.insert(all.end(), batch.begin(), batch.end());
  ASSERT_FALSE(all.empty());
  EXPECT_EQ(all.back().id, 40);
  int seen = 0;
  for (const Weighed& message : all) seen += 1 + static_cast<int>(message.took_over.size());
  EXPECT_EQ(seen, 27);  // every message is delivered or taken over, once
}

TEST(ChannelCloserTest, ClosingFromOutsideWakesTheReceiverDropsWhatWaitsAndRefusesLaterSends) {
  {
    // What waits is dropped, and the receiver finds the channel disconnected though a sender is
    // left; later sends come back.
    auto [sender, receiver] = make_channel<int>();
    ChannelCloser<int> closer(receiver);
    sender.send(1);
    sender.send(2);
    closer.close();
    std::deque<int> batch;
    EXPECT_FALSE(receiver.receive_all(batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_FALSE(sender.connected());
    EXPECT_EQ(sender.send(3), std::optional<int>(3));
    EXPECT_FALSE(closer.expired());
    { auto gone = std::move(sender); }
    { auto gone = std::move(receiver); }
    EXPECT_TRUE(closer.expired());
    closer.close();  // nothing left to close
  }
  // A receiver waiting in another thread wakes.
  auto [sender, receiver] = make_channel<int>();
  ChannelCloser<int> closer(receiver);
  std::barrier started(2);
  std::thread receiving([&] {
    started.arrive_and_wait();
    std::deque<int> batch;
    EXPECT_FALSE(receiver.receive_all(batch));
  });
  started.arrive_and_wait();
  closer.close();
  receiving.join();
  EXPECT_FALSE(sender.connected());
}

}  // namespace
}  // namespace quorl
