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
#include <tbb/task_arena.h>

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
    for (std::uint32_t leaf : row) add_dependent(leafs[leaf].dependents, node_index);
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

  node_target_.assign(structure.node_bound(), kNoIndex);
  targets_.clear();
  for (const auto& [token, n] : target_nodes) {
    if (node_target_[n] == kNoIndex) {
      node_target_[n] = static_cast<std::uint32_t>(targets_.size());
      targets_.emplace_back();
    }
    targets_[node_target_[n]].tokens.push_back(token);
  }
  marked_layers_.resize(built.size());
  node_layer_ = std::move(height);
  layers = std::move(built);
  layers_built_.set(true);
}

template <class S>
const std::vector<std::string>* ReactiveCircuit<S>::node_tokens(std::uint32_t n) const {
  if (n >= node_target_.size() || node_target_[n] == kNoIndex) return nullptr;
  return &targets_[node_target_[n]].tokens;
}

namespace {

// A layer with fewer row lanes than this in all is evaluated on the calling thread: handing it
// to the pool would cost more than it saves.
constexpr std::size_t kInlineRowLanes = 256;

}  // namespace

template <class S>
EvaluationBuffers<S>& ReactiveCircuit<S>::thread_buffers() {
  const int slot = tbb::this_task_arena::current_thread_index();
  if (slot >= 0 && static_cast<std::size_t>(slot) < buffers_.size()) return buffers_[static_cast<std::size_t>(slot)];
  // A thread outside the slots the update counted on: buffers of its own.
  thread_local EvaluationBuffers<S> own;
  return own;
}

template <class S>
bool ReactiveCircuit<S>::evaluate_layer(const std::vector<std::uint32_t>& nodes) {
  if (layer_values_.size() < nodes.size()) {
    layer_values_.resize(nodes.size());
    layer_errors_.resize(nodes.size());
    layer_thrown_.resize(nodes.size());
  }
  std::size_t row_lanes = 0;
  for (std::uint32_t n : nodes) row_lanes += structure.node(n)->products().size() * value_size;

  if (nodes.size() < 2 || row_lanes < kInlineRowLanes) {
    // One thread: a throw leaves at once, as the layer would rethrow it anyway.
    EvaluationBuffers<S>& buffers = buffers_.front();
    bool ok = true;
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      Status status = structure.node(nodes[i])->template evaluate_into<S>(*this, buffers, layer_values_[i]);
      if (status) {
        layer_errors_[i].reset();
      } else {
        layer_errors_[i].emplace(std::move(status).error());
        ok = false;
      }
    }
    return ok;
  }

  std::fill_n(layer_thrown_.begin(), nodes.size(), nullptr);
  auto evaluate_range = [&](std::size_t begin, std::size_t end) {
    EvaluationBuffers<S>& buffers = thread_buffers();
    for (std::size_t i = begin; i < end; ++i) {
      // Nothing may leave a pool task: a throw is carried back to the caller's thread.
      try {
        Status status = structure.node(nodes[i])->template evaluate_into<S>(*this, buffers, layer_values_[i]);
        if (status) {
          layer_errors_[i].reset();
        } else {
          layer_errors_[i].emplace(std::move(status).error());
        }
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
        layer_thrown_[i] = std::current_exception();
      }
    }
  };
  tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size()),
                    [&](const tbb::blocked_range<std::size_t>& range) { evaluate_range(range.begin(), range.end()); });
  bool ok = true;
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (layer_thrown_[i]) std::rethrow_exception(std::exchange(layer_thrown_[i], nullptr));
    if (layer_errors_[i]) ok = false;
  }
  return ok;
}

template <class S>
Result<TargetValues> ReactiveCircuit<S>::update_invalid() {
  // Nothing to evaluate: once the layers are built (which checks the graph), nothing to do.
  if (invalid_nodes.empty() && layers) return TargetValues{};
  updating_.clear();
  updating_.swap(invalid_nodes);
  // Evaluation allocates before it writes, and memories written by an earlier layer hold the
  // values of the current leaves: a failed allocation changes nothing that a retry would not
  // write again, so it is a failure like any other, and the marks wait for a later update.
  try {
    Result<TargetValues> values = evaluate_marked();
    if (values) {
      updating_.clear();
    } else {
      restore_marks();
    }
    return values;
  } catch (const std::bad_alloc&) {
    restore_marks();
    return Error::out_of_memory();
  } catch (...) {
    restore_marks();
    throw;
  }
}

template <class S>
void ReactiveCircuit<S>::restore_marks() {
  // Nothing marks a node during an update, so the swap that needs no allocation is the usual case.
  if (invalid_nodes.empty()) {
    invalid_nodes.swap(updating_);
  } else {
    invalid_nodes.insert(updating_.begin(), updating_.end());
  }
  updating_.clear();
}

template <class S>
Result<TargetValues> ReactiveCircuit<S>::evaluate_marked() {
  TargetValues values = TargetValues::reuse(result_pool_);
  if (!layers) compute_layers();
  const std::size_t threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
  if (buffers_.size() < threads) buffers_.resize(threads);

  // The marked nodes of each layer, in ascending index order as the layer lists them. Marks of
  // vacant slots lie in no layer and are dropped.
  for (std::vector<std::uint32_t>& nodes : marked_layers_) nodes.clear();
  for (std::uint32_t n : updating_) {
    if (n < node_layer_.size() && node_layer_[n] != kNoIndex && structure.contains_node(n)) {
      marked_layers_[node_layer_[n]].push_back(n);
    }
  }

  for (std::vector<std::uint32_t>& nodes : marked_layers_) {
    if (nodes.empty()) continue;
    std::sort(nodes.begin(), nodes.end());
    if (!evaluate_layer(nodes)) {
      // The layer writes nothing when one of its nodes fails.
      for (std::size_t i = 0; i < nodes.size(); ++i) {
        if (layer_errors_[i]) return explain_failure(nodes[i], *std::move(layer_errors_[i]));
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::uint32_t n = nodes[i];
      const Vector& value = layer_values_[i];
      if (n < node_target_.size() && node_target_[n] != kNoIndex) {
        TargetSlot& target = targets_[node_target_[n]];
        // In place unless a caller still holds the last value, which then stays as it was.
        if (target.probability.size() != value.size()) target.probability = Vector::uninitialized(value.size());
        double* probability = target.probability.mutable_data();
        for (std::size_t k = 0; k < value.size(); ++k) probability[k] = S::lane_to_probability(value[k]);
        for (const std::string& token : target.tokens) values.append(token, target.probability);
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
      if (const std::vector<std::string>* found = node_tokens(m)) tokens.insert(tokens.end(), found->begin(), found->end());
      for (std::uint32_t edge : structure.incoming(m)) {
        const std::uint32_t parent = structure.endpoints(edge)->source;
        if (seen.insert(parent).second) parents.push_back(parent);
      }
    }
    frontier = std::move(parents);
  }
  std::sort(tokens.begin(), tokens.end());
  std::string where = node_tokens(n) != nullptr ? "target" : "node " + std::to_string(n) + " under target";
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
