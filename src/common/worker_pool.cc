#include "common/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <new>
#include <optional>

#include <tbb/global_control.h>

#include "common/fork_gate.h"

namespace quorl {
namespace {

// The state is atomics alone (see ForkGate), which a child inherits whole.
constinit ForkGate gate;
// Whether a section was entered since the workers were last joined: only then may workers exist.
std::atomic<bool> started{false};
// False in a process forked while the workers could not be joined, and in its children.
std::atomic<bool> usable{true};
// Whether the fork under way joined the workers (or found none); only the forking thread uses it.
bool joined = false;

void before_fork() {
  // A fork waits for sections of at most one update.
  static_cast<void>(gate.close_for_fork(std::nullopt));
  joined = !started.load();
  if (!joined && usable.load()) {
    // Fails, changing nothing that the next section would not start again, when another living
    // thread holds the pool (each thread that used it does until it ends).
    tbb::task_scheduler_handle handle{tbb::attach{}};
    joined = tbb::finalize(handle, std::nothrow);
    if (joined) started.store(false);
  }
}

void after_fork_in_parent() { gate.reopen(); }

void after_fork_in_child() {
  if (!joined) usable.store(false);
  gate.reopen_in_child();
}

// Registered when the library is loaded, before any section. Should the registration be refused,
// forks are left alone, as they were before.
[[maybe_unused]] const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

PoolSection::PoolSection(bool wanted) {
  if (!wanted || !usable.load(std::memory_order_relaxed)) return;
  gate.enter();
  if (!started.load(std::memory_order_relaxed)) started.store(true);
  entered_ = true;
}

PoolSection::~PoolSection() {
  if (entered_) gate.leave();
}

}  // namespace quorl
