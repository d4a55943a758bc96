// Sending one density or number observation to every comparison of a source, all with one time
// stamp.
#include "channels/fan_out.h"

#include <cstddef>
#include <utility>

#include "common/clock.h"

namespace quorl {
namespace {

// Turns each lane's probability of lying below into that of lying above: 0.3 becomes 0.7.
Vector complement_of(const Vector& value) {
  return value.map([](double p) { return 1.0 - p; });
}

}  // namespace

std::size_t send_density(const std::vector<FanOutTarget>& targets, const Distribution& distribution,
                         std::optional<double> timestamp) {
  // The clock is read once, before any send, so every comparison of one observation carries the
  // same stamp.
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  std::size_t delivered = 0;
  for (const FanOutTarget& target : targets) {
    Vector value = distribution.cdf(target.threshold);
    if (target.greater) value = complement_of(value);
    // send hands the message back only when the receiver is gone, so an empty result counts as
    // delivered.
    if (!target.sender.send(ChannelMessage{std::move(value), stamp})) ++delivered;
  }
  return delivered;
}

std::size_t send_number(const std::vector<FanOutTarget>& targets, const Vector& values,
                        std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  std::size_t delivered = 0;
  for (const FanOutTarget& target : targets) {
    const double threshold = target.threshold;
    // Strict comparisons: with threshold 50, the value 61 gives 1.0 for ">" and 0.0 for "<", and
    // exactly 50 gives 0.0 for both.
    Vector value = target.greater ? values.map([threshold](double v) { return v > threshold ? 1.0 : 0.0; })
                                  : values.map([threshold](double v) { return v < threshold ? 1.0 : 0.0; });
    if (!target.sender.send(ChannelMessage{std::move(value), stamp})) ++delivered;
  }
  return delivered;
}

// An empty Status is success; a write that reached nothing becomes a runtime error telling the
// caller to make a new writer.
Status reached(bool delivered) {
  if (delivered) return {};
  return Error{ErrorKind::kRuntime,
               "the value reaches nothing: no thread receives this writer's channel any more (they end once its Quorl "
               "and every ReactiveCircuit taken from it are gone, or when its circuit broke); make a new writer from "
               "a compiled Quorl"};
}

}  // namespace quorl
