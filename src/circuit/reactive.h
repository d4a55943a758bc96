// ReactiveCircuit: the graph of sum-product nodes of one model, its leaves and its targets, the
// reactive update that re-evaluates only what changed (its working state: circuit/update_engine.h),
// the edits that move a leaf a level down or up (one by one, or all by update frequency), and its
// DOT drawing (SVG: circuit/drawing.h).
//
// Leaf updates, added sum-products and structure edits mark nodes in `invalid_nodes`; an update
// evaluates exactly the marked nodes, layer by layer from the bottom, the nodes of one layer in
// parallel, stores each value in the memories of the edges entering the node, and reports the
// targets it recomputed as probabilities. The fields are private: a leaf's index is its position,
// leaves are only appended, and every change of the graph drops the cached layers. Every
// operation runs under the circuit's one mutex, except settled(), which is read without it by
// design.
//
//   ReactiveCircuit<LogProb> circuit(1);
//   const std::uint32_t rain = *circuit.append_leaf(Vector{0.3}, 0.0, "rain");
//   circuit.add_products({{rain}}, "/rain").ok();
//   Result<TargetValues> values = circuit.update_invalid();   // {"/rain": [0.3]}
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "circuit/algebraic.h"
#include "circuit/leaf.h"
#include "circuit/node_marks.h"
#include "circuit/semiring.h"
#include "circuit/sum_product.h"
#include "circuit/target_values.h"
#include "circuit/update_engine.h"
#include "common/error.h"
#include "common/hash.h"
#include "common/mutex.h"
#include "common/vector.h"

namespace quorl {

// The stop of a circuit without lanes.
inline constexpr const char* kValueSizeMessage = "value_size needs to be positive integer greater than 0!";
// The stop of raising a leaf out of a node that holds it in none of its rows.
inline constexpr const char* kInScopeMessage = "in_scope must exist";

// leaf_room refuses one more leaf to a circuit of `leaf_count` leaves unless the count plus one
// stays below kNoIndex, so that every leaf index fits in 32 bits apart from the reserved one. The
// refusal is a stop (ErrorKind::kStop), handed back so that the caller stops once it holds no lock.
Status leaf_room(std::size_t leaf_count);

// leaf_out_of_memory is the refusal, of kind kOutOfMemory, of leaf `index` of `lanes` lanes that
// could not be made or appended, the circuit left as it was. Its message reads after the name of
// the call that asked ("add_leaf: out of memory while ..."); when even the message cannot be
// allocated it is the bare Error::out_of_memory().
Error leaf_out_of_memory(std::size_t index, std::size_t lanes) noexcept;

namespace testing {
template <class S>
class CircuitBuilder;
}  // namespace testing

template <class S>
class ReactiveCircuit : private EvaluationInputs {
 public:
  using Graph = CircuitGraph;
  using Layers = CircuitLayers;

  // How its lock (Mutex) refuses a child that a thread of the parent held it in when it forked.
  static constexpr const char* kHeldAtForkMessage =
      "this circuit was in use by another thread when the process forked; build it again in the child";

  // An empty circuit of `value_size` lanes; 0 lanes stops with kValueSizeMessage.
  explicit ReactiveCircuit(std::size_t value_size);

  // The record, read-only. The graph: node payload the node, edge payload the edge's memory (the
  // child's last value). The leaves in index order. Per leaf, the bin of the last frequency
  // adaptation (empty before the first). The cached evaluation layers, absent until an update
  // builds them and after every change of the graph. The nodes the next update evaluates. The
  // node of each target token. The lane count of every node value and memory.
  const Graph& structure() const { return structure_; }
  const std::vector<Leaf<S>>& leafs() const { return leafs_; }
  const std::vector<std::size_t>& leaf_bins() const { return leaf_bins_; }
  const std::optional<Layers>& layers() const { return update_.layers(); }
  const NodeMarks& invalid_nodes() const { return invalid_nodes_; }
  const HashMap<std::string, std::uint32_t>& target_nodes() const { return target_nodes_; }
  std::size_t value_size() const { return value_size_; }

  // settled says, without the circuit's lock, that an update would evaluate nothing: no node is
  // marked and the layers are built. A reader sees the circuit as it was before or after any one
  // locked operation.
  bool settled() const { return update_.layers_built() && !invalid_nodes_.marked(); }

  // pending_row_lanes measures the work of the next update (of a full one when `full`): over the
  // nodes it would evaluate, their rows plus one, times value_size. The sum stops once it passes
  // `limit`, so that measuring costs no more than the work it admits. Without cached layers the
  // update would first walk the whole graph: nullopt.
  std::optional<std::size_t> pending_row_lanes(bool full, std::size_t limit) const;

  // append_leaf appends the leaf that Leaf::create makes from the arguments and returns its index,
  // which is its position: the number of leaves before it. A leaf refused by leaf_room, or a value
  // refused by Leaf::create, is refused before anything changes, and a leaf that runs out of
  // memory leaves the circuit as it was (leaf_out_of_memory). Nothing is marked: the leaf affects
  // nothing until a row names it.
  Result<std::uint32_t> append_leaf(Vector probabilities, double initial_timestamp, std::string name);

  // set_value_size sets the lane count of the nodes and memories made from now on (a compiled
  // model's, before it adds any node); existing nodes and leaves keep theirs. 0 lanes stops with
  // kValueSizeMessage.
  void set_value_size(std::size_t lanes);

  // give_gradient_lanes sets the lane count to the number of leaves + 1 and rebuilds every leaf's
  // value from its lane 0 in ProbGradient's layout (its seed at lane index + 1), marking nothing:
  // what a compilation does once every leaf exists, before it adds any node. Returns the count.
  std::size_t give_gradient_lanes() requires(S::tag == SemiringTag::kProbGradient);

  // set_leaf_frequency sets a leaf's update frequency as if its observations had given it, to
  // pose an adaptation; its filter stays as it is. A leaf index past the leaves stops.
  void set_leaf_frequency(std::uint32_t leaf, double frequency);

  // add_products adds the rows to the node of `target_token`, creating the node when the token
  // is new, and marks the node. A row naming a leaf index past the leaves is refused before
  // anything changes. All or nothing: when memory runs out, the circuit is left exactly as it was
  // (nodes, rows, targets, dependents, marks and cached layers) and the error, of kind
  // kOutOfMemory, says what was being added; its message reads after the name of the call that
  // asked ("add_sum_product: out of memory while ...").
  Status add_products(const SumProduct& sum_product, const std::string& target_token);

  // apply_leaf_value applies an observation, in probabilities, to one leaf (see leaf.h); `test`
  // says what is a change: kExact for fitting steps.
  Status apply_leaf_value(std::uint32_t index, Vector value, double timestamp,
                          ChangeTest test = ChangeTest::kTolerance) {
    Observation<S> observation = Observation<S>::from_probabilities(std::move(value));
    return apply_observation(index, observation, timestamp, test);
  }
  // apply_leaf_probabilities does the same with probabilities in the caller's storage, which it
  // overwrites, allocating nothing when the leaf's lanes are its own (see leaf.h).
  Status apply_leaf_probabilities(std::uint32_t index, std::span<double> lanes, double timestamp) {
    return quorl::apply_leaf_probabilities<S>(leafs_, invalid_nodes_, value_size_, index, lanes, timestamp);
  }
  // apply_observation does the same with an observation converted beforehand; on a change the
  // leaf's previous value comes back in `observation`. `counting` says whether a change feeds the
  // leaf's frequency filter (see leaf.h).
  Status apply_observation(std::uint32_t index, Observation<S>& observation, double timestamp,
                           ChangeTest test = ChangeTest::kTolerance, Counting counting = Counting::kCounted) {
    return quorl::apply_leaf_value<S>(leafs_, invalid_nodes_, value_size_, index, observation, timestamp, test,
                                      counting);
  }
  // apply_observation_pair applies an observation to a leaf and its complement to the leaf's twin,
  // both or neither (see apply_leaf_pair in leaf.h).
  Status apply_observation_pair(std::uint32_t index, std::uint32_t twin_index, Observation<S>& observation,
                                Observation<S>& complement, double timestamp, ChangeTest test = ChangeTest::kTolerance,
                                Counting counting = Counting::kCounted) {
    return quorl::apply_leaf_pair<S>(leafs_, invalid_nodes_, value_size_, index, twin_index, observation, complement,
                                     timestamp, test, counting);
  }

  // would_change says whether apply_observation would take `observation` as a change of leaf
  // `index`, changing nothing (see observation_changes in leaf.h).
  bool would_change(std::uint32_t index, Observation<S>& observation) const {
    return quorl::observation_changes<S>(leafs_, value_size_, index, observation);
  }

  // note_superseded_changes counts observations that gave way to a newer one before they reached
  // leaf `index` as changes of its update frequency (see leaf.h).
  Status note_superseded_changes(std::uint32_t index, std::span<const double> times) {
    return quorl::note_superseded_changes<S>(leafs_, index, times);
  }

  // update_invalid evaluates the marked nodes and returns the targets it recomputed. When a node
  // evaluation fails, that layer writes nothing, the update's marks are put back and the first
  // failure in layer order is returned, naming the targets of the node and the leaf that caused
  // it; a failed allocation is returned as an error the same way. The circuit stays usable. A
  // cycle or a missing edge stops the update.
  Result<TargetValues> update_invalid() {
    return update_.update({structure_, leafs_, target_nodes_, value_size_, invalid_nodes_, *this});
  }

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
  // one line on the process's standard output, moves every leaf down by its level on the first
  // adaptation, later by the change since its recorded level (a leaf added since stays), and
  // records the levels in leaf_bins. Returns the levels. The moves rebuild the tree of each root
  // that reads a moving leaf from the products of leaves it stands for, each a chain of one node
  // per depth (see circuit/adaptation.cc): the circuit is the one that lowering each leaf of the
  // flat circuit by its depth gives, however many adaptations came before. The new nodes are
  // marked, the roots keep their index and value. Needs a circuit whose children are each read
  // by one row, as the structure edits build them.
  std::vector<std::size_t> adapt(double bin_size, std::uint64_t number_bins);

  // memory_unset says that the edge's memory holds no value yet: the edge was made by an edit
  // (lowering, raising, adaptation, connect_child) and no update has evaluated its child since.
  // Such a memory holds the semiring's zero. False for a vacant edge slot.
  bool memory_unset(std::uint32_t edge) const {
    const Vector* memory = structure_.edge(edge);
    return memory != nullptr && memory->shares_storage_with(unset_memory_);
  }

  // render_dot returns the circuit as one DOT graph: a circle per node, labelled with its target
  // tokens and input tokens, and an edge per edge, labelled with lane 0 of its memory, or "no
  // value yet" (memory_unset). A label longer than Graphviz draws (kLongestLabel) lists the
  // node's leaves and then its children, each kind by its first, its last and its count when
  // listing it whole would not fit ("M0 … M40 (21 children)"); labels that fit are as they were.
  std::string render_dot() const;
  // write_dot writes render_dot to `path`, created or truncated; failures are I/O errors.
  Status write_dot(const std::string& path) const;

 private:
  // Tests build circuits that no operation builds (a cycle, a mark of a vacant slot, lanes of
  // another count) by writing the fields directly.
  friend class testing::CircuitBuilder<S>;

  // EvaluationInputs: what node evaluation reads of the circuit.
  std::size_t leaf_count() const override { return leafs_.size(); }
  const Vector& leaf_value(std::uint32_t leaf) const override { return leafs_[leaf].value; }
  const Vector* edge_memory(std::uint32_t edge) const override { return structure_.edge(edge); }
  Status resolve(std::span<const CircuitInput> inputs, std::span<LaneView> out) const override {
    return resolve_with(
        inputs, out, leafs_.size(), [this](std::uint32_t leaf) -> const Vector& { return leafs_[leaf].value; },
        [this](std::uint32_t edge) { return structure_.edge(edge); });
  }

  // drop_layers discards the cached layers and what is derived from them; whoever adds or removes
  // a node or an edge, or changes target_nodes_, calls it.
  void drop_layers() { update_.drop_layers(); }

  // Steps of the structure edits. leaf_readers lists per leaf, ascending, the nodes that read it
  // directly. RaisedInto: a child raised into a parent whose rows still read it through
  // `old_edge`, gone from the graph; `raise` holds what replaces it (its position found when the
  // rows change).
  struct RaisedInto {
    std::uint32_t old_edge;
    AlgebraicCircuit::RaisedChild raise;
  };
  std::vector<std::vector<std::uint32_t>> leaf_readers() const;
  template <class Step>
  Status move_leaf(std::uint32_t leaf, Step step);
  AlgebraicCircuit& node_at(std::uint32_t node);
  std::uint32_t add_edge_from_zero(std::uint32_t parent, std::uint32_t child);
  void lower_from(std::uint32_t node, std::uint32_t leaf);
  void mark_children(std::uint32_t node);
  void raise_from(std::uint32_t node, std::uint32_t leaf, HashMap<std::uint32_t, std::vector<RaisedInto>>& raised);
  void take_raised(std::uint32_t parent, std::uint32_t leaf, const std::vector<RaisedInto>& children);
  std::uint32_t add_node_from(std::uint32_t leaf, AlgebraicCircuit circuit);
  std::uint32_t add_root_above(std::uint32_t node);
  std::uint32_t edge_to(std::uint32_t parent, std::uint32_t child) const;

  // Steps of adapt. PlacedLeaf: a leaf of a multiplied-out row, at the depth below the root of
  // the node that reads it. ChainBuilder: the root's new rows, the root position of each leaf,
  // and the working state that adds one chain per multiplied-out row.
  struct PlacedLeaf {
    std::uint32_t leaf;
    std::uint32_t depth;
  };
  struct ChainBuilder {
    AlgebraicCircuit root;
    std::vector<std::uint32_t> root_position;
    std::vector<std::uint64_t> seen;  // per leaf, the last chain node that took it
    std::uint64_t stamp = 0;
    std::vector<PlacedLeaf> moved;
  };
  void reshape(const std::vector<std::int64_t>& shifts);
  void reshape_tree(std::uint32_t root, const std::vector<std::int64_t>& shifts);
  void add_chain(std::uint32_t root, std::span<const PlacedLeaf> placed, const std::vector<std::int64_t>& shifts,
                 ChainBuilder& chains);
  void close_chain_node(std::uint32_t node);
  // remove_unread removes the node and, after it, every node that nothing reads any more.
  void remove_unread(std::uint32_t node);

  Graph structure_;
  std::vector<Leaf<S>> leafs_;
  std::vector<std::size_t> leaf_bins_;
  NodeMarks invalid_nodes_;
  HashMap<std::string, std::uint32_t> target_nodes_;
  std::size_t value_size_;
  // The cached layers, the plans kept with them and the storage updates reuse.
  UpdateEngine<S> update_;
  // The semiring's zero whose storage every new edge's memory shares until an update writes it
  // (updates replace a memory's storage or copy it before writing): memory_unset.
  Vector unset_memory_;
};

// A circuit shared between its holders, guarded by its one (poisoning) mutex.
template <class S>
using SharedCircuit = std::shared_ptr<Mutex<ReactiveCircuit<S>>>;

}  // namespace quorl
