// Sending one density or number observation to every comparison of a source, all with one time
// stamp.
#include "channels/fan_out.h"

#include <utility>

#include "common/clock.h"

namespace quorl {
namespace {

Vector complement_of(const Vector& value) {
  return value.map([](double p) { return 1.0 - p; });
}

}  // namespace

void send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                  std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  for (const FanOutTarget& target : targets) {
    Vector value = distribution.cdf(target.threshold);
    if (target.greater) value = complement_of(value);
    target.sender.send(ChannelMessage{std::move(value), stamp});
  }
}

void send_number(const std::vector<FanOutTarget>& targets, const Vector& values, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  for (const FanOutTarget& target : targets) {
    const double threshold = target.threshold;
    Vector value = target.greater ? values.map([threshold](double v) { return v > threshold ? 1.0 : 0.0; })
                                  : values.map([threshold](double v) { return v < threshold ? 1.0 : 0.0; });
    target.sender.send(ChannelMessage{std::move(value), stamp});
  }
}

}  // namespace quorl
