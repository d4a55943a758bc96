// A forked child's outcome, with a bounded wait for it.
#pragma once

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>

#include "test_wait.h"

namespace quorl::testing {

// child_succeeds forks, runs `child` there (its truth is the exit status) and waits for it, bounded.
template <class Child>
::testing::AssertionResult child_succeeds(Child child) {
  const pid_t pid = fork();
  if (pid == -1) return ::testing::AssertionFailure() << "fork failed";
  if (pid == 0) {
    // Nothing may unwind into the test runner's copy in the child, which would run on.
    bool succeeded = false;
    try {
      succeeded = child();
    } catch (...) {
    }
    _exit(succeeded ? 0 : 1);
  }
  int status = 0;
  if (!eventually([&] { return waitpid(pid, &status, WNOHANG) == pid; })) {
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return ::testing::AssertionFailure() << "the child hung";
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return ::testing::AssertionFailure() << "status " << status;
  return ::testing::AssertionSuccess();
}

}  // namespace quorl::testing
