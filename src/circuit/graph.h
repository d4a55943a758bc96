// StableGraph: a directed graph whose node and edge indices stay valid across removals.
//
// Indices are u32 slot numbers; kNoIndex (all bits set) is reserved. Removal vacates a slot and
// touches no other index; the next addition of that kind reuses the most recently vacated slot.
// A new edge is listed first among its parent's outgoing and its child's incoming edges.
// Removing a node vacates its outgoing edges, newest first, then its incoming edges, newest
// first, then the node's own slot; so the oldest incoming edge is the next edge slot reused.
//
//   StableGraph<Node, Memory> g;
//   std::uint32_t parent = g.add_node(...), child = g.add_node(...);
//   std::uint32_t edge = g.add_edge(parent, child, memory);
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.h"

namespace quorl {

inline constexpr std::uint32_t kNoIndex = 0xFFFFFFFFu;

template <class N, class E>
class StableGraph {
 public:
  struct Endpoints {
    std::uint32_t source;  // the parent
    std::uint32_t target;  // the child
  };

  // add_node stores `weight` in a vacant slot (the most recently vacated) or a new one.
  std::uint32_t add_node(N weight) {
    const std::uint32_t index = take_slot(nodes_, free_nodes_, "node");
    nodes_[index].weight.emplace(std::move(weight));
    ++node_count_;
    return index;
  }

  // add_edge joins two occupied nodes; an absent endpoint stops with the index message.
  std::uint32_t add_edge(std::uint32_t source, std::uint32_t target, E weight) {
    require_node(source);
    require_node(target);
    const std::uint32_t index = take_slot(edges_, free_edges_, "edge");
    EdgeSlot& slot = edges_[index];
    slot.weight.emplace(std::move(weight));
    slot.ends = {source, target};
    link(index, kOut);
    link(index, kIn);
    ++nodes_[target].incoming_count;
    ++edge_count_;
    return index;
  }

  // remove_edge vacates the edge's slot and yields its weight; nothing for a vacant slot.
  std::optional<E> remove_edge(std::uint32_t index) {
    if (!contains_edge(index)) return std::nullopt;
    EdgeSlot& slot = edges_[index];
    unlink(index, kOut);
    unlink(index, kIn);
    --nodes_[slot.ends.target].incoming_count;
    // Swapped out rather than moved and reset: the same effect, without GCC's false
    // maybe-uninitialized warning on a moved-from optional.
    std::optional<E> weight;
    weight.swap(slot.weight);
    free_edges_.push_back(index);
    --edge_count_;
    return weight;
  }

  // remove_node removes the node's edges (see the banner for the order), vacates its slot and
  // yields its weight; nothing for a vacant slot.
  std::optional<N> remove_node(std::uint32_t index) {
    if (!contains_node(index)) return std::nullopt;
    while (nodes_[index].newest[kOut] != kNoIndex) remove_edge(nodes_[index].newest[kOut]);
    while (nodes_[index].newest[kIn] != kNoIndex) remove_edge(nodes_[index].newest[kIn]);
    std::optional<N> weight = std::move(nodes_[index].weight);
    nodes_[index].weight.reset();
    free_nodes_.push_back(index);
    --node_count_;
    return weight;
  }

  // reserve_node_slot makes room for one more node and returns the index that the next add_node
  // gives it; that add_node allocates nothing and cannot fail. Repeated calls grow the slots
  // twofold, as adding does.
  std::uint32_t reserve_node_slot() {
    if (!free_nodes_.empty()) return free_nodes_.back();
    if (nodes_.size() >= kNoIndex) panic("StableGraph: no node index left");
    if (nodes_.size() == nodes_.capacity()) nodes_.reserve(std::max<std::size_t>(4, 2 * nodes_.size()));
    return static_cast<std::uint32_t>(nodes_.size());
  }

  // reserve makes room for `nodes` more nodes and `edges` more edges than the graph has slots,
  // so that an edit adding many knows their number and takes no more.
  void reserve(std::size_t nodes, std::size_t edges) {
    reserve_more(nodes_, nodes);
    reserve_more(edges_, edges);
  }

  bool contains_node(std::uint32_t index) const { return index < nodes_.size() && nodes_[index].weight.has_value(); }
  bool contains_edge(std::uint32_t index) const { return index < edges_.size() && edges_[index].weight.has_value(); }

  // Weights by index: nullptr for a vacant or out-of-range slot.
  N* node(std::uint32_t index) { return contains_node(index) ? &*nodes_[index].weight : nullptr; }
  const N* node(std::uint32_t index) const { return contains_node(index) ? &*nodes_[index].weight : nullptr; }
  E* edge(std::uint32_t index) { return contains_edge(index) ? &*edges_[index].weight : nullptr; }
  const E* edge(std::uint32_t index) const { return contains_edge(index) ? &*edges_[index].weight : nullptr; }

  std::optional<Endpoints> endpoints(std::uint32_t edge_index) const {
    if (!contains_edge(edge_index)) return std::nullopt;
    return edges_[edge_index].ends;
  }

  // EdgeList: the edges of one list of a node, newest first. Changing the list ends its use.
  class EdgeList {
   public:
    class iterator {
     public:
      using value_type = std::uint32_t;
      using difference_type = std::ptrdiff_t;
      iterator() = default;
      iterator(const StableGraph* graph, std::uint32_t edge, int side) : graph_(graph), edge_(edge), side_(side) {}
      std::uint32_t operator*() const { return edge_; }
      iterator& operator++() {
        edge_ = graph_->edges_[edge_].older[side_];
        return *this;
      }
      iterator operator++(int) {
        iterator before = *this;
        ++*this;
        return before;
      }
      friend bool operator==(const iterator& a, const iterator& b) { return a.edge_ == b.edge_; }

     private:
      const StableGraph* graph_ = nullptr;
      std::uint32_t edge_ = kNoIndex;
      int side_ = 0;
    };

    EdgeList(const StableGraph* graph, std::uint32_t newest, int side) : graph_(graph), newest_(newest), side_(side) {}
    iterator begin() const { return {graph_, newest_, side_}; }
    iterator end() const { return {graph_, kNoIndex, side_}; }
    bool empty() const { return newest_ == kNoIndex; }

   private:
    const StableGraph* graph_;
    std::uint32_t newest_;
    int side_;
  };

  // The node's outgoing (to children) and incoming (from parents) edges, newest first; empty for
  // a vacant slot.
  EdgeList outgoing(std::uint32_t index) const { return adjacency(index, kOut); }
  EdgeList incoming(std::uint32_t index) const { return adjacency(index, kIn); }
  // The number of the node's incoming edges; 0 for a vacant slot.
  std::size_t incoming_count(std::uint32_t index) const {
    return index < nodes_.size() ? nodes_[index].incoming_count : 0;
  }

  std::size_t node_count() const { return node_count_; }
  std::size_t edge_count() const { return edge_count_; }
  // The number of node or edge slots, occupied or vacant: every index is below it.
  std::size_t node_bound() const { return nodes_.size(); }
  std::size_t edge_bound() const { return edges_.size(); }

  // Occupied indices, ascending.
  std::vector<std::uint32_t> node_indices() const { return occupied(nodes_); }
  std::vector<std::uint32_t> edge_indices() const { return occupied(edges_); }

  // topological_order lists the occupied nodes, parents before children; absent on a cycle.
  std::optional<std::vector<std::uint32_t>> topological_order() const {
    std::vector<std::uint32_t> parents_left(nodes_.size(), 0);
    std::vector<std::uint32_t> order;
    order.reserve(node_count_);
    for (std::uint32_t n = 0; n < nodes_.size(); ++n) {
      if (!contains_node(n)) continue;
      parents_left[n] = nodes_[n].incoming_count;
      if (parents_left[n] == 0) order.push_back(n);
    }
    // Children in the order their edges were added, oldest first.
    for (std::size_t next = 0; next < order.size(); ++next) {
      for (std::uint32_t e = nodes_[order[next]].oldest_outgoing; e != kNoIndex; e = edges_[e].newer[kOut]) {
        const std::uint32_t child = edges_[e].ends.target;
        if (--parents_left[child] == 0) order.push_back(child);
      }
    }
    if (order.size() != node_count_) return std::nullopt;
    return order;
  }

 private:
  // The two lists an edge is in: its parent's outgoing (kOut) and its child's incoming (kIn).
  static constexpr int kOut = 0, kIn = 1;

  struct NodeSlot {
    std::optional<N> weight;
    std::uint32_t newest[2] = {kNoIndex, kNoIndex};  // the head of each list
    std::uint32_t oldest_outgoing = kNoIndex;
    std::uint32_t incoming_count = 0;
  };
  struct EdgeSlot {
    std::optional<E> weight;
    Endpoints ends{kNoIndex, kNoIndex};
    std::uint32_t older[2] = {kNoIndex, kNoIndex};  // per list, the next edge from the head on
    std::uint32_t newer[2] = {kNoIndex, kNoIndex};
  };

  std::uint32_t owner(std::uint32_t edge, int side) const {
    return side == kOut ? edges_[edge].ends.source : edges_[edge].ends.target;
  }

  // link puts the edge at the head of one of its lists.
  void link(std::uint32_t edge, int side) {
    NodeSlot& node = nodes_[owner(edge, side)];
    EdgeSlot& slot = edges_[edge];
    slot.older[side] = node.newest[side];
    slot.newer[side] = kNoIndex;
    if (node.newest[side] != kNoIndex) {
      edges_[node.newest[side]].newer[side] = edge;
    } else if (side == kOut) {
      node.oldest_outgoing = edge;
    }
    node.newest[side] = edge;
  }

  void unlink(std::uint32_t edge, int side) {
    NodeSlot& node = nodes_[owner(edge, side)];
    EdgeSlot& slot = edges_[edge];
    if (slot.newer[side] != kNoIndex) {
      edges_[slot.newer[side]].older[side] = slot.older[side];
    } else {
      node.newest[side] = slot.older[side];
    }
    if (slot.older[side] != kNoIndex) {
      edges_[slot.older[side]].newer[side] = slot.newer[side];
    } else if (side == kOut) {
      node.oldest_outgoing = slot.newer[side];
    }
  }

  template <class Slot>
  static std::uint32_t take_slot(std::vector<Slot>& slots, std::vector<std::uint32_t>& vacant, const char* kind) {
    if (!vacant.empty()) {
      const std::uint32_t index = vacant.back();
      vacant.pop_back();
      return index;
    }
    if (slots.size() >= kNoIndex) panic(std::string("StableGraph: no ") + kind + " index left");
    slots.emplace_back();
    return static_cast<std::uint32_t>(slots.size() - 1);
  }

  template <class Slot>
  static void reserve_more(std::vector<Slot>& slots, std::size_t more) {
    if (slots.size() + more > slots.capacity()) slots.reserve(slots.size() + more);
  }

  void require_node(std::uint32_t index) const {
    if (!contains_node(index)) panic_index_out_of_bounds(nodes_.size(), index);
  }

  EdgeList adjacency(std::uint32_t index, int side) const {
    return EdgeList(this, contains_node(index) ? nodes_[index].newest[side] : kNoIndex, side);
  }

  template <class Slot>
  static std::vector<std::uint32_t> occupied(const std::vector<Slot>& slots) {
    std::vector<std::uint32_t> indices;
    for (std::uint32_t i = 0; i < slots.size(); ++i) {
      if (slots[i].weight.has_value()) indices.push_back(i);
    }
    return indices;
  }

  std::vector<NodeSlot> nodes_;
  std::vector<EdgeSlot> edges_;
  std::vector<std::uint32_t> free_nodes_;  // most recently vacated last
  std::vector<std::uint32_t> free_edges_;
  std::size_t node_count_ = 0;
  std::size_t edge_count_ = 0;
};

}  // namespace quorl
