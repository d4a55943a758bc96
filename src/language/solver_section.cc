#include "language/solver_section.h"

#include <pthread.h>

#include <atomic>

#include "common/fork_gate.h"

namespace quorl {
namespace {

constinit ForkGate gate;
// Set in a process forked while a section was open, and so in its children.
std::atomic<bool> inherited_open{false};
// Whether the fork under way left a section open; only the forking thread uses it.
bool left_open = false;

void before_fork() { left_open = !gate.close_for_fork(kSolverForkWait); }

void after_fork_in_parent() { gate.reopen(); }

void after_fork_in_child() {
  if (left_open) inherited_open.store(true);
  gate.reopen_in_child();
}

// Registered when the library is loaded, before any section. Should the registration be refused,
// forks are left alone, as they were before.
[[maybe_unused]] const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

}  // namespace

SolverSection::SolverSection() {
  if (inherited_open.load(std::memory_order_relaxed)) return;
  gate.enter();
  entered_ = true;
}

SolverSection::~SolverSection() {
  if (entered_) gate.leave();
}

void SolverSection::let_fork_pass() {
  if (entered_) gate.let_fork_pass();
}

}  // namespace quorl
