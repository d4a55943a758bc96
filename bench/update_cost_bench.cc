// The fixed cost of one reactive update in the core, without the Python layer.
//
// The noisy-or alarm compiled through the compile driver, its circuit lock held throughout:
// the burglary leaf and its twin changed together and the update run; an update with nothing
// marked; a leaf change alone (a converted observation, and a value in probabilities). Then a
// node of one input, and the alarm with 64 lanes. Every change alternates between two values,
// so that each one is beyond the tolerance and marks the alarm.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <utility>

#include "circuit/reactive.h"
#include "language/compile.h"
#include "test_models.h"

namespace {

using namespace quorl;
using Burglary = testing::Burglary;

SharedCircuit<LogProb> compile_alarm(std::size_t lanes) {
  Result<SharedQuorl<LogProb>> runtime = compile_model<LogProb>(Burglary::kModel, lanes, false);
  if (!runtime) std::abort();
  SharedCircuit<LogProb> circuit = (*runtime)->lock()->channel_manager.reactive_circuit;
  // The receiving threads of the runtime stay idle: nothing sends.
  if (!circuit->lock()->update_invalid()) std::abort();
  return circuit;
}

// A leaf pair observation whose value differs from the leaves': applying it swaps the leaves'
// values in, so applying the same pair again changes them back.
struct PairChange {
  Observation<LogProb> observation;
  Observation<LogProb> complement;

  PairChange(std::size_t lanes, double p)
      : observation(Observation<LogProb>::from_probabilities(Vector::filled(lanes, p))),
        complement(Observation<LogProb>::from_complement(Vector::filled(lanes, p))) {}

  void apply(ReactiveCircuit<LogProb>& circuit, std::uint32_t leaf, double timestamp) {
    if (!circuit.apply_observation_pair(leaf, leaf + 1, observation, complement, timestamp)) std::abort();
  }
};

void run_pair_updates(benchmark::State& state, std::size_t lanes) {
  SharedCircuit<LogProb> shared = compile_alarm(lanes);
  auto circuit = shared->lock();
  PairChange change(lanes, 0.35);
  double timestamp = 1.0;
  for (auto _ : state) {
    change.apply(*circuit, Burglary::kBurglary, timestamp += 0.001);
    Result<TargetValues> values = circuit->update_invalid();
    if (!values || values->empty()) std::abort();
    benchmark::DoNotOptimize(values);
  }
}

void BM_AlarmLeafPairUpdate(benchmark::State& state) { run_pair_updates(state, 1); }
BENCHMARK(BM_AlarmLeafPairUpdate);

void BM_AlarmLeafPairUpdate64Lanes(benchmark::State& state) { run_pair_updates(state, 64); }
BENCHMARK(BM_AlarmLeafPairUpdate64Lanes);

void BM_AlarmUpdateNothingMarked(benchmark::State& state) {
  SharedCircuit<LogProb> shared = compile_alarm(1);
  auto circuit = shared->lock();
  for (auto _ : state) {
    Result<TargetValues> values = circuit->update_invalid();
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_AlarmUpdateNothingMarked);

// The leaf change alone: the marks it adds are already there after the first.
void BM_AlarmApplyObservation(benchmark::State& state) {
  SharedCircuit<LogProb> shared = compile_alarm(1);
  auto circuit = shared->lock();
  Observation<LogProb> observation = Observation<LogProb>::from_probabilities(Vector{0.35});
  double timestamp = 1.0;
  for (auto _ : state) {
    if (!circuit->apply_observation(Burglary::kBurglary, observation, timestamp += 0.001)) std::abort();
  }
}
BENCHMARK(BM_AlarmApplyObservation);

// The same with the value in probabilities, converted on each call.
void BM_AlarmApplyLeafValue(benchmark::State& state) {
  SharedCircuit<LogProb> shared = compile_alarm(1);
  auto circuit = shared->lock();
  double timestamp = 1.0;
  bool high = false;
  for (auto _ : state) {
    high = !high;
    if (!circuit->apply_leaf_value(Burglary::kBurglary, Vector{high ? 0.6 : 0.3}, timestamp += 0.001)) std::abort();
  }
}
BENCHMARK(BM_AlarmApplyLeafValue);

// A node of one leaf: what any update that evaluates something costs.
void BM_OneInputNodeUpdate(benchmark::State& state) {
  ReactiveCircuit<LogProb> circuit(1);
  if (!circuit.append_leaf(Vector{0.3}, 0.0, "x")) std::abort();
  if (!circuit.add_products({{0}}, "/x") || !circuit.update_invalid()) std::abort();
  Observation<LogProb> observation = Observation<LogProb>::from_probabilities(Vector{0.6});
  double timestamp = 1.0;
  for (auto _ : state) {
    if (!circuit.apply_observation(0, observation, timestamp += 0.001)) std::abort();
    Result<TargetValues> values = circuit.update_invalid();
    if (!values || values->empty()) std::abort();
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_OneInputNodeUpdate);

}  // namespace

BENCHMARK_MAIN();
