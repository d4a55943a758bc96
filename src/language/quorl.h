// Quorl: the runtime record of one compiled model.
//
// It holds the parsed statements, the channel manager (with the shared circuit, the channels,
// the receiving threads and the timed writers), the writer targets of every density or number
// source, the parameter groups of the rules' cause leaves, the lane count and the compile's
// warnings. It lives in a
// shared mutex, the runtime lock, owned by the Python `Quorl` object.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "channels/manager.h"
#include "circuit/semiring.h"
#include "common/hash.h"
#include "common/mutex.h"
#include "language/concepts.h"
#include "language/parameter_groups.h"

namespace quorl {

// A Quorl can be neither copied nor moved, as its channel manager cannot: the compile driver
// builds it in place, in its shared block (std::make_shared<Mutex<Quorl<S>>>()), and fills it
// there.
template <class S>
struct Quorl {
  std::vector<Rule> rules;
  std::vector<Source> sources;  // never categorical
  std::vector<CategoricalSource> categorical_sources;
  std::vector<Target> targets;  // only the first is compiled
  ChannelManager<S> channel_manager;
  // Per atom of a density or number source, its threshold comparisons.
  HashMap<std::string, std::vector<WriterTarget>> writer_targets;
  ParameterGroups parameter_groups;
  std::size_t value_size = 1;
  // One line per model text that no parser took, then per source left without data, in the
  // order found; the caller reports them.
  std::vector<std::string> warnings;
};

// A runtime shared between its holders, guarded by the runtime lock.
template <class S>
using SharedQuorl = std::shared_ptr<Mutex<Quorl<S>>>;

// AnyQuorl: a runtime of any semiring; the alternative's position is the semiring's tag.
using AnyQuorl = PerSemiring<SharedQuorl>;

}  // namespace quorl
