/*
 * Finds the writer that feeds a source of a compiled runtime, either by the source's atom or by
 * its topic. Probability and boolean sources get one sender for their topic from the channel
 * manager. Density and number sources get a list of fan-out targets built from the runtime's
 * writer_targets. When nothing is found, the error text points the caller to
 * make_categorical_writer if the name belongs to a categorical source. Both functions are
 * instantiated once for each semiring listed by QUORL_FOR_EACH_SEMIRING.
 */
#include "language/writers.h"

#include <algorithm>
#include <optional>
#include <utility>
#include <vector>

#include "common/text.h"

namespace quorl {
namespace {

// The fan-out targets of a density or number source: one per comparison whose channel is
// registered, in compile order; the others are skipped.
template <class S>
std::vector<FanOutTarget> fan_out_targets(const Quorl<S>& runtime, const std::string& atom) {
  std::vector<FanOutTarget> targets;
  auto found = runtime.writer_targets.find(atom);
  // An atom with no writer_targets entry gets an empty list, so its writer is built with no
  // targets rather than failing.
  if (found == runtime.writer_targets.end()) return targets;
  for (const WriterTarget& target : found->second) {
    // resolve_target gives nothing for a comparison whose channel is not registered; such targets
    // are dropped, and the order of the rest is kept.
    if (std::optional<FanOutTarget> resolved = runtime.channel_manager.resolve_target(target)) {
      targets.push_back(std::move(*resolved));
    }
  }
  return targets;
}

// categorical_writer_note: what feeds a categorical source: "make_categorical_writer('{topic}')
// feeds it", said after a lookup that found no typed source.
std::string categorical_writer_note(const CategoricalSource& source) {
  return concatenate({"make_categorical_writer('", source.topic, "') feeds it"});
}

}  // namespace

template <class S>
Result<Writer> resolve_writer_targets(Quorl<S>& runtime, const std::string& atom) {
  // Sources are searched in order, and the first one whose atom matches decides the writer.
  for (const Source& source : runtime.sources) {
    if (source.atom != atom) continue;
    switch (source.dtype) {
      case DataType::kProbability:
        return ProbabilityWriter{runtime.channel_manager.get_or_create_sender(source.topic), runtime.value_size};
      case DataType::kBoolean: return BooleanWriter{runtime.channel_manager.get_or_create_sender(source.topic)};
      case DataType::kDensity: return DensityWriter{fan_out_targets(runtime, atom), runtime.value_size};
      case DataType::kNumber: return NumberWriter{fan_out_targets(runtime, atom), runtime.value_size};
      case DataType::kCategorical: break;  // categorical sources are kept apart, never among the typed sources
    }
    // Reached only through the kCategorical case, because every other case returns.
    panic("a categorical source among the typed sources: " + atom);
  }
  std::string message = "Source '" + atom + "' not found";
  // Only the first categorical source listing the atom adds a note, for example "Source 'heads'
  // not found; 'heads' is a category of the categorical source on '/coin':
  // make_categorical_writer('/coin') feeds it".
  for (const CategoricalSource& source : runtime.categorical_sources) {
    if (std::ranges::find(source.categories, atom) == source.categories.end()) continue;
    message += concatenate({"; '", atom, "' is a category of the categorical source on '", source.topic,
                            "': ", categorical_writer_note(source)});
    break;
  }
  return Error{ErrorKind::kRuntime, std::move(message)};
}

template <class S>
Result<Writer> resolve_topic_writer(Quorl<S>& runtime, const std::string& channel) {
  for (const Source& source : runtime.sources) {
    // The source is looked up again by its atom, so its writer is built the same way as a lookup
    // by atom.
    if (source.topic == channel) return resolve_writer_targets(runtime, source.atom);
  }
  std::string message = "No source with channel '" + channel + "' found";
  for (const CategoricalSource& source : runtime.categorical_sources) {
    if (source.topic != channel) continue;
    message +=
        concatenate({"; '", channel, "' is the topic of a categorical source: ", categorical_writer_note(source)});
    break;
  }
  return Error{ErrorKind::kRuntime, std::move(message)};
}

// Gives the explicit instantiations that let the templates above be defined in this file rather
// than in the header.
#define QUORL_INSTANTIATE_WRITERS(S)                                                \
  template Result<Writer> resolve_writer_targets<S>(Quorl<S>&, const std::string&); \
  template Result<Writer> resolve_topic_writer<S>(Quorl<S>&, const std::string&);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_WRITERS)

}  // namespace quorl
