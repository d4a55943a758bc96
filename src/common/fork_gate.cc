#include "common/fork_gate.h"

#include <thread>

namespace quorl {
namespace {

// pause waits a little: a fork waits for sections of at most one step, a section for a fork;
// both are rare enough that polling costs nothing, and polling needs no lock.
void pause(unsigned& rounds) {
  if (++rounds < 64) {
    std::this_thread::yield();
  } else {
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
}

}  // namespace

void ForkGate::enter() {
  // Either the fork sees this section open, and waits for it, or the section sees the fork and
  // steps back until it is over: both sides write, then read the other's flag, all sequentially
  // consistent.
  for (unsigned rounds = 0;;) {
    open_.fetch_add(1);
    if (!forking_.load()) return;
    open_.fetch_sub(1);
    while (forking_.load()) pause(rounds);
  }
}

void ForkGate::let_fork_pass() {
  if (!forking_.load()) return;
  leave();
  enter();
}

bool ForkGate::close_for_fork(std::optional<std::chrono::steady_clock::duration> bound) {
  unsigned rounds = 0;
  for (bool expected = false; !forking_.compare_exchange_weak(expected, true); expected = false) pause(rounds);
  const auto deadline = std::chrono::steady_clock::now() + bound.value_or(std::chrono::steady_clock::duration{});
  for (rounds = 0; open_.load() != 0; pause(rounds)) {
    if (bound && std::chrono::steady_clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace quorl
