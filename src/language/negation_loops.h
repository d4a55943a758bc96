// Loops through negation in a ground program. The dependency graph has an edge from every head
// atom of a rule to every atom of its body, marked negative for a literal under "not". A program
// none of whose loops holds a negative edge is stratified: once its free choices are fixed it has
// exactly one stable model. A loop with a negative edge may leave an assignment without a stable
// model (p :- not p.) or with several (a :- not b. b :- not a.).
//
// The graph is filled from clingo's ground program observer while grounding runs:
//
//   DependencyGraph graph(cancel);
//   clingo_control_register_observer(control, &DependencyGraph::observer(), false, &graph);
//   ... clingo_control_ground(...) ...
//   std::vector<std::uint32_t> loop = graph.negative_loop();   // empty when stratified
//   loop_atoms_text(names)   // the loop's atom names in loop order: "a, b", "z0, z9, … z1 (10,000 atoms)"
#pragma once

#include <clingo.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancellation.h"

namespace quorl {

// kListedLoopAtoms: a loop of at most this many named atoms is named whole in a refusal.
inline constexpr std::size_t kListedLoopAtoms = 10;

// loop_atoms_text names the atoms of a loop, given its atoms' names in loop order: an empty name
// (an atom of the solver's own) is left out, and a name given twice counts once. Up to
// kListedLoopAtoms names are joined by ", "; a longer loop is named by its first two atoms, an
// ellipsis, its last atom and the count: "z0, z9, … z1 (10,000 atoms)". Without any name it gives
// "atoms that the solver added". Time and memory are linear in the names.
std::string loop_atoms_text(std::span<const std::string_view> names);

// DependencyGraph: the atoms of a ground program (clingo's program atoms, from 1) and the edges
// from head atoms to body atoms. A rule of several head atoms (a choice of several elements) goes
// through one node of its own, so that its edges are as many as its heads and body literals, not
// their product.
class DependencyGraph {
 public:
  // Once `cancel` is set, the graph records no more rules, which stops a grounding it observes
  // (cancelled()), and its loop search stops early. The graph refers to `cancel`, which must
  // outlive it.
  explicit DependencyGraph(const Cancellation& cancel) : cancel_(cancel) {}

  // observer gives clingo's observer callbacks: rules and weight rules, whose `data` must be the
  // DependencyGraph; every other callback is left out.
  static const clingo_ground_program_observer_t& observer();

  // add_rule records a rule; body literals are atoms, negative under "not".
  void add_rule(std::span<const clingo_atom_t> head, std::span<const clingo_literal_t> body);
  // add_weight_rule records a weight rule; only its literals count, not their weights.
  void add_weight_rule(std::span<const clingo_atom_t> head, std::span<const clingo_weighted_literal_t> body);

  // negative_loop gives the atoms of one loop that holds a negative edge, in loop order from the
  // head of that edge (for p :- not p. the one atom p), or nothing when no loop holds one. Nodes
  // of rules with several heads are left out of the list. Time and memory are linear in the
  // graph. Once the cancellation is set it stops early and gives nothing.
  std::vector<std::uint32_t> negative_loop() const;

  // out_of_memory tells whether a rule could not be recorded, which failed the grounding.
  bool out_of_memory() const { return out_of_memory_; }
  // cancelled tells whether a rule was refused for the cancellation, which failed the grounding.
  bool cancelled() const { return cancelled_; }

 private:
  static bool observe_rule(bool choice, const clingo_atom_t* head, std::size_t head_size, const clingo_literal_t* body,
                           std::size_t body_size, void* data);
  static bool observe_weight_rule(bool choice, const clingo_atom_t* head, std::size_t head_size,
                                  clingo_weight_t lower_bound, const clingo_weighted_literal_t* body,
                                  std::size_t body_size, void* data);
  // recorded runs `record`, and tells clingo of an allocation failure or of the cancellation,
  // either of which stops the grounding.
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

  const Cancellation& cancel_;
  std::vector<Edge> edges_;
  std::uint32_t rule_nodes_ = 0;  // the nodes standing for rules of several heads
  std::uint32_t atoms_end_ = 1;   // one past the greatest atom seen
  bool out_of_memory_ = false;
  bool cancelled_ = false;
};

}  // namespace quorl
