#include "circuit/reactive.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/semiring.h"

namespace quorl {

Status leaf_room(std::size_t leaf_count) {
  if (leaf_count + 1 < kNoIndex) return {};
  return Error{ErrorKind::kStop,
               "assertion failed: the leaf count plus one stays below 4294967295 (the leaf count is " +
                   std::to_string(leaf_count) + ")"};
}

template <class S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t lanes) : value_size_(lanes) {
  if (lanes == 0) panic(kValueSizeMessage);
}

template <class S>
Result<std::uint32_t> ReactiveCircuit<S>::append_leaf(Vector probabilities, double initial_timestamp,
                                                      std::string name) {
  const std::size_t index = leafs_.size();
  QUORL_TRY(leaf_room(index));
  Result<Leaf<S>> leaf = Leaf<S>::create(std::move(probabilities), initial_timestamp, std::move(name), index);
  QUORL_TRY(leaf);
  leafs_.push_back(std::move(leaf).value());
  return static_cast<std::uint32_t>(index);
}

template <class S>
void ReactiveCircuit<S>::set_value_size(std::size_t lanes) {
  if (lanes == 0) panic(kValueSizeMessage);
  value_size_ = lanes;
}

template <class S>
std::size_t ReactiveCircuit<S>::give_gradient_lanes() requires(S::tag == SemiringTag::kProbGradient) {
  value_size_ = leafs_.size() + 1;
  for (Leaf<S>& leaf : leafs_) leaf.value = S::leaf_value(leaf.value, leaf.index, value_size_);
  return value_size_;
}

template <class S>
void ReactiveCircuit<S>::set_leaf_frequency(std::uint32_t leaf, double frequency) {
  if (leaf >= leafs_.size()) panic_index_out_of_bounds(leafs_.size(), leaf);
  leafs_[leaf].frequency = frequency;
}

template <class S>
std::optional<std::size_t> ReactiveCircuit<S>::pending_row_lanes(bool full, std::size_t limit) const {
  if (!layers()) return std::nullopt;
  std::size_t row_lanes = 0;
  auto exceeds = [&](std::uint32_t n) {
    if (const AlgebraicCircuit* node = structure_.node(n)) row_lanes += (node->products().size() + 1) * value_size_;
    return row_lanes > limit;
  };
  if (full) {
    for (std::uint32_t n = 0; n < structure_.node_bound(); ++n) {
      if (exceeds(n)) break;
    }
  } else {
    for (std::uint32_t n : invalid_nodes_) {
      if (exceeds(n)) break;
    }
  }
  return row_lanes;
}

template <class S>
Status ReactiveCircuit<S>::add_products(const SumProduct& sum_product, const std::string& target_token) {
  for (const auto& row : sum_product) {
    for (std::uint32_t leaf : row) {
      if (leaf >= leafs_.size()) return Error::index_out_of_range(leafs_.size(), leaf);
    }
  }
  drop_layers();
  auto found = target_nodes_.find(target_token);
  if (found == target_nodes_.end()) {
    found = target_nodes_.emplace(target_token, structure_.add_node(AlgebraicCircuit(value_size_))).first;
  }
  const std::uint32_t node_index = found->second;
  AlgebraicCircuit& node = *structure_.node(node_index);
  for (const auto& row : sum_product) {
    node.add_product(node.map_leaf_product(row));
    for (std::uint32_t leaf : row) leafs_[leaf].dependents.insert(node_index);
  }
  invalid_nodes_.insert(node_index);
  return {};
}

template <class S>
void ReactiveCircuit<S>::invalidate_all() {
  // Layers are dropped by every change of the graph, so cached ones come from an acyclic graph.
  if (const std::optional<Layers>& layers = update_.layers()) {
    for (const std::vector<std::uint32_t>& layer : *layers) invalid_nodes_.insert(layer.begin(), layer.end());
    return;
  }
  std::optional<std::vector<std::uint32_t>> order = structure_.topological_order();
  if (!order) panic(kNotADagMessage);
  invalid_nodes_.insert(order->begin(), order->end());
}

template <class S>
std::vector<double> ReactiveCircuit<S>::collect_frequencies() const {
  std::vector<double> frequencies;
  frequencies.reserve(leafs_.size());
  for (const Leaf<S>& leaf : leafs_) frequencies.push_back(leaf.frequency);
  return frequencies;
}

template <class S>
const AlgebraicCircuit* ReactiveCircuit<S>::target_node(const std::string& token) const {
  auto found = target_nodes_.find(token);
  return found == target_nodes_.end() ? nullptr : structure_.node(found->second);
}

// This instantiates only the members defined above; structure_edits.cc, adaptation.cc and
// drawing.cc instantiate the members they define, update_engine.cc the update.
#define QUORL_INSTANTIATE_REACTIVE(S) template class ReactiveCircuit<S>;

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_REACTIVE)

}  // namespace quorl
