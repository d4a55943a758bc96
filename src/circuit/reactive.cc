#include "circuit/reactive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <new>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "circuit/semiring.h"
#include "common/text.h"

namespace quorl {

Status leaf_room(std::size_t leaf_count) {
  if (leaf_count + 1 < kNoIndex) return {};
  return Error{ErrorKind::kStop,
               "assertion failed: the leaf count plus one stays below 4294967295 (the leaf count is " +
                   std::to_string(leaf_count) + ")"};
}

namespace {

// out_of_memory_while is the kOutOfMemory error whose message `describe` gives. Memory has just
// run out, so the message may fail to be made too: then the bare Error::out_of_memory(), whose
// short message needs no heap.
template <class Describe>
Error out_of_memory_while(Describe describe) noexcept {
  try {
    return Error{ErrorKind::kOutOfMemory, describe()};
  } catch (const std::bad_alloc&) {
    return Error::out_of_memory();
  }
}

// products_out_of_memory is the refusal of rows that add_products could not add to the node of
// `token`: how many, their longest, and the node they were for (`rows_before` of it, or none for
// a new node).
Error products_out_of_memory(const SumProduct& rows, const std::string& token,
                             std::optional<std::size_t> rows_before) noexcept {
  return out_of_memory_while([&] {
    std::size_t longest = 0;
    for (const auto& row : rows) longest = std::max(longest, row.size());
    std::string node = rows_before ? concatenate({"the node of target \"", token, "\", which holds ",
                                                  grouped_count(*rows_before), *rows_before == 1 ? " row" : " rows"})
                                   : concatenate({"a new node for target \"", token, "\""});
    return concatenate({"out of memory while adding ", grouped_count(rows.size()), rows.size() == 1 ? " row" : " rows",
                        " of up to ", grouped_count(longest), longest == 1 ? " leaf" : " leaves", " to ", node,
                        "; the circuit is unchanged"});
  });
}

}  // namespace

Error leaf_out_of_memory(std::size_t index, std::size_t lanes) noexcept {
  return out_of_memory_while([&] {
    return concatenate({"out of memory while adding leaf ", std::to_string(index), ", of ", grouped_count(lanes),
                        lanes == 1 ? " lane" : " lanes", ", to the circuit; the circuit is unchanged"});
  });
}

template <class S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t lanes) : value_size_(lanes) {
  if (lanes == 0) panic(kValueSizeMessage);
}

template <class S>
Result<std::uint32_t> ReactiveCircuit<S>::append_leaf(Vector probabilities, double initial_timestamp,
                                                      std::string name) {
  // The leaf is made whole first; the append that moves it in, and the leaves when they grow,
  // changes nothing when it fails.
  static_assert(std::is_nothrow_move_constructible_v<Leaf<S>>);
  const std::size_t index = leafs_.size();
  const std::size_t lanes = probabilities.size();
  try {
    QUORL_TRY(leaf_room(index));
    Result<Leaf<S>> leaf = Leaf<S>::create(std::move(probabilities), initial_timestamp, std::move(name), index);
    QUORL_TRY(leaf);
    leafs_.push_back(std::move(leaf).value());
  } catch (const std::bad_alloc&) {
    return leaf_out_of_memory(index, lanes);
  }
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
  // Everything that allocates comes first: the rows, appended to the node (a new one is made
  // apart), the new dependents lists, room for the mark and the node's slot, and the target's
  // entry, whose insertion changes nothing when it fails. The commit that follows allocates
  // nothing. A failure before it takes the node's rows back to where they were.
  static_assert(std::is_nothrow_move_constructible_v<AlgebraicCircuit>);
  const auto found = target_nodes_.find(target_token);
  const bool new_node = found == target_nodes_.end();
  std::optional<AlgebraicCircuit> made;
  if (new_node) made.emplace(value_size_);
  AlgebraicCircuit& node = new_node ? *made : *structure_.node(found->second);
  const AlgebraicCircuit::Extent before = node.extent();
  try {
    std::size_t entries = 0;
    for (const auto& row : sum_product) {
      for (std::uint32_t leaf : row) {
        if (leaf >= leafs_.size()) return Error::index_out_of_range(leafs_.size(), leaf);
      }
      entries += 1 + row.size();
    }
    const std::uint32_t node_index = new_node ? structure_.reserve_node_slot() : found->second;
    node.reserve_more_entries(entries);
    for (const auto& row : sum_product) node.add_product(node.map_leaf_product(row));
    // The leaves that became inputs learn of the node; a leaf that it read before has it among
    // its dependents already.
    std::vector<std::pair<std::uint32_t, NodeList>> dependents;
    dependents.reserve(node.inputs().size() - before.inputs);
    for (std::size_t position = before.inputs; position < node.inputs().size(); ++position) {
      const std::uint32_t leaf = node.inputs()[position].index;
      dependents.emplace_back(leaf, leafs_[leaf].dependents).second.insert(node_index);
    }
    invalid_nodes_.make_room_for(node_index);
    if (new_node) target_nodes_.emplace(target_token, node_index);

    if (new_node) structure_.add_node(std::move(*made));
    for (auto& [leaf, list] : dependents) std::swap(leafs_[leaf].dependents, list);
    invalid_nodes_.insert(node_index);
    drop_layers();
    return {};
  } catch (const std::bad_alloc&) {
    node.truncate_to(before);
    return products_out_of_memory(sum_product, target_token,
                                  new_node ? std::nullopt : std::optional<std::size_t>(before.rows));
  }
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
