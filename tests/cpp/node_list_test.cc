/*
 * Checks that NodeList reads back exactly the ascending node numbers it was given, whatever the
 * gaps between neighbours. It also checks that insert puts each new number in order and ignores
 * one it already holds. Each test compares to_vector, size, empty or equality against a plain
 * vector.
 */
#include "circuit/node_list.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace quorl {
namespace {

constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();

TEST(NodeListTest, KeepsAscendingNodesWhateverTheirDistances) {
  // In the fifth case the gaps between neighbours are 16383, 1 and 16385, on both sides of 16384.
  // The cases {0, kMax} and {kMax} reach the top of the 32-bit range.
  const std::vector<std::vector<std::uint32_t>> cases = {
      {},
      {0},
      {0, 1, 2, 3},
      {127, 128, 255, 256},  // distances around one byte's reach
      {5, 5 + 16383, 5 + 16384, 5 + 2 * 16384 + 1},
      {0, kMax},  // the largest distance
      {kMax},
  };
  for (const std::vector<std::uint32_t>& nodes : cases) {
    NodeList list;
    list.assign(nodes.begin(), nodes.end());
    EXPECT_EQ(list.to_vector(), nodes);
    EXPECT_EQ(list.size(), nodes.size());
    EXPECT_EQ(list.empty(), nodes.empty());
  }
}

TEST(NodeListTest, InsertKeepsTheOrderAndEachNodeOnce) {
  NodeList list{4, 9};
  list.insert(12);  // above all: appended
  list.insert(12);
  list.insert(9);
  list.insert(0);  // below all
  list.insert(7);  // between
  list.insert(300);
  EXPECT_EQ(list.to_vector(), (std::vector<std::uint32_t>{0, 4, 7, 9, 12, 300}));
  EXPECT_EQ(list.size(), 6u);
  list.insert(200);  // between, after a distance that takes two bytes
  EXPECT_EQ(list.to_vector(), (std::vector<std::uint32_t>{0, 4, 7, 9, 12, 200, 300}));
  EXPECT_EQ(list, (NodeList{0, 4, 7, 9, 12, 200, 300}));
}

TEST(NodeListTest, DenseAndSparseListsReadBackAsWritten) {
  NodeList near, far;
  std::vector<std::uint32_t> a, b;
  for (std::uint32_t n = 0; n < 1000; ++n) {
    a.push_back(1000 + 3 * n);
    b.push_back(1000 + 300 * n);
  }
  near.assign(a.begin(), a.end());
  far.assign(b.begin(), b.end());
  EXPECT_EQ(near.to_vector(), a);
  EXPECT_EQ(far.to_vector(), b);
  // Both lists hold 1000 nodes, so they can differ only in their values.
  EXPECT_FALSE(near == far);
}

}  // namespace
}  // namespace quorl
