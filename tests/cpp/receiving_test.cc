// The receiving loops run on this thread over a queued, then disconnected channel: the leaves
// they feed, the messages they drop, and a poisoned circuit lock.
#include "channels/receiving.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "channels/channel.h"
#include "common/error.h"
#include "common/mutex.h"
#include "circuit_builder.h"
#include "test_models.h"
#include "test_values.h"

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
  std::optional<double> last_change(std::uint32_t leaf) { return circuit->lock()->leafs()[leaf].filter.last_timestamp(); }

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
      {"eight lanes: the extra two ignored", 2, {0.1, 0.2, 0.3, 0.4, 0.5, 0.6, 0.7, 0.8},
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
  EXPECT_EQ(panic_text([&] { read_leaf_loop<Fuzzy>({std::move(f.receiver), f.circuit, 0, false}); }),
            kPoisonedLockMessage);
}

}  // namespace
}  // namespace quorl
