// Frequency adaptation of compiled models: the time of adapt on the smokers models (one leaf
// pair fast, the others slow), the heap the adapted circuit holds per node, and the reactive
// update after one leaf pair change on the flat and on the adapted circuit: the fast pair, and
// the slow pair whose update costs most after adaptation. The heap per node is given twice: what
// adapt added, and all the runtime held after it (the adapted circuit above all); then the growth
// of the resident set during adapt per node, which also counts the lanes tbbmalloc holds.
//
//   adapt_scale_bench              # smokers4, smokers6 and smokers8
//   adapt_scale_bench 8            # smokers8 only
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_models.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The resident set of the process in bytes: it also counts what the C heap does not (the lanes of
// vectors come from tbbmalloc).
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) std::abort();
  unsigned long size = 0, resident = 0;
  if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) std::abort();
  std::fclose(statm);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// A leaf and its twin ("-" and the leaf's name).
struct LeafPair {
  std::uint32_t leaf, twin;
};

std::vector<LeafPair> leaf_pairs(const ReactiveCircuit<LogProb>& circuit) {
  std::vector<LeafPair> pairs;
  for (std::uint32_t i = 0; i < circuit.leafs().size(); ++i) {
    for (std::uint32_t j = 0; j < circuit.leafs().size(); ++j) {
      if (circuit.leafs()[j].name == "-" + circuit.leafs()[i].name) pairs.push_back({i, j});
    }
  }
  return pairs;
}

// update_seconds: the mean time of a change of the pair (alternating between two values) and
// the reactive update, over at least three updates and about a tenth of a second.
double update_seconds(ReactiveCircuit<LogProb>& circuit, LeafPair pair) {
  double p = 0.5;
  std::size_t updates = 0;
  const Clock::time_point start = Clock::now();
  do {
    p = p > 0.5 ? 0.3 : 0.7;
    if (!circuit.apply_leaf_value(pair.leaf, Vector{p}, 1.0) || !circuit.apply_leaf_value(pair.twin, Vector{1.0 - p}, 1.0)) {
      std::abort();
    }
    if (!circuit.update_invalid()) std::abort();
    ++updates;
  } while (updates < 3 || seconds_since(start) < 0.1);
  return seconds_since(start) / static_cast<double>(updates);
}

// The update times of the fast pair (the first) and of every slow pair.
std::vector<double> pair_update_seconds(ReactiveCircuit<LogProb>& circuit, const std::vector<LeafPair>& pairs) {
  std::vector<double> seconds;
  for (const LeafPair& pair : pairs) seconds.push_back(update_seconds(circuit, pair));
  return seconds;
}

// adapt_quietly runs adapt with the process's standard output sent to /dev/null: it prints the
// levels there.
double adapt_quietly(ReactiveCircuit<LogProb>& circuit) {
  std::fflush(stdout);
  const int saved = dup(1);
  std::FILE* null = std::fopen("/dev/null", "w");
  if (saved < 0 || null == nullptr) std::abort();
  dup2(fileno(null), 1);
  const Clock::time_point start = Clock::now();
  circuit.adapt(1.0, 10);
  const double seconds = seconds_since(start);
  dup2(saved, 1);
  close(saved);
  std::fclose(null);
  return seconds;
}

// The figures of one model.
struct Figures {
  std::size_t rows = 0, flat_nodes = 0, nodes = 0;
  double adapt = 0, first_update = 0;
  std::size_t heap_before = 0, heap_after = 0, resident_before = 0, resident_after = 0;
  double fast_flat = 0, fast_adapted = 0, slow_flat = 0, slow_adapted = 0;
};

void measure_circuit(ReactiveCircuit<LogProb>& circuit, Figures& figures) {
  if (!circuit.update_invalid()) std::abort();
  figures.rows = circuit.target_node("/smokes")->products().size();
  figures.flat_nodes = circuit.structure().node_count();

  const std::vector<LeafPair> pairs = leaf_pairs(circuit);
  const std::vector<double> flat = pair_update_seconds(circuit, pairs);

  // The first pair changes fast, the others slowly (the updates above fed the filters).
  for (std::uint32_t leaf = 0; leaf < circuit.leafs().size(); ++leaf) circuit.set_leaf_frequency(leaf, 0.2);
  circuit.set_leaf_frequency(pairs.front().leaf, 20.0);
  circuit.set_leaf_frequency(pairs.front().twin, 20.0);
  figures.heap_before = heap_in_use();
  figures.resident_before = resident_bytes();
  figures.adapt = adapt_quietly(circuit);
  figures.heap_after = heap_in_use();
  figures.resident_after = resident_bytes();
  const Clock::time_point first_start = Clock::now();
  if (!circuit.update_invalid()) std::abort();
  figures.first_update = seconds_since(first_start);
  figures.nodes = circuit.structure().node_count();
  const std::vector<double> adapted = pair_update_seconds(circuit, pairs);

  std::size_t slowest = 1;
  for (std::size_t i = 2; i < pairs.size(); ++i) {
    if (adapted[i] > adapted[slowest]) slowest = i;
  }
  figures.fast_flat = flat.front();
  figures.fast_adapted = adapted.front();
  figures.slow_flat = flat[slowest];
  figures.slow_adapted = adapted[slowest];
}

void measure(int persons) {
  Figures f;
  const std::size_t heap_start = heap_in_use();
  Result<SharedQuorl<LogProb>> compiled = compile_model<LogProb>(bench::smokers(persons), 1, false);
  if (!compiled) std::abort();
  measure_circuit(*(*compiled)->lock()->channel_manager.reactive_circuit->lock(), f);
  compiled->reset();
  const auto nodes = static_cast<double>(f.nodes);
  std::printf("| smokers%-2d | %7zu | %5zu | %7zu | %8.3f | %8.3f | %6.0f | %6.0f | %6.0f | %9.2f | %9.2f | %9.2f | %9.2f |\n",
              persons, f.rows, f.flat_nodes, f.nodes, f.adapt, f.first_update,
              (static_cast<double>(f.heap_after) - static_cast<double>(f.heap_before)) / nodes,
              (static_cast<double>(f.heap_after) - static_cast<double>(heap_start)) / nodes,
              (static_cast<double>(f.resident_after) - static_cast<double>(f.resident_before)) / nodes, f.fast_flat * 1e6,
              f.fast_adapted * 1e6, f.slow_flat * 1e6, f.slow_adapted * 1e6);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "| model     |    rows | nodes | adapted |  adapt s | update s | B/node | B/node | B/node | fast flat | fast adap | slow flat | slow adap |\n"
      "|           |         |  flat |   nodes |          |  (first) |  added |   held | RSS up |        us |        us |        us |        us |\n"
      "|-----------|---------|-------|---------|----------|----------|--------|--------|--------|-----------|-----------|-----------|-----------|\n");
  std::vector<int> persons{4, 6, 8};
  if (argc > 1) persons = {std::atoi(argv[1])};
  for (int n : persons) measure(n);
  return 0;
}
