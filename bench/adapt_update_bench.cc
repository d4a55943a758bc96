// What adaptation gains and loses per model: the reactive update after a change of one leaf
// pair, on the flat circuit and on the same model adapted to one fast source, side by side in one
// process. Each model is compiled twice and both copies get the same observations (every leaf pair
// at 0.2 to 0.5); one copy is adapted with the first source pair at 20 changes per second and
// every other leaf at 0.2 (adapt(1.0, 10)). The fast pair is that first pair; the slow pair is the
// other pair whose change costs the adapted circuit most. Then the two pairs are changed on both
// circuits in turn (each change alternating between two values) and every update timed, round by
// round, so that the load of the machine falls on both alike; medians, and adapted over flat. The
// load averages before and after are printed, as other work on the machine moves the figures.
//
//   adapt_update_bench                 # alarm, demo, smokers5 to smokers8
//   adapt_update_bench smokers8        # one model
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_adapt.h"
#include "bench_models.h"
#include "bench_timing.h"
#include "circuit/reactive.h"
#include "language/compile.h"
#include "test_models.h"

namespace {

using namespace quorl;
using bench::adapt_quietly;
using bench::Clock;
using bench::leaf_pairs;
using bench::LeafPair;
using bench::median;
using bench::print_load;
using bench::seconds_since;

constexpr int kRounds = 15;
// One timed sample: updates back to back for at least this long, so that small models are timed
// above the clock's resolution.
constexpr double kSampleSeconds = 200e-6;

struct Model {
  std::string name;
  std::string text;
  std::string target;
};

std::vector<Model> models() {
  std::vector<Model> all{{"alarm", testing::Burglary::kModel, "/alarm"}, {"demo", bench::sensor_fusion(), "/alarm"}};
  for (int n = 5; n <= 8; ++n) all.push_back({"smokers" + std::to_string(n), bench::smokers(n), "/smokes"});
  return all;
}

void set_pair(ReactiveCircuit<LogProb>& circuit, LeafPair pair, double p) {
  if (!circuit.apply_leaf_value(pair.leaf, Vector{p}, 1.0) ||
      !circuit.apply_leaf_value(pair.twin, Vector{1.0 - p}, 1.0)) {
    std::abort();
  }
}

double full_value(ReactiveCircuit<LogProb>& circuit, const std::string& target) {
  circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  if (!values) std::abort();
  return values->at(target)[0];
}

// PairChanges changes one pair of one circuit back and forth and updates.
struct PairChanges {
  ReactiveCircuit<LogProb>* circuit;
  LeafPair pair;
  double p = 0.5;

  void once() {
    p = p > 0.5 ? 0.3 : 0.7;
    set_pair(*circuit, pair, p);
    if (!circuit->update_invalid()) std::abort();
  }
  // sample runs `count` changes and gives the seconds per change.
  double sample(int count) {
    const Clock::time_point start = Clock::now();
    for (int i = 0; i < count; ++i) once();
    return seconds_since(start) / count;
  }
};

// The changes per sample that take about kSampleSeconds.
int sample_size(PairChanges& changes) {
  const double one = changes.sample(3);
  return std::max(1, static_cast<int>(kSampleSeconds / one));
}

void measure(const Model& model) {
  Result<SharedQuorl<LogProb>> flat_runtime = compile_model<LogProb>(model.text, 1, false);
  Result<SharedQuorl<LogProb>> adapted_runtime = compile_model<LogProb>(model.text, 1, false);
  if (!flat_runtime || !adapted_runtime) {
    std::fprintf(stderr, "%s: %s\n", model.name.c_str(),
                 (flat_runtime ? adapted_runtime.error() : flat_runtime.error()).message.c_str());
    std::abort();
  }
  SharedCircuit<LogProb> flat_shared = (*flat_runtime)->lock()->channel_manager.reactive_circuit;
  SharedCircuit<LogProb> adapted_shared = (*adapted_runtime)->lock()->channel_manager.reactive_circuit;
  auto flat = flat_shared->lock();
  auto adapted = adapted_shared->lock();

  const std::vector<LeafPair> pairs = leaf_pairs(*flat);
  if (pairs.size() < 2) std::abort();
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double p = 0.2 + 0.3 * static_cast<double>(i) / static_cast<double>(pairs.size());
    set_pair(*flat, pairs[i], p);
    set_pair(*adapted, pairs[i], p);
  }
  const std::size_t rows = flat->target_node(model.target)->products().size();
  for (std::uint32_t leaf = 0; leaf < adapted->leafs().size(); ++leaf) adapted->set_leaf_frequency(leaf, 0.2);
  adapted->set_leaf_frequency(pairs.front().leaf, 20.0);
  adapted->set_leaf_frequency(pairs.front().twin, 20.0);
  const double adapt_seconds = adapt_quietly(*adapted, 1.0, 10);
  const double flat_value = full_value(*flat, model.target);
  const double adapted_value = full_value(*adapted, model.target);
  if (std::abs(flat_value - adapted_value) > 1e-12 * std::max(1.0, flat_value)) {
    std::fprintf(stderr, "%s: adapted %.17g, flat %.17g\n", model.name.c_str(), adapted_value, flat_value);
    std::abort();
  }

  // The slow pair: of the others, the one whose change costs the adapted circuit most.
  std::size_t slow = 1;
  double slowest = 0;
  for (std::size_t i = 1; i < pairs.size(); ++i) {
    PairChanges probe{&*adapted, pairs[i]};
    const double seconds = probe.sample(3);
    if (seconds > slowest) {
      slowest = seconds;
      slow = i;
    }
  }

  // Taking turns: the fast pair on flat and adapted, then the slow pair on both.
  PairChanges runs[4] = {
      {&*flat, pairs.front()}, {&*adapted, pairs.front()}, {&*flat, pairs[slow]}, {&*adapted, pairs[slow]}};
  int sizes[4];
  for (int k = 0; k < 4; ++k) sizes[k] = sample_size(runs[k]);
  std::vector<double> seconds[4];
  for (int round = 0; round < kRounds; ++round) {
    for (int k = 0; k < 4; ++k) seconds[k].push_back(runs[k].sample(sizes[k]));
  }
  double m[4];
  for (int k = 0; k < 4; ++k) m[k] = median(seconds[k]);
  // Every pair set alike again on both circuits: the same value.
  for (std::size_t i = 0; i < pairs.size(); ++i) {
    const double p = 0.25 + 0.3 * static_cast<double>(i) / static_cast<double>(pairs.size());
    set_pair(*flat, pairs[i], p);
    set_pair(*adapted, pairs[i], p);
  }
  const double after_flat = full_value(*flat, model.target);
  const double after_adapted = full_value(*adapted, model.target);
  if (std::abs(after_flat - after_adapted) > 1e-12 * std::max(1.0, after_flat)) {
    std::fprintf(stderr, "%s: adapted %.17g, flat %.17g after the changes\n", model.name.c_str(), after_adapted,
                 after_flat);
    std::abort();
  }

  const auto time = [](double s) {
    char text[32];
    if (s >= 1e-3) {
      std::snprintf(text, sizeof text, "%.2f ms", s * 1e3);
    } else {
      std::snprintf(text, sizeof text, "%.2f us", s * 1e6);
    }
    return std::string(text);
  };
  std::printf("| %s | %zu | %zu | %.3f s | %s | %s | %s | %.2f | %s | %s | %s | %.2f |\n", model.name.c_str(), rows,
              adapted->structure().node_count(), adapt_seconds, adapted->leafs()[pairs.front().leaf].name.c_str(),
              time(m[0]).c_str(), time(m[1]).c_str(), m[1] / m[0], adapted->leafs()[pairs[slow].leaf].name.c_str(),
              time(m[2]).c_str(), time(m[3]).c_str(), m[3] / m[2]);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  print_load("before");
  std::printf(
      "| model | rows | adapted nodes | adapt | fast pair | fast flat | fast adapted | ratio | slow pair | slow flat | "
      "slow adapted | ratio |\n|---|---|---|---|---|---|---|---|---|---|---|---|\n");
  for (const Model& model : models()) {
    if (argc > 1 && model.name != argv[1]) continue;
    measure(model);
  }
  print_load("after");
  return 0;
}
