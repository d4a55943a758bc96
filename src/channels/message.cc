// Sending one observation, stamped with the given time or the wall clock.
#include "channels/message.h"

#include <utility>

#include "common/clock.h"

namespace quorl {

void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp) {
  const double stamp = timestamp ? *timestamp : unix_timestamp();
  sender.send(ChannelMessage{std::move(value), stamp});
}

}  // namespace quorl
