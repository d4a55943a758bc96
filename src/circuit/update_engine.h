// UpdateEngine: the working state of a reactive circuit's update (ReactiveCircuit::update_invalid):
// the evaluation layers of the graph and the plans kept with them, and the storage that one
// update reuses from the last.
//
// An update evaluates the marked nodes layer by layer from the bottom, the nodes of one layer in
// parallel and the rows of a node of many in chunks on the pool (AlgebraicCircuit::kChunkRows),
// stores each value in the memories of the edges entering the node, and reports the targets it
// recomputed as probabilities. The engine keeps no reference to its circuit: each
// update is handed the circuit's parts, so that the circuit copies and moves as a value.
//
//   UpdateEngine<LogProb> engine;   // a member of ReactiveCircuit<LogProb>
//   Result<TargetValues> values = engine.update({structure, leafs, target_nodes, lanes, marks, inputs});
#pragma once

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
#include "common/published_flag.h"
#include "common/vector.h"

namespace quorl {

// The stop messages of the update's two invariants.
inline constexpr const char* kNotADagMessage = "ReactiveCircuit should be a DAG";
inline constexpr const char* kEdgeMissingMessage = "ReactiveCircuit edge was missing!";

// The graph of a reactive circuit. Node payload: the node; edge payload: the edge's memory, the
// child's last value.
using CircuitGraph = StableGraph<AlgebraicCircuit, Vector>;
// The evaluation layers: per height from the bottom, the nodes of that height, ascending.
using CircuitLayers = std::vector<std::vector<std::uint32_t>>;

// CircuitParts: what an update reads and writes of its circuit: the graph, whose memories it
// writes; the leaves; the targets; the lane count; the marks, which it takes and, after a
// failure, puts back; and the view through which node evaluation reads leaf values and memories.
template <class S>
struct CircuitParts {
  CircuitGraph& structure;
  const std::vector<Leaf<S>>& leafs;
  const HashMap<std::string, std::uint32_t>& target_nodes;
  std::size_t value_size;
  NodeMarks& invalid_nodes;
  const EvaluationInputs& inputs;
};

template <class S>
class UpdateEngine {
 public:
  // layers gives the cached layers: absent until an update builds them, and after drop_layers.
  const std::optional<CircuitLayers>& layers() const { return layers_; }
  // layers_built is layers().has_value() for a reader without the circuit's lock.
  bool layers_built() const { return layers_built_.get(); }
  // drop_layers discards the cached layers and what is derived from them.
  void drop_layers() {
    layers_.reset();
    layers_built_.set(false);
  }

  // update evaluates the marked nodes and returns the targets it recomputed (the contract is
  // ReactiveCircuit::update_invalid's).
  Result<TargetValues> update(const CircuitParts<S>& circuit);

 private:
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
  // Kept with the layers, per node index: its layer (kNoIndex for a vacant slot), its tokens as
  // a range of the token table, the edges entering it, and its rows; so that an update reads
  // only these and the nodes it evaluates.
  struct NodePlace {
    std::uint32_t layer = kNoIndex;
    std::uint32_t first_token = 0;
    std::uint32_t tokens = 0;
    std::uint32_t parents = 0;
    std::uint32_t rows = 0;
  };

  // compute_layers rebuilds the layers and what is kept with them (node_places_, the token table
  // and the plans of whole layers).
  void compute_layers(const CircuitParts<S>& circuit);
  // evaluate_marked evaluates the nodes marked in updating_ layer by layer (update's work);
  // restore_marks puts them back into the circuit's marks after a failure.
  Result<TargetValues> evaluate_marked(const CircuitParts<S>& circuit);
  void restore_marks(NodeMarks& invalid_nodes);
  // explain_failure adds to a failed node evaluation the leaf that could not be combined, where
  // one is the cause, and the targets the node serves.
  Error explain_failure(const CircuitParts<S>& circuit, std::uint32_t n, Error error) const;
  // The tokens a node carries (empty for none).
  std::span<const std::string> node_tokens(std::uint32_t n) const;

  // marked_layer gives a marked node's layer, kNoIndex for a mark of a vacant slot, which is
  // dropped.
  std::uint32_t marked_layer(const CircuitGraph& structure, std::uint32_t n) const;
  // plan_marked_layers sorts the marked nodes into per-layer lists (marked_layers_); plan_layer
  // gives layer l's plan from them, filling entry_offsets_ for a part of a layer. plan_nodes
  // plans the given nodes, their entry offsets written to `entries`; count_node adds a node of
  // the plan to its counts.
  void plan_marked_layers(const CircuitGraph& structure);
  LayerPlan plan_layer(std::size_t l);
  static LayerPlan plan_nodes(std::span<const std::uint32_t> nodes, const std::vector<NodePlace>& places,
                              std::vector<std::uint32_t>& entries);
  static void count_node(LayerPlan& plan, const NodePlace& place);

  // evaluate_layer evaluates a layer's nodes, on the pool when there is enough work, each node
  // writing its result entries and the memory of its one parent; when all succeed, it writes
  // the values of nodes with several parents into their memories. Otherwise it puts the
  // memories back as they were and returns the first failure in the order of the nodes,
  // explained (first_failure, which also clears layer_errors_).
  std::optional<Error> evaluate_layer(const CircuitParts<S>& circuit, const LayerPlan& plan, TargetValues& values);
  Error first_failure(const CircuitParts<S>& circuit, const LayerPlan& plan);
  // One node's share of it: its evaluation (its chunks through `chunks`, on this thread when
  // null), result entries and memories. swap_single_memory exchanges the value with the memory of
  // the node's one parent.
  void evaluate_node(const CircuitParts<S>& circuit, const LayerPlan& plan, std::size_t i, std::size_t first_entry,
                     TargetValues& values, EvaluationBuffers<S>& buffers, const ChunkRunner* chunks);
  static void swap_single_memory(CircuitGraph& structure, std::uint32_t n, Vector& value);
  static void write_memories(CircuitGraph& structure, std::uint32_t n, const Vector& value);
  // The evaluation buffers of the calling thread's slot in its arena.
  EvaluationBuffers<S>& thread_buffers();

  // The cached layers; whoever adds or removes a node or an edge, or changes the targets, drops
  // them (drop_layers).
  std::optional<CircuitLayers> layers_;
  PublishedFlag layers_built_;  // layers_.has_value(), for readers without the lock

  // Kept with the layers: the places of the nodes, the token table that results share, and per
  // layer, for an update that evaluates all of it, the entry offsets of its nodes (with the
  // total at the end) and its plan's counts.
  std::vector<NodePlace> node_places_;
  std::shared_ptr<const TargetValues::Tokens> target_tokens_;
  std::vector<std::vector<std::uint32_t>> layer_entries_;
  std::vector<LayerPlan> whole_layers_;

  // What an update reuses from the last: the marks it works on, per layer the number of marked
  // nodes and, for a part of a layer, their list, entry offsets, each layer's values and
  // failures in the order of its nodes, which of its nodes the pool evaluated, and evaluation
  // buffers per thread slot of the arena.
  NodeMarks updating_;
  std::vector<std::uint32_t> layer_marks_;
  std::vector<std::vector<std::uint32_t>> marked_layers_;
  std::vector<std::uint32_t> entry_offsets_;
  std::vector<Vector> layer_values_;
  std::vector<std::optional<Error>> layer_errors_;
  std::vector<std::exception_ptr> layer_thrown_;
  std::vector<std::uint8_t> layer_done_;
  std::vector<EvaluationBuffers<S>> buffers_;
  // The entries of the last result, written again once its callers have dropped it.
  TargetValues::BufferRef result_pool_;
};

}  // namespace quorl
