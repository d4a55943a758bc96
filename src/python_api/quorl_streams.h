// Readers and timed writers of the Python class Quorl: `read` feeds one leaf from a channel
// registered anew, `make_timed_writer` resends a SharedVector on a channel at a fixed rate, and
// `stop_timed_writers` stops and joins them. Their method-table entries are made in quorl.cc.
//
//   constexpr MethodSpec entry = method<kRead, &read_channel>();
#pragma once

#include <cstdint>
#include <string>

#include "common/error.h"
#include "python_api/quorl.h"
#include "python_api/ref.h"
#include "python_api/signature.h"
#include "python_api/value_checks.h"

namespace quorl::python {

// read_channel (the method `read`) starts a thread that applies what arrives on `channel` (or
// its complement, `invert`) to leaf `receiver_idx`. A leaf past the circuit's raises IndexError;
// a channel that a thread receives on already (a source's topic, a comparison's, an earlier
// read's) raises RuntimeError naming it, and that thread keeps it.
Status read_channel(QuorlObject& self, std::uint32_t receiver_idx, std::string channel, bool invert);
// make_timed_writer starts a writer resending a new SharedVector on `channel`, `frequency`
// times a second; a frequency without a period is refused before anything is registered. The
// SharedVector starts as what the channel's receiver holds now, so the first sends change
// nothing, and its `set` takes what the channel takes: a categorical source's rows, else the
// lanes of one leaf. A channel nothing reads raises RuntimeError naming it.
Ref make_timed_writer(QuorlObject& self, std::string channel, Frequency frequency);
// stop_timed_writers stops and joins every timed writer, then gives the first failure.
Status stop_timed_writers(QuorlObject& self);

inline constexpr auto kRead = instance_method("Quorl", "read", "receiver_idx", "channel", "invert");
inline constexpr auto kMakeTimedWriter = instance_method("Quorl", "make_timed_writer", "channel", "frequency");
inline constexpr auto kStopTimedWriters = instance_method("Quorl", "stop_timed_writers");

}  // namespace quorl::python
