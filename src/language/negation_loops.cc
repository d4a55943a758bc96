// The dependency graph of a ground program, its strongly connected components (Tarjan's, without
// recursion), one loop through a negative edge found by a breadth-first search inside its
// component, and the names of a loop's atoms for its refusal, each step linear in its input.
#include "language/negation_loops.h"

#include <algorithm>
#include <deque>
#include <limits>
#include <new>

#include "common/hash.h"
#include "common/text.h"

namespace quorl {
namespace {

// The searches read a cancellation request once per this many steps: a step takes nanoseconds,
// and a ground program may hold millions of atoms.
constexpr std::uint32_t kStepsBetweenChecks = 1 << 16;

// Rule nodes are numbered apart from atoms until the graph is laid out: clingo's atoms stay
// below 2^31, since its literals are signed 32-bit numbers.
constexpr std::uint32_t kRuleNode = std::uint32_t{1} << 31;
constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();

// Layout: the graph in compressed rows, nodes 0 to atoms_end - 1 the atoms, then the rule nodes.
struct Layout {
  std::vector<std::uint32_t> offsets;  // node count + 1 entries
  std::vector<std::uint32_t> targets;
};

// components gives each node the number of its strongly connected component; once `cancel` is
// set, it stops early with the components found so far.
std::vector<std::uint32_t> components(const Layout& graph, const Cancellation& cancel) {
  const std::size_t nodes = graph.offsets.size() - 1;
  std::vector<std::uint32_t> order(nodes, kNone);  // discovery order
  std::vector<std::uint32_t> low(nodes, 0);
  std::vector<std::uint32_t> component(nodes, kNone);
  std::vector<std::uint32_t> stack;
  struct Frame {
    std::uint32_t node;
    std::uint32_t next;  // the next edge to follow
  };
  std::vector<Frame> calls;
  std::uint32_t discovered = 0;
  std::uint32_t found = 0;
  std::uint32_t steps = 0;
  const auto visit = [&](std::uint32_t node) {
    order[node] = low[node] = discovered++;
    stack.push_back(node);
    calls.push_back({node, graph.offsets[node]});
  };
  for (std::uint32_t root = 0; root < nodes; ++root) {
    if (order[root] != kNone) continue;
    visit(root);
    while (!calls.empty()) {
      if (++steps % kStepsBetweenChecks == 0 && cancel.cancelled()) return component;
      const std::uint32_t node = calls.back().node;
      if (calls.back().next < graph.offsets[node + 1]) {
        const std::uint32_t next = graph.targets[calls.back().next++];
        if (order[next] == kNone) {
          visit(next);
        } else if (component[next] == kNone) {  // still on the stack
          low[node] = std::min(low[node], order[next]);
        }
        continue;
      }
      calls.pop_back();
      if (!calls.empty()) low[calls.back().node] = std::min(low[calls.back().node], low[node]);
      if (low[node] != order[node]) continue;
      std::uint32_t member = kNone;
      do {
        member = stack.back();
        stack.pop_back();
        component[member] = found;
      } while (member != node);
      ++found;
    }
  }
  return component;
}

// path_within gives the nodes of a shortest path from `from` to `to` whose nodes all lie in
// `component`, both ends included; once `cancel` is set, it stops early and gives nothing.
std::vector<std::uint32_t> path_within(const Layout& graph, const std::vector<std::uint32_t>& component,
                                       std::uint32_t from, std::uint32_t to, const Cancellation& cancel) {
  std::vector<std::uint32_t> parent(component.size(), kNone);
  std::deque<std::uint32_t> queue{from};
  parent[from] = from;
  std::uint32_t steps = 0;
  while (!queue.empty() && parent[to] == kNone) {
    if (++steps % kStepsBetweenChecks == 0 && cancel.cancelled()) return {};
    const std::uint32_t node = queue.front();
    queue.pop_front();
    for (std::uint32_t e = graph.offsets[node]; e < graph.offsets[node + 1]; ++e) {
      const std::uint32_t next = graph.targets[e];
      if (parent[next] != kNone || component[next] != component[from]) continue;
      parent[next] = node;
      queue.push_back(next);
    }
  }
  std::vector<std::uint32_t> path;
  for (std::uint32_t node = to; node != from; node = parent[node]) path.push_back(node);
  path.push_back(from);
  std::reverse(path.begin(), path.end());
  return path;
}

}  // namespace

template <class Record>
bool DependencyGraph::recorded(Record record) {
  if (cancel_.cancelled()) {
    cancelled_ = true;
    clingo_set_error(clingo_error_runtime, "the grounding was cancelled");
    return false;
  }
  try {
    record();
    return true;
  } catch (const std::bad_alloc&) {
    out_of_memory_ = true;
    clingo_set_error(clingo_error_bad_alloc, "no memory to record the ground program");
    return false;
  }
}

bool DependencyGraph::observe_rule(bool, const clingo_atom_t* head, std::size_t head_size, const clingo_literal_t* body,
                                   std::size_t body_size, void* data) {
  auto& graph = *static_cast<DependencyGraph*>(data);
  return graph.recorded([&] { graph.add_rule({head, head_size}, {body, body_size}); });
}

bool DependencyGraph::observe_weight_rule(bool, const clingo_atom_t* head, std::size_t head_size, clingo_weight_t,
                                          const clingo_weighted_literal_t* body, std::size_t body_size, void* data) {
  auto& graph = *static_cast<DependencyGraph*>(data);
  return graph.recorded([&] { graph.add_weight_rule({head, head_size}, {body, body_size}); });
}

const clingo_ground_program_observer_t& DependencyGraph::observer() {
  static const clingo_ground_program_observer_t callbacks = [] {
    clingo_ground_program_observer_t observer{};
    observer.rule = observe_rule;
    observer.weight_rule = observe_weight_rule;
    return observer;
  }();
  return callbacks;
}

std::uint32_t DependencyGraph::head_node(std::span<const clingo_atom_t> head) {
  for (clingo_atom_t atom : head) atoms_end_ = std::max(atoms_end_, atom + 1);
  if (head.size() == 1) return head.front();
  const std::uint32_t node = kRuleNode | rule_nodes_++;
  for (clingo_atom_t atom : head) edges_.push_back({atom, node, false});
  return node;
}

void DependencyGraph::add_edge(std::uint32_t from, std::int64_t literal) {
  const auto atom = static_cast<std::uint32_t>(literal < 0 ? -literal : literal);
  atoms_end_ = std::max(atoms_end_, atom + 1);
  edges_.push_back({from, atom, literal < 0});
}

void DependencyGraph::add_rule(std::span<const clingo_atom_t> head, std::span<const clingo_literal_t> body) {
  if (head.empty()) return;  // a constraint derives nothing
  const std::uint32_t from = head_node(head);
  for (clingo_literal_t literal : body) add_edge(from, literal);
}

void DependencyGraph::add_weight_rule(std::span<const clingo_atom_t> head,
                                      std::span<const clingo_weighted_literal_t> body) {
  if (head.empty()) return;
  const std::uint32_t from = head_node(head);
  for (const clingo_weighted_literal_t& literal : body) add_edge(from, literal.literal);
}

std::vector<std::uint32_t> DependencyGraph::negative_loop() const {
  // Most programs have no "not" at all, and need no layout.
  if (std::none_of(edges_.begin(), edges_.end(), [](const Edge& edge) { return edge.negative; })) return {};
  const std::uint32_t atoms_end = atoms_end_;
  const auto node = [atoms_end](std::uint32_t id) {
    return (id & kRuleNode) != 0 ? atoms_end + (id & ~kRuleNode) : id;
  };
  const std::size_t nodes = atoms_end + rule_nodes_;
  Layout graph;
  graph.offsets.assign(nodes + 1, 0);
  for (const Edge& edge : edges_) ++graph.offsets[node(edge.from) + 1];
  for (std::size_t k = 0; k < nodes; ++k) graph.offsets[k + 1] += graph.offsets[k];
  graph.targets.resize(edges_.size());
  std::vector<std::uint32_t> filled(graph.offsets.begin(), graph.offsets.end() - 1);
  for (const Edge& edge : edges_) graph.targets[filled[node(edge.from)]++] = node(edge.to);
  const std::vector<std::uint32_t> component = components(graph, cancel_);
  if (cancel_.cancelled()) return {};
  for (const Edge& edge : edges_) {
    const std::uint32_t from = node(edge.from);
    const std::uint32_t to = node(edge.to);
    if (!edge.negative || component[from] != component[to]) continue;
    // The loop: from, then the path back from `to` to `from`, without `from` a second time.
    std::vector<std::uint32_t> loop;
    if (from < atoms_end) loop.push_back(from);
    if (to != from) {
      for (std::uint32_t step : path_within(graph, component, to, from, cancel_)) {
        if (step != from && step < atoms_end) loop.push_back(step);
      }
    }
    if (cancel_.cancelled()) return {};
    return loop;
  }
  return {};
}

std::string loop_atoms_text(std::span<const std::string_view> names) {
  std::vector<std::string_view> named;
  HashSet<std::string> seen;
  seen.reserve(names.size());
  for (const std::string_view name : names) {
    if (!name.empty() && seen.emplace(name).second) named.push_back(name);
  }
  if (named.empty()) return "atoms that the solver added";
  std::string text;
  if (named.size() <= kListedLoopAtoms) {
    append_joined(text, named, ", ");
    return text;
  }
  return concatenate({named[0], ", ", named[1], ", \xE2\x80\xA6 ", named.back(), " (", grouped_count(named.size()),
                      " atoms)"});  // an ellipsis, U+2026
}

}  // namespace quorl
