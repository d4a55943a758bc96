// Reactive update costs.
//
// Marked: 10^4 targets, each a small sum-product over its own three leaf pairs. One leaf change
// followed by an update against a full update of the same circuit: the cost should follow the
// marked nodes, not the size of the circuit.
// Pool: the full updates, of those small targets and of one wide layer (2048 nodes of 64 rows
// each), on the work-stealing pool against the same update confined to one thread.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include <tbb/task_arena.h>

#include "circuit/reactive.h"

namespace {

using namespace quorl;

// Leaves p0, -p0, p1, -p1, ... and `targets` nodes; node t reads its own `atoms` leaf pairs
// with one row per assignment of them.
ReactiveCircuit<LogProb> make_circuit(std::size_t targets, std::uint32_t atoms, std::size_t lanes) {
  ReactiveCircuit<LogProb> circuit(lanes);
  std::mt19937_64 random(11);
  std::uniform_real_distribution<double> unit(0.05, 0.95);
  for (std::size_t t = 0; t < targets; ++t) {
    const auto first = static_cast<std::uint32_t>(circuit.leafs().size());
    for (std::uint32_t a = 0; a < atoms; ++a) {
      const double p = unit(random);
      for (double value : {p, 1.0 - p}) {
        if (!circuit.append_leaf(Vector::filled(lanes, value), 0.0, "")) std::abort();
      }
    }
    SumProduct rows;
    for (std::uint32_t bits = 0; bits < (1u << atoms); ++bits) {
      std::vector<std::uint32_t> row;
      for (std::uint32_t a = 0; a < atoms; ++a) row.push_back(first + 2 * a + ((bits >> a) & 1));
      rows.push_back(row);
    }
    if (!circuit.add_products(rows, "/t" + std::to_string(t)).ok()) std::abort();
  }
  if (!circuit.update_invalid().ok()) std::abort();
  return circuit;
}

void BM_ReactiveUpdateAfterOneLeafChange(benchmark::State& state) {
  ReactiveCircuit<LogProb> circuit = make_circuit(10000, 3, 1);
  double p = 0.1;
  for (auto _ : state) {
    p = p > 0.8 ? 0.1 : p + 0.05;  // always a change beyond the tolerance
    if (!circuit.apply_leaf_value(0, Vector{p}, 1.0).ok()) std::abort();
    Result<TargetValues> values = circuit.update_invalid();
    benchmark::DoNotOptimize(values);
  }
}
BENCHMARK(BM_ReactiveUpdateAfterOneLeafChange)->Unit(benchmark::kMicrosecond);

// Full updates of `circuit` in an arena of the default pool (arg 0) or of the given threads.
void run_full_updates(benchmark::State& state, ReactiveCircuit<LogProb>& circuit) {
  tbb::task_arena arena(state.range(0) == 0 ? tbb::task_arena::automatic : static_cast<int>(state.range(0)));
  for (auto _ : state) {
    arena.execute([&] {
      circuit.invalidate_all();
      Result<TargetValues> values = circuit.update_invalid();
      benchmark::DoNotOptimize(values);
    });
  }
  state.counters["threads"] = arena.max_concurrency();
}

void BM_FullUpdate(benchmark::State& state) {
  ReactiveCircuit<LogProb> circuit = make_circuit(10000, 3, 1);
  run_full_updates(state, circuit);
}
BENCHMARK(BM_FullUpdate)->Arg(0)->Arg(4)->Arg(1)->Unit(benchmark::kMicrosecond)->UseRealTime();

void BM_WideLayerFullUpdate(benchmark::State& state) {
  ReactiveCircuit<LogProb> circuit = make_circuit(2048, 6, 8);
  run_full_updates(state, circuit);
}
BENCHMARK(BM_WideLayerFullUpdate)->Arg(0)->Arg(4)->Arg(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
