#include "common/worker_pool.h"

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <new>
#include <thread>

#include <tbb/global_control.h>

namespace quorl {
namespace {

// The state is atomics alone, which a child inherits whole whatever the parent's threads were
// doing; a lock or a condition variable could be inherited held, or with waiters that do not
// exist in the child.
std::atomic<std::size_t> open_sections{0};
// Set by a fork from its prepare handler to its end; it also keeps two forks of two threads apart.
std::atomic<bool> forking{false};
// Whether a section was entered since the workers were last joined: only then may workers exist.
std::atomic<bool> started{false};
// False in a process forked while the workers could not be joined, and in its children.
std::atomic<bool> usable{true};
// Whether the fork under way joined the workers (or found none); only the forking thread uses it.
bool joined = false;

// pause waits a little: a fork waits for sections of at most one update, a section for a fork;
// both are rare enough that polling costs nothing, and polling needs no lock.
void pause(unsigned& rounds) {
  if (++rounds < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

void before_fork() {
  unsigned rounds = 0;
  for (bool expected = false; !forking.compare_exchange_weak(expected, true); expected = false) pause(rounds);
  for (rounds = 0; open_sections.load() != 0;) pause(rounds);
  joined = !started.load();
  if (!joined && usable.load()) {
    // Fails, changing nothing that the next section would not start again, when another living
    // thread holds the pool (each thread that used it does until it ends).
    tbb::task_scheduler_handle handle{tbb::attach{}};
    joined = tbb::finalize(handle, std::nothrow);
    if (joined) started.store(false);
  }
}

void after_fork_in_parent() { forking.store(false); }

void after_fork_in_child() {
  if (!joined) usable.store(false);
  // A section that saw the fork and was stepping back may have been counted at the fork; the
  // child's one thread holds none.
  open_sections.store(0);
  forking.store(false);
}

// Registered when the library is loaded, before any section. Should the registration be refused,
// forks are left alone, as they were before.
[[maybe_unused]] const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

PoolSection::PoolSection(bool wanted) {
  if (!wanted || !usable.load(std::memory_order_relaxed)) return;
  // Either the fork sees this section open, and waits for it, or the section sees the fork and
  // steps back until it is over: both sides write, then read the other's flag, all sequentially
  // consistent.
  for (unsigned rounds = 0;;) {
    open_sections.fetch_add(1);
    if (!forking.load()) break;
    open_sections.fetch_sub(1);
    while (forking.load()) pause(rounds);
  }
  if (!started.load(std::memory_order_relaxed)) started.store(true);
  entered_ = true;
}

PoolSection::~PoolSection() {
  if (entered_) open_sections.fetch_sub(1);
}

}  // namespace quorl
