// Writer resolution: the writer (see channels/fan_out.h) that feeds a typed source of a runtime,
// found by its atom. A writer holds only senders (no runtime, no circuit), so it outlives its
// runtime.
//
//   // runtime: a locked Quorl<LogProb> compiled from `burglary <- source("/b", Probability). ...`
//   Result<Writer> writer = resolve_writer_targets(runtime, "burglary");   // a ProbabilityWriter
#pragma once

#include <string>

#include "channels/fan_out.h"
#include "common/error.h"
#include "language/quorl.h"

namespace quorl {

// resolve_writer_targets gives the writer of the first source whose atom is `atom` (compared
// byte for byte), or the error "Source '{atom}' not found", which for a category of a categorical
// source goes on to name make_categorical_writer and that source's topic. Density and number
// writers get one fan-out target per registered comparison channel, in compile order; the writers
// of lanes get the runtime's value_size. Runs under the runtime lock.
template <class S>
Result<Writer> resolve_writer_targets(Quorl<S>& runtime, const std::string& atom);

// resolve_topic_writer gives resolve_writer_targets of the first source whose topic is `channel`,
// or the error "No source with channel '{channel}' found", which for a categorical source's topic
// goes on to name make_categorical_writer. Runs under the runtime lock.
template <class S>
Result<Writer> resolve_topic_writer(Quorl<S>& runtime, const std::string& channel);

}  // namespace quorl
