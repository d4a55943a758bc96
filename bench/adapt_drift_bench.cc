// Repeated frequency adaptation: the model of examples/sensor_fusion.py compiled, every leaf's
// update rate drifting (a random walk of its logarithm, a leaf and its twin together), and the
// circuit adapted after each step with the example's bins. Reported after 1, 10 and 100
// adaptations: the size of the circuit, its DOT text and the time of a full update, beside one
// adaptation of the flat circuit to the same final rates; the target's value is checked against
// the flat circuit's at every step.
//
//   adapt_drift_bench          # 100 adaptations
//   adapt_drift_bench 1000     # as many as given
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <vector>

#include "bench_adapt.h"
#include "bench_models.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using namespace quorl::bench;

constexpr double kBinSize = 5.0;
constexpr std::uint64_t kNumberBins = 4;

struct Compiled {
  SharedQuorl<LogProb> runtime;
  SharedCircuit<LogProb> circuit;
};

// compile gives the model's runtime with every leaf at the given probability; its receiving
// threads stay idle, as nothing sends.
Compiled compile(const std::vector<double>& probabilities) {
  Result<SharedQuorl<LogProb>> runtime = compile_model<LogProb>(sensor_fusion(), 1, false);
  if (!runtime) std::abort();
  Compiled compiled{*runtime, (*runtime)->lock()->channel_manager.reactive_circuit};
  auto circuit = compiled.circuit->lock();
  for (std::uint32_t leaf = 0; leaf < circuit->leafs().size(); ++leaf) {
    if (!circuit->apply_leaf_value(leaf, Vector{probabilities[leaf]}, 0.0)) std::abort();
  }
  return compiled;
}

double full_value(ReactiveCircuit<LogProb>& circuit) {
  circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  if (!values) std::abort();
  return values->at("/alarm")[0];
}

// full_update_seconds: the median of 31 full updates.
double full_update_seconds(ReactiveCircuit<LogProb>& circuit) {
  std::vector<double> seconds;
  for (int k = 0; k < 31; ++k) {
    const Clock::time_point start = Clock::now();
    full_value(circuit);
    seconds.push_back(seconds_since(start));
  }
  std::nth_element(seconds.begin(), seconds.begin() + 15, seconds.end());
  return seconds[15];
}

std::size_t dot_lines(const ReactiveCircuit<LogProb>& circuit) {
  const std::string text = circuit.render_dot();
  return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

void print_row(const char* what, int adapts, ReactiveCircuit<LogProb>& circuit, double adapt_seconds) {
  const CircuitSize size = circuit_size(circuit);
  std::printf("| %-29s | %6d | %6zu | %6zu | %7zu | %8zu | %9zu | %9.3f | %10.3f |\n", what, adapts, size.nodes,
              size.edges, size.inputs, size.entries, dot_lines(circuit), full_update_seconds(circuit) * 1e3,
              adapt_seconds * 1e3);
}

// twins pairs each leaf with its twin ("-" and its name), or with itself.
std::vector<std::uint32_t> twins(const ReactiveCircuit<LogProb>& circuit) {
  std::vector<std::uint32_t> twin(circuit.leafs().size());
  for (std::uint32_t i = 0; i < twin.size(); ++i) {
    twin[i] = i;
    for (std::uint32_t j = 0; j < twin.size(); ++j) {
      if (circuit.leafs()[i].name == "-" + circuit.leafs()[j].name) twin[i] = j;
    }
  }
  return twin;
}

}  // namespace

int main(int argc, char** argv) {
  const int steps = argc > 1 ? std::atoi(argv[1]) : 100;
  std::mt19937_64 random(7);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  std::vector<double> probabilities(64);
  for (double& p : probabilities) p = unit(random);

  Compiled drifted = compile(probabilities);
  auto circuit = drifted.circuit->lock();
  const std::vector<std::uint32_t> twin = twins(*circuit);
  const std::size_t leaves = circuit->leafs().size();
  const double flat = full_value(*circuit);
  const CircuitSize flat_size = circuit_size(*circuit);
  std::printf("sensor_fusion: %zu leaves, %zu rows; %d adaptations with adapt(%.1f, %llu)\n\n", leaves,
              flat_size.entries == 0 ? 0 : circuit->target_node("/alarm")->products().size(), steps, kBinSize,
              static_cast<unsigned long long>(kNumberBins));
  std::printf(
      "| circuit                       | adapts |  nodes |  edges |  inputs |  entries | DOT lines | full ms   | adapt "
      "ms   |\n"
      "|-------------------------------|--------|--------|--------|---------|----------|-----------|-----------|-------"
      "-----|\n");
  print_row("flat", 0, *circuit, 0.0);

  // Rates from 0.5 to 40 per second, each step multiplied by e^N(0, 0.5), kept in [0.1, 100].
  std::vector<double> rates(leaves);
  std::uniform_real_distribution<double> log_rate(std::log(0.5), std::log(40.0));
  for (std::size_t i = 0; i < leaves; ++i) rates[i] = twin[i] < i ? rates[twin[i]] : std::exp(log_rate(random));
  std::normal_distribution<double> step_size(0.0, 0.5);
  double adapt_seconds = 0.0, worst_error = 0.0;
  for (int step = 1; step <= steps; ++step) {
    for (std::size_t i = 0; i < leaves; ++i) {
      rates[i] = twin[i] < i ? rates[twin[i]] : std::clamp(rates[i] * std::exp(step_size(random)), 0.1, 100.0);
      circuit->set_leaf_frequency(static_cast<std::uint32_t>(i), rates[i]);
    }
    adapt_seconds += adapt_quietly(*circuit, kBinSize, kNumberBins);
    worst_error = std::max(worst_error, std::abs(full_value(*circuit) - flat));
    if (step == 1 || step == 10 || step == 100 || step == steps) {
      print_row("drifted, adapted again", step, *circuit, adapt_seconds / step);
    }
  }

  Compiled once = compile(probabilities);
  auto fresh = once.circuit->lock();
  for (std::size_t i = 0; i < leaves; ++i) fresh->set_leaf_frequency(static_cast<std::uint32_t>(i), rates[i]);
  const double once_seconds = adapt_quietly(*fresh, kBinSize, kNumberBins);
  worst_error = std::max(worst_error, std::abs(full_value(*fresh) - flat));
  print_row("flat, adapted once (same rates)", 1, *fresh, once_seconds);
  std::printf("\ntarget value %.17g; largest difference from the flat circuit's over all steps: %.3g\n", flat,
              worst_error);
  return 0;
}
