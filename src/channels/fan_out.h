// The writers: the records that feed a source's channels, one per kind of source, each holding
// only senders, so that a writer outlives the runtime it came from. The fan-out writers (density
// and number) send one observation to the channels of every threshold comparison of a source, as
// a probability of lying below or above its threshold.
//
//   send_number({{50.0, true, hot}}, Vector{61.0}, std::nullopt);   // sends {1.0} on `hot`
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "channels/distribution.h"
#include "channels/message.h"
#include "common/error.h"
#include "common/vector.h"

namespace quorl {

// WriterTarget: one threshold comparison of a density or number source, as compiled.
struct WriterTarget {
  double threshold;
  bool greater;         // the comparison is ">"
  std::string channel;  // the comparison's generated name, its listener's channel
};

// A threshold comparison resolved for a writer: the comparison's channel and its threshold.
struct FanOutTarget {
  double threshold;
  bool greater;  // the comparison is ">"
  MessageSender sender;
};

// The writer of each kind of source. A probability or boolean writer sends on its source's
// channel; a density or number writer on the channel of every comparison of its source. The
// writers of lanes also hold the runtime's lane count, which the values they take must fit.
struct ProbabilityWriter {
  MessageSender sender;
  std::size_t value_size;
};
struct DensityWriter {
  std::vector<FanOutTarget> targets;
  std::size_t value_size;
};
struct NumberWriter {
  std::vector<FanOutTarget> targets;
  std::size_t value_size;
};
struct BooleanWriter {
  MessageSender sender;
};
// A categorical writer also holds the number of categories and the lanes per category that the
// source's reader cuts each message into.
struct CategoricalWriter {
  MessageSender sender;
  std::size_t n_categories;
  std::size_t value_size;
};

// Writer: what the writer factories give; each alternative becomes the Python writer of its kind.
using Writer = std::variant<ProbabilityWriter, DensityWriter, NumberWriter, BooleanWriter, CategoricalWriter>;

// send_density sends, per target in order, the CDF at its threshold ("<") or 1 - CDF (">"),
// all stamped with one time: `timestamp`, else one reading of the clock made first. A target
// whose channel has no receiver drops its message and the next one follows; the result counts
// the targets whose channels took theirs.
std::size_t send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                         std::optional<double> timestamp);
// send_number sends, per target in order, 1.0 in each lane where the value is strictly above
// (">") or below ("<") the threshold and 0.0 elsewhere, all with one time; the result as above.
std::size_t send_number(const std::vector<FanOutTarget>& targets, const Vector& values,
                        std::optional<double> timestamp);

// reached is the outcome of a write that `delivered` says whether a receiving thread took: the
// refusal of one that none took, whose value would go nowhere (ErrorKind::kRuntime). A channel's
// receiving thread ends once nothing can read its circuit: the runtime and every circuit handle
// taken from it are gone (see channels/audience.h).
Status reached(bool delivered);

}  // namespace quorl
