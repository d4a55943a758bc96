// The fan-out writers: density and number writers send one observation to the channels of every
// threshold comparison of a source, as a probability of lying below or above its threshold.
//
//   send_number({{50.0, true, hot}}, Vector{61.0}, std::nullopt);   // sends {1.0} on `hot`
#pragma once

#include <optional>
#include <vector>

#include "channels/distribution.h"
#include "channels/message.h"
#include "common/vector.h"

namespace quorl {

// A threshold comparison resolved for a writer: the comparison's channel and its threshold.
struct FanOutTarget {
  double threshold;
  bool greater;  // the comparison is ">"
  MessageSender sender;
};

// send_density sends, per target in order, the CDF at its threshold ("<") or 1 - CDF (">"),
// all stamped with one time: `timestamp`, else one reading of the clock made first.
void send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                  std::optional<double> timestamp);
// send_number sends, per target in order, 1.0 in each lane where the value is strictly above
// (">") or below ("<") the threshold and 0.0 elsewhere, all with one time.
void send_number(const std::vector<FanOutTarget>& targets, const Vector& values, std::optional<double> timestamp);

}  // namespace quorl
