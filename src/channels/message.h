// ChannelMessage: one timestamped observation (lanes in probability form) on a named channel,
// and the channel ends that carry it.
//
//   send_value(sender, Vector{0.7}, std::nullopt);   // stamped with the wall clock
#pragma once

#include <optional>

#include "channels/channel.h"
#include "common/vector.h"

namespace quorl {

// ChannelMessage: one observation, lanes in probability form, and when it was made.
struct ChannelMessage {
  Vector value;
  double timestamp;
};

using MessageSender = Sender<ChannelMessage>;
using MessageReceiver = Receiver<ChannelMessage>;

// send_value sends one message, stamped with `timestamp` or else the clock; a channel without a
// receiver drops it silently.
void send_value(const MessageSender& sender, Vector value, std::optional<double> timestamp);

}  // namespace quorl
