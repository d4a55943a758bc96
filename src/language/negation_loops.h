// Loops through negation in a ground program. The dependency graph has an edge from every head
// atom of a rule to every atom of its body, marked negative for a literal under "not". A program
// none of whose loops holds a negative edge is stratified: once its free choices are fixed it has
// exactly one stable model. A loop with a negative edge may leave an assignment without a stable
// model (p :- not p.) or with several (a :- not b. b :- not a.).
//
// The graph is filled from clingo's ground program observer while grounding runs:
//
//   DependencyGraph graph;
//   clingo_control_register_observer(control, &DependencyGraph::observer(), false, &graph);
//   ... clingo_control_ground(...) ...
//   std::vector<std::uint32_t> loop = graph.negative_loop();   // empty when stratified
#pragma once

#include <clingo.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace quorl {

// DependencyGraph: the atoms of a ground program (clingo's program atoms, from 1) and the edges
// from head atoms to body atoms. A rule of several head atoms (a choice of several elements) goes
// through one node of its own, so that its edges are as many as its heads and body literals, not
// their product.
class DependencyGraph {
 public:
  // observer gives clingo's observer callbacks: rules and weight rules, whose `data` must be the
  // DependencyGraph; every other callback is left out.
  static const clingo_ground_program_observer_t& observer();

  // add_rule records a rule; body literals are atoms, negative under "not".
  void add_rule(std::span<const clingo_atom_t> head, std::span<const clingo_literal_t> body);
  // add_weight_rule records a weight rule; only its literals count, not their weights.
  void add_weight_rule(std::span<const clingo_atom_t> head, std::span<const clingo_weighted_literal_t> body);

  // negative_loop gives the atoms of one loop that holds a negative edge, in loop order from the
  // head of that edge (for p :- not p. the one atom p), or nothing when no loop holds one. Nodes
  // of rules with several heads are left out of the list.
  std::vector<std::uint32_t> negative_loop() const;

  // out_of_memory tells whether a rule could not be recorded, which failed the grounding.
  bool out_of_memory() const { return out_of_memory_; }

 private:
  static bool observe_rule(bool choice, const clingo_atom_t* head, std::size_t head_size, const clingo_literal_t* body,
                           std::size_t body_size, void* data);
  static bool observe_weight_rule(bool choice, const clingo_atom_t* head, std::size_t head_size,
                                  clingo_weight_t lower_bound, const clingo_weighted_literal_t* body,
                                  std::size_t body_size, void* data);
  // recorded runs `record`, and tells clingo of an allocation failure, which stops the grounding.
  template <class Record>
  bool recorded(Record record);

  struct Edge {
    std::uint32_t from;
    std::uint32_t to;
    bool negative;
  };
  // head_node gives the node whose edges the rule's body makes: the one head atom, or a new rule
  // node that every head atom reaches.
  std::uint32_t head_node(std::span<const clingo_atom_t> head);
  void add_edge(std::uint32_t from, std::int64_t literal);

  std::vector<Edge> edges_;
  std::uint32_t rule_nodes_ = 0;  // the nodes standing for rules of several heads
  std::uint32_t atoms_end_ = 1;   // one past the greatest atom seen
  bool out_of_memory_ = false;
};

}  // namespace quorl
