// The replacement of the global operator new (and its delete) behind FailingAllocation: malloc
// and free, with a countdown per thread. The array and nothrow forms are replaced too, so that
// every form pairs with this delete, a sanitizer's runtime included.
#include "failing_allocation.h"

#include <cstdlib>
#include <new>

namespace quorl::testing {
namespace {

// Per thread: the allocations left before the failing one, and whether it came. Trivial thread
// locals: reading them allocates nothing.
thread_local bool armed = false;
thread_local std::size_t left = 0;
thread_local bool struck_here = false;

void* allocate(std::size_t size) {
  if (armed) {
    if (left == 0) {
      armed = false;
      struck_here = true;
      throw std::bad_alloc();
    }
    --left;
  }
  if (void* memory = std::malloc(size == 0 ? 1 : size)) return memory;
  throw std::bad_alloc();
}

void* allocate_or_null(std::size_t size) noexcept {
  try {
    return allocate(size);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // namespace

FailingAllocation::FailingAllocation(std::size_t n) {
  left = n;
  struck_here = false;
  armed = true;
}

FailingAllocation::~FailingAllocation() { armed = false; }

bool FailingAllocation::struck() const { return struck_here; }

}  // namespace quorl::testing

void* operator new(std::size_t size) { return quorl::testing::allocate(size); }
void* operator new[](std::size_t size) { return quorl::testing::allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return quorl::testing::allocate_or_null(size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return quorl::testing::allocate_or_null(size);
}
void operator delete(void* memory) noexcept { std::free(memory); }
void operator delete[](void* memory) noexcept { std::free(memory); }
void operator delete(void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete[](void* memory, std::size_t) noexcept { std::free(memory); }
void operator delete(void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
void operator delete[](void* memory, const std::nothrow_t&) noexcept { std::free(memory); }
