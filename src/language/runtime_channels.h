// What Python code may attach to the channels of a compiled runtime: a reader takes a channel that
// nothing receives on yet and a leaf of the circuit; a timed writer takes a channel that something
// receives on, and starts from what that receiver's leaves hold, so that it changes nothing until
// its value is set. Both run under the runtime lock.
//
//   Status read = start_reader(runtime, 3, "/mine", false);       // refused on "/s/burglary"
//   Result<TimedStart> start = timed_writer_start(runtime, "/s/burglary");   // burglary's value
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "channels/shared_vector.h"
#include "common/error.h"
#include "common/outer_lock.h"
#include "common/vector.h"
#include "language/quorl.h"

namespace quorl {

// start_reader starts a thread that applies what arrives on `channel` to leaf `leaf` (1 - value
// when `invert`). A leaf past the circuit's is refused (ErrorKind::kIndexOutOfRange), and so is a
// channel that a thread receives on already (ErrorKind::kRuntime, naming the channel and that
// receiver): a second receiver would take the channel from the first. A thread the system refuses
// gives its stop (ErrorKind::kStop). A refusal changes nothing.
template <class S>
Status start_reader(Quorl<S>& runtime, std::uint32_t leaf, const std::string& channel, bool invert);

// TimedStart: what a timed writer on a channel starts from, and what the channel takes: the
// columns of `categories` categories, `lanes` lanes each, on a categorical source's topic, else
// (categories 0) the `lanes` lanes of one leaf, or one lane for every lane.
struct TimedStart {
  Vector initial;
  std::size_t lanes = 1;
  std::size_t categories = 0;
};

// timed_writer_start gives the TimedStart of a timed writer on `channel`: the value the leaves of
// its receiver hold now (ChannelManager::fed_value). A channel nothing receives on is refused
// (ErrorKind::kRuntime, naming it; for the topic of a Number or Density source, naming the writer
// that feeds it), since whatever a writer sent there would be lost.
template <class S>
Result<TimedStart> timed_writer_start(Quorl<S>& runtime, const std::string& channel);

// TimedChannel: the shared vector of a new timed writer, with what its channel takes.
struct TimedChannel {
  SharedVectorHandle shared;
  std::size_t lanes = 1;
  std::size_t categories = 0;
};

// add_timed_writer starts a timed writer on `channel` of the runtime, from its timed_writer_start,
// and returns its shared vector. A frequency without a period stops at once, before anything is
// registered. Otherwise it releases `outer` (the caller's interpreter lock), takes the runtime
// lock, lets the runtime's channel manager start the writer, and takes `outer` back after the
// runtime lock is released. A channel nothing reads is refused as timed_writer_start says, and a
// writer thread the system refuses gives its stop (ErrorKind::kStop), which the caller raises
// with no lock held; either way nothing was registered.
Result<TimedChannel> add_timed_writer(AnyQuorl runtime, const std::string& channel, double frequency, OuterLock& outer);

}  // namespace quorl
