// CircuitBuilder: the one place where tests build ReactiveCircuit fixtures by hand, below what
// add_products and the structure edits offer, so that a change of the circuit's representation
// touches only this file. It writes the circuit's private fields as the circuit's friend; tests
// read them through the circuit's accessors to check facts.
//
//   ReactiveCircuit<LogProb> circuit(1);
//   testing::CircuitBuilder build(circuit);
//   const std::uint32_t x = build.add_leaf(Vector{0.5});
//   const std::uint32_t parent = build.add_node(), child = build.add_node();
//   const std::uint32_t edge = build.add_edge(parent, child);
//   build.add_row(parent, {CircuitInput::memory(edge), CircuitInput::leaf(x)});
//   build.set_target("/t", parent);
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "circuit/reactive.h"

namespace quorl::testing {

// rows_of copies a node's rows out, to compare with rows written as lists.
inline std::vector<std::vector<std::size_t>> rows_of(const AlgebraicCircuit& node) {
  std::vector<std::vector<std::size_t>> rows;
  for (AlgebraicCircuit::Row row : node.products()) rows.emplace_back(row.begin(), row.end());
  return rows;
}

template <class S>
class CircuitBuilder {
 public:
  explicit CircuitBuilder(ReactiveCircuit<S>& circuit) : circuit_(circuit) {}

  // add_leaf appends a leaf made from probabilities at timestamp 0 and returns its index. The
  // value keeps its own lane count, which need not be the circuit's.
  std::uint32_t add_leaf(Vector probabilities, const std::string& name = "") {
    const auto index = static_cast<std::uint32_t>(circuit_.leafs_.size());
    Result<std::uint32_t> made = circuit_.append_leaf(std::move(probabilities), 0.0, name);
    EXPECT_TRUE(made.ok()) << made.error().message;
    return index;
  }
  // set_leaf_value replaces a leaf's value, given in probabilities, without marking anything.
  void set_leaf_value(std::uint32_t leaf, const Vector& probabilities) {
    circuit_.leafs_[leaf].value = to_leaf_value<S>(probabilities, leaf, probabilities.size());
  }
  // set_frequency sets a leaf's update frequency, as if its observations had given it.
  void set_frequency(std::uint32_t leaf, double frequency) { circuit_.set_leaf_frequency(leaf, frequency); }
  // set_dependents replaces a leaf's dependents, the nodes a change of the leaf marks.
  void set_dependents(std::uint32_t leaf, NodeList dependents) {
    circuit_.leafs_[leaf].dependents = std::move(dependents);
  }

  // add_node adds a node without rows or inputs, of the circuit's lanes.
  std::uint32_t add_node() {
    circuit_.drop_layers();
    return circuit_.structure_.add_node(AlgebraicCircuit(circuit_.value_size_));
  }
  // add_edge joins parent to child with the given memory, by default the semiring's zero. No row
  // reads it until add_row names it.
  std::uint32_t add_edge(std::uint32_t parent, std::uint32_t child) {
    return add_edge(parent, child, S::zero(circuit_.value_size_));
  }
  std::uint32_t add_edge(std::uint32_t parent, std::uint32_t child, Vector memory) {
    circuit_.drop_layers();
    return circuit_.structure_.add_edge(parent, child, std::move(memory));
  }
  // add_row appends to the node a row of the given inputs, each read once.
  void add_row(std::uint32_t node, const std::vector<CircuitInput>& inputs) {
    AlgebraicCircuit& circuit = *circuit_.structure_.node(node);
    std::vector<std::size_t> positions;
    for (const CircuitInput& in : inputs) {
      positions.push_back(in.is_leaf() ? circuit.leaf_input(in.index) : circuit.memory_input(in.index));
    }
    circuit.add_product(positions);
  }
  // add_input gives the node an input that no row reads.
  void add_input(std::uint32_t node, CircuitInput input) {
    AlgebraicCircuit& circuit = *circuit_.structure_.node(node);
    if (input.is_leaf()) {
      circuit.leaf_input(input.index);
    } else {
      circuit.memory_input(input.index);
    }
  }
  // remove_node removes the node and its edges.
  void remove_node(std::uint32_t node) {
    circuit_.drop_layers();
    circuit_.structure_.remove_node(node);
  }

  // set_target makes `token` name the node, alongside any other token naming it.
  void set_target(const std::string& token, std::uint32_t node) {
    circuit_.drop_layers();
    circuit_.target_nodes_[token] = node;
  }
  // set_memory replaces the memory of an edge.
  void set_memory(std::uint32_t edge, Vector memory) { *circuit_.structure_.edge(edge) = std::move(memory); }
  // mark adds nodes, present or not, to those the next update evaluates.
  void mark(std::initializer_list<std::uint32_t> nodes) { circuit_.invalid_nodes_.insert(nodes.begin(), nodes.end()); }

 private:
  ReactiveCircuit<S>& circuit_;
};

}  // namespace quorl::testing
