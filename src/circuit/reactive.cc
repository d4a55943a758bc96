#include "circuit/reactive.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

#include <tbb/blocked_range.h>
#include <tbb/parallel_for.h>
#include <unistd.h>

#include "tracking/clustering.h"
#include "circuit/semiring.h"
#include "common/file.h"
#include "common/process.h"
#include "common/standard_output.h"

namespace quorl {

template <class S>
ReactiveCircuit<S>::ReactiveCircuit(std::size_t lanes) : value_size(lanes) {
  if (lanes == 0) panic(kValueSizeMessage);
}

template <class S>
Status ReactiveCircuit<S>::add_products(const SumProduct& sum_product, const std::string& target_token) {
  for (const auto& row : sum_product) {
    for (std::uint32_t leaf : row) {
      if (leaf >= leafs.size()) return Error::index_out_of_range(leafs.size(), leaf);
    }
  }
  drop_layers();
  auto found = target_nodes.find(target_token);
  if (found == target_nodes.end()) {
    found = target_nodes.emplace(target_token, structure.add_node(AlgebraicCircuit(value_size))).first;
  }
  const std::uint32_t node_index = found->second;
  AlgebraicCircuit& node = *structure.node(node_index);
  for (const auto& row : sum_product) {
    node.add_product(node.map_leaf_product(row));
    for (std::uint32_t leaf : row) leafs[leaf].dependents.insert(node_index);
  }
  invalid_nodes.insert(node_index);
  return {};
}

template <class S>
void ReactiveCircuit<S>::invalidate_all() {
  std::optional<std::vector<std::uint32_t>> order = structure.topological_order();
  if (!order) panic(kNotADagMessage);
  invalid_nodes.insert(order->begin(), order->end());
}

template <class S>
void ReactiveCircuit<S>::compute_layers() {
  std::optional<std::vector<std::uint32_t>> order = structure.topological_order();
  if (!order) panic(kNotADagMessage);

  // Children come after their parents in `order`: walk it backwards to give each node its height.
  std::vector<std::uint32_t> height(structure.node_bound(), kNoIndex);
  std::uint32_t greatest = 0;
  for (auto it = order->rbegin(); it != order->rend(); ++it) {
    std::uint32_t h = 0;
    for (std::uint32_t edge : structure.outgoing(*it)) {
      h = std::max(h, height[structure.endpoints(edge)->target] + 1);
    }
    height[*it] = h;
    greatest = std::max(greatest, h);
  }

  Layers built(static_cast<std::size_t>(greatest) + 1);
  for (std::uint32_t n : structure.node_indices()) built[height[n]].push_back(n);

  node_tokens_.clear();
  for (const auto& [token, n] : target_nodes) node_tokens_[n].push_back(token);
  node_layer_ = std::move(height);
  layers = std::move(built);
}

template <class S>
std::vector<Result<Vector>> ReactiveCircuit<S>::evaluate_layer(const std::vector<std::uint32_t>& nodes) const {
  std::vector<std::optional<Result<Vector>>> slots(nodes.size());
  std::vector<std::exception_ptr> thrown(nodes.size());
  auto evaluate_range = [&](std::size_t begin, std::size_t end) {
    for (std::size_t i = begin; i < end; ++i) {
      // Nothing may leave a pool task: a throw is carried back to the caller's thread.
      try {
        slots[i].emplace(structure.node(nodes[i])->template evaluate<S>(*this));
      } catch (...) {
        thrown[i] = std::current_exception();
      }
    }
  };
  if (nodes.size() < 2) {
    evaluate_range(0, nodes.size());
  } else {
    tbb::parallel_for(tbb::blocked_range<std::size_t>(0, nodes.size()),
                      [&](const tbb::blocked_range<std::size_t>& range) { evaluate_range(range.begin(), range.end()); });
  }
  std::vector<Result<Vector>> results;
  results.reserve(nodes.size());
  for (std::size_t i = 0; i < nodes.size(); ++i) {
    if (thrown[i]) std::rethrow_exception(thrown[i]);
    results.push_back(std::move(*slots[i]));
  }
  return results;
}

template <class S>
Result<TargetValues> ReactiveCircuit<S>::update_invalid() {
  TargetValues values;
  HashSet<std::uint32_t> snapshot = std::move(invalid_nodes);
  invalid_nodes.clear();
  if (!layers) compute_layers();

  // The marked nodes of each layer, in ascending index order as the layer lists them. Marks of
  // vacant slots lie in no layer and are dropped.
  std::vector<std::vector<std::uint32_t>> marked(layers->size());
  for (std::uint32_t n : snapshot) {
    if (n < node_layer_.size() && node_layer_[n] != kNoIndex && structure.contains_node(n)) {
      marked[node_layer_[n]].push_back(n);
    }
  }

  for (std::vector<std::uint32_t>& nodes : marked) {
    if (nodes.empty()) continue;
    std::sort(nodes.begin(), nodes.end());
    std::vector<Result<Vector>> results;
    try {
      results = evaluate_layer(nodes);
    } catch (...) {
      invalid_nodes.insert(snapshot.begin(), snapshot.end());
      throw;
    }
    for (const Result<Vector>& result : results) {
      if (!result.ok()) {
        // The layer writes nothing; the marks wait for a later update.
        invalid_nodes.insert(snapshot.begin(), snapshot.end());
        return result.error();
      }
    }
    for (std::size_t i = 0; i < nodes.size(); ++i) {
      const std::uint32_t n = nodes[i];
      const Vector& value = *results[i];
      if (auto tokens = node_tokens_.find(n); tokens != node_tokens_.end()) {
        const Vector probability = S::to_probability(value);
        for (const std::string& token : tokens->second) values.insert_or_assign(token, probability);
      }
      for (std::uint32_t edge : structure.incoming(n)) {
        Vector* memory = structure.edge(edge);
        if (memory == nullptr) panic(kEdgeMissingMessage);
        if (Status copied = memory->assign(value); !copied) panic(copied.error().message);
      }
    }
  }
  return values;
}

template <class S>
std::vector<double> ReactiveCircuit<S>::collect_frequencies() const {
  std::vector<double> frequencies;
  frequencies.reserve(leafs.size());
  for (const Leaf<S>& leaf : leafs) frequencies.push_back(leaf.frequency);
  return frequencies;
}

template <class S>
const AlgebraicCircuit* ReactiveCircuit<S>::target_node(const std::string& token) const {
  auto found = target_nodes.find(token);
  return found == target_nodes.end() ? nullptr : structure.node(found->second);
}

// ---- Structure edits ----------------------------------------------------------------------------

template <class S>
AlgebraicCircuit& ReactiveCircuit<S>::node_at(std::uint32_t index) {
  AlgebraicCircuit* node = structure.node(index);
  if (node == nullptr) panic(Error::absent_value("node " + std::to_string(index) + " is not in the circuit").message);
  return *node;
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_edge_from_zero(std::uint32_t parent, std::uint32_t child) {
  return structure.add_edge(parent, child, S::zero(value_size));
}

template <class S>
void ReactiveCircuit<S>::rebuild_dependents() {
  std::vector<std::vector<std::uint32_t>> readers(leafs.size());
  for (std::uint32_t n : structure.node_indices()) {
    for (const auto& [leaf, position] : structure.node(n)->leaf_positions()) {
      if (leaf < leafs.size()) readers[leaf].push_back(n);
    }
  }
  // found_for[n] is the last leaf whose set took node n. The walks climb from each reader of the
  // leaf against the edges and stop at nodes already taken, whose ancestors are taken as well.
  std::vector<std::uint32_t> found_for(structure.node_bound(), kNoIndex);
  std::vector<std::uint32_t> found;
  for (std::uint32_t leaf = 0; leaf < leafs.size(); ++leaf) {
    found.clear();
    for (std::uint32_t reader : readers[leaf]) {
      if (found_for[reader] == leaf) continue;
      found_for[reader] = leaf;
      std::size_t next = found.size();
      found.push_back(reader);
      for (; next < found.size(); ++next) {
        for (std::uint32_t edge : structure.incoming(found[next])) {
          const std::uint32_t parent = structure.endpoints(edge)->source;
          if (found_for[parent] != leaf) {
            found_for[parent] = leaf;
            found.push_back(parent);
          }
        }
      }
    }
    std::sort(found.begin(), found.end());
    leafs[leaf].dependents = std::set<std::uint32_t>(found.begin(), found.end());  // linear: sorted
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
  if (leaf >= leafs.size()) return Error::index_out_of_range(leafs.size(), leaf);
  drop_layers();
  // The dependents are copied first and each node is tested when its turn comes: a node that
  // receives the leaf during the call is moved from as well when it comes later in the copy.
  const std::vector<std::uint32_t> dependents(leafs[leaf].dependents.begin(), leafs[leaf].dependents.end());
  for (std::uint32_t n : dependents) {
    if (node_at(n).leaf_positions().contains(leaf)) step(n);
  }
  rebuild_dependents();
  return {};
}

template <class S>
Status ReactiveCircuit<S>::lower_leaf(std::uint32_t leaf) {
  return move_leaf(leaf, [&](std::uint32_t n) { lower_from(n, leaf); });
}

template <class S>
void ReactiveCircuit<S>::lower_from(std::uint32_t n, std::uint32_t leaf) {
  const std::size_t position = node_at(n).leaf_positions().at(leaf);
  // New memory inputs are appended, so `position` stays that of the leaf.
  for (std::size_t row : node_at(n).products_containing(position)) push_leaf_into_row(n, row, leaf);
  // Every row that held the leaf now holds a memory input, so no row is emptied here; rows that
  // were empty before stay, as each stands for the semiring's one.
  node_at(n).remove_input(position);
  for (std::uint32_t edge : structure.outgoing(n)) invalid_nodes.insert(structure.endpoints(edge)->target);
}

template <class S>
void ReactiveCircuit<S>::push_leaf_into_row(std::uint32_t n, std::size_t row, std::uint32_t leaf) {
  if (const std::optional<std::size_t> memory = node_at(n).first_memory_in_row(row)) {
    const std::uint32_t edge = node_at(n).input(*memory).index;
    const std::optional<Graph::Endpoints> ends = structure.endpoints(edge);
    if (!ends) panic(Error::absent_value("edge " + std::to_string(edge) + " is not in the circuit").message);
    AlgebraicCircuit& child = node_at(ends->target);
    const std::size_t position = child.leaf_input(leaf);
    for (std::size_t r = 0; r < child.products().size(); ++r) child.insert_into_product(r, position);
    return;
  }
  AlgebraicCircuit fresh(value_size);
  fresh.add_product(fresh.map_leaf_product(std::array{leaf}));
  const std::uint32_t child = structure.add_node(std::move(fresh));
  const std::uint32_t edge = add_edge_from_zero(n, child);
  AlgebraicCircuit& node = node_at(n);
  node.insert_into_product(row, node.memory_input(edge));
}

template <class S>
Status ReactiveCircuit<S>::raise_leaf(std::uint32_t leaf) {
  return move_leaf(leaf, [&](std::uint32_t n) { raise_from(n, leaf); });
}

template <class S>
void ReactiveCircuit<S>::raise_from(std::uint32_t c, std::uint32_t leaf) {
  std::vector<std::uint32_t> parents;
  for (std::uint32_t edge : structure.incoming(c)) parents.push_back(structure.endpoints(edge)->source);
  if (parents.empty()) parents.push_back(add_root_above(c));

  // C = leaf × (k ones) + leaf × in-scope rest + out-of-scope: each parent row T × M(C) becomes
  // k rows T × leaf, a row T × leaf × M(rest) and the row T × M(out-of-scope).
  auto [in_scope, out_of_scope] = node_at(c).split_on_leaf(leaf);
  std::optional<std::uint32_t> out_node;
  if (out_of_scope) out_node = add_node_from(leaf, std::move(*out_of_scope));
  if (!in_scope) panic(kInScopeMessage);
  const std::size_t leaf_position = in_scope->leaf_positions().at(leaf);
  const auto k = static_cast<std::size_t>(std::ranges::count_if(in_scope->products(), [&](const AlgebraicCircuit::Row& row) {
    return row.size() == 1 && row.front() == leaf_position;
  }));
  // Without rows beyond the k lone ones, the rest would be a node without rows: none is made.
  std::optional<std::uint32_t> rest_node;
  if (k < in_scope->products().size()) rest_node = add_node_from(leaf, std::move(*in_scope));

  for (std::uint32_t p : parents) {
    drop_layers();
    const std::size_t row = disconnect_child(p, c);
    AlgebraicCircuit& parent = node_at(p);
    std::vector<std::size_t> with_leaf = parent.row(row);
    with_leaf.push_back(parent.leaf_input(leaf));
    for (std::size_t i = 0; i < k; ++i) parent.add_product(with_leaf);
    if (rest_node) {
      connect_child(p, *rest_node, node_at(p).add_product(with_leaf));
      invalid_nodes.insert(*rest_node);
    }
    if (out_node) {
      connect_child(p, *out_node, row);
      invalid_nodes.insert(*out_node);
    } else {
      node_at(p).remove_product(row);
    }
  }
  structure.remove_node(c);
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_node_from(std::uint32_t leaf, AlgebraicCircuit circuit) {
  if (const auto found = circuit.leaf_positions().find(leaf); found != circuit.leaf_positions().end()) {
    circuit.remove_input(found->second);
    circuit.remove_empty_products();
  }
  const std::uint32_t n = structure.add_node(std::move(circuit));
  // The new node takes over the old node's children through new edges that share the old
  // memories, so it reads their last values at once and they need no re-evaluation.
  const std::vector<std::pair<std::uint32_t, std::size_t>> memories(node_at(n).memory_positions().begin(),
                                                                    node_at(n).memory_positions().end());
  for (const auto& [old_edge, position] : memories) {
    const std::optional<Graph::Endpoints> ends = structure.endpoints(old_edge);
    if (!ends) panic(Error::absent_value("edge " + std::to_string(old_edge) + " is not in the circuit").message);
    Vector shared = *structure.edge(old_edge);
    const std::uint32_t edge = structure.add_edge(n, ends->target, std::move(shared));
    node_at(n).repoint_memory(position, edge);
  }
  return n;
}

template <class S>
std::uint32_t ReactiveCircuit<S>::add_root_above(std::uint32_t node) {
  const std::uint32_t root = structure.add_node(AlgebraicCircuit(value_size));
  const std::uint32_t edge = add_edge_from_zero(root, node);
  invalid_nodes.insert(root);
  AlgebraicCircuit& circuit = node_at(root);
  circuit.add_product({circuit.memory_input(edge)});
  for (auto& [token, target] : target_nodes) {
    if (target == node) target = root;
  }
  return root;
}

template <class S>
std::size_t ReactiveCircuit<S>::disconnect_child(std::uint32_t parent, std::uint32_t child) {
  std::optional<std::uint32_t> edge;
  for (std::uint32_t e : structure.outgoing(parent)) {
    if (structure.endpoints(e)->target == child) {
      edge = e;
      break;
    }
  }
  if (!edge) {
    panic(Error::absent_value("node " + std::to_string(parent) + " has no edge to node " + std::to_string(child)).message);
  }
  AlgebraicCircuit& node = node_at(parent);
  const auto found = node.memory_positions().find(*edge);
  if (found == node.memory_positions().end()) {
    panic(Error::absent_value("node " + std::to_string(parent) + " does not read edge " + std::to_string(*edge)).message);
  }
  const std::size_t position = found->second;
  const std::vector<std::size_t> rows = node.products_containing(position);
  if (rows.empty()) panic_index_out_of_bounds(0, 0);
  node.remove_input(position);
  structure.remove_edge(*edge);
  return rows.front();
}

// ---- Frequency adaptation -----------------------------------------------------------------------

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

}  // namespace

template <class S>
std::vector<std::size_t> ReactiveCircuit<S>::adapt(double bin_size, std::uint64_t number_bins) {
  const std::vector<double> frequencies = collect_frequencies();
  std::vector<std::size_t> levels = cluster_by_frequency(frequencies, BinEdges{bin_size, number_bins});
  print_to_standard_output(format_levels(levels));
  const bool first = leaf_bins.empty();
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // On later adaptations a leaf added since the last one has no recorded level and stays put.
    std::size_t level = first ? 0 : i < leaf_bins.size() ? leaf_bins[i] : levels[i];
    const auto leaf = static_cast<std::uint32_t>(i);
    for (; level < levels[i]; ++level) {
      if (Status moved = lower_leaf(leaf); !moved) panic(moved.error().message);
    }
    for (; level > levels[i]; --level) {
      if (Status moved = raise_leaf(leaf); !moved) panic(moved.error().message);
    }
  }
  leaf_bins = levels;
  return levels;
}

// ---- Drawing ------------------------------------------------------------------------------------

namespace {

// append_memory_value writes a memory lane with two decimals, rounded from the exact binary
// value with ties to even, in no locale; infinities as inf and -inf, NaN as NaN.
void append_memory_value(std::string& out, double value) {
  if (std::isnan(value)) {
    out += "NaN";
    return;
  }
  std::array<char, 400> buffer;  // the largest double has 309 integer digits
  const std::to_chars_result written =
      std::to_chars(buffer.data(), buffer.data() + buffer.size(), value, std::chars_format::fixed, 2);
  out.append(buffer.data(), written.ptr);
}

}  // namespace

template <class S>
std::string ReactiveCircuit<S>::render_dot() const {
  std::string text =
      "digraph ReactiveCircuit {\n"
      "    node [color=\"chartreuse3\" margin=0 penwidth=2];\n"
      "    edge [color=\"gray25\" penwidth=2];\n";
  // The tokens of each node, in the map's order.
  HashMap<std::uint32_t, std::string> tokens;
  for (const auto& [token, node] : target_nodes) tokens[node] += token;
  for (std::uint32_t n : structure.node_indices()) {
    text += "    ";
    text += std::to_string(n);
    text += " [shape=\"circle\" label=\"P(";
    if (auto found = tokens.find(n); found != tokens.end()) text += found->second;
    text += ") = \xCE\xA3\xCE\xA0\\n";  // ΣΠ, then the DOT line break escape
    bool first = true;
    for (const CircuitInput& input : structure.node(n)->inputs()) {
      if (!first) text += ' ';
      first = false;
      append_input_token(text, input);
    }
    text += "\"];\n";
  }
  for (std::uint32_t e : structure.edge_indices()) {
    const Graph::Endpoints ends = *structure.endpoints(e);
    text += "    ";
    text += std::to_string(ends.source);
    text += " -> ";
    text += std::to_string(ends.target);
    text += " [label=\"M";
    text += std::to_string(e);
    text += '=';
    append_memory_value(text, structure.edge(e)->at(0));
    text += "\" decorate=\"true\"];\n";
  }
  text += "}\n";
  return text;
}

template <class S>
Status ReactiveCircuit<S>::write_dot(const std::string& path) const {
  return write_file(path, render_dot(), FileSync::kNone);
}

namespace {

// graphviz_path is how a path is handed to Graphviz: one that begins with "-" gets "./" in
// front, so that it cannot be read as an option.
std::string graphviz_path(const std::string& path) { return path.starts_with('-') ? "./" + path : path; }

// Graphviz runs the programs of one drawing. A program that cannot be run at all is remembered
// and raised as a stop by the drawing once the circuit lock is released, so the lock is not
// poisoned by it.
class Graphviz {
 public:
  // run returns the program's standard output. A program that exits unsuccessfully or prints
  // nothing has failed: an I/O error naming it, with its standard error.
  Result<std::string> run(const std::string& program, std::vector<std::string> arguments) {
    Result<ProgramRun> run = run_program(program, arguments);
    if (!run) {
      start_failure_ = std::string(kGraphvizStartMessage) + ": " + run.error().message;
      return std::move(run).error();
    }
    if (run->succeeded() && !run->standard_output.empty()) return std::move(run->standard_output);
    std::string message = program + (run->succeeded() ? " printed nothing" : " failed with " + run->describe_status());
    std::string_view err = run->standard_error;
    while (!err.empty() && std::isspace(static_cast<unsigned char>(err.back()))) err.remove_suffix(1);
    if (!err.empty()) {
      message += ": ";
      message += err;
    }
    return Error{ErrorKind::kIo, std::move(message)};
  }

  const std::string& start_failure() const { return start_failure_; }

 private:
  std::string start_failure_;
};

// draw runs `work` on the locked circuit with the outer lock released: the outer lock is taken
// again only after the circuit lock is given back, so the two are never held together.
template <class S, class Work>
Status draw(const SharedCircuit<S>& circuit, const std::string& path, OuterLock& outer, Work work) {
  QUORL_TRY(check_path(path));
  Graphviz graphviz;
  Status status;
  {
    OuterRelease released(outer);
    auto guard = circuit->lock();
    status = work(*guard, graphviz);
  }
  if (!graphviz.start_failure().empty()) panic(graphviz.start_failure());
  return status;
}

}  // namespace

template <class S>
Status write_svg(SharedCircuit<S> circuit, std::string path, bool keep_dot, OuterLock& outer) {
  return draw<S>(circuit, path, outer, [&](const ReactiveCircuit<S>& locked, Graphviz& graphviz) -> Status {
    const std::string dot_path = keep_dot ? path + ".dot" : path;
    QUORL_TRY(locked.write_dot(dot_path));
    Result<std::string> svg = graphviz.run("dot", {"-Tsvg", graphviz_path(dot_path)});
    if (!svg) return std::move(svg).error();
    return write_file(path, *svg, FileSync::kData);
  });
}

template <class S>
Status write_combined_svg(SharedCircuit<S> circuit, std::string path, OuterLock& outer) {
  return draw<S>(circuit, path, outer, [&](const ReactiveCircuit<S>& locked, Graphviz& graphviz) -> Status {
    std::string graphs = locked.render_dot();
    for (std::uint32_t n : locked.structure.node_indices()) graphs += locked.structure.node(n)->render_dot();
    QUORL_TRY(write_file(path, graphs, FileSync::kData));
    Result<std::string> packed = graphviz.run("gvpack", {"-u", graphviz_path(path)});
    if (!packed) return std::move(packed).error();
    QUORL_TRY(write_file(path, *packed, FileSync::kData));
    Result<std::string> svg = graphviz.run("dot", {"-Tsvg", graphviz_path(path)});
    if (!svg) return std::move(svg).error();
    return write_file(path, *svg, FileSync::kData);
  });
}

#define QUORL_INSTANTIATE_REACTIVE(S)                                                      \
  template class ReactiveCircuit<S>;                                                       \
  template Status write_svg<S>(SharedCircuit<S>, std::string, bool, OuterLock&);           \
  template Status write_combined_svg<S>(SharedCircuit<S>, std::string, OuterLock&);

QUORL_INSTANTIATE_REACTIVE(LogProb)
QUORL_INSTANTIATE_REACTIVE(MaxProduct)
QUORL_INSTANTIATE_REACTIVE(Fuzzy)
QUORL_INSTANTIATE_REACTIVE(Boolean)
QUORL_INSTANTIATE_REACTIVE(ProbGradient)

}  // namespace quorl
