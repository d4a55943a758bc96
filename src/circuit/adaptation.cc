// ReactiveCircuit's frequency adaptation (declared in circuit/reactive.h).
//
// An adaptation does not move leaves one level at a time: it rebuilds the tree of every root
// that reads a leaf whose level changed, from the products of leaves the tree stands for. Each
// row of the root is multiplied out through its children into such products, each leaf with the
// depth it is read at; each depth shifts by the change of the leaf's level; and each product
// becomes a chain: a row of the root holding its leaves at depth 0 and reading a child that
// holds those at depth 1 and reads one holding those at depth 2, and so on. Lowering each leaf
// of the flat rows by its depth gives the same chains. So after any number of adaptations the
// circuit is the one a single adaptation of the flat circuit to the same levels gives, where
// moves of one level at a time split nodes and rows further on every round.
#include "circuit/reactive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "circuit/semiring.h"
#include "common/error.h"
#include "common/standard_output.h"
#include "tracking/clustering.h"

namespace quorl {

namespace {

// format_levels gives "[a, b, c]" and a line break.
std::string format_levels(const std::vector<std::size_t>& levels) {
  std::string line = "[";
  for (std::size_t i = 0; i < levels.size(); ++i) {
    if (i > 0) line += ", ";
    line += std::to_string(levels[i]);
  }
  return line + "]\n";
}

// The expansion walks rows through iterators into the nodes' row arrays while its caller adds
// nodes to the graph; moving a node keeps its arrays where they are.
static_assert(std::is_nothrow_move_constructible_v<AlgebraicCircuit>);

// expand_row multiplies out one row of `node`, read at `depth`: `emit` receives each product of
// leaves the row stands for, one row of every child it reads taken at a time, depth first.
// `emit` may add nodes to the graph, but no node the row reaches may change meanwhile.
template <class Placed, class Emit>
void expand_row(const CircuitGraph& graph, std::uint32_t node, AlgebraicCircuit::Row row, std::uint32_t depth,
                Emit&& emit) {
  // Open: a child whose rows are still to be multiplied in. Frame: a child being multiplied in,
  // its next row, and the sizes of `leaves` and `open` to go back to before each of its rows.
  struct Open {
    std::uint32_t node, depth;
  };
  struct Frame {
    std::uint32_t node, depth;
    AlgebraicCircuit::Rows::iterator next, end;
    std::size_t leaves, open;
  };
  std::vector<Placed> leaves;
  std::vector<Open> open;
  std::vector<Frame> frames;
  const auto at = [&](std::uint32_t n) -> const AlgebraicCircuit& {
    const AlgebraicCircuit* found = graph.node(n);
    if (found == nullptr) panic(Error::absent_value("node " + std::to_string(n) + " is not in the circuit").message);
    return *found;
  };
  const auto take = [&](std::uint32_t n, AlgebraicCircuit::Row r, std::uint32_t d) {
    const AlgebraicCircuit& from = at(n);
    for (std::size_t position : r) {
      const CircuitInput in = from.input(position);
      if (in.is_leaf()) {
        leaves.push_back({in.index, d});
        continue;
      }
      const std::optional<CircuitGraph::Endpoints> ends = graph.endpoints(in.index);
      if (!ends) panic(Error::absent_value("edge " + std::to_string(in.index) + " is not in the circuit").message);
      // Deeper than there are nodes: the edges run in a cycle.
      if (d >= graph.node_count()) panic(kNotADagMessage);
      open.push_back({ends->target, d + 1});
    }
  };
  take(node, row, depth);
  for (;;) {
    if (open.empty()) {
      emit(std::span<const Placed>(leaves));
    } else {
      const Open child = open.back();
      open.pop_back();
      const AlgebraicCircuit::Rows rows = at(child.node).products();
      frames.push_back({child.node, child.depth, rows.begin(), rows.end(), leaves.size(), open.size()});
    }
    // The next row of the innermost child that has one left; a child without rows makes no
    // product at all.
    for (; !frames.empty(); frames.pop_back()) {
      Frame& frame = frames.back();
      leaves.resize(frame.leaves);
      open.resize(frame.open);
      if (frame.next != frame.end) {
        const AlgebraicCircuit::Row next = *frame.next;
        ++frame.next;
        take(frame.node, next, frame.depth);
        break;
      }
    }
    if (frames.empty()) return;
  }
}

}  // namespace

template <class S>
std::vector<std::size_t> ReactiveCircuit<S>::adapt(double bin_size, std::uint64_t number_bins) {
  const std::vector<double> frequencies = collect_frequencies();
  std::vector<std::size_t> levels = cluster_by_frequency(frequencies, BinEdges{bin_size, number_bins});
  print_to_standard_output(format_levels(levels));
  // Each leaf moves by its level on the first adaptation, later by the change since its recorded
  // level; a leaf added since the last one has no recorded level and stays put.
  const bool first = leaf_bins_.empty();
  std::vector<std::int64_t> shifts(leafs_.size(), 0);
  bool moves = false;
  for (std::size_t i = 0; i < levels.size() && i < shifts.size(); ++i) {
    const std::size_t from = first ? 0 : i < leaf_bins_.size() ? leaf_bins_[i] : levels[i];
    shifts[i] = static_cast<std::int64_t>(levels[i]) - static_cast<std::int64_t>(from);
    moves = moves || shifts[i] != 0;
  }
  if (moves) reshape(shifts);
  leaf_bins_ = levels;
  return levels;
}

template <class S>
void ReactiveCircuit<S>::reshape(const std::vector<std::int64_t>& shifts) {
  drop_layers();
  // The roots above the readers of the leaves that move, each once.
  std::vector<std::uint32_t> roots;
  for (std::uint32_t leaf = 0; leaf < shifts.size(); ++leaf) {
    if (shifts[leaf] == 0) continue;
    for (std::uint32_t n : leafs_[leaf].dependents) {
      if (structure_.contains_node(n) && structure_.incoming_count(n) == 0) roots.push_back(n);
    }
  }
  std::sort(roots.begin(), roots.end());
  roots.erase(std::unique(roots.begin(), roots.end()), roots.end());
  for (std::uint32_t root : roots) reshape_tree(root, shifts);
  rebuild_dependents();
}

template <class S>
void ReactiveCircuit<S>::reshape_tree(std::uint32_t root, const std::vector<std::int64_t>& shifts) {
  // The root keeps its index, its tokens and its value (it is not marked: its value stays right
  // until its children are evaluated); its rows are rebuilt in `chains.root`. A child of the
  // root goes with its subtree once the last row of the root that reads it is multiplied out, so
  // that the old and the new tree are not held whole at the same time.
  ChainBuilder chains{AlgebraicCircuit(node_at(root).value_size()),
                      std::vector<std::uint32_t>(leafs_.size(), kNoPosition),
                      std::vector<std::uint64_t>(leafs_.size(), 0),
                      0,
                      {}};
  std::vector<std::uint32_t> rows_left(node_at(root).inputs().size(), 0);
  for (AlgebraicCircuit::Row row : node_at(root).products()) {
    for (std::size_t position : row) ++rows_left[position];
  }
  const AlgebraicCircuit::Rows rows = node_at(root).products();
  const AlgebraicCircuit::Rows::iterator end = rows.end();
  for (AlgebraicCircuit::Rows::iterator it = rows.begin(); it != end; ++it) {
    const AlgebraicCircuit::Row row = *it;
    expand_row<PlacedLeaf>(structure_, root, row, 0,
                           [&](std::span<const PlacedLeaf> leaves) { add_chain(root, leaves, shifts, chains); });
    for (std::size_t position : row) {
      const CircuitInput in = node_at(root).input(position);
      if (!in.is_memory() || --rows_left[position] > 0) continue;
      const std::uint32_t child = structure_.endpoints(in.index)->target;
      if (structure_.incoming_count(child) == 1) remove_unread(child);
    }
  }
  node_at(root) = std::move(chains.root);
  // The root's old edges to children that other nodes read as well go now, and with them every
  // such child that nothing reads any more.
  std::vector<std::uint8_t> read(structure_.edge_bound(), 0);
  for (const CircuitInput& in : node_at(root).inputs()) {
    if (in.is_memory()) read[in.index] = 1;
  }
  std::vector<std::uint32_t> unread;
  for (std::uint32_t edge : structure_.outgoing(root)) {
    if (read[edge] == 0) unread.push_back(edge);
  }
  for (std::uint32_t edge : unread) {
    const std::uint32_t child = structure_.endpoints(edge)->target;
    structure_.remove_edge(edge);
    if (structure_.incoming_count(child) == 0) remove_unread(child);
  }
}

template <class S>
void ReactiveCircuit<S>::add_chain(std::uint32_t root, std::span<const PlacedLeaf> placed,
                                   const std::vector<std::int64_t>& shifts, ChainBuilder& chains) {
  // The leaves by their new depth, in the order the expansion gave them.
  std::vector<PlacedLeaf>& moved = chains.moved;
  moved.clear();
  for (const PlacedLeaf& p : placed) {
    const std::int64_t shift = p.leaf < shifts.size() ? shifts[p.leaf] : 0;
    moved.push_back({p.leaf, static_cast<std::uint32_t>(std::max<std::int64_t>(0, std::int64_t{p.depth} + shift))});
  }
  std::stable_sort(moved.begin(), moved.end(), [](PlacedLeaf a, PlacedLeaf b) { return a.depth < b.depth; });

  std::vector<std::size_t> root_row;
  std::size_t next = 0;
  for (; next < moved.size() && moved[next].depth == 0; ++next) {
    std::uint32_t& position = chains.root_position[moved[next].leaf];
    if (position == kNoPosition) position = static_cast<std::uint32_t>(chains.root.new_leaf_input(moved[next].leaf));
    root_row.push_back(position);
  }
  // One node per depth down to the deepest leaf, each reading the next through a new edge; a
  // depth without leaves gets a node that only reads the next.
  std::uint32_t parent = root;
  const std::uint32_t deepest = moved.empty() ? 0 : moved.back().depth;
  for (std::uint32_t depth = 1; depth <= deepest; ++depth) {
    ++chains.stamp;
    AlgebraicCircuit node(value_size_);
    for (; next < moved.size() && moved[next].depth == depth; ++next) {
      std::uint64_t& seen = chains.seen[moved[next].leaf];
      if (seen == chains.stamp) continue;
      seen = chains.stamp;
      node.new_leaf_input(moved[next].leaf);
    }
    const std::uint32_t n = structure_.add_node(std::move(node));
    invalid_nodes_.insert(n);
    const std::uint32_t edge = add_edge_from_zero(parent, n);
    if (parent == root) {
      root_row.push_back(chains.root.new_memory_input(edge));
    } else {
      node_at(parent).new_memory_input(edge);
      close_chain_node(parent);
    }
    parent = n;
  }
  if (parent != root) close_chain_node(parent);
  chains.root.add_product(std::move(root_row));
}

template <class S>
void ReactiveCircuit<S>::close_chain_node(std::uint32_t n) {
  AlgebraicCircuit& node = node_at(n);
  std::vector<std::size_t> every(node.inputs().size());
  for (std::size_t position = 0; position < every.size(); ++position) every[position] = position;
  node.add_product(std::move(every));
}

template <class S>
void ReactiveCircuit<S>::remove_unread(std::uint32_t node) {
  std::vector<std::uint32_t> gone{node};
  std::vector<std::uint32_t> children;
  while (!gone.empty()) {
    const std::uint32_t n = gone.back();
    gone.pop_back();
    if (!structure_.contains_node(n)) continue;
    children.clear();
    for (std::uint32_t edge : structure_.outgoing(n)) children.push_back(structure_.endpoints(edge)->target);
    structure_.remove_node(n);
    for (std::uint32_t child : children) {
      if (structure_.contains_node(child) && structure_.incoming_count(child) == 0) gone.push_back(child);
    }
  }
}

#define QUORL_INSTANTIATE_ADAPTATION(S) \
  template std::vector<std::size_t> ReactiveCircuit<S>::adapt(double, std::uint64_t);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_ADAPTATION)

}  // namespace quorl
