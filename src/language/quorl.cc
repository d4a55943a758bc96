#include "language/quorl.h"

#include "channels/timed_writer.h"
#include "common/error.h"

namespace quorl {

SharedVectorHandle add_timed_writer(AnyQuorl runtime, const std::string& channel, double frequency, OuterLock& outer) {
  if (Result<Period> period = period_of(frequency); !period) panic(period.error().message);
  Result<SharedVectorHandle> added = [&] {
    OuterRelease released(outer);
    return std::visit(
        [&](const auto& shared) {
          auto quorl = shared->lock();
          return quorl->channel_manager.add_timed_writer(channel, frequency);
        },
        runtime);
  }();
  // A refused start stops here, with the runtime lock released and so left usable.
  if (!added) panic(added.error().message);
  return std::move(added).value();
}

}  // namespace quorl
