#include "common/process_stamp.h"

#include <pthread.h>

#include <atomic>

namespace quorl {
namespace {

// The number of forks between the first process that loaded the library and this one: each
// child bumps its copy, the parent keeps its own.
std::atomic<std::uint64_t> generation{0};

void enter_child() { generation.fetch_add(1, std::memory_order_relaxed); }

// Registered when the library is loaded, before any stamp exists. Should the registration be
// refused, stamps never go stale, which is how the system behaved without them.
[[maybe_unused]] const int registered = pthread_atfork(nullptr, nullptr, &enter_child);

}  // namespace

std::uint64_t process_generation() { return generation.load(std::memory_order_relaxed); }

ProcessStamp::ProcessStamp() : generation_(process_generation()) {}

bool ProcessStamp::current() const { return generation_ == process_generation(); }

}  // namespace quorl
