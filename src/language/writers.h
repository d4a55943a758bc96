// Writer resolution: the writer that feeds a typed source of a runtime, found by its atom. A
// writer holds only senders (no runtime, no circuit), so it outlives its runtime.
//
//   // runtime: a locked Quorl<LogProb> compiled from `burglary <- source("/b", Probability). ...`
//   Result<Writer> writer = resolve_writer_targets(runtime, "burglary");   // ProbabilityWriterSpec
#pragma once

#include <string>
#include <variant>
#include <vector>

#include "channels/fan_out.h"
#include "channels/manager.h"
#include "channels/message.h"
#include "common/error.h"
#include "language/quorl.h"

namespace quorl {

struct ProbabilityWriterSpec {
  MessageSender sender;
};
struct DensityWriterSpec {
  std::vector<FanOutTarget> targets;
};
struct NumberWriterSpec {
  std::vector<FanOutTarget> targets;
};
struct BooleanWriterSpec {
  MessageSender sender;
};

// Writer: what the writer factories give; each alternative becomes the Python writer of its kind.
using Writer = std::variant<ProbabilityWriterSpec, DensityWriterSpec, NumberWriterSpec, BooleanWriterSpec,
                            CategoricalWriterSpec>;

// resolve_writer_targets gives the writer of the first source whose atom is `atom` (compared
// byte for byte), or the error "Source '{atom}' not found". Density and number writers get one
// fan-out target per registered comparison channel, in compile order. Runs under the runtime lock.
template <class S>
Result<Writer> resolve_writer_targets(Quorl<S>& runtime, const std::string& atom);

}  // namespace quorl
