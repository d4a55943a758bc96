// ForkGate: stretches of work ("sections") that fork() must not split, for a library that has no
// fork handling of its own: a child inherits such a library's state, locks included, as another
// thread left it, but not that thread.
//
// A fork's prepare handler closes the gate: it keeps other forks out, and waits until no section
// is open, at most for a bound when one is given. Sections that start meanwhile wait for the
// fork to end, and so does an open one that lets the fork pass. The state is atomics alone, which
// a child inherits whole whatever the parent's threads were doing; a lock or a condition
// variable could be inherited held, or with waiters that do not exist in the child.
//
//   ForkGate gate;                                   // one per library, constant-initialized
//   void before_fork() { all_closed = gate.close_for_fork(std::chrono::seconds(1)); }
//   void after_fork_in_parent() { gate.reopen(); }
//   void after_fork_in_child() { gate.reopen_in_child(); }
//   gate.enter(); ...; gate.let_fork_pass(); ...; gate.leave();   // a section
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <optional>

namespace quorl {

class ForkGate {
 public:
  constexpr ForkGate() = default;
  ForkGate(const ForkGate&) = delete;
  ForkGate& operator=(const ForkGate&) = delete;

  // enter opens a section, first waiting for a fork under way to end.
  void enter();
  // leave ends the section that the calling thread opened.
  void leave() { open_.fetch_sub(1); }
  // let_fork_pass, called in a section between two steps that a fork may come between: when a
  // fork waits, steps out of the section until the fork is over.
  void let_fork_pass();

  // close_for_fork waits until it alone forks, then until no section is open, at most `bound`
  // when one is given; it tells whether no section was open when it returned.
  bool close_for_fork(std::optional<std::chrono::steady_clock::duration> bound);
  // reopen ends the fork in the parent.
  void reopen() { forking_.store(false); }
  // reopen_in_child ends the fork in the child, whose one thread holds no section: one that saw
  // the fork and was stepping back may have been counted when the parent forked.
  void reopen_in_child() {
    open_.store(0);
    forking_.store(false);
  }

 private:
  std::atomic<std::size_t> open_{0};
  // Set by a fork from its prepare handler to its end; it also keeps two forks of two threads apart.
  std::atomic<bool> forking_{false};
};

}  // namespace quorl
