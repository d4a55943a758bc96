#include "language/writers.h"

#include <optional>
#include <utility>
#include <vector>

namespace quorl {
namespace {

// The fan-out targets of a density or number source: one per comparison whose channel is
// registered, in compile order; the others are skipped.
template <class S>
std::vector<FanOutTarget> fan_out_targets(const Quorl<S>& runtime, const std::string& atom) {
  std::vector<FanOutTarget> targets;
  auto found = runtime.writer_targets.find(atom);
  if (found == runtime.writer_targets.end()) return targets;
  for (const WriterTarget& target : found->second) {
    if (std::optional<FanOutTarget> resolved = runtime.channel_manager.resolve_target(target)) {
      targets.push_back(std::move(*resolved));
    }
  }
  return targets;
}

}  // namespace

template <class S>
Result<Writer> resolve_writer_targets(Quorl<S>& runtime, const std::string& atom) {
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
    panic("a categorical source among the typed sources: " + atom);
  }
  return Error{ErrorKind::kRuntime, "Source '" + atom + "' not found"};
}

#define QUORL_INSTANTIATE_WRITERS(S) template Result<Writer> resolve_writer_targets<S>(Quorl<S>&, const std::string&);

QUORL_FOR_EACH_SEMIRING(QUORL_INSTANTIATE_WRITERS)

}  // namespace quorl
