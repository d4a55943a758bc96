// FailingAllocation: makes one allocation of the calling thread fail, so that a test can walk an
// operation through every allocation it makes and check what each failure leaves behind. This
// binary replaces operator new for it; other threads allocate as usual.
//
//   for (std::size_t n = 0;; ++n) {
//     FailingAllocation failing(n);   // the n-th allocation from here on throws std::bad_alloc
//     Status status = circuit.add_products(rows, "/t");
//     if (!failing.struck()) break;     // the operation made fewer than n + 1 allocations
//   }
#pragma once

#include <cstddef>

namespace quorl::testing {

class FailingAllocation {
 public:
  // Allocation number `n` (0 for the next) of this thread throws std::bad_alloc, once.
  explicit FailingAllocation(std::size_t n);
  // Allocations succeed again.
  ~FailingAllocation();
  FailingAllocation(const FailingAllocation&) = delete;
  FailingAllocation& operator=(const FailingAllocation&) = delete;

  // struck says whether the failing allocation was reached.
  bool struck() const;
};

}  // namespace quorl::testing
