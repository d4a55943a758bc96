// SolverSection: a stretch of calls into the solver (clingo) that fork() does not split.
//
// clingo has no fork handling: a child forked while another thread was inside it inherits its
// locks as that thread left them, held ones too, and its own first solver call could wait for
// ever. So a fork waits, at most kSolverForkWait, until no section is open (ForkGate): sections
// that start meanwhile wait for the fork to end, and an open one steps out at its next
// let_fork_pass. A fork that still finds a section open after the wait goes ahead; the child then
// refuses every section, and so do its own children, which inherit the same locks.
//
//   SolverSection section;
//   if (!section.entered()) return Error{ErrorKind::kRuntime, kInheritedSolverMessage};
//   while (...) { section.let_fork_pass(); clingo_solve_handle_resume(...); ... }
#pragma once

#include <chrono>

namespace quorl {

// How long a fork waits for the solver's sections: one search step or one model's reading ends
// well within it; a long grounding may not.
inline constexpr std::chrono::seconds kSolverForkWait{1};

// The refusal of a section in a child forked while a section stayed open.
inline constexpr const char* kInheritedSolverMessage =
    "The solver cannot run in this process: it was forked while another thread of its parent had been inside "
    "the solver for more than a second, and it may hold a copy of a lock of that thread. Compile in the parent, "
    "or in a process forked while no compile solves, or started afresh (multiprocessing's \"spawn\" or "
    "\"forkserver\")";

class SolverSection {
 public:
  // Enters a section unless this process inherited an open one, first waiting for a fork under
  // way to end.
  SolverSection();
  ~SolverSection();
  SolverSection(const SolverSection&) = delete;
  SolverSection& operator=(const SolverSection&) = delete;

  // entered tells whether the section was entered: only then may the holder call the solver.
  bool entered() const { return entered_; }
  // let_fork_pass, called between two solver calls: when a fork waits, steps out of the section
  // until the fork is over.
  void let_fork_pass();

 private:
  bool entered_ = false;
};

}  // namespace quorl
