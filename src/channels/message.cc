// Sending one observation, stamped with the given time or the wall clock, and the bound of a
// channel of observations.
#include "channels/message.h"

#include <utility>

#include "circuit/leaf.h"
#include "common/clock.h"

namespace quorl {

void ChannelBound<ChannelMessage>::fold(ChannelMessage& oldest, ChannelMessage& next) {
  std::vector<double> times = std::move(oldest.superseded);
  if (!values_identical(oldest.value, next.value)) times.push_back(oldest.timestamp);
  times.insert(times.end(), next.superseded.begin(), next.superseded.end());
  if (times.size() > kSupersededTimes) {
    // Dropped in halves, so that a long run of folds moves each time a bounded number of times.
    const std::size_t keep = kSupersededTimes / 2;
    times.erase(times.begin(), times.end() - static_cast<std::ptrdiff_t>(keep));
  }
  next.superseded = std::move(times);
}

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  sender.send(ChannelMessage{std::move(value), stamp});
}

}  // namespace quorl
