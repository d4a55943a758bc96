// Floods of observations into a listener far behind its writer: values within the leaves'
// tolerance of the one they hold read as no change, in every semiring, whether or not their
// messages gave way; real changes keep their rate.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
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

// A flood: `count` messages of `lanes` lanes alternating `low` and `high`, stamped `step` seconds
// apart, into a leaf pair that starts at 0.
struct Flood {
  const char* name;
  std::size_t lanes;
  int count;
  double low, high, step;
};

// The leaf's frequency once a listener has applied the flood. With `lagging`, the circuit lock is
// held until every message is sent, so that the channel fills and most messages give way.
template <class S>
double frequency_after(const Flood& flood, bool lagging) {
  auto circuit = std::make_shared<Mutex<ReactiveCircuit<S>>>(std::size_t{1});
  {
    auto held = circuit->lock();
    if (!held->append_leaf(Vector{0.0}, 0.0, "s") || !held->append_leaf(Vector{1.0}, 0.0, "-s")) return -1.0;
  }
  auto [sender, receiver] = listener_channel<S>();
  const Vector low = Vector::filled(flood.lanes, flood.low), high = Vector::filled(flood.lanes, flood.high);
  std::thread listener;
  {
    std::optional<typename Mutex<ReactiveCircuit<S>>::Guard> held;
    if (lagging) held.emplace(circuit->lock());
    listener = std::thread(listen_leaf_pair_loop<S>, ListenerTask<S>{std::move(receiver), circuit, 0, 1});
    for (int i = 0; i < flood.count; ++i) sender.send(ChannelMessage{i % 2 == 0 ? low : high, 1000.0 + flood.step * i});
  }
  { MessageSender last = std::move(sender); }
  listener.join();
  return circuit->lock()->leafs()[0].frequency;
}

TEST(FloodTest, NoiseWithinTheToleranceReadsAsNoChangeAndRealChangesKeepTheirRate) {
  // 0.5 and 0.5004 lie within 0.001 of each other as probabilities, as logarithms (0.0008) and as
  // the logarithms of their complements: no change after the first in any semiring. 0.3 and 0.6
  // change every leaf but a Boolean one, which holds 1.0 for both.
  const std::vector<Flood> noise = {
      {"2,048 lanes of noise, 1 ms apart", 2048, 3000, 0.5, 0.5004, 0.001},
      {"one lane of noise, 1 ms apart", 1, 200000, 0.5, 0.5004, 0.001},
  };
  const std::vector<Flood> changes = {
      {"2,048 lanes of 0.3 and 0.6, 5 ms apart", 2048, 3000, 0.3, 0.6, 0.005},
      {"one lane of 0.3 and 0.6, 5 ms apart", 1, 20000, 0.3, 0.6, 0.005},
  };
  for_each_semiring<LogProb, MaxProduct, Fuzzy, Boolean, ProbGradient>([&]<class S>(S) {
    for (bool lagging : {true, false}) {
      for (bool noisy : {true, false}) {
        for (const Flood& flood : noisy ? noise : changes) {
          // ProbGradient reads lane 0 alone: wide values add nothing but time.
          if (S::tag == SemiringTag::kProbGradient && flood.lanes > 1) continue;
          SCOPED_TRACE(std::string(S::name) + ", " + flood.name + (lagging ? ", lagging listener" : ""));
          const double frequency = frequency_after<S>(flood, lagging);
          EXPECT_GE(frequency, 0.0);
          if (noisy || S::tag == SemiringTag::kBoolean) {
            EXPECT_LT(frequency, 10.0);
          } else {
            EXPECT_GT(frequency, 150.0);
            EXPECT_LT(frequency, 250.0);
          }
        }
      }
    }
  });
}

}  // namespace
}  // namespace quorl
