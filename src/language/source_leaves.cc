#include "language/source_leaves.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "common/hash.h"
#include "language/names.h"

namespace quorl {

std::vector<Comparison> source_comparisons(const std::vector<Rule>& rules, std::string_view atom) {
  std::vector<Comparison> list;
  HashSet<std::string> names;
  const std::string canonical = canonical_atom(atom);
  for (const Rule& rule : rules) {
    for (const Comparison& comparison : rule.comparisons) {
      std::optional<Comparison> candidate;
      if (comparison.has_variables) {
        candidate = ground_comparison(comparison, atom);
      } else if (canonical_atom(comparison.atom) == canonical) {
        candidate = comparison;
      }
      if (candidate && names.insert(candidate->name).second) list.push_back(std::move(*candidate));
    }
  }
  return list;
}

namespace {

// add_fed_pair adds the leaf `name` at 0.0 and its twin at 1.0, `lanes` lanes each, and the
// listener that feeds both from `channel`.
template <class S>
Status add_fed_pair(ChannelManager<S>& manager, const std::string& name, std::size_t lanes,
                    const std::string& channel) {
  const std::uint32_t leaf = manager.add_named_leaf(name, Vector::filled(lanes, 0.0));
  const std::uint32_t twin = manager.add_named_leaf("-" + name, Vector::filled(lanes, 1.0));
  return manager.spawn_listener(leaf, twin, channel);
}

}  // namespace

template <class S>
Status setup_source_leaves(Quorl<S>& runtime, const Source& source) {
  switch (source.dtype) {
    case DataType::kProbability:
    case DataType::kBoolean:
      return add_fed_pair(runtime.channel_manager, source.atom, runtime.value_size, source.topic);
    case DataType::kDensity:
    case DataType::kNumber: {
      // The source's own topic gets no channel: writers reach it through its comparisons.
      std::vector<WriterTarget> targets;
      for (Comparison& comparison : source_comparisons(runtime.rules, source.atom)) {
        // A comparison leaf starts with one lane whatever the runtime's lane count: it takes
        // the lane count of the first value written to it.
        QUORL_TRY(add_fed_pair(runtime.channel_manager, comparison.name, 1, comparison.name));
        targets.push_back(WriterTarget{comparison.threshold, comparison.op == '>', std::move(comparison.name)});
      }
      runtime.writer_targets.insert_or_assign(source.atom, std::move(targets));
      return {};
    }
    case DataType::kCategorical: break;  // categorical sources are never sources of this kind
  }
  return {};
}

template <class S>
Status setup_categorical_readers(Quorl<S>& runtime, const CategoricalSource& source) {
  std::vector<std::uint32_t> leaves;
  leaves.reserve(source.categories.size());
  for (const std::string& category : source.categories) {
    leaves.push_back(runtime.channel_manager.add_named_leaf(category, Vector::filled(runtime.value_size, 0.0)));
  }
  return runtime.channel_manager.spawn_categorical_reader(source.topic, std::move(leaves));
}

#define QUORL_INSTANTIATE_SOURCE_LEAVES(S)                          \
  template Status setup_source_leaves<S>(Quorl<S>&, const Source&); \
  template Status setup_categorical_readers<S>(Quorl<S>&, const CategoricalSource&);
QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_SOURCE_LEAVES)
#undef QUORL_INSTANTIATE_SOURCE_LEAVES

}  // namespace quorl
