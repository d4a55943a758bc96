// Floods of observations into receiving threads far behind their writer: whether or not their
// messages gave way, the leaves end as applying every message in order leaves them, with the same
// changes counted at the same times, in every semiring. Noise within the leaves' tolerance of what
// they hold reads as no change, however wide it spreads; drifts and real changes keep their rate.
#include <gtest/gtest.h>

#include <algorithm>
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

#include "channels/message.h"
#include "channels/receiving.h"
#include "circuit/reactive.h"
#include "common/mutex.h"
#include "test_values.h"

namespace quorl {
namespace {

using testing::for_each_semiring;
using testing::LanesEqual;

// A flood: `count` messages, message i of the probability value(i, lane) in each of `lanes` lanes,
// stamped `step` seconds apart from 1000.0, into leaves that hold `start`.
struct Flood {
  const char* name;
  std::size_t lanes;
  int count;
  double step;
  double start;
  std::function<double(int, std::size_t)> value;
};

// noise: p times e^u, u spread evenly within +-`spread` by a hash of the message and the lane
// (splitmix64), the same in every run.
double noise(int i, std::size_t lane, double p, double spread) {
  std::uint64_t z = static_cast<std::uint64_t>(i) * 4099 + lane + 0x9e3779b97f4a7c15ull;
  z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ull;
  z = (z ^ (z >> 27)) * 0x94d049bb133111ebull;
  z ^= z >> 31;
  const double unit = static_cast<double>(z >> 11) * 0x1.0p-53;  // in [0, 1)
  return p * std::exp(spread * (2.0 * unit - 1.0));
}

const std::vector<Flood>& floods() {
  static const std::vector<Flood> kFloods = {
      // Within 0.001 of 0.5 as ln p, ln(1 - p) and p, though 0.0014 apart as ln p.
      {"2,048 lanes of 0.5 e^+-0.0007 by turns", 2048, 1000, 0.001, 0.5,
       [](int i, std::size_t) { return 0.5 * std::exp(i % 2 ? 0.0007 : -0.0007); }},
      {"2,048 lanes of noise within +-0.0007 in ln p", 2048, 1000, 0.001, 0.5,
       [](int i, std::size_t lane) { return noise(i, lane, 0.5, 0.0007); }},
      // Within 0.001 of 0.5 as p, though 0.0014 apart.
      {"one lane of 0.5 +- 0.0007 by turns", 1, 50000, 0.001, 0.5,
       [](int i, std::size_t) { return i % 2 ? 0.5007 : 0.4993; }},
      {"2,048 lanes drifting by 0.0003 in ln p", 2048, 1000, 0.001, 0.1,
       [](int i, std::size_t) { return 0.1 * std::exp(0.0003 * (i + 1)); }},
      {"2,048 lanes of 0.3 and 0.6, 5 ms apart", 2048, 1000, 0.005, 0.3,
       [](int i, std::size_t) { return i % 2 ? 0.3 : 0.6; }},
      {"one lane of 0.3 and 0.6, 5 ms apart", 1, 20000, 0.005, 0.3,
       [](int i, std::size_t) { return i % 2 ? 0.3 : 0.6; }},
  };
  return kFloods;
}

// How the flood reaches its leaves: a listener's leaf and its twin, or the two category leaves of
// a categorical reader, whose message is the flood's column followed by its complement.
enum class Feed { kListener, kCategorical };

std::vector<Vector> messages_of(const Flood& flood, Feed feed) {
  const std::size_t columns = feed == Feed::kCategorical ? 2 : 1;
  std::vector<Vector> messages;
  for (int i = 0; i < flood.count; ++i) {
    Vector value = Vector::uninitialized(columns * flood.lanes);
    double* lanes = value.mutable_data();
    for (std::size_t lane = 0; lane < flood.lanes; ++lane) {
      lanes[lane] = flood.value(i, lane);
      if (columns == 2) lanes[flood.lanes + lane] = 1.0 - lanes[lane];
    }
    messages.push_back(std::move(value));
  }
  return messages;
}

double stamp(const Flood& flood, std::size_t i) { return 1000.0 + flood.step * static_cast<double>(i); }

// What a leaf ends with: its value, its frequency, and the time of its last change.
struct Outcome {
  Vector value;
  double frequency;
  std::optional<double> last_change;
};

// Leaves 0 and 1: the leaf and its twin, or the two categories; they hold the flood's start.
template <class S>
SharedCircuit<S> two_leaves(const Flood& flood) {
  auto circuit = std::make_shared<Mutex<ReactiveCircuit<S>>>(std::size_t{1});
  auto held = circuit->lock();
  if (!held->append_leaf(Vector::filled(flood.lanes, flood.start), 0.0, "s") ||
      !held->append_leaf(Vector::filled(flood.lanes, 1.0 - flood.start), 0.0, "-s")) {
    ADD_FAILURE() << "no leaves";
  }
  return circuit;
}

template <class S>
Outcome outcome(const SharedCircuit<S>& circuit) {
  auto held = circuit->lock();
  const Leaf<S>& leaf = held->leafs()[0];
  return Outcome{leaf.value, leaf.frequency, leaf.filter.last_timestamp()};
}

// one_by_one applies every message in order, as a receiving thread that keeps up does; it also
// counts the changes of leaf 0.
template <class S>
Outcome one_by_one(const Flood& flood, Feed feed, const std::vector<Vector>& messages, std::size_t& changes) {
  SharedCircuit<S> circuit = two_leaves<S>(flood);
  changes = 0;
  {
    auto held = circuit->lock();
    for (std::size_t i = 0; i < messages.size(); ++i) {
      const std::optional<double> before = held->leafs()[0].filter.last_timestamp();
      const Vector& message = messages[i];
      if (feed == Feed::kListener) {
        auto value = Observation<S>::from_read_only(message);
        auto complement = Observation<S>::from_complement(message);
        EXPECT_TRUE(held->apply_observation_pair(0, 1, value, complement, stamp(flood, i)).ok());
      } else {
        for (std::uint32_t leaf : {0u, 1u}) {
          auto value = Observation<S>::from_read_only(message.copy_range(leaf * flood.lanes, (leaf + 1) * flood.lanes));
          EXPECT_TRUE(held->apply_observation(leaf, value, stamp(flood, i)).ok());
        }
      }
      if (held->leafs()[0].filter.last_timestamp() != before) ++changes;
    }
  }
  return outcome<S>(circuit);
}

// flooded sends every message to a receiving thread. With `lagging`, the circuit lock is held
// until every message is sent, so that the channel fills and most messages give way; else they
// give way only where the thread falls behind.
template <class S>
Outcome flooded(const Flood& flood, Feed feed, const std::vector<Vector>& messages, bool lagging) {
  SharedCircuit<S> circuit = two_leaves<S>(flood);
  const Vector start = Vector::filled(flood.lanes, flood.start);
  std::optional<std::pair<MessageSender, MessageReceiver>> channel;
  if (feed == Feed::kListener) {
    channel.emplace(listener_channel<S>(start));
  } else {
    Vector both = Vector::filled(2 * flood.lanes, 1.0 - flood.start);
    std::copy(start.view().data, start.view().data + flood.lanes, both.mutable_data());
    channel.emplace(categorical_channel<S>(2, flood.lanes, both));
  }
  MessageSender sender = std::move(channel->first);
  std::thread receiving;
  {
    std::optional<typename Mutex<ReactiveCircuit<S>>::Guard> held;
    if (lagging) held.emplace(circuit->lock());
    if (feed == Feed::kListener) {
      receiving = std::thread(listen_leaf_pair_loop<S>, ListenerTask<S>{std::move(channel->second), circuit, 0, 1});
    } else {
      receiving = std::thread(read_categorical_loop<S>,
                              CategoricalReaderTask<S>{std::move(channel->second), {0, 1}, circuit, flood.lanes});
    }
    for (std::size_t i = 0; i < messages.size(); ++i) sender.send(ChannelMessage{messages[i], stamp(flood, i)});
  }
  { MessageSender last = std::move(sender); }
  receiving.join();
  return outcome<S>(circuit);
}

TEST(FloodTest, ALeafEndsAsApplyingEveryMessageInOrderLeavesIt) {
  for (Feed feed : {Feed::kListener, Feed::kCategorical}) {
    for (const Flood& flood : floods()) {
      const std::vector<Vector> messages = messages_of(flood, feed);
      for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient>([&]<class S>(S) {
        // ProbGradient reads lane 0 alone: wide values add nothing but time.
        if (S::tag == SemiringTag::kProbGradient && flood.lanes > 1) return;
        std::size_t changes = 0;
        const Outcome expected = one_by_one<S>(flood, feed, messages, changes);
        for (bool lagging : {true, false}) {
          SCOPED_TRACE(std::string(S::name) + ", " + flood.name +
                       (feed == Feed::kListener ? ", listener" : ", categorical") + (lagging ? ", lagging" : ""));
          const Outcome got = flooded<S>(flood, feed, messages, lagging);
          EXPECT_TRUE(LanesEqual(got.value, expected.value.to_list()));
          EXPECT_EQ(got.last_change, expected.last_change);
          if (changes <= kSupersededTimes) {
            // Every change reaches the filter, at its own time.
            EXPECT_EQ(got.frequency, expected.frequency);
          } else {
            // The filter gets the latest changes that gave way, at the same pace.
            EXPECT_NEAR(got.frequency, expected.frequency, 0.01 * expected.frequency);
          }
          // Under LogProb the noise changes nothing, and the drift changes the leaf every fourth
          // message: the flood's own figures.
          if (S::tag == SemiringTag::kLogProb && flood.start == 0.5 && flood.lanes > 1) {
            EXPECT_EQ(changes, 0u);
          }
          if (S::tag == SemiringTag::kLogProb && flood.start == 0.1) {
            EXPECT_EQ(changes, 250u);
          }
        }
      });
    }
  }
}

}  // namespace
}  // namespace quorl
