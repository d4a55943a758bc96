#include "language/negation_loops.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"

namespace quorl {
namespace {

std::string text_of(const std::vector<std::string>& names) {
  const std::vector<std::string_view> views(names.begin(), names.end());
  return loop_atoms_text(views);
}

std::vector<std::string> numbered(const char* prefix, std::size_t count) {
  std::vector<std::string> names;
  for (std::size_t k = 0; k < count; ++k) names.push_back(prefix + std::to_string(k));
  return names;
}

TEST(LoopAtomsTextTest, NamesAShortLoopWholeAndALongOneByItsEndsAndCount) {
  EXPECT_EQ(text_of({}), "atoms that the solver added");
  EXPECT_EQ(text_of({"", ""}), "atoms that the solver added");
  EXPECT_EQ(text_of({"p"}), "p");
  EXPECT_EQ(text_of({"a", "", "b", "a"}), "a, b");  // the solver's own atoms left out, each name once
  EXPECT_EQ(text_of(numbered("n", kListedLoopAtoms)), "n0, n1, n2, n3, n4, n5, n6, n7, n8, n9");
  EXPECT_EQ(text_of(numbered("n", kListedLoopAtoms + 1)), "n0, n1, \xE2\x80\xA6 n10 (11 atoms)");
  EXPECT_EQ(text_of(numbered("z", 100000)), "z0, z1, \xE2\x80\xA6 z99999 (100,000 atoms)");
  EXPECT_EQ(text_of(numbered("z", 1000)), "z0, z1, \xE2\x80\xA6 z999 (1,000 atoms)");
  // Counted after the repeats are gone: 11 names, each twice.
  std::vector<std::string> twice = numbered("n", 11);
  const std::vector<std::string> again = twice;
  twice.insert(twice.end(), again.begin(), again.end());
  EXPECT_EQ(text_of(twice), "n0, n1, \xE2\x80\xA6 n10 (11 atoms)");
}

// chain adds z1 :- z0, ..., z(n-1) :- z(n-2) over the atoms 1 to n, and z0 :- not z(n-1).
void chain(DependencyGraph& graph, std::uint32_t atoms) {
  for (std::uint32_t atom = 2; atom <= atoms; ++atom) {
    const clingo_atom_t head[] = {atom};
    const clingo_literal_t body[] = {static_cast<clingo_literal_t>(atom - 1)};
    graph.add_rule(head, body);
  }
  const clingo_atom_t head[] = {1};
  const clingo_literal_t body[] = {-static_cast<clingo_literal_t>(atoms)};
  graph.add_rule(head, body);
}

TEST(DependencyGraphTest, FindsALongLoopInLoopOrder) {
  const Cancellation cancel;
  DependencyGraph graph(cancel);
  constexpr std::uint32_t kAtoms = 300000;
  chain(graph, kAtoms);
  const std::vector<std::uint32_t> loop = graph.negative_loop();
  ASSERT_EQ(loop.size(), kAtoms);
  // From the head of the negative edge through the bodies: 1, then n, n - 1, ..., 2.
  EXPECT_EQ(loop.front(), 1u);
  EXPECT_EQ(loop[1], kAtoms);
  EXPECT_EQ(loop.back(), 2u);
}

TEST(DependencyGraphTest, ACancelledGraphRecordsNothingAndFindsNoLoop) {
  Cancellation cancel;
  DependencyGraph graph(cancel);
  chain(graph, 1000);
  ASSERT_EQ(graph.negative_loop().size(), 1000u);
  cancel.cancel();
  EXPECT_EQ(graph.negative_loop(), std::vector<std::uint32_t>{});
  // The observer refuses the next rule, which stops a grounding, and says why.
  const clingo_atom_t head[] = {1};
  const clingo_literal_t body[] = {-2};
  EXPECT_FALSE(DependencyGraph::observer().rule(false, head, 1, body, 1, &graph));
  EXPECT_EQ(clingo_error_code(), clingo_error_runtime);
  EXPECT_TRUE(graph.cancelled());
  EXPECT_FALSE(graph.out_of_memory());
}

TEST(DependencyGraphTest, AStratifiedGraphHasNoLoop) {
  const Cancellation cancel;
  DependencyGraph graph(cancel);
  const clingo_atom_t a[] = {1};
  const clingo_atom_t b[] = {2};
  const clingo_literal_t not_b[] = {-2};
  const clingo_literal_t c[] = {3};
  graph.add_rule(a, not_b);  // a :- not b.
  graph.add_rule(b, c);      // b :- c.
  EXPECT_EQ(graph.negative_loop(), std::vector<std::uint32_t>{});
  EXPECT_TRUE(DependencyGraph::observer().rule(false, b, 1, c, 1, &graph));
  EXPECT_FALSE(graph.cancelled());
}

}  // namespace
}  // namespace quorl
