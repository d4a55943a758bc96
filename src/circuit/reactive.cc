#include "circuit/reactive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>

#include "circuit/semiring.h"
#include "common/forced_unwind.h"

namespace quorl {

template <class S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t lanes) : value_size(lanes) {
  if (lanes == 0) panic(kValueSizeMessage);
}

template <class S>
Status ReactiveCircuit<S>::add_products(const SumProduct& sum_product, const std::string& target_token) {
  for (const auto& row : sum_product) {
    for (std::uint32_t leaf : row) {
      if (leaf >= leafs.size()) return Error::index_out_of_range(leafs.size(), leaf);
    }
  }
  drop_layers();
  auto found = target_nodes.find(target_token);
  if (found == target_nodes.end()) {
    found = target_nodes.emplace(target_token, structure.add_node(AlgebraicCircuit(value_size))).first;
  }
  const std::uint32_t node_index = found->second;
  AlgebraicCircuit& node = *structure.node(node_index);
  for (const auto& row : sum_product) {
    node.add_product(node.map_leaf_product(row));
    for (std::uint32_t leaf : row) leafs[leaf].dependents.insert(node_index);
  }
  invalid_nodes.insert(node_index);
  return {};
}

template <class S>
void ReactiveCircuit<S>::invalidate_all() {
  std::optional<std::vector<std::uint32_t>> order = structure.topological_order();
  if (!order) panic(kNotADagMessage);
  invalid_nodes.insert(order->begin(), order->end());
}

template <class S>
void ReactiveCircuit<S>::compute_layers() {
  std::optional<std::vector<std::uint32_t>> order = structure.topological_order();
  if (!order) panic(kNotADagMessage);

  // Children come after their parents in `order`: walk it backwards to give each node its height.
  std::vector<std::uint32_t> height(structure.node_bound(), kNoIndex);
  std::uint32_t greatest = 0;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    std::uint32_t h = 0;
    for (std::uint32_t edge : structure.outgoing(*it)) {
      h = std::max(h, height[structure.endpoints(edge)->target] + 1);
    }
    height[*it] = h;
    greatest = std::max(greatest, h);
  }

  Layers built(static_cast<std::size_t>(greatest) + 1);
  for (std::uint32_t n : structure.node_indices()) built[height[n]].push_back(n);

  node_tokens_.clear();
  for (const auto& [token, n] : target_nodes) node_tokens_[n].push_back(token);
  node_layer_ = std::move(height);
  layers = std::move(built);
}

template <class S>
std::vector<Result<Vector>> ReactiveCircuit<S>::evaluate_layer(const std::vector<std::uint32_t>& nodes) const {
  std::vector<std::optional<Result<Vector>>> slots(nodes.size());
  std::vector<std::exception_ptr> thrown(nodes.size());
  auto evaluate_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Nothing may leave a pool task: a throw is carried back to the caller's thread.
      try {
        slots[i].emplace(structure.node(nodes[i])->template evaluate<S>(*this));
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    }
  };
  if (nodes.size() < 2) {
    evaluate_range(0, nodes.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) { evaluate_range(range.begin(), range.end()); });
  }
  std::vector<Result<Vector>> results;
  results.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    results.push_back(std::move(*slots[i]));
  }
  return results;
}

template <class S>
Result<TargetValues> ReactiveCircuit<S>::update_invalid() {
  HashSet<std::uint32_t> snapshot = std::exchange(invalid_nodes, {});
  // Evaluation allocates before it writes, and memories written by an earlier layer hold the
  // values of the current leaves: a failed allocation changes nothing that a retry would not
  // write again, so it is a failure like any other, and the marks wait for a later update.
  Result<TargetValues> values = Error::out_of_memory();
  try {
    values = evaluate_marked(snapshot);
  } catch (const std::bad_alloc&) {
  } catch (...) {
    restore_marks(std::move(snapshot));
    throw;
  }
  if (!values) restore_marks(std::move(snapshot));
  return values;
}

template <class S>
void ReactiveCircuit<S>::restore_marks(HashSet<std::uint32_t> marks) {
  // Nothing marks a node during an update, so the swap that needs no allocation is the usual case.
  if (invalid_nodes.empty()) {
    invalid_nodes = std::move(marks);
  } else {
    invalid_nodes.insert(marks.begin(), marks.end());
  }
}

template <class S>
Result<TargetValues> ReactiveCircuit<S>::evaluate_marked(const HashSet<std::uint32_t>& snapshot) {
  TargetValues values;
  if (!layers) compute_layers();

  // The marked nodes of each layer, in ascending index order as the layer lists them. Marks of
  // vacant slots lie in no layer and are dropped.
  std::vector<std::vector<std::uint32_t>> marked(layers->size());
  for (std::uint32_t n : snapshot) {
    if (n < node_layer_.size() && node_layer_[n] != kNoIndex && structure.contains_node(n)) {
      marked[node_layer_[n]].push_back(n);
    }
  }

  for (std::vector<std::uint32_t>& nodes : marked) {
    if (nodes.empty()) continue;
    std::sort(nodes.begin(), nodes.end());
    std::vector<Result<Vector>> results = evaluate_layer(nodes);
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      // The layer writes nothing when one of its nodes fails.
      if (!results[i]) return explain_failure(nodes[i], results[i].error());
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::uint32_t n = nodes[i];
      const Vector& value = *results[i];
      if (auto tokens = node_tokens_.find(n); tokens != node_tokens_.end()) {
        const Vector probability = S::to_probability(value);
        for (const std::string& token : tokens->second) values.insert_or_assign(token, probability);
      }
      for (std::uint32_t edge : structure.incoming(n)) {
        Vector* memory = structure.edge(edge);
        if (memory == nullptr) panic(kEdgeMissingMessage);
        if (Status copied = memory->assign(value); !copied) panic(copied.error().message);
      }
    }
  }
  return values;
}

template <class S>
Error ReactiveCircuit<S>::explain_failure(std::uint32_t n, Error error) const {
  // The input that stopped the node: the first, in row order, whose lanes the semiring cannot
  // combine with the node's, as evaluation meets them.
  const AlgebraicCircuit& node = *structure.node(n);
  std::string cause;
  for (const AlgebraicCircuit::Row& row : node.products()) {
    for (std::size_t position : row) {
      if (position >= node.inputs().size()) continue;
      const CircuitInput& in = node.inputs()[position];
      if (in.is_leaf() && in.index < leafs.size() && !S::product_fits(value_size, leafs[in.index].value.size())) {
        cause = "leaf " + std::to_string(in.index) + " \"" + leafs[in.index].name + "\" in ";
        break;
      }
    }
    if (!cause.empty()) break;
  }

  // The targets the node serves: its own tokens, else those of the nearest ancestors with any.
  std::vector<std::string> tokens;
  std::vector<std::uint32_t> frontier{n};
  HashSet<std::uint32_t> seen{n};
  while (tokens.empty() && !frontier.empty()) {
    std::vector<std::uint32_t> parents;
    for (std::uint32_t m : frontier) {
      if (auto found = node_tokens_.find(m); found != node_tokens_.end()) {
        tokens.insert(tokens.end(), found->second.begin(), found->second.end());
      }
      for (std::uint32_t edge : structure.incoming(m)) {
        const std::uint32_t parent = structure.endpoints(edge)->source;
        if (seen.insert(parent).second) parents.push_back(parent);
      }
    }
    frontier = std::move(parents);
  }
  std::sort(tokens.begin(), tokens.end());
  std::string where = node_tokens_.contains(n) ? "target" : "node " + std::to_string(n) + " under target";
  if (tokens.size() > 1) where += "s";
  for (std::size_t i = 0; i < tokens.size(); ++i) where += (i == 0 ? " \"" : ", \"") + tokens[i] + "\"";
  if (tokens.empty()) where = "node " + std::to_string(n);

  error.message += " (" + cause + where + ")";
  return error;
}

template <class S>
std::vector<double> ReactiveCircuit<S>::collect_frequencies() const {
  std::vector<double> frequencies;
  frequencies.reserve(leafs.size());
  for (const Leaf<S>& leaf : leafs) frequencies.push_back(leaf.frequency);
  return frequencies;
}

template <class S>
const AlgebraicCircuit* ReactiveCircuit<S>::target_node(const std::string& token) const {
  auto found = target_nodes.find(token);
  return found == target_nodes.end() ? nullptr : structure.node(found->second);
}

// This instantiates only the members defined above; structure_edits.cc, adaptation.cc and
// drawing.cc instantiate the members they define.
#define QUORL_INSTANTIATE_REACTIVE(S) template class ReactiveCircuit<S>;

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_REACTIVE)

}  // namespace quorl
