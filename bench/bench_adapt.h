// Helpers of the adaptation benchmarks: adapt timed with its printed levels silenced, and the
// size of a circuit.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "circuit/reactive.h"

namespace quorl::bench {

using Clock = std::chrono::steady_clock;

inline double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// adapt_quietly runs adapt with the process's standard output sent to /dev/null, where it prints
// the levels, and returns its time in seconds.
template <class S>
double adapt_quietly(ReactiveCircuit<S>& circuit, double bin_size, std::uint64_t number_bins) {
  std::fflush(stdout);
  const int saved = dup(1);
  std::FILE* null = std::fopen("/dev/null", "w");
  if (saved < 0 || null == nullptr) std::abort();
  dup2(fileno(null), 1);
  const Clock::time_point start = Clock::now();
  circuit.adapt(bin_size, number_bins);
  const double seconds = seconds_since(start);
  dup2(saved, 1);
  close(saved);
  std::fclose(null);
  return seconds;
}

// A leaf and its twin ("-" and the leaf's name).
struct LeafPair {
  std::uint32_t leaf, twin;
};

// leaf_pairs gives every leaf that has a twin, with the twin, in leaf order.
template <class S>
std::vector<LeafPair> leaf_pairs(const ReactiveCircuit<S>& circuit) {
  std::vector<LeafPair> pairs;
  for (std::uint32_t i = 0; i < circuit.leafs().size(); ++i) {
    for (std::uint32_t j = 0; j < circuit.leafs().size(); ++j) {
      if (circuit.leafs()[j].name == "-" + circuit.leafs()[i].name) pairs.push_back({i, j});
    }
  }
  return pairs;
}

// The size of a circuit: its nodes and edges, the inputs and the row entries of all its nodes.
struct CircuitSize {
  std::size_t nodes = 0, edges = 0, inputs = 0, entries = 0;
};

template <class S>
CircuitSize circuit_size(const ReactiveCircuit<S>& circuit) {
  CircuitSize size{circuit.structure().node_count(), circuit.structure().edge_count(), 0, 0};
  for (std::uint32_t n : circuit.structure().node_indices()) {
    const AlgebraicCircuit& node = *circuit.structure().node(n);
    size.inputs += node.inputs().size();
    for (AlgebraicCircuit::Row row : node.products()) size.entries += row.size();
  }
  return size;
}

}  // namespace quorl::bench
