// ReactiveCircuit: the graph of sum-product nodes of one model, its leaves and its targets, the
// reactive update that re-evaluates only what changed, the edits that move a leaf a level down
// or up (one by one, or all by update frequency), and its DOT drawing (SVG: circuit/drawing.h).
//
// Leaf updates, added sum-products and structure edits mark nodes in `invalid_nodes`; an update
// evaluates exactly the marked nodes, layer by layer from the bottom, the nodes of one layer in
// parallel, stores each value in the memories of the edges entering the node, and reports the
// targets it recomputed as probabilities. Every access happens under the circuit's one mutex.
//
//   ReactiveCircuit<LogProb> circuit(1);
//   circuit.leafs.push_back(*Leaf<LogProb>::create(Vector{0.3}, 0.0, "rain", 0));
//   circuit.add_products({{0}}, "/rain").ok();
//   Result<TargetValues> values = circuit.update_invalid();   // {"/rain": [0.3]}
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/graph.h"
#include "circuit/leaf.h"
#include "circuit/node_marks.h"
#include "circuit/target_values.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/mutex.h"
#include "common/published_flag.h"
#include "common/vector.h"

namespace quorl {

// The stop messages of the update's two invariants, and of a circuit without lanes.
inline constexpr const char* kNotADagMessage = "ReactiveCircuit should be a DAG";
inline constexpr const char* kEdgeMissingMessage = "ReactiveCircuit edge was missing!";
inline constexpr const char* kValueSizeMessage = "value_size needs to be positive integer greater than 0!";
// The stop of raising a leaf out of a node that holds it in none of its rows.
inline constexpr const char* kInScopeMessage = "in_scope must exist";

// A target's sum-product: rows of leaf indices.
using SumProduct = std::vector<std::vector<std::uint32_t>>;

template <class S>
class ReactiveCircuit : private EvaluationInputs {
 public:
  // Node payload: the node; edge payload: the edge's memory, the child's last value.
  using Graph = StableGraph<AlgebraicCircuit, Vector>;
  using Layers = std::vector<std::vector<std::uint32_t>>;

  // An empty circuit of `value_size` lanes; 0 lanes stops with kValueSizeMessage.
  explicit ReactiveCircuit(std::size_t value_size);

  Graph structure;
  std::vector<Leaf<S>> leafs;
  std::vector<std::size_t> leaf_bins;  // per leaf, the bin of the last frequency adaptation
  // The cached evaluation layers; whoever adds or removes a node or an edge, or changes
  // target_nodes, resets them (drop_layers).
  std::optional<Layers> layers;
  NodeMarks invalid_nodes;
  HashMap<std::string, std::uint32_t> target_nodes;
  std::size_t value_size;

  // drop_layers discards the cached layers and what is derived from them.
  void drop_layers() {
    layers.reset();
    layers_built_.set(false);
  }

  // settled says, without the circuit's lock, that an update would evaluate nothing: no node is
  // marked and the layers are built. A reader sees the circuit as it was before or after any one
  // locked operation.
  bool settled() const { return layers_built_.get() && !invalid_nodes.marked(); }

  // add_products adds the rows to the node of `target_token`, creating the node when the token
  // is new, and marks the node. A row naming a leaf index past the leaves is refused before
  // anything changes.
  Status add_products(const SumProduct& sum_product, const std::string& target_token);

  // apply_leaf_value applies an observation, in probabilities, to one leaf (see leaf.h).
  Status apply_leaf_value(std::uint32_t index, Vector value, double timestamp) {
    Observation<S> observation = Observation<S>::from_probabilities(std::move(value));
    return apply_observation(index, observation, timestamp);
  }
  // apply_leaf_probabilities does the same with probabilities in the caller's storage, which it
  // overwrites, allocating nothing when the leaf's lanes are its own (see leaf.h).
  Status apply_leaf_probabilities(std::uint32_t index, std::span<double> lanes, double timestamp) {
    return quorl::apply_leaf_probabilities<S>(leafs, invalid_nodes, value_size, index, lanes, timestamp);
  }
  // apply_observation does the same with an observation converted beforehand; on a change the
  // leaf's previous value comes back in `observation`.
  Status apply_observation(std::uint32_t index, Observation<S>& observation, double timestamp) {
    return quorl::apply_leaf_value<S>(leafs, invalid_nodes, value_size, index, observation, timestamp);
  }
  // apply_observation_pair applies an observation to a leaf and its complement to the leaf's twin,
  // both or neither (see apply_leaf_pair in leaf.h).
  Status apply_observation_pair(std::uint32_t index, std::uint32_t twin_index, Observation<S>& observation,
                                Observation<S>& complement, double timestamp) {
    return quorl::apply_leaf_pair<S>(leafs, invalid_nodes, value_size, index, twin_index, observation, complement,
                                     timestamp);
  }

  // update_invalid evaluates the marked nodes and returns the targets it recomputed. When a node
  // evaluation fails, that layer writes nothing, the update's marks are put back and the first
  // failure in layer order is returned, naming the targets of the node and the leaf that caused
  // it; a failed allocation is returned as an error the same way. The circuit stays usable. A
  // cycle or a missing edge stops the update.
  Result<TargetValues> update_invalid();

  // invalidate_all marks every node, so that the next update is a full one; a cycle stops it.
  void invalidate_all();

  // collect_frequencies lists every leaf's frequency in leaf-index order.
  std::vector<double> collect_frequencies() const;

  // The node a target token names, or nullptr.
  const AlgebraicCircuit* target_node(const std::string& token) const;

  // Structure edits. On a circuit built by add_products and these edits (rows hold a leaf at
  // most once along every path, each child is read by one row) each keeps every value a full
  // update computes. Each keeps the index of every node it does not remove, drops the layers,
  // marks the nodes whose inputs it rewired and ends with rebuild_dependents. A leaf index past
  // the leaves is refused before anything changes.

  // rebuild_dependents recomputes every leaf's dependents from the graph: each node that reads
  // the leaf and every ancestor of such a node.
  void rebuild_dependents();

  // lower_leaf moves the leaf one level down in every node that reads it: in each row holding
  // it, the leaf joins every row of the child read by the row's first memory input, or, for a
  // row without one, moves into a new child node of its own.
  Status lower_leaf(std::uint32_t leaf);

  // raise_leaf moves the leaf one level up out of every node that reads it: the node's parents
  // take the leaf's factor and the node is replaced by up to two new nodes, one for its rows
  // with the leaf (leaf taken out) and one for the others. A node without parents first gets a
  // new root above it, which takes over its target tokens.
  Status raise_leaf(std::uint32_t leaf);

  // connect_child adds an edge parent -> child, whose memory starts at the semiring's zero, and
  // puts its memory input into row `row` of the parent. It marks nothing.
  void connect_child(std::uint32_t parent, std::uint32_t child, std::size_t row);

  // adapt groups the leaves by update frequency (see tracking/clustering.h), prints the levels as
  // one line on the process's standard output, moves every leaf to the depth of its level (on
  // the first adaptation its level, later the change since its recorded level) and records the
  // levels in leaf_bins. Returns the levels.
  std::vector<std::size_t> adapt(double bin_size, std::uint64_t number_bins);

  // render_dot returns the circuit as one DOT graph: a circle per node, labelled with its target
  // tokens and input tokens, and an edge per edge, labelled with lane 0 of its memory.
  std::string render_dot() const;
  // write_dot writes render_dot to `path`, created or truncated; failures are I/O errors.
  Status write_dot(const std::string& path) const;

 private:
  // EvaluationInputs: what node evaluation reads of the circuit.
  std::size_t leaf_count() const override { return leafs.size(); }
  const Vector& leaf_value(std::uint32_t leaf) const override { return leafs[leaf].value; }
  const Vector* edge_memory(std::uint32_t edge) const override { return structure.edge(edge); }
  Status resolve(std::span<const CircuitInput> inputs, std::vector<LaneView>& out) const override {
    return resolve_with(
        inputs, out, leafs.size(), [this](std::uint32_t leaf) -> const Vector& { return leafs[leaf].value; },
        [this](std::uint32_t edge) { return structure.edge(edge); });
  }

  // compute_layers rebuilds `layers` and what is kept with them (node_places_, the token table
  // and the plans of whole layers).
  void compute_layers();
  // evaluate_marked evaluates the nodes marked in updating_ layer by layer (update_invalid's
  // work); restore_marks puts them back into invalid_nodes after a failure.
  Result<TargetValues> evaluate_marked();
  void restore_marks();
  // explain_failure adds to a failed node evaluation the leaf that could not be combined, where
  // one is the cause, and the targets the node serves.
  Error explain_failure(std::uint32_t n, Error error) const;

  // The nodes of one layer that an update evaluates, ascending, with what the update needs to
  // split the work: each node's first result entry counted from the layer's first (one more
  // offset at the end: the layer's entry count), how many of them have parents and how many
  // several, and the rows.
  struct LayerPlan {
    std::span<const std::uint32_t> nodes;
    std::span<const std::uint32_t> entries;
    std::size_t parented = 0;
    std::size_t shared = 0;
    std::size_t rows = 0;
  };
  // marked_layer gives a marked node's layer, kNoIndex for a mark of a vacant slot, which is
  // dropped.
  std::uint32_t marked_layer(std::uint32_t n) const;
  // plan_marked_layers sorts the marked nodes into per-layer lists (marked_layers_); plan_layer
  // gives layer l's plan from them, filling entry_offsets_ for a part of a layer. plan_nodes
  // plans the given nodes, their entry offsets written to `entries`.
  void plan_marked_layers();
  LayerPlan plan_layer(std::size_t l);
  // evaluate_layer evaluates a layer's nodes, on the pool when there is enough work, each node
  // writing its result entries and the memory of its one parent; when all succeed, it writes
  // the values of nodes with several parents into their memories. Otherwise it puts the
  // memories back as they were and returns the first failure in the order of the nodes,
  // explained (first_failure, which also clears layer_errors_).
  std::optional<Error> evaluate_layer(const LayerPlan& plan, TargetValues& values);
  Error first_failure(const LayerPlan& plan);
  // One node's share of it: its evaluation, result entries and memories. swap_single_memory
  // exchanges the value with the memory of the node's one parent.
  void evaluate_node(const LayerPlan& plan, std::size_t i, std::size_t first_entry, TargetValues& values,
                     EvaluationBuffers<S>& buffers);
  void swap_single_memory(std::uint32_t n, Vector& value);
  void write_memories(std::uint32_t n, const Vector& value);
  // The evaluation buffers of the calling thread's slot in its arena.
  EvaluationBuffers<S>& thread_buffers();

  // Steps of the structure edits. LeafReaders holds per leaf a list of nodes that includes
  // every node reading the leaf directly, or a note that the list is to be found again; the
  // edits add the nodes they make read a leaf, or the note where they make many read it, so that
  // a run of edits needs no rebuild of the dependents in between.
  struct LeafReaders {
    std::vector<std::vector<std::uint32_t>> nodes;
    std::vector<std::uint8_t> stale;
    // When set, a lowering leaves the marking of the node's children to its caller and lists the
    // node here instead (adapt marks them once, after all its moves).
    bool defer_child_marks = false;
    std::vector<std::uint32_t> lowered_from;
    void add(std::uint32_t leaf, std::uint32_t node) {
      if (leaf < nodes.size() && stale[leaf] == 0) nodes[leaf].push_back(node);
    }
  };
  LeafReaders leaf_readers() const;
  Status lower_leaf(std::uint32_t leaf, LeafReaders& readers);
  Status raise_leaf(std::uint32_t leaf, LeafReaders& readers);
  template <class Step>
  Status move_leaf(std::uint32_t leaf, LeafReaders& readers, Step step);
  AlgebraicCircuit& node_at(std::uint32_t node);
  std::uint32_t add_edge_from_zero(std::uint32_t parent, std::uint32_t child);
  void lower_from(std::uint32_t node, std::uint32_t leaf, LeafReaders& readers);
  void mark_children(std::uint32_t node);
  void raise_from(std::uint32_t node, std::uint32_t leaf, LeafReaders& readers);
  std::uint32_t add_node_from(std::uint32_t leaf, AlgebraicCircuit circuit, LeafReaders& readers);
  std::uint32_t add_root_above(std::uint32_t node);
  std::size_t disconnect_child(std::uint32_t parent, std::uint32_t child);

  // The tokens a node carries (empty for none).
  std::span<const std::string> node_tokens(std::uint32_t n) const;

  // Kept with `layers`, per node index: its layer (kNoIndex for a vacant slot), its tokens as a
  // range of the token table, the edges entering it, and its rows; so that an update reads
  // only these and the nodes it evaluates.
  struct NodePlace {
    std::uint32_t layer = kNoIndex;
    std::uint32_t first_token = 0;
    std::uint32_t tokens = 0;
    std::uint32_t parents = 0;
    std::uint32_t rows = 0;
  };
  std::vector<NodePlace> node_places_;
  // count_node adds a node of the plan to its counts.
  static void count_node(LayerPlan& plan, const NodePlace& place);
  static LayerPlan plan_nodes(std::span<const std::uint32_t> nodes, const std::vector<NodePlace>& places,
                              std::vector<std::uint32_t>& entries);
  std::shared_ptr<const TargetValues::Tokens> target_tokens_;
  // Per layer, for an update that evaluates all of it: the entry offsets of its nodes (with the
  // total at the end), and its plan's counts.
  std::vector<std::vector<std::uint32_t>> layer_entries_;
  std::vector<LayerPlan> whole_layers_;

  PublishedFlag layers_built_;  // layers.has_value(), for readers without the lock

  // What an update reuses from the last: the marks it works on, per layer the number of marked
  // nodes and, for a part of a layer, their list, entry offsets, each layer's values and
  // failures in the order of its nodes, and evaluation buffers per thread slot of the arena.
  NodeMarks updating_;
  std::vector<std::uint32_t> layer_marks_;
  std::vector<std::vector<std::uint32_t>> marked_layers_;
  std::vector<std::uint32_t> entry_offsets_;
  std::uint32_t single_node_ = 0;  // the plan of an update of one node
  std::array<std::uint32_t, 2> single_entries_{};
  std::vector<Vector> layer_values_;
  std::vector<std::optional<Error>> layer_errors_;
  std::vector<std::exception_ptr> layer_thrown_;
  std::vector<EvaluationBuffers<S>> buffers_;
  // The entries of the last result, written again once its callers have dropped it.
  std::shared_ptr<TargetValues::Buffer> result_pool_;
};

// A circuit shared between its holders, guarded by its one (poisoning) mutex.
template <class S>
using SharedCircuit = std::shared_ptr<Mutex<ReactiveCircuit<S>>>;

}  // namespace quorl
