#include "language/quorl.h"

namespace quorl {
namespace {

// Holds `outer` released for its scope; it is taken back also when a stop unwinds.
class ReleasedOuterLock {
 public:
  explicit ReleasedOuterLock(OuterLock& outer) : outer_(outer) { outer_.release(); }
  ~ReleasedOuterLock() { outer_.reacquire(); }
  ReleasedOuterLock(const ReleasedOuterLock&) = delete;
  ReleasedOuterLock& operator=(const ReleasedOuterLock&) = delete;

 private:
  OuterLock& outer_;
};

}  // namespace

SharedVectorHandle add_timed_writer(AnyQuorl runtime, const std::string& channel, double frequency,
                                    OuterLock& outer) {
  if (Result<Period> period = period_of(frequency); !period) panic(period.error().message);
  ReleasedOuterLock released(outer);
  return std::visit(
      [&](const auto& shared) {
        auto quorl = shared->lock();
        return quorl->channel_manager.add_timed_writer(channel, frequency);
      },
      runtime);
}

}  // namespace quorl
