#include "circuit/update_engine.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <new>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <tbb/task_arena.h>

#include "circuit/semiring.h"
#include "common/forced_unwind.h"
#include "common/worker_pool.h"

namespace quorl {

template <class S>
void UpdateEngine<S>::compute_layers(const CircuitParts<S>& circuit) {
  const CircuitGraph& structure = circuit.structure;
  std::optional<std::vector<std::uint32_t>> order = structure.topological_order();
  if (!order) panic(kNotADagMessage);

  // Children come after their parents in `order`: walk it backwards to give each node its height.
  const std::size_t bound = structure.node_bound();
  std::vector<NodePlace> places(bound);
  std::uint32_t greatest = 0;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    std::uint32_t h = 0;
    for (std::uint32_t edge : structure.outgoing(*it)) {
      h = std::max(h, places[structure.endpoints(edge)->target].layer + 1);
    }
    NodePlace& place = places[*it];
    place.layer = h;
    place.parents = static_cast<std::uint32_t>(structure.incoming_count(*it));
    place.rows = static_cast<std::uint32_t>(structure.node(*it)->products().size());
    greatest = std::max(greatest, h);
  }

  CircuitLayers built(static_cast<std::size_t>(greatest) + 1);
  for (std::uint32_t n : structure.node_indices()) built[places[n].layer].push_back(n);

  // The token table: each node's tokens in one range, in the order target_nodes lists them.
  std::uint32_t token_count = 0;
  for (const auto& entry : circuit.target_nodes) {
    if (entry.second < bound) ++places[entry.second].tokens;
  }
  for (NodePlace& place : places) {
    place.first_token = token_count;
    token_count += place.tokens;
    place.tokens = 0;
  }
  auto tokens = std::make_shared<TargetValues::Tokens>(token_count);
  for (const auto& [token, n] : circuit.target_nodes) {
    if (n < bound) (*tokens)[places[n].first_token + places[n].tokens++] = token;
  }

  std::vector<std::vector<std::uint32_t>> entries(built.size());
  std::vector<LayerPlan> whole(built.size());
  for (std::size_t l = 0; l < built.size(); ++l) whole[l] = plan_nodes(built[l], places, entries[l]);

  layer_marks_.assign(built.size(), 0);
  marked_layers_.resize(built.size());
  node_places_ = std::move(places);
  target_tokens_ = std::move(tokens);
  layer_entries_ = std::move(entries);
  whole_layers_ = std::move(whole);
  layers_ = std::move(built);
  layers_built_.set(true);
}

template <class S>
std::span<const std::string> UpdateEngine<S>::node_tokens(std::uint32_t n) const {
  if (n >= node_places_.size() || node_places_[n].tokens == 0) return {};
  return std::span<const std::string>(*target_tokens_).subspan(node_places_[n].first_token, node_places_[n].tokens);
}

namespace {

// A layer with fewer row lanes than this in all is evaluated on the calling thread: handing it
// to the pool would cost more than it saves.
constexpr std::size_t kInlineRowLanes = 256;
// A part of a layer holding at least this share of the layer's nodes is found by filtering the
// layer's list rather than by sorting the marks.
constexpr std::size_t kFilterShare = 8;

// PoolChunks runs the chunks of a node of many rows on the pool.
class PoolChunks final : public ChunkRunner {
 public:
  void run(std::size_t count, const std::function<void(std::size_t)>& reduce) const override {
    // Isolated: a thread that waits here for the chunks takes no other node of the layer, whose
    // evaluation would reuse the buffers of this thread's slot.
    pool_call([&] {
      tbb::this_task_arena::isolate([&] {
        tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count, 1),
                          [&](const tbb::blocked_range<std::size_t>& range) {
                            note_pool_thread();
                            for (std::size_t c = range.begin(); c < range.end(); ++c) reduce(c);
                          });
      });
    });
  }
};

const PoolChunks kPoolChunks;

}  // namespace

template <class S>
EvaluationBuffers<S>& UpdateEngine<S>::thread_buffers() {
  const int slot = tbb::this_task_arena::current_thread_index();
  if (slot >= 0 && static_cast<std::size_t>(slot) < buffers_.size()) return buffers_[static_cast<std::size_t>(slot)];
  // A thread outside the slots the update counted on: buffers of its own.
  thread_local EvaluationBuffers<S> own;
  return own;
}

template <class S>
std::uint32_t UpdateEngine<S>::marked_layer(const CircuitGraph& structure, std::uint32_t n) const {
  return n < node_places_.size() && structure.contains_node(n) ? node_places_[n].layer : kNoIndex;
}

template <class S>
void UpdateEngine<S>::plan_marked_layers(const CircuitGraph& structure) {
  std::fill(layer_marks_.begin(), layer_marks_.end(), 0);
  for (std::uint32_t n : updating_) {
    if (const std::uint32_t l = marked_layer(structure, n); l != kNoIndex) ++layer_marks_[l];
  }
  // A whole layer needs no list; a large part of one is its list filtered, in the layer's order;
  // the marks of a small part are collected and sorted.
  auto small_part = [&](std::size_t l) { return layer_marks_[l] * kFilterShare < (*layers_)[l].size(); };
  bool collect = false;
  for (std::size_t l = 0; l < layer_marks_.size(); ++l) {
    std::vector<std::uint32_t>& marked = marked_layers_[l];
    marked.clear();
    const std::vector<std::uint32_t>& layer = (*layers_)[l];
    if (layer_marks_[l] == 0 || layer_marks_[l] == layer.size()) continue;
    if (!small_part(l)) {
      for (std::uint32_t n : layer) {
        if (updating_.contains(n)) marked.push_back(n);
      }
    } else {
      collect = true;
    }
  }
  if (!collect) return;
  for (std::uint32_t n : updating_) {
    const std::uint32_t l = marked_layer(structure, n);
    if (l != kNoIndex && small_part(l)) marked_layers_[l].push_back(n);
  }
  for (std::size_t l = 0; l < layer_marks_.size(); ++l) {
    if (small_part(l)) std::sort(marked_layers_[l].begin(), marked_layers_[l].end());
  }
}

template <class S>
typename UpdateEngine<S>::LayerPlan UpdateEngine<S>::plan_layer(std::size_t l) {
  if (layer_marks_[l] == (*layers_)[l].size()) {
    LayerPlan plan = whole_layers_[l];
    plan.nodes = (*layers_)[l];
    plan.entries = layer_entries_[l];
    return plan;
  }
  return plan_nodes(marked_layers_[l], node_places_, entry_offsets_);
}

template <class S>
void UpdateEngine<S>::count_node(LayerPlan& plan, const NodePlace& place) {
  plan.parented += place.parents != 0 ? 1u : 0u;
  plan.shared += place.parents > 1 ? 1u : 0u;
  plan.rows += place.rows;
}

template <class S>
typename UpdateEngine<S>::LayerPlan UpdateEngine<S>::plan_nodes(std::span<const std::uint32_t> nodes,
                                                                const std::vector<NodePlace>& places,
                                                                std::vector<std::uint32_t>& entries) {
  LayerPlan plan;
  entries.clear();
  std::uint32_t offset = 0;
  for (std::uint32_t n : nodes) {
    const NodePlace& place = places[n];
    entries.push_back(offset);
    offset += place.tokens;
    count_node(plan, place);
  }
  entries.push_back(offset);
  plan.nodes = nodes;
  plan.entries = entries;
  return plan;
}

template <class S>
void UpdateEngine<S>::evaluate_node(const CircuitParts<S>& circuit, const LayerPlan& plan, std::size_t i,
                                    std::size_t first_entry, TargetValues& values, EvaluationBuffers<S>& buffers,
                                    const ChunkRunner* chunks) {
  const std::uint32_t n = plan.nodes[i];
  Vector& value = layer_values_[i];
  layer_errors_[i].reset();
  Status status = circuit.structure.node(n)->template evaluate_into<S>(circuit.inputs, buffers, value, chunks);
  if (!status) {
    layer_errors_[i].emplace(std::move(status).error());
    return;
  }
  // The node's result entries: its tokens, each with the value in probabilities, written in
  // place unless a caller still holds the entry's last value, which then stays as it was.
  const NodePlace& place = node_places_[n];
  const std::size_t lanes = value.size();
  const std::size_t at = first_entry + plan.entries[i];
  const double* probability = nullptr;
  for (std::uint32_t t = 0; t < place.tokens; ++t) {
    TargetValues::Slot& slot = values.slot(at + t);
    slot.token = place.first_token + t;
    if (slot.value.size() != lanes) slot.value = Vector::uninitialized(lanes);
    double* out = slot.value.mutable_data();
    if (probability == nullptr) {
      for (std::size_t k = 0; k < lanes; ++k) out[k] = S::lane_to_probability(value[k]);
      probability = out;
    } else {
      std::copy_n(probability, lanes, out);
    }
  }
  // The memory of a node's one parent takes the value at once, its last value kept in the
  // node's slot of the layer, so that a failure of the layer can swap it back.
  if (place.parents == 1) swap_single_memory(circuit.structure, n, value);
}

template <class S>
void UpdateEngine<S>::swap_single_memory(CircuitGraph& structure, std::uint32_t n, Vector& value) {
  Vector* memory = structure.edge(*structure.incoming(n).begin());
  if (memory == nullptr) panic(kEdgeMissingMessage);
  if (memory->size() != value.size()) panic(Error::shape_mismatch(memory->size(), value.size()).message);
  std::swap(*memory, value);
}

template <class S>
void UpdateEngine<S>::write_memories(CircuitGraph& structure, std::uint32_t n, const Vector& value) {
  // The value is the layer's own storage, never a memory's: the lanes are copied straight over.
  const LaneView lanes = value.view();
  for (std::uint32_t edge : structure.incoming(n)) {
    Vector* memory = structure.edge(edge);
    if (memory == nullptr) panic(kEdgeMissingMessage);
    if (memory->size() != lanes.lanes) panic(Error::shape_mismatch(memory->size(), lanes.lanes).message);
    double* out = memory->mutable_data();
    for (std::size_t k = 0; k < lanes.lanes; ++k) out[k] = lanes[k];
  }
}

template <class S>
std::optional<Error> UpdateEngine<S>::evaluate_layer(const CircuitParts<S>& circuit, const LayerPlan& plan,
                                                     TargetValues& values) {
  const std::size_t count = plan.nodes.size();
  if (layer_values_.size() < count) {
    layer_values_.resize(count);
    layer_errors_.resize(count);
    layer_thrown_.resize(count);
    layer_done_.resize(count);
  }
  const std::size_t first_entry = values.grow(plan.entries[count]);
  // The pool takes the layer's nodes when there are enough rows in all, and the chunks of a node
  // of more rows than one chunk; where it cannot be used (in a child forked while it could not
  // be joined, or with no room left for a worker), all of it runs on this thread, with the same
  // results.
  const bool parallel = count >= 2 && plan.rows * circuit.value_size >= kInlineRowLanes;
  const PoolSection pool(parallel || plan.rows > AlgebraicCircuit::kChunkRows);
  bool on_pool = parallel && pool.entered();
  const ChunkRunner* chunks = pool.entered() ? &kPoolChunks : nullptr;
  if (on_pool) {
    const auto threads = static_cast<std::size_t>(std::max(1, tbb::this_task_arena::max_concurrency()));
    if (buffers_.size() < threads) buffers_.resize(threads);
  }

  // Nothing may leave a pool task: a throw is carried back to the caller's thread. On the
  // calling thread alone a throw leaves at once, as the layer would rethrow it anyway.
  std::atomic<bool> thrown{false};
  auto each_node = [&](auto&& work) {
    auto range_work = [&](const tbb::blocked_range<std::size_t>& range) QUORL_PASSES_FORCED_UNWIND {
      note_pool_thread();
      EvaluationBuffers<S>& buffers = thread_buffers();
      for (std::size_t i = range.begin(); i < range.end(); ++i) {
        try {
          work(i, buffers);
        } catch (const ForcedUnwind&) {
          throw;
        } catch (...) {
          layer_thrown_[i] = std::current_exception();
          thrown.store(true, std::memory_order_relaxed);
        }
      }
    };
    try {
      pool_call([&] { tbb::parallel_for(tbb::blocked_range<std::size_t>(0, count), range_work); });
    } catch (...) {
      // What leaves the pool itself (a forced unwind, a failure of the pool's own) drops what
      // the tasks carried.
      std::fill_n(layer_thrown_.begin(), count, nullptr);
      throw;
    }
    if (!thrown.load(std::memory_order_relaxed)) return;
    std::exception_ptr first;
    for (std::size_t i = 0; i < count; ++i) {
      if (layer_thrown_[i] && !first) first = layer_thrown_[i];
      layer_thrown_[i] = nullptr;
    }
    std::rethrow_exception(first);
  };

  std::atomic<bool> failed{false};
  const auto on_this_thread = [&](const ChunkRunner* runner, bool skip_done) {
    for (std::size_t i = 0; i < count; ++i) {
      if (skip_done && layer_done_[i] != 0) continue;
      evaluate_node(circuit, plan, i, first_entry, values, buffers_.front(), runner);
      if (layer_errors_[i]) failed.store(true, std::memory_order_relaxed);
    }
  };
  try {
    if (on_pool) {
      std::fill_n(layer_done_.begin(), count, std::uint8_t{0});
      each_node([&](std::size_t i, EvaluationBuffers<S>& buffers) {
        evaluate_node(circuit, plan, i, first_entry, values, buffers, chunks);
        if (layer_errors_[i]) failed.store(true, std::memory_order_relaxed);
        layer_done_[i] = 1;
      });
    } else {
      on_this_thread(chunks, false);
    }
  } catch (const PoolFailure&) {
    // The pool could not take the whole layer: this thread evaluates the nodes it left. Those it
    // evaluated keep their results, and their one parent's memory the value it took, with the
    // last one still in the node's slot should the layer fail.
    on_pool = false;
    on_this_thread(nullptr, true);
  }
  if (failed.load(std::memory_order_relaxed)) {
    // The layer writes nothing: the memories that took a value get their last one back.
    for (std::size_t i = 0; plan.parented != 0 && i < count; ++i) {
      if (!layer_errors_[i] && node_places_[plan.nodes[i]].parents == 1) {
        swap_single_memory(circuit.structure, plan.nodes[i], layer_values_[i]);
      }
    }
    return first_failure(circuit, plan);
  }

  // Every node succeeded: the memories of nodes with several parents.
  auto write = [&](std::size_t i, EvaluationBuffers<S>&) {
    if (node_places_[plan.nodes[i]].parents > 1) write_memories(circuit.structure, plan.nodes[i], layer_values_[i]);
  };
  const auto write_here = [&] {
    for (std::size_t i = 0; plan.shared != 0 && i < count; ++i) write(i, buffers_.front());
  };
  if (on_pool && plan.shared * circuit.value_size >= kInlineRowLanes) {
    try {
      each_node(write);
    } catch (const PoolFailure&) {
      write_here();  // the writes copy lanes: those made already are made again
    }
  } else {
    write_here();
  }
  return std::nullopt;
}

template <class S>
Error UpdateEngine<S>::first_failure(const CircuitParts<S>& circuit, const LayerPlan& plan) {
  std::optional<Error> first;
  for (std::size_t i = 0; i < plan.nodes.size(); ++i) {
    if (layer_errors_[i] && !first) first = explain_failure(circuit, plan.nodes[i], *std::move(layer_errors_[i]));
    layer_errors_[i].reset();
  }
  return *std::move(first);
}

template <class S>
Result<TargetValues> UpdateEngine<S>::update(const CircuitParts<S>& circuit) {
  // Nothing to evaluate: once the layers are built (which checks the graph), nothing to do.
  if (circuit.invalid_nodes.empty() && layers_) return TargetValues{};
  updating_.clear();
  updating_.swap(circuit.invalid_nodes);
  // Evaluation allocates before it writes, and memories written by an earlier layer hold the
  // values of the current leaves: a failed allocation changes nothing that a retry would not
  // write again, so it is a failure like any other, and the marks wait for a later update.
  try {
    Result<TargetValues> values = evaluate_marked(circuit);
    if (values) {
      updating_.clear();
    } else {
      restore_marks(circuit.invalid_nodes);
    }
    return values;
  } catch (const std::bad_alloc&) {
    restore_marks(circuit.invalid_nodes);
    return Error::out_of_memory();
  } catch (...) {
    restore_marks(circuit.invalid_nodes);
    throw;
  }
}

template <class S>
void UpdateEngine<S>::restore_marks(NodeMarks& invalid_nodes) {
  // Nothing marks a node during an update, so the swap that needs no allocation is the usual case.
  if (invalid_nodes.empty()) {
    invalid_nodes.swap(updating_);
  } else {
    invalid_nodes.insert(updating_.begin(), updating_.end());
  }
  updating_.clear();
}

template <class S>
Result<TargetValues> UpdateEngine<S>::evaluate_marked(const CircuitParts<S>& circuit) {
  if (!layers_) compute_layers(circuit);
  TargetValues values = TargetValues::reuse(result_pool_, target_tokens_);
  if (buffers_.empty()) buffers_.resize(1);

  // One marked node, as a leaf change in a flat circuit gives: its plan at once.
  if (updating_.size() == 1) {
    const std::uint32_t n = *updating_.begin();
    if (marked_layer(circuit.structure, n) == kNoIndex) return values;
    const NodePlace& place = node_places_[n];
    const std::array<std::uint32_t, 2> entries{0, place.tokens};
    LayerPlan plan{std::span(&n, 1), entries};
    count_node(plan, place);
    if (std::optional<Error> failure = evaluate_layer(circuit, plan, values)) return *std::move(failure);
    return values;
  }

  plan_marked_layers(circuit.structure);
  for (std::size_t l = 0; l < layer_marks_.size(); ++l) {
    if (layer_marks_[l] == 0) continue;
    if (std::optional<Error> failure = evaluate_layer(circuit, plan_layer(l), values)) return *std::move(failure);
  }
  return values;
}

template <class S>
Error UpdateEngine<S>::explain_failure(const CircuitParts<S>& circuit, std::uint32_t n, Error error) const {
  const CircuitGraph& structure = circuit.structure;
  const std::vector<Leaf<S>>& leafs = circuit.leafs;
  // The input that stopped the node: the first, in row order, whose lanes the semiring cannot
  // combine with the node's, as evaluation meets them.
  const AlgebraicCircuit& node = *structure.node(n);
  std::string cause;
  for (const AlgebraicCircuit::Row& row : node.products()) {
    for (std::size_t position : row) {
      if (position >= node.inputs().size()) continue;
      const CircuitInput& in = node.inputs()[position];
      if (in.is_leaf() && in.index < leafs.size() &&
          !S::product_fits(circuit.value_size, leafs[in.index].value.size())) {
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
      const std::span<const std::string> found = node_tokens(m);
      tokens.insert(tokens.end(), found.begin(), found.end());
      for (std::uint32_t edge : structure.incoming(m)) {
        const std::uint32_t parent = structure.endpoints(edge)->source;
        if (seen.insert(parent).second) parents.push_back(parent);
      }
    }
    frontier = std::move(parents);
  }
  std::sort(tokens.begin(), tokens.end());
  std::string where = !node_tokens(n).empty() ? "target" : "node " + std::to_string(n) + " under target";
  if (tokens.size() > 1) where += "s";
  for (std::size_t i = 0; i < tokens.size(); ++i) where += (i == 0 ? " \"" : ", \"") + tokens[i] + "\"";
  if (tokens.empty()) where = "node " + std::to_string(n);

  error.message += " (" + cause + where + ")";
  return error;
}

#define QUORL_INSTANTIATE_UPDATE_ENGINE(S) template class UpdateEngine<S>;

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_UPDATE_ENGINE)

}  // namespace quorl
