// The receiving loops run over a queued, then disconnected channel: the leaves they feed, the
// messages they drop, a poisoned circuit lock, and a run of waiting messages applied as one batch.
#include "channels/receiving.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "channels/channel.h"
#include "circuit_builder.h"
#include "common/error.h"
#include "common/mutex.h"
#include "test_models.h"
#include "test_values.h"
#include "tracking/kalman.h"

namespace quorl {
namespace {

using testing::Burglary;
using testing::LanesEqual;
using testing::LanesNear;
using testing::panic_text;

// A circuit with the given leaves and the channel a loop will read.
template <class S>
struct LoopFixture {
  SharedCircuit<S> circuit;
  MessageSender sender;
  MessageReceiver receiver;

  LoopFixture(std::size_t value_size, const std::vector<Vector>& leaves) : LoopFixture(make_channel<ChannelMessage>()) {
    circuit = std::make_shared<Mutex<ReactiveCircuit<S>>>(value_size);
    auto held = circuit->lock();
    testing::CircuitBuilder build(*held);
    for (const Vector& value : leaves) build.add_leaf(value);
  }
  // Queues the messages and then disconnects, so that a loop run here returns.
  void send_all(std::vector<ChannelMessage> messages) {
    for (auto& message : messages) sender.send(std::move(message));
    { MessageSender last = std::move(sender); }
  }
  Vector value(std::uint32_t leaf) { return circuit->lock()->leafs()[leaf].value; }
  std::optional<double> last_change(std::uint32_t leaf) {
    return circuit->lock()->leafs()[leaf].filter.last_timestamp();
  }

 private:
  explicit LoopFixture(std::pair<MessageSender, MessageReceiver> channel)
      : sender(std::move(channel.first)), receiver(std::move(channel.second)) {}
};

TEST(ReceivingLoopTest, AListenerFeedsTheLeafAndItsTwin) {
  LoopFixture<Fuzzy> fuzzy(2, {Vector{0.0, 0.0}, Vector{1.0, 1.0}});
  fuzzy.send_all({{Vector{0.2, 0.7}, 5.0}});
  listen_leaf_pair_loop<Fuzzy>({std::move(fuzzy.receiver), fuzzy.circuit, 0, 1});
  EXPECT_TRUE(LanesEqual(fuzzy.value(0), {0.2, 0.7}));
  EXPECT_TRUE(LanesNear(fuzzy.value(1), {0.8, 0.3}, 1e-15));
  EXPECT_EQ(fuzzy.last_change(0), 5.0);
  EXPECT_EQ(fuzzy.last_change(1), 5.0);

  // The complement is formed on probabilities, then converted: ln(1 - p), not 1 - ln p.
  LoopFixture<LogProb> log(1, {Vector{0.0}, Vector{1.0}});
  log.send_all({{Vector{0.25}, 1.0}});
  listen_leaf_pair_loop<LogProb>({std::move(log.receiver), log.circuit, 0, 1});
  EXPECT_TRUE(LanesNear(log.value(1), {std::log(0.75)}, 1e-15));
}

TEST(ReceivingLoopTest, AListenerMovesTheLeafAndItsTwinTogether) {
  // Burglary from 0.01 to 0.0109: ln p moves by 0.086, ln(1 - p) by only 0.0009, so the twin
  // alone would stay within the tolerance and the pair would stop summing to 1.
  const double pe = 0.8;
  std::vector<Vector> leaves;
  for (double p : Burglary::atoms(0.01, pe)) {
    leaves.push_back(Vector{p});
    leaves.push_back(Vector{1.0 - p});
  }
  LoopFixture<LogProb> log(1, leaves);
  ASSERT_TRUE(log.circuit->lock()->add_products(Burglary::rows(), "/alarm").ok());
  log.send_all({{Vector{0.0109}, 1.0}});
  listen_leaf_pair_loop<LogProb>({std::move(log.receiver), log.circuit, Burglary::kBurglary, Burglary::kBurglary + 1});
  EXPECT_TRUE(LanesNear(log.value(Burglary::kBurglary + 1), {std::log(0.9891)}, 1e-15));
  EXPECT_EQ(log.last_change(Burglary::kBurglary + 1), 1.0);

  auto circuit = log.circuit->lock();
  circuit->invalidate_all();
  Result<TargetValues> values = circuit->update_invalid();
  ASSERT_TRUE(values.ok()) << values.error().message;
  const double exact = 1.0 - (1.0 - 0.9 * 0.0109) * (1.0 - 0.2 * pe);
  ASSERT_NEAR(exact, 0.1682404, 1e-12);
  EXPECT_TRUE(LanesNear(values->at("/alarm"), {exact}, 1e-9));
}

TEST(ReceivingLoopTest, AReaderFeedsOneLeafOptionallyInverted) {
  for (bool invert : {false, true}) {
    LoopFixture<Fuzzy> f(1, {Vector{0.0}});
    f.send_all({{Vector{0.25}, 1.0}});
    read_leaf_loop<Fuzzy>({std::move(f.receiver), f.circuit, 0, invert});
    EXPECT_TRUE(LanesEqual(f.value(0), {invert ? 0.75 : 0.25}));
  }
}

TEST(ReceivingLoopTest, ACategoricalReaderCutsOneColumnPerCategory) {
  struct Row {
    const char* name;
    std::size_t width;
    std::vector<double> message;
    std::vector<std::vector<double>> leaves;
  };
  const std::vector<std::vector<double>> untouched{{0.0, 0.0}, {0.0, 0.0}, {0.0, 0.0}};
  const Row rows[] = {
      {"five lanes: two columns", 2, {0.1, 0.2, 0.3, 0.4, 0.5}, {{0.1, 0.2}, {0.3, 0.4}, {0.0, 0.0}}},
      {"eight lanes: the extra two ignored",
       2,
       {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
       {{0.1, 0.2}, {0.3, 0.4}, {0.5, 0.6}}},
      {"no lanes", 2, {}, untouched},
      {"columns without lanes", 0, {0.1, 0.2}, untouched},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopFixture<Fuzzy> f(2, {Vector{0.0, 0.0}, Vector{0.0, 0.0}, Vector{0.0, 0.0}});
    f.send_all({{Vector(row.message), 1.0}});
    read_categorical_loop<Fuzzy>({std::move(f.receiver), {0, 1, 2}, f.circuit, row.width});
    for (std::uint32_t leaf = 0; leaf < 3; ++leaf) EXPECT_TRUE(LanesEqual(f.value(leaf), row.leaves[leaf]));
    EXPECT_FALSE(f.circuit->is_poisoned());
  }
}

// gave_way_at: a message of `lanes` lanes of `message` at 3.0, to which others gave way; where
// `changed`, they would have changed the slots that `fed` lists (the others take nothing from the
// messages) at 1.0 and 2.0, leaving them 0.7. Each slot is one lane wide.
ChannelMessage gave_way_at(std::size_t lanes, double message, bool changed, const std::vector<bool>& fed) {
  auto gone = std::make_shared<GaveWay>();
  for (bool slot : fed) {
    gone->held.push_back(slot ? std::optional<Vector>(Vector{changed ? 0.7 : 0.5}) : std::nullopt);
    gone->times.push_back(slot && changed ? std::vector<double>{1.0, 2.0} : std::vector<double>{});
  }
  return ChannelMessage{Vector::filled(lanes, message), 3.0, std::move(gone)};
}

TEST(ReceivingLoopTest, TheLeavesTakeWhatTheMessagesThatGaveWayLeftThemAndTheirChanges) {
  using Run = std::function<void(MessageReceiver, SharedCircuit<Fuzzy>)>;
  struct Row {
    const char* name;
    std::size_t lanes;               // of each message
    std::vector<std::uint32_t> fed;  // the leaves the messages feed; leaf 2 is never fed
    std::vector<bool> slots;         // per slot of the channel, whether it feeds a leaf
    Run run;
  };
  const Row rows[] = {
      {"listener: the leaf and its twin",
       1,
       {0, 1},
       {true},
       [](MessageReceiver receiver, SharedCircuit<Fuzzy> circuit) {
         listen_leaf_pair_loop<Fuzzy>({std::move(receiver), std::move(circuit), 0, 1});
       }},
      {"reader",
       1,
       {0},
       {true},
       [](MessageReceiver receiver, SharedCircuit<Fuzzy> circuit) {
         read_leaf_loop<Fuzzy>({std::move(receiver), std::move(circuit), 0, false});
       }},
      {"categorical reader: the categories of the message",
       2,
       {0, 1},
       {true, true, false},
       [](MessageReceiver receiver, SharedCircuit<Fuzzy> circuit) {
         read_categorical_loop<Fuzzy>({std::move(receiver), {0, 1, 2}, std::move(circuit), 1});
       }},
  };
  // Beyond 0.001 of each other, as Fuzzy leaves tell a change, but for 0.7 and 0.7004.
  const auto differ = [](double a, double b) { return std::fabs(a - b) > 0.001; };
  for (const Row& row : rows) {
    for (bool changed : {true, false}) {
      for (double message : {0.7004, 0.3}) {
        SCOPED_TRACE(std::string(row.name) + (changed ? ", changes to 0.7 at 1.0 and 2.0" : ", no change") +
                     ", the message " + std::to_string(message));
        // The leaves hold 0.5. Had every message been applied, they would have changed at 1.0 and
        // 2.0 where the record says so, to 0.7, and with the message where it differs from that:
        // they hold it then, else 0.7.
        const double left = changed ? 0.7 : 0.5;
        const double held = differ(message, left) ? message : left;
        KalmanFilter expected(0.0);
        double frequency = 0.0;
        std::optional<double> last;
        for (auto [time, change] : {std::pair{1.0, changed}, {2.0, changed}, {3.0, differ(message, left)}}) {
          if (!change) continue;
          frequency = expected.observe(time);
          last = time;
        }
        LoopFixture<Fuzzy> f(1, {Vector{0.5}, Vector{0.5}, Vector{0.5}});
        std::vector<ChannelMessage> messages;
        messages.push_back(gave_way_at(row.lanes, message, changed, row.slots));
        f.send_all(std::move(messages));
        row.run(std::move(f.receiver), f.circuit);
        auto circuit = f.circuit->lock();
        for (std::uint32_t leaf : row.fed) {
          SCOPED_TRACE(leaf);
          const Leaf<Fuzzy>& fed = circuit->leafs()[leaf];
          EXPECT_EQ(fed.filter.last_timestamp(), last);
          EXPECT_NEAR(fed.frequency, frequency, 1e-12);
          const double taken = leaf == 1 && row.lanes == 1 && row.fed.size() == 2 ? 1.0 - held : held;
          EXPECT_NEAR(fed.value[0], taken, 1e-12);
        }
        EXPECT_EQ(circuit->leafs()[2].filter.last_timestamp(), std::nullopt);
      }
    }
  }
}

TEST(ReceivingLoopTest, RefusedMessagesAreDroppedAndTheThreadGoesOn) {
  // An empty ProbGradient value is refused; the next message still applies.
  LoopFixture<ProbGradient> gradient(2, {Vector{0.0}, Vector{1.0}});
  gradient.send_all({{Vector{}, 1.0}, {Vector{0.4}, 2.0}});
  listen_leaf_pair_loop<ProbGradient>({std::move(gradient.receiver), gradient.circuit, 0, 1});
  EXPECT_TRUE(LanesEqual(gradient.value(0), {0.4, 1.0}));
  EXPECT_TRUE(LanesEqual(gradient.value(1), {0.6, 0.0}));
  EXPECT_EQ(gradient.last_change(0), 2.0);

  // A reader whose leaf does not exist applies nothing and leaves the lock usable.
  LoopFixture<LogProb> reader(1, {Vector{0.5}});
  reader.send_all({{Vector{0.9}, 1.0}, {Vector{0.8}, 2.0}});
  read_leaf_loop<LogProb>({std::move(reader.receiver), reader.circuit, 7, false});
  EXPECT_FALSE(reader.circuit->is_poisoned());
  EXPECT_TRUE(LanesNear(reader.value(0), {std::log(0.5)}, 1e-15));
}

TEST(ReceivingLoopTest, APoisonedCircuitEndsTheThread) {
  LoopFixture<Fuzzy> f(1, {Vector{0.0}});
  EXPECT_THROW(
      {
        auto held = f.circuit->lock();
        panic("broken");
      },
      Panic);
  f.send_all({{Vector{0.5}, 1.0}});
  EXPECT_EQ(panic_text([&] {
              read_leaf_loop<Fuzzy>({std::move(f.receiver), f.circuit, 0, false});
            }),
            kPoisonedLockMessage);
}

// A run of messages for the batch test. Each level is held for a few messages, and a repeat is no
// change; the intervals vary, so that a frequency filter's estimate depends on every timestamp it
// is fed.
double level(int i, int hold) {
  constexpr double kLevels[] = {0.2, 0.6, 0.9};
  return kLevels[(i / hold) % 3];
}
double stamp(int i) { return 100.0 + 0.1 * i + 0.01 * (i * i % 7); }

// What applying the messages one at a time gives a leaf that starts at `initial` and is fed the
// probability fed(i) by message i: its last value, and a fresh filter fed every change's stamp.
struct OneByOne {
  double probability;
  double frequency = 0.0;
  std::optional<double> last_change;
};
OneByOne one_by_one(int count, double initial, const std::function<double(int)>& fed) {
  OneByOne expected{initial, 0.0, std::nullopt};
  KalmanFilter filter(0.0);
  for (int i = 0; i < count; ++i) {
    if (fed(i) == expected.probability) continue;  // the levels lie far beyond the tolerance
    expected.probability = fed(i);
    expected.frequency = filter.observe(stamp(i));
    expected.last_change = stamp(i);
  }
  return expected;
}

std::vector<std::optional<double>> last_changes(const ReactiveCircuit<LogProb>& circuit) {
  std::vector<std::optional<double>> stamps;
  for (const Leaf<LogProb>& leaf : circuit.leafs()) stamps.push_back(leaf.filter.last_timestamp());
  return stamps;
}

TEST(ReceivingLoopTest, MessagesWaitingTogetherAreAppliedInOrderUnderOneHold) {
  using namespace std::chrono_literals;
  using Run = std::function<void(MessageReceiver, SharedCircuit<LogProb>)>;
  struct Row {
    const char* name;
    std::function<std::vector<double>(int)> message;
    std::vector<std::function<double(int)>> fed;  // per leaf, the probability it takes from message i
    Run run;
  };
  const Row rows[] = {
      {"listener: the leaf and its twin",
       [](int i) { return std::vector<double>{level(i, 2)}; },
       {[](int i) { return level(i, 2); }, [](int i) { return 1.0 - level(i, 2); }},
       [](MessageReceiver receiver, SharedCircuit<LogProb> circuit) {
         listen_leaf_pair_loop<LogProb>({std::move(receiver), std::move(circuit), 0, 1});
       }},
      {"reader",
       [](int i) { return std::vector<double>{level(i, 3)}; },
       {[](int i) { return level(i, 3); }},
       [](MessageReceiver receiver, SharedCircuit<LogProb> circuit) {
         read_leaf_loop<LogProb>({std::move(receiver), std::move(circuit), 0, false});
       }},
      {"inverted reader",
       [](int i) { return std::vector<double>{level(i, 3)}; },
       {[](int i) { return 1.0 - level(i, 3); }},
       [](MessageReceiver receiver, SharedCircuit<LogProb> circuit) {
         read_leaf_loop<LogProb>({std::move(receiver), std::move(circuit), 0, true});
       }},
      {"categorical reader: each category at its own pace",
       [](int i) {
         return std::vector<double>{level(i, 2), level(i, 3), level(i, 5)};
       },
       {[](int i) { return level(i, 2); }, [](int i) { return level(i, 3); }, [](int i) { return level(i, 5); }},
       [](MessageReceiver receiver, SharedCircuit<LogProb> circuit) {
         read_categorical_loop<LogProb>({std::move(receiver), {0, 1, 2}, std::move(circuit), 1});
       }},
  };
  constexpr int kMessages = 3000;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    LoopFixture<LogProb> f(1, std::vector<Vector>(row.fed.size(), Vector{0.5}));
    std::vector<OneByOne> expected;
    std::vector<std::optional<double>> final_changes;
    for (const auto& fed : row.fed) {
      expected.push_back(one_by_one(kMessages, 0.5, fed));
      final_changes.push_back(expected.back().last_change);
    }
    std::vector<ChannelMessage> messages;
    for (int i = 0; i < kMessages; ++i) messages.push_back({Vector(row.message(i)), stamp(i)});
    f.send_all(std::move(messages));

    // A watcher takes the lock whenever it is free and must see the leaves before the batch or
    // after it, never between two of its messages.
    std::atomic<int> seen_between{0};
    std::atomic<bool> seen_after{false};
    std::thread receiving, watcher;
    {
      auto held = f.circuit->lock();
      const std::vector<std::optional<double>> before = last_changes(*held);
      receiving = std::thread([&] { row.run(std::move(f.receiver), f.circuit); });
      watcher = std::thread([&, before] {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < deadline) {
          auto circuit = f.circuit->try_lock();
          if (!circuit) continue;
          const std::vector<std::optional<double>> seen = last_changes(**circuit);
          if (seen == final_changes) {
            seen_after = true;
            return;
          }
          if (seen != before) ++seen_between;
        }
      });
    }
    watcher.join();
    receiving.join();
    EXPECT_TRUE(seen_after);
    EXPECT_EQ(seen_between, 0);

    auto circuit = f.circuit->lock();
    for (std::size_t leaf = 0; leaf < expected.size(); ++leaf) {
      SCOPED_TRACE(leaf);
      const Leaf<LogProb>& fed = circuit->leafs()[leaf];
      EXPECT_TRUE(LanesNear(fed.value, {std::log(expected[leaf].probability)}, 1e-15));
      EXPECT_EQ(fed.filter.last_timestamp(), expected[leaf].last_change);
      EXPECT_EQ(fed.frequency, expected[leaf].frequency);
    }
  }
}

}  // namespace
}  // namespace quorl
