// Child processes run by program name with an argument vector, never through a shell.
//
// The program is looked up on the search path (PATH) and runs in the current directory with the
// process's environment, in a process group of its own. Its standard input reads /dev/null; its
// standard output and standard error are captured whole, drained together so that neither pipe
// can fill and stall it, and the call returns once it has exited, with what it wrote, also when
// other processes still hold copies of the pipes (a fork of another thread may have taken them),
// and also when another waiter took its exit status (a thread calling waitpid(-1), or the kernel
// when SIGCHLD is ignored). A cancellation kills its group.
//
//   Result<ProgramRun> run = run_program("dot", {"-Tsvg", "circuit.dot"});
//   if (run && run->succeeded()) use(run->standard_output);
#pragma once

#include <span>
#include <string>

#include "common/cancellation.h"
#include "common/error.h"

namespace quorl {

// ProgramRun is what a finished program left: its wait status and everything it wrote.
struct ProgramRun {
  int wait_status = 0;  // as waitpid reports it
  // Another waiter reaped the program, so its status is lost: wait_status then reads as exit
  // status 0, as Python's subprocess takes such a program, and only its output, read whole up to
  // its exit, tells how it went.
  bool status_lost = false;
  std::string standard_output;
  std::string standard_error;

  // succeeded holds when the program exited by itself with status 0.
  bool succeeded() const;
  // describe_status says how the program ended: "exit status N" or "signal N".
  std::string describe_status() const;
};

// run_program starts `program` with `arguments` (not counting the program name), captures its
// output and waits for it. A failure to start it, to read its output or to wait for it is
// Error::system_call_failed with the errno and what failed ("could not start dot"): out of memory
// for ENOMEM, else an I/O error; program_cannot_run tells the failures that no later attempt
// would mend. The child is then killed and reaped. An argument holding a NUL byte is refused
// before anything starts.
Result<ProgramRun> run_program(const std::string& program, std::span<const std::string> arguments);

// run_program with `cancel` starts nothing once the request is made, and a request made while
// the program runs kills its process group (the program and whatever it started that stayed in
// the group) at once; the child is reaped and the result is Error::cancelled().
Result<ProgramRun> run_program(const std::string& program, std::span<const std::string> arguments,
                               const Cancellation& cancel);

// program_cannot_run tells whether a failure of run_program says that the program cannot be run
// at all, at any moment: it is not on the search path, or not a program the system may execute.
// Every other failure to start it (no memory, too many processes or descriptors) may pass.
bool program_cannot_run(const Error& error);

}  // namespace quorl
