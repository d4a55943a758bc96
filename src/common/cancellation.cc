/*
 * Implements cancellation with one mutex ordering cancel() against registering and unregistering,
 * so an interrupt never runs after its Interrupt is destroyed.
 */
#include "common/cancellation.h"

#include <utility>

#include "common/error.h"

namespace quorl {

void Cancellation::cancel() {
  const std::lock_guard<std::mutex> lock(mutex_);
  // The exchange lets only the first call reach the interrupt, which runs while the lock is held.
  if (cancelled_.exchange(true, std::memory_order_acq_rel)) return;
  if (interrupt_ != nullptr) (*interrupt_)();
}

Cancellation::Interrupt::Interrupt(const Cancellation& cancellation, std::function<void()> interrupt)
    : cancellation_(cancellation), interrupt_(std::move(interrupt)) {
  const std::lock_guard<std::mutex> lock(cancellation_.mutex_);
  if (cancellation_.interrupt_ != nullptr) panic("a Cancellation holds one interrupt at a time");
  cancellation_.interrupt_ = &interrupt_;
  // A request made earlier will never call this interrupt again, so it runs now.
  if (cancellation_.cancelled()) interrupt_();
}

Cancellation::Interrupt::~Interrupt() {
  // Taking the lock first waits for a cancel() that is running this interrupt.
  const std::lock_guard<std::mutex> lock(cancellation_.mutex_);
  cancellation_.interrupt_ = nullptr;
}

}  // namespace quorl
