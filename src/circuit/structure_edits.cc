// ReactiveCircuit's structure edits (declared in circuit/reactive.h).
#include "circuit/reactive.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "circuit/semiring.h"
#include "common/error.h"
#include "common/hash.h"

namespace quorl {

template <class S>
AlgebraicCircuit& ReactiveCircuit<S>::node_at(std::uint32_t index) {
  AlgebraicCircuit* node = structure_.node(index);
  if (node == nullptr) panic(Error::absent_value("node " + std::to_string(index) + " is not in the circuit").message);
  return *node;
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_edge_from_zero(std::uint32_t parent, std::uint32_t child) {
  // The memories of new edges share one zero, which also tells that they hold no value yet.
  if (unset_memory_.size() != value_size_) unset_memory_ = S::zero(value_size_);
  return structure_.add_edge(parent, child, unset_memory_);
}

template <class S>
std::vector<std::vector<std::uint32_t>> ReactiveCircuit<S>::leaf_readers() const {
  std::vector<std::vector<std::uint32_t>> readers(leafs_.size());
  for (std::uint32_t n = 0; n < structure_.node_bound(); ++n) {
    const AlgebraicCircuit* node = structure_.node(n);
    if (node == nullptr) continue;
    for (const CircuitInput& in : node->inputs()) {
      if (in.is_leaf() && in.index < leafs_.size()) readers[in.index].push_back(n);
    }
  }
  return readers;
}

namespace {

// ascending_marked lists, ascending, the nodes in `found` (each once), whose marks in `marks`
// equal `mark`: sorted when few, else read off the marks, which costs a pass over every slot.
std::vector<std::uint32_t> ascending_marked(std::vector<std::uint32_t> found, const std::vector<std::uint32_t>& marks,
                                            std::uint32_t mark) {
  if (found.size() * 16 < marks.size()) {
    std::sort(found.begin(), found.end());
    return found;
  }
  std::vector<std::uint32_t> ascending;
  ascending.reserve(found.size());
  for (std::uint32_t n = 0; n < marks.size(); ++n) {
    if (marks[n] == mark) ascending.push_back(n);
  }
  return ascending;
}

}  // namespace

template <class S>
void ReactiveCircuit<S>::rebuild_dependents() {
  // The readers of each leaf come ascending and each once, as leaf_readers walks the nodes in
  // index order; their ancestors are found by climbing against the edges, and both are merged.
  const std::vector<std::vector<std::uint32_t>> readers = leaf_readers();
  // Each node's parents, read once from the edge lists into one array (parents of node n at
  // [first_parent[n], first_parent[n + 1])): every leaf's climb reads them again.
  const std::size_t bound = structure_.node_bound();
  std::vector<std::uint32_t> first_parent(bound + 1, 0);
  for (std::uint32_t n = 0; n < bound; ++n) {
    first_parent[n + 1] = first_parent[n] + static_cast<std::uint32_t>(structure_.incoming_count(n));
  }
  std::vector<std::uint32_t> parents(first_parent[bound]);
  for (std::uint32_t n = 0; n < bound; ++n) {
    if (!structure_.contains_node(n)) continue;
    std::uint32_t at = first_parent[n];
    for (std::uint32_t edge : structure_.incoming(n)) parents[at++] = structure_.endpoints(edge)->source;
  }
  // found_for[n] is the last leaf whose set took node n: the climbs stop at nodes already taken,
  // whose ancestors are taken as well.
  std::vector<std::uint32_t> found_for(bound, kNoIndex);
  std::vector<std::uint32_t> ancestors, merged;
  for (std::uint32_t leaf = 0; leaf < leafs_.size(); ++leaf) {
    const std::vector<std::uint32_t>& direct = readers[leaf];
    for (std::uint32_t n : direct) found_for[n] = leaf;
    ancestors.clear();
    for (std::size_t i = 0; i < direct.size() + ancestors.size(); ++i) {
      const std::uint32_t n = i < direct.size() ? direct[i] : ancestors[i - direct.size()];
      for (std::uint32_t p = first_parent[n]; p < first_parent[n + 1]; ++p) {
        const std::uint32_t parent = parents[p];
        if (found_for[parent] != leaf) {
          found_for[parent] = leaf;
          ancestors.push_back(parent);
        }
      }
    }
    std::sort(ancestors.begin(), ancestors.end());
    merged.resize(direct.size() + ancestors.size());
    std::merge(direct.begin(), direct.end(), ancestors.begin(), ancestors.end(), merged.begin());
    leafs_[leaf].dependents.assign(merged.begin(), merged.end());
  }
}

template <class S>
void ReactiveCircuit<S>::connect_child(std::uint32_t parent, std::uint32_t child, std::size_t row) {
  const std::size_t rows = node_at(parent).products().size();
  if (row >= rows) panic_index_out_of_bounds(rows, row);
  drop_layers();
  const std::uint32_t edge = add_edge_from_zero(parent, child);
  AlgebraicCircuit& node = node_at(parent);
  node.insert_into_product(row, node.memory_input(edge));
}

template <class S>
template <class Step>
Status ReactiveCircuit<S>::move_leaf(std::uint32_t leaf, Step step) {
  if (leaf >= leafs_.size()) return Error::index_out_of_range(leafs_.size(), leaf);
  drop_layers();
  // The nodes that read the leaf and their ancestors, as the dependents would list them, are
  // listed first and each node is tested when its turn comes: a node that receives the leaf
  // during the call is moved from as well when it comes later in the list.
  std::vector<std::uint32_t> marks(structure_.node_bound(), 0);
  std::vector<std::uint32_t> found;
  for (std::uint32_t reader = 0; reader < structure_.node_bound(); ++reader) {
    const AlgebraicCircuit* node = structure_.node(reader);
    if (node == nullptr || !node->reads_leaf(leaf) || marks[reader] != 0) continue;
    marks[reader] = 1;
    std::size_t next = found.size();
    found.push_back(reader);
    for (; next < found.size(); ++next) {
      for (std::uint32_t edge : structure_.incoming(found[next])) {
        const std::uint32_t parent = structure_.endpoints(edge)->source;
        if (marks[parent] == 0) {
          marks[parent] = 1;
          found.push_back(parent);
        }
      }
    }
  }
  for (std::uint32_t n : ascending_marked(std::move(found), marks, 1)) {
    if (structure_.contains_node(n)) step(n);
  }
  return {};
}

template <class S>
Status ReactiveCircuit<S>::lower_leaf(std::uint32_t leaf) {
  QUORL_TRY(move_leaf(leaf, [&](std::uint32_t n) {
    if (node_at(n).reads_leaf(leaf)) lower_from(n, leaf);
  }));
  rebuild_dependents();
  return {};
}

template <class S>
void ReactiveCircuit<S>::lower_from(std::uint32_t n, std::uint32_t leaf) {
  // The leaf leaves the node first. Each row that held it passes it to the child its first
  // memory input reads, or, without one, gets a new child holding the leaf alone.
  const std::vector<AlgebraicCircuit::HeldRow> held =
      node_at(n).remove_input_from_rows(*node_at(n).leaf_position(leaf));
  std::vector<const AlgebraicCircuit::HeldRow*> without_memory;
  for (const AlgebraicCircuit::HeldRow& row : held) {
    if (!row.first_memory) {
      without_memory.push_back(&row);
      continue;
    }
    const std::uint32_t edge = node_at(n).input(*row.first_memory).index;
    const std::optional<Graph::Endpoints> ends = structure_.endpoints(edge);
    if (!ends) panic(Error::absent_value("edge " + std::to_string(edge) + " is not in the circuit").message);
    AlgebraicCircuit& child = node_at(ends->target);
    child.insert_into_every_product(child.leaf_input(leaf));
  }
  std::vector<std::uint32_t> new_edges;
  new_edges.reserve(without_memory.size());
  structure_.reserve(without_memory.size(), without_memory.size());
  for (const AlgebraicCircuit::HeldRow* row : without_memory) {
    AlgebraicCircuit fresh(value_size_);
    // The other leaves of the row are the ones likely to follow the leaf down.
    fresh.reserve(row->length, row->length + 1);
    fresh.add_product({fresh.leaf_input(leaf)});
    const std::uint32_t child = structure_.add_node(std::move(fresh));
    new_edges.push_back(add_edge_from_zero(n, child));
  }
  // The new memory inputs come after all others, last in their rows. Every row that held the
  // leaf now holds a memory input, so no row was emptied; rows that were empty before stay, as
  // each stands for the semiring's one.
  AlgebraicCircuit& node = node_at(n);
  std::vector<std::pair<std::size_t, std::size_t>> additions;
  additions.reserve(without_memory.size());
  for (std::size_t r = 0; r < without_memory.size(); ++r) {
    additions.emplace_back(without_memory[r]->row, node.new_memory_input(new_edges[r]));
  }
  node.insert_into_products(additions);
  mark_children(n);
}

template <class S>
void ReactiveCircuit<S>::mark_children(std::uint32_t n) {
  for (std::uint32_t edge : structure_.outgoing(n)) invalid_nodes_.insert(structure_.endpoints(edge)->target);
}

template <class S>
Status ReactiveCircuit<S>::raise_leaf(std::uint32_t leaf) {
  // A node's rows are rewritten for the children raised into it when its own turn comes, before
  // it is tested for the leaf, or at the end: once for all of them, not once per child.
  HashMap<std::uint32_t, std::vector<RaisedInto>> raised;
  QUORL_TRY(move_leaf(leaf, [&](std::uint32_t n) {
    if (const auto found = raised.find(n); found != raised.end()) {
      take_raised(n, leaf, found->second);
      raised.erase(found);
    }
    if (node_at(n).reads_leaf(leaf)) raise_from(n, leaf, raised);
  }));
  for (auto& [parent, children] : raised) take_raised(parent, leaf, children);
  rebuild_dependents();
  return {};
}

template <class S>
void ReactiveCircuit<S>::raise_from(std::uint32_t c, std::uint32_t leaf,
                                    HashMap<std::uint32_t, std::vector<RaisedInto>>& raised) {
  std::vector<std::uint32_t> parents;
  for (std::uint32_t edge : structure_.incoming(c)) parents.push_back(structure_.endpoints(edge)->source);
  if (parents.empty()) parents.push_back(add_root_above(c));

  // C = leaf × (k ones) + leaf × in-scope rest + out-of-scope: each parent row T × M(C) becomes
  // k rows T × leaf, a row T × leaf × M(rest) and the row T × M(out-of-scope).
  auto [in_scope, out_of_scope] = node_at(c).split_on_leaf(leaf);
  std::optional<std::uint32_t> out_node;
  if (out_of_scope) out_node = add_node_from(leaf, std::move(*out_of_scope));
  if (!in_scope) panic(kInScopeMessage);
  const std::size_t leaf_position = *in_scope->leaf_position(leaf);
  const auto k = static_cast<std::size_t>(std::ranges::count_if(in_scope->products(), [&](AlgebraicCircuit::Row row) {
    return row.size() == 1 && row.front() == leaf_position;
  }));
  // Without rows beyond the k lone ones, the rest would be a node without rows: none is made.
  std::optional<std::uint32_t> rest_node;
  if (k < in_scope->products().size()) rest_node = add_node_from(leaf, std::move(*in_scope));

  // The graph changes here, edge by edge as the rows will read them; the parent's rows change
  // when take_raised comes to it.
  for (std::uint32_t p : parents) {
    drop_layers();
    RaisedInto child{edge_to(p, c), {0, k, std::nullopt, std::nullopt}};
    structure_.remove_edge(child.old_edge);
    if (rest_node) {
      child.raise.rest_edge = add_edge_from_zero(p, *rest_node);
      invalid_nodes_.insert(*rest_node);
    }
    if (out_node) {
      child.raise.out_edge = add_edge_from_zero(p, *out_node);
      invalid_nodes_.insert(*out_node);
    }
    raised[p].push_back(child);
  }
  structure_.remove_node(c);
}

template <class S>
void ReactiveCircuit<S>::take_raised(std::uint32_t p, std::uint32_t leaf, const std::vector<RaisedInto>& children) {
  // The node has not been rewritten since the children were raised, so each removed edge is
  // still its input, and none of the new edges is yet.
  std::vector<std::uint32_t> old_edges;
  old_edges.reserve(children.size());
  for (const RaisedInto& child : children) old_edges.push_back(child.old_edge);
  AlgebraicCircuit& parent = node_at(p);
  const std::vector<std::optional<std::size_t>> positions = parent.memory_positions(old_edges);
  std::vector<AlgebraicCircuit::RaisedChild> raises;
  raises.reserve(children.size());
  for (std::size_t i = 0; i < children.size(); ++i) {
    if (!positions[i]) {
      panic(Error::absent_value("node " + std::to_string(p) + " does not read edge " + std::to_string(old_edges[i]))
                .message);
    }
    raises.push_back(children[i].raise);
    raises.back().position = *positions[i];
  }
  parent.take_raised_children(leaf, raises);
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_node_from(std::uint32_t leaf, AlgebraicCircuit circuit) {
  if (const std::optional<std::size_t> found = circuit.leaf_position(leaf)) {
    circuit.remove_input(*found);
    circuit.remove_empty_products();
  }
  const std::uint32_t n = structure_.add_node(std::move(circuit));
  // The new node takes over the old node's children through new edges that share the old
  // memories, so it reads their last values at once and they need no re-evaluation.
  std::vector<std::pair<std::uint32_t, std::size_t>> memories;
  for (std::size_t position = 0; position < node_at(n).inputs().size(); ++position) {
    const CircuitInput in = node_at(n).inputs()[position];
    if (in.is_memory()) memories.emplace_back(in.index, position);
  }
  for (const auto& [old_edge, position] : memories) {
    const std::optional<Graph::Endpoints> ends = structure_.endpoints(old_edge);
    if (!ends) panic(Error::absent_value("edge " + std::to_string(old_edge) + " is not in the circuit").message);
    Vector shared = *structure_.edge(old_edge);
    const std::uint32_t edge = structure_.add_edge(n, ends->target, std::move(shared));
    node_at(n).repoint_memory(position, edge);
  }
  return n;
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_root_above(std::uint32_t node) {
  const std::uint32_t root = structure_.add_node(AlgebraicCircuit(value_size_));
  const std::uint32_t edge = add_edge_from_zero(root, node);
  invalid_nodes_.insert(root);
  AlgebraicCircuit& circuit = node_at(root);
  circuit.add_product({circuit.memory_input(edge)});
  for (auto& [token, target] : target_nodes_) {
    if (target == node) target = root;
  }
  return root;
}

template <class S>
std::uint32_t ReactiveCircuit<S>::edge_to(std::uint32_t parent, std::uint32_t child) const {
  // The newest edge from parent to child: the child's incoming edges are few, the parent's
  // outgoing ones may be many, and both list the edges newest first.
  for (std::uint32_t e : structure_.incoming(child)) {
    if (structure_.endpoints(e)->source == parent) return e;
  }
  panic(
      Error::absent_value("node " + std::to_string(parent) + " has no edge to node " + std::to_string(child)).message);
}

#define QUORL_INSTANTIATE_STRUCTURE_EDITS(S)                     \
  template void ReactiveCircuit<S>::rebuild_dependents();        \
  template Status ReactiveCircuit<S>::lower_leaf(std::uint32_t); \
  template Status ReactiveCircuit<S>::raise_leaf(std::uint32_t); \
  template void ReactiveCircuit<S>::connect_child(std::uint32_t, std::uint32_t, std::size_t);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_STRUCTURE_EDITS)

}  // namespace quorl
