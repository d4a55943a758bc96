// Input positions of nodes narrow and wide: after every edit of a node's inputs, each lookup
// agrees with a search of the inputs, as the node grows past the width at which it keeps a
// position index and shrinks below it again.
#include "circuit/position_index.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "circuit/algebraic.h"

namespace quorl {
namespace {

// searched is the position of `input` found by reading the inputs one by one.
std::optional<std::size_t> searched(const AlgebraicCircuit& node, const CircuitInput& input) {
  const auto found = std::find(node.inputs().begin(), node.inputs().end(), input);
  if (found == node.inputs().end()) return std::nullopt;
  return static_cast<std::size_t>(found - node.inputs().begin());
}

// expect_lookups_agree checks every leaf and edge index below `bound`, present or not.
void expect_lookups_agree(const AlgebraicCircuit& node, std::uint32_t bound) {
  for (std::uint32_t index = 0; index < bound; ++index) {
    ASSERT_EQ(node.leaf_position(index), searched(node, CircuitInput::leaf(index))) << "leaf " << index;
    ASSERT_EQ(node.memory_position(index), searched(node, CircuitInput::memory(index))) << "edge " << index;
  }
}

TEST(PositionIndexTest, LookupsAgreeWithASearchThroughEveryEditOfAGrowingAndShrinkingNode) {
  constexpr std::uint32_t kBound = 300;  // leaf and edge indices looked up below it
  for (std::uint64_t seed = 1; seed <= 6; ++seed) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    std::mt19937_64 random(seed);
    AlgebraicCircuit node(1);
    std::uint32_t fresh = kBound;  // edges above every index the node reads so far
    bool indexed_once = false;
    for (int step = 0; step < 1500; ++step) {
      const std::uint32_t index = static_cast<std::uint32_t>(random() % kBound);
      const std::size_t inputs = node.inputs().size();
      // Growing in the first half of the run, shrinking in the second.
      const bool grow = random() % 100 < (step < 750 ? 85u : 25u);
      switch (random() % 5) {
        case 0:
          if (grow) {
            ASSERT_EQ(node.leaf_input(index), searched(node, CircuitInput::leaf(index)).value_or(inputs));
          }
          break;
        case 1:
          if (grow) {
            ASSERT_EQ(node.memory_input(index), searched(node, CircuitInput::memory(index)).value_or(inputs));
          }
          break;
        case 2:
          if (grow) {
            ASSERT_EQ(node.new_memory_input(fresh++), inputs);
          }
          break;
        case 3:
          if (!grow && inputs > 0) {
            node.add_product({random() % inputs, random() % inputs});
            node.remove_input(random() % inputs);
          }
          break;
        default: {
          // A memory input re-pointed at an edge the node does not read.
          std::vector<std::size_t> memories;
          for (std::size_t p = 0; p < inputs; ++p) {
            if (node.input(p).is_memory()) memories.push_back(p);
          }
          if (!memories.empty()) node.repoint_memory(memories[random() % memories.size()], fresh++);
          break;
        }
      }
      indexed_once = indexed_once || node.inputs().size() > PositionIndex::kSearchedInputs;
      if (step % 25 == 0 || node.inputs().size() % 31 == 0) expect_lookups_agree(node, fresh);
      if (::testing::Test::HasFatalFailure()) return;
    }
    EXPECT_TRUE(indexed_once);
    expect_lookups_agree(node, fresh);

    // Copies and nodes made of some rows keep lookups of their own.
    for (std::uint32_t leaf = 0; leaf < 40; ++leaf) node.leaf_input(kBound + leaf);
    AlgebraicCircuit copy = node;
    node.leaf_input(fresh);
    expect_lookups_agree(copy, fresh + 1);
    EXPECT_EQ(copy.leaf_position(fresh), std::nullopt);
    std::vector<std::size_t> all(node.inputs().size());
    for (std::size_t p = 0; p < all.size(); ++p) all[p] = p;
    node.add_product(all);
    const std::vector<std::size_t> last_row{node.products().size() - 1};
    std::optional<AlgebraicCircuit> part = AlgebraicCircuit::from_products(node, last_row);
    ASSERT_TRUE(part.has_value());
    EXPECT_EQ(part->inputs(), node.inputs());
    expect_lookups_agree(*part, fresh + 1);
  }
}

TEST(PositionIndexTest, AWideNodeFindsEachOfManyInputsAndNoOther) {
  // Leaf indices spread over the whole 31-bit range, edge indices consecutive.
  AlgebraicCircuit node(1);
  std::vector<CircuitInput> added;
  for (std::uint32_t i = 0; i < 5000; ++i) {
    added.push_back(i % 2 ? CircuitInput::leaf(i * 429467u % 0x7FFFFFFFu) : CircuitInput::memory(i / 2));
    const CircuitInput& in = added.back();
    ASSERT_EQ(in.is_leaf() ? node.leaf_input(in.index) : node.memory_input(in.index), i);
  }
  for (std::size_t i = 0; i < added.size(); ++i) {
    const CircuitInput& in = added[i];
    ASSERT_EQ(in.is_leaf() ? node.leaf_position(in.index) : node.memory_position(in.index), i);
    // The same index of the other kind.
    const CircuitInput other = in.is_leaf() ? CircuitInput::memory(in.index) : CircuitInput::leaf(in.index);
    const auto found = std::find(added.begin(), added.end(), other);
    const std::optional<std::size_t> expected =
        found == added.end() ? std::nullopt
                             : std::optional<std::size_t>(static_cast<std::size_t>(found - added.begin()));
    ASSERT_EQ(other.is_leaf() ? node.leaf_position(other.index) : node.memory_position(other.index), expected);
  }
  EXPECT_EQ(node.memory_position(2500), std::nullopt);
  EXPECT_EQ(node.leaf_position(0x7FFFFFFEu), std::nullopt);
}

}  // namespace
}  // namespace quorl
