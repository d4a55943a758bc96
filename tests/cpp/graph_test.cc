/*
 * Exercises StableGraph, whose node and edge indices stay valid after removals because removed
 * slots are vacated rather than compacted. A vacated slot is reused before any new one, the most
 * recently vacated first. Adjacency lists put the newest edge first, and removing an edge keeps
 * the others in order. Removing a node also removes its edges. topological_order returns parents
 * before children and no value on a cycle. add_edge throws Panic unless both endpoints are
 * occupied.
 */
#include "circuit/graph.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorl {
namespace {

using Graph = StableGraph<std::string, int>;

// Copies an index range into a vector so that its order can be compared.
std::vector<std::uint32_t> listed(auto range) { return {range.begin(), range.end()}; }

TEST(StableGraphTest, NewEdgesComeFirstAndIndicesStayStable) {
  Graph g;
  const std::uint32_t a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c");
  const std::uint32_t ab = g.add_edge(a, b, 1), ac = g.add_edge(a, c, 2), cb = g.add_edge(c, b, 3);
  // ac was added after ab, so it is listed first.
  EXPECT_EQ(listed(g.outgoing(a)), (std::vector<std::uint32_t>{ac, ab}));
  EXPECT_EQ(listed(g.incoming(b)), (std::vector<std::uint32_t>{cb, ab}));
  EXPECT_EQ(g.endpoints(cb)->source, c);
  EXPECT_EQ(g.endpoints(cb)->target, b);

  // remove_edge returns the weight the first time and no value once the slot is vacated.
  EXPECT_EQ(g.remove_edge(ac), 2);
  EXPECT_EQ(g.remove_edge(ac), std::nullopt);
  EXPECT_EQ(*g.edge(cb), 3);
  EXPECT_EQ(g.edge(ac), nullptr);
  EXPECT_EQ(g.edge_indices(), (std::vector<std::uint32_t>{ab, cb}));
  EXPECT_EQ(g.edge_count(), 2u);
  // edge_bound counts every slot ever used (3), while edge_count counts only live edges (2).
  EXPECT_EQ(g.edge_bound(), 3u);
}

TEST(StableGraphTest, RemovingAnEdgeFromAnyPlaceOfItsListsKeepsTheOthersInOrder) {
  Graph g;
  const std::uint32_t a = g.add_node("a"), b = g.add_node("b");
  std::vector<std::uint32_t> edges;
  for (int i = 0; i < 5; ++i) edges.push_back(g.add_edge(a, b, i));
  g.remove_edge(edges[2]);  // middle
  g.remove_edge(edges[4]);  // newest
  g.remove_edge(edges[0]);  // oldest
  EXPECT_EQ(listed(g.outgoing(a)), (std::vector<std::uint32_t>{edges[3], edges[1]}));
  EXPECT_EQ(listed(g.incoming(b)), (std::vector<std::uint32_t>{edges[3], edges[1]}));
  const std::uint32_t again = g.add_edge(a, b, 9);
  EXPECT_EQ(listed(g.outgoing(a)), (std::vector<std::uint32_t>{again, edges[3], edges[1]}));
  // Removing b also removes its edges, which empties a's outgoing list.
  g.remove_node(b);
  EXPECT_TRUE(g.outgoing(a).empty());
  const std::uint32_t reused = g.add_node("b2");
  // b's vacated slot is the one reused.
  EXPECT_EQ(reused, b);
  EXPECT_TRUE(g.incoming(reused).empty());
  EXPECT_TRUE(g.outgoing(reused).empty());
  EXPECT_EQ(*g.topological_order(), (std::vector<std::uint32_t>{a, reused}));
}

TEST(StableGraphTest, TheMostRecentlyVacatedSlotIsReusedFirst) {
  Graph g;
  for (int i = 0; i < 4; ++i) g.add_node(std::to_string(i));
  g.remove_node(1);
  g.remove_node(3);
  EXPECT_EQ(g.node_indices(), (std::vector<std::uint32_t>{0, 2}));
  // 3 was vacated last, so it is reused first, then 1; after that a fresh slot, 4, is taken.
  EXPECT_EQ(g.add_node("x"), 3u);
  EXPECT_EQ(g.add_node("y"), 1u);
  EXPECT_EQ(g.add_node("z"), 4u);
  EXPECT_EQ(*g.node(1), "y");
  // An index that was never used gives nullptr rather than failing.
  EXPECT_EQ(g.node(9), nullptr);
}

TEST(StableGraphTest, RemovingANodeVacatesOutgoingThenIncomingEdgesNewestFirst) {
  Graph g;
  const std::uint32_t p = g.add_node("parent"), n = g.add_node("node"), c1 = g.add_node("c1"), c2 = g.add_node("c2");
  const std::uint32_t in_old = g.add_edge(p, n, 0);    // edge 0
  const std::uint32_t out_old = g.add_edge(n, c1, 1);  // edge 1
  const std::uint32_t in_new = g.add_edge(p, n, 2);    // edge 2
  const std::uint32_t out_new = g.add_edge(n, c2, 3);  // edge 3
  EXPECT_EQ(g.remove_node(n), "node");
  EXPECT_EQ(g.edge_count(), 0u);
  EXPECT_TRUE(listed(g.outgoing(p)).empty());
  EXPECT_TRUE(listed(g.incoming(c1)).empty());
  // Vacated in the order out_new, out_old, in_new, in_old: reuse takes them back reversed.
  EXPECT_EQ(g.add_edge(p, c1, 10), in_old);
  EXPECT_EQ(g.add_edge(p, c1, 11), in_new);
  EXPECT_EQ(g.add_edge(p, c1, 12), out_old);
  EXPECT_EQ(g.add_edge(p, c1, 13), out_new);
  // A second removal of a vacated node returns no value.
  EXPECT_EQ(g.remove_node(n), std::nullopt);
}

TEST(StableGraphTest, TopologicalOrderPutsParentsFirstAndFailsOnACycle) {
  Graph g;
  const std::uint32_t a = g.add_node("a"), b = g.add_node("b"), c = g.add_node("c"), d = g.add_node("d");
  g.add_edge(c, b, 0);
  g.add_edge(b, a, 0);
  g.add_edge(d, a, 0);
  auto order = g.topological_order();
  ASSERT_TRUE(order.has_value());
  ASSERT_EQ(order->size(), 4u);
  // Several orders are valid, so only the relative positions of parent and child are checked.
  auto position = [&](std::uint32_t n) { return std::find(order->begin(), order->end(), n) - order->begin(); };
  EXPECT_LT(position(c), position(b));
  EXPECT_LT(position(b), position(a));
  EXPECT_LT(position(d), position(a));

  // a to c closes the cycle c, b, a, c.
  const std::uint32_t back = g.add_edge(a, c, 0);
  EXPECT_FALSE(g.topological_order().has_value());
  g.remove_edge(back);
  EXPECT_TRUE(g.topological_order().has_value());
  // An empty graph orders to an empty list, not to no value.
  EXPECT_TRUE(Graph().topological_order()->empty());
}

TEST(StableGraphTest, EdgesNeedOccupiedEndpoints) {
  Graph g;
  const std::uint32_t a = g.add_node("a");
  // Index 5 was never occupied, and a removed node is refused in the same way.
  EXPECT_THROW(g.add_edge(a, 5, 0), Panic);
  g.remove_node(a);
  EXPECT_THROW(g.add_edge(a, a, 0), Panic);
  // The refused edges took no slot.
  EXPECT_EQ(g.edge_bound(), 0u);
}

}  // namespace
}  // namespace quorl
