// Frequency adaptation of compiled models: the time of adapt on the smokers models (one leaf
// pair fast, the others slow), the heap the adapted circuit holds per node, and the reactive
// update after one leaf pair change on the flat and on the adapted circuit: the fast pair, and
// the slow pair whose update costs most after adaptation. The heap per node is given twice: what
// adapt added, and all the runtime held after it (the adapted circuit above all); then the growth
// of the resident set during adapt per node, which also counts the blocks the C library maps on
// their own (mallinfo2 leaves them out of the heap in use). Then a second adapt with the rates
// swapped (the first pair slow, the others fast), the node count it leaves, and one raise_leaf of
// the first pair's leaf out of every node that then reads it. Last, how the times grow with the
// rows from each model to the last, as exponents.
//
//   adapt_scale_bench              # smokers4, smokers6 and smokers8
//   adapt_scale_bench 5 7          # smokers5 and smokers7
//   adapt_scale_bench --first 8    # smokers8 without the second adapt and the raise
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "bench_adapt.h"
#include "bench_models.h"
#include "circuit/reactive.h"
#include "language/compile.h"

namespace {

using namespace quorl;
using bench::adapt_quietly;
using bench::Clock;
using bench::leaf_pairs;
using bench::LeafPair;
using bench::seconds_since;

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// The resident set of the process in bytes: it also counts what the heap in use does not (blocks
// the C library maps on their own).
std::size_t resident_bytes() {
  std::FILE* statm = std::fopen("/proc/self/statm", "r");
  if (statm == nullptr) std::abort();
  unsigned long size = 0, resident = 0;
  if (std::fscanf(statm, "%lu %lu", &size, &resident) != 2) std::abort();
  std::fclose(statm);
  return static_cast<std::size_t>(resident) * static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
}

// update_seconds: the mean time of a change of the pair (alternating between two values) and
// the reactive update, over at least three updates and about a tenth of a second.
double update_seconds(ReactiveCircuit<LogProb>& circuit, LeafPair pair) {
  double p = 0.5;
  std::size_t updates = 0;
  const Clock::time_point start = Clock::now();
  do {
    p = p > 0.5 ? 0.3 : 0.7;
    if (!circuit.apply_leaf_value(pair.leaf, Vector{p}, 1.0) ||
        !circuit.apply_leaf_value(pair.twin, Vector{1.0 - p}, 1.0)) {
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

// The figures of one model.
struct Figures {
  std::size_t rows = 0, flat_nodes = 0, nodes = 0;
  double adapt = 0, first_update = 0;
  std::size_t heap_before = 0, heap_after = 0, resident_before = 0, resident_after = 0;
  double fast_flat = 0, fast_adapted = 0, slow_flat = 0, slow_adapted = 0;
  double second_adapt = 0, raise = 0;
  std::size_t second_nodes = 0;
};

// set_rates sets every leaf's frequency: the first pair's `first`, every other leaf's `others`.
void set_rates(ReactiveCircuit<LogProb>& circuit, LeafPair first_pair, double first, double others) {
  for (std::uint32_t leaf = 0; leaf < circuit.leafs().size(); ++leaf) circuit.set_leaf_frequency(leaf, others);
  circuit.set_leaf_frequency(first_pair.leaf, first);
  circuit.set_leaf_frequency(first_pair.twin, first);
}

// target_value is the target's value from a full update.
double target_value(ReactiveCircuit<LogProb>& circuit) {
  circuit.invalidate_all();
  Result<TargetValues> values = circuit.update_invalid();
  if (!values) std::abort();
  return values->at("/smokes")[0];
}

// expect_value stops the benchmark when an edit changed the target's value.
void expect_value(ReactiveCircuit<LogProb>& circuit, double expected, const char* after) {
  const double value = target_value(circuit);
  if (std::abs(value - expected) > 1e-9) {
    std::fprintf(stderr, "after %s the target is %.17g, not %.17g\n", after, value, expected);
    std::abort();
  }
}

void measure_circuit(ReactiveCircuit<LogProb>& circuit, bool first_only, Figures& figures) {
  if (!circuit.update_invalid()) std::abort();
  figures.rows = circuit.target_node("/smokes")->products().size();
  figures.flat_nodes = circuit.structure().node_count();

  const std::vector<LeafPair> pairs = leaf_pairs(circuit);
  const std::vector<double> flat = pair_update_seconds(circuit, pairs);
  double value = target_value(circuit);

  // The first pair changes fast, the others slowly (the updates above fed the filters).
  set_rates(circuit, pairs.front(), 20.0, 0.2);
  figures.heap_before = heap_in_use();
  figures.resident_before = resident_bytes();
  figures.adapt = adapt_quietly(circuit, 1.0, 10);
  figures.heap_after = heap_in_use();
  figures.resident_after = resident_bytes();
  const Clock::time_point first_start = Clock::now();
  if (!circuit.update_invalid()) std::abort();
  figures.first_update = seconds_since(first_start);
  expect_value(circuit, value, "adapt");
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

  // The updates above changed leaves: the value the second adapt is to keep.
  value = target_value(circuit);
  if (first_only) return;
  set_rates(circuit, pairs.front(), 0.2, 20.0);
  figures.second_adapt = adapt_quietly(circuit, 1.0, 10);
  figures.second_nodes = circuit.structure().node_count();
  expect_value(circuit, value, "the second adapt");
  const Clock::time_point raise_start = Clock::now();
  if (!circuit.raise_leaf(pairs.front().leaf)) std::abort();
  figures.raise = seconds_since(raise_start);
  expect_value(circuit, value, "raise_leaf");
}

Figures measure(int persons, bool first_only) {
  Figures f;
  const std::size_t heap_start = heap_in_use();
  Result<SharedQuorl<LogProb>> compiled = compile_model<LogProb>(bench::smokers(persons), 1, false);
  if (!compiled) std::abort();
  measure_circuit(*(*compiled)->lock()->channel_manager.reactive_circuit->lock(), first_only, f);
  compiled->reset();
  const auto nodes = static_cast<double>(f.nodes);
  std::printf(
      "| smokers%-2d | %7zu | %5zu | %7zu | %8.3f | %8.3f | %6.0f | %6.0f | %6.0f | %9.2f | %9.2f | %9.2f | %9.2f | "
      "%8.3f "
      "| %7zu | %8.3f |\n",
      persons, f.rows, f.flat_nodes, f.nodes, f.adapt, f.first_update,
      (static_cast<double>(f.heap_after) - static_cast<double>(f.heap_before)) / nodes,
      (static_cast<double>(f.heap_after) - static_cast<double>(heap_start)) / nodes,
      (static_cast<double>(f.resident_after) - static_cast<double>(f.resident_before)) / nodes, f.fast_flat * 1e6,
      f.fast_adapted * 1e6, f.slow_flat * 1e6, f.slow_adapted * 1e6, f.second_adapt, f.second_nodes, f.raise);
  std::fflush(stdout);
  return f;
}

// exponent gives k in time ~ rows^k between two models.
double exponent(double time_from, double time_to, std::size_t rows_from, std::size_t rows_to) {
  return std::log(time_to / time_from) / std::log(static_cast<double>(rows_to) / static_cast<double>(rows_from));
}

}  // namespace

int main(int argc, char** argv) {
  std::printf(
      "| model     |    rows | nodes | adapted |  adapt s | update s | B/node | B/node | B/node | fast flat | fast "
      "adap | slow flat | slow adap "
      "| 2nd adapt | 2nd     |    raise |\n"
      "|           |         |  flat |   nodes |          |  (first) |  added |   held | RSS up |        us |        "
      "us |        us |        us "
      "| swapped s | nodes   |  leaf s  |\n"
      "|-----------|---------|-------|---------|----------|----------|--------|--------|--------|-----------|----------"
      "-|-----------|-----------"
      "|-----------|---------|----------|\n");
  const bool first_only = argc > 1 && std::string(argv[1]) == "--first";
  std::vector<int> persons{4, 6, 8};
  if (argc > (first_only ? 2 : 1)) persons.clear();
  for (int i = first_only ? 2 : 1; i < argc; ++i) persons.push_back(std::atoi(argv[i]));
  std::vector<Figures> figures;
  for (int n : persons) figures.push_back(measure(n, first_only));
  // Each model against the last.
  for (std::size_t i = 0; i + 1 < figures.size(); ++i) {
    const Figures& a = figures[i];
    const Figures& b = figures.back();
    std::printf("%ssmokers%d -> smokers%d: %.1fx the rows; time ~ rows^k with k = %.2f (adapt)", i == 0 ? "\n" : "",
                persons[i], persons.back(), static_cast<double>(b.rows) / static_cast<double>(a.rows),
                exponent(a.adapt, b.adapt, a.rows, b.rows));
    if (!first_only) {
      std::printf(", %.2f (second adapt), %.2f (raise_leaf)", exponent(a.second_adapt, b.second_adapt, a.rows, b.rows),
                  exponent(a.raise, b.raise, a.rows, b.rows));
    }
    std::printf("\n");
  }
  return 0;
}
