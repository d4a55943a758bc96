/*
 * Closes every channel registered here once the audience is destroyed, and prunes channels already
 * gone whenever one is added.
 */
#include "channels/audience.h"

#include <utility>

namespace quorl {

CircuitAudience::~CircuitAudience() {
  // close on a channel that is already gone finds nothing to lock and returns, so expired entries
  // need no check here.
  for (const ChannelCloser<ChannelMessage>& channel : channels_) channel.close();
}

void CircuitAudience::add(ChannelCloser<ChannelMessage> channel) {
  // Without this pruning, the vector would keep one dead entry for every receiver whose channel
  // ended while the audience lived.
  std::erase_if(channels_, [](const ChannelCloser<ChannelMessage>& held) { return held.expired(); });
  channels_.push_back(std::move(channel));
}

}  // namespace quorl
