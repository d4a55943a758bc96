// Reactive update cost after frequency adaptation.
//
// 16 atoms, each a leaf and its negated twin, and one target with a row per assignment of them
// (2^16 rows), as a compiled model gives it. Two atoms change fast, fourteen slowly; adapt moves
// the slow leaves one level down, into one child per row. Measured: a reactive update after one
// fast-leaf change, against a full update of the same adapted circuit, and the reactive update
// after the same change without adaptation; then the same for a slow leaf.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>

#include "circuit/reactive.h"

namespace {

using namespace quorl;

constexpr std::uint32_t kAtoms = 16, kFastAtoms = 2;

ReactiveCircuit<LogProb> make_circuit(bool adapted) {
  ReactiveCircuit<LogProb> circuit(1);
  std::mt19937_64 random(5);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  for (std::uint32_t a = 0; a < kAtoms; ++a) {
    const double p = unit(random);
    for (double value : {p, 1.0 - p}) {
      Result<std::uint32_t> leaf = circuit.append_leaf(Vector{value}, 0.0, "");
      if (!leaf) std::abort();
      circuit.set_leaf_frequency(*leaf, a < kFastAtoms ? 20.0 : 0.2);
    }
  }
  SumProduct rows;
  for (std::uint32_t bits = 0; bits < (1u << kAtoms); ++bits) {
    std::vector<std::uint32_t> row;
    for (std::uint32_t a = 0; a < kAtoms; ++a) row.push_back(2 * a + ((bits >> a) & 1));
    rows.push_back(std::move(row));
  }
  if (!circuit.add_products(rows, "/t").ok()) std::abort();
  if (adapted) circuit.adapt(1.0, 10);  // prints "[0, 0, 0, 0, 1, 1, ...]"
  circuit.invalidate_all();
  if (!circuit.update_invalid().ok()) std::abort();
  return circuit;
}

// Alternates an atom (its leaf and twin) between two values far enough apart to count.
void change_atom(ReactiveCircuit<LogProb>& circuit, std::uint32_t atom, double& p) {
  p = p > 0.5 ? 0.3 : 0.7;
  if (!circuit.apply_leaf_value(2 * atom, Vector{p}, 1.0).ok()) std::abort();
  if (!circuit.apply_leaf_value(2 * atom + 1, Vector{1.0 - p}, 1.0).ok()) std::abort();
}

void run_updates(benchmark::State& state, std::uint32_t atom) {
  const bool adapted = state.range(0) != 2, full = state.range(0) == 1;
  ReactiveCircuit<LogProb> circuit = make_circuit(adapted);
  state.counters["nodes"] = static_cast<double>(circuit.structure().node_count());
  double p = 0.5;
  for (auto _ : state) {
    change_atom(circuit, atom, p);
    if (full) circuit.invalidate_all();
    Result<TargetValues> values = circuit.update_invalid();
    benchmark::DoNotOptimize(values);
  }
}

// Arg 0: adapted circuit, reactive update; 1: adapted, full update; 2: not adapted, reactive.
void BM_UpdateAfterFastLeafChange(benchmark::State& state) { run_updates(state, 0); }
BENCHMARK(BM_UpdateAfterFastLeafChange)
    ->ArgName("kind")
    ->Arg(0)
    ->Arg(1)
    ->Arg(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// The same after a change of the last slow atom: on the adapted circuit it marks every child
// that reads it.
void BM_UpdateAfterSlowLeafChange(benchmark::State& state) { run_updates(state, kAtoms - 1); }
BENCHMARK(BM_UpdateAfterSlowLeafChange)->ArgName("kind")->Arg(0)->Arg(2)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
