// drain: the messages already queued on a channel, taken without waiting, for the C++ tests of
// the writers.
#pragma once

#include <chrono>
#include <optional>
#include <utility>
#include <vector>

#include "channels/channel.h"
#include "channels/message.h"

namespace quorl::testing {

inline std::vector<ChannelMessage> drain(MessageReceiver& receiver) {
  std::vector<ChannelMessage> messages;
  std::optional<ChannelMessage> message;
  while (receiver.receive_until(std::chrono::steady_clock::now(), message) == ReceiveStatus::kMessage) {
    messages.push_back(std::move(*message));
  }
  return messages;
}

}  // namespace quorl::testing
