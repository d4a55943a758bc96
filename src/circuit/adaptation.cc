// ReactiveCircuit's frequency adaptation (declared in circuit/reactive.h).
#include "circuit/reactive.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "circuit/semiring.h"
#include "common/error.h"
#include "common/standard_output.h"
#include "tracking/clustering.h"

namespace quorl {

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
  const bool first = leaf_bins_.empty();
  // The moves keep their own record of which nodes read a leaf; the dependents are rebuilt once.
  LeafReaders readers = leaf_readers();
  // Every lowering marks all children of the node it lowers from: the children of a node that
  // many leaves leave are marked once instead of once per leaf: before the next raise (which
  // lets new nodes read the memories of a node's children as they stand) and at the end.
  readers.defer_child_marks = true;
  auto mark_deferred = [&] {
    std::sort(readers.lowered_from.begin(), readers.lowered_from.end());
    readers.lowered_from.erase(std::unique(readers.lowered_from.begin(), readers.lowered_from.end()),
                               readers.lowered_from.end());
    for (std::uint32_t n : readers.lowered_from) {
      if (structure_.contains_node(n)) mark_children(n);
    }
    readers.lowered_from.clear();
  };
  for (std::size_t i = 0; i < levels.size(); ++i) {
    // On later adaptations a leaf added since the last one has no recorded level and stays put.
    std::size_t level = first ? 0 : i < leaf_bins_.size() ? leaf_bins_[i] : levels[i];
    const auto leaf = static_cast<std::uint32_t>(i);
    for (; level < levels[i]; ++level) {
      if (Status moved = lower_leaf(leaf, readers); !moved) panic(moved.error().message);
    }
    if (level > levels[i]) mark_deferred();
    for (; level > levels[i]; --level) {
      if (Status moved = raise_leaf(leaf, readers); !moved) panic(moved.error().message);
    }
  }
  mark_deferred();
  rebuild_dependents();
  leaf_bins_ = levels;
  return levels;
}

#define QUORL_INSTANTIATE_ADAPTATION(S) \
  template std::vector<std::size_t> ReactiveCircuit<S>::adapt(double, std::uint64_t);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_ADAPTATION)

}  // namespace quorl
