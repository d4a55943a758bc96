// CircuitAudience: whoever can still read a runtime's circuit, and the receiving channels that
// feed it.
//
// A runtime's manager holds the audience, and so does every circuit handle taken from the runtime
// (a Python ReactiveCircuit). When the last of them lets go, nothing could ever read what the
// receiving threads apply, so every channel registered here is closed: its thread ends and
// releases the circuit, and a write to it fails, where it would feed a circuit that nobody reads.
//
//   auto audience = std::make_shared<CircuitAudience>();
//   audience->add(ChannelCloser<ChannelMessage>(receiver));   // before the receiver goes to its thread
#pragma once

#include <vector>

#include "channels/channel.h"
#include "channels/message.h"

namespace quorl {

class CircuitAudience {
 public:
  CircuitAudience() = default;
  CircuitAudience(const CircuitAudience&) = delete;
  CircuitAudience& operator=(const CircuitAudience&) = delete;
  // Closes every channel added that is still there.
  ~CircuitAudience();

  // add registers a receiving channel, forgetting those that are gone. Its holders add under the
  // runtime lock, so one at a time.
  void add(ChannelCloser<ChannelMessage> channel);

 private:
  std::vector<ChannelCloser<ChannelMessage>> channels_;
};

}  // namespace quorl
