// Thread starts that the system refuses, for the tests of what a refusal leaves behind.
#pragma once

#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "channels/thread.h"
#include "common/error.h"

namespace quorl::testing {

// RefusedThreads: while it lives, every thread start is refused with EAGAIN.
class RefusedThreads {
 public:
  RefusedThreads() : previous_(set_thread_create_function(&refuse)) {}
  ~RefusedThreads() { set_thread_create_function(previous_); }
  RefusedThreads(const RefusedThreads&) = delete;
  RefusedThreads& operator=(const RefusedThreads&) = delete;

  // The text of the refusal.
  static std::string message() {
    return "failed to spawn thread: " + std::string(std::strerror(EAGAIN)) + " (os error " + std::to_string(EAGAIN) +
           ")";
  }

 private:
  static int refuse(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*) { return EAGAIN; }

  ThreadCreateFunction previous_;
};

// start_refused runs `start` while thread starts are refused and gives what it returned.
template <class Start>
auto start_refused(Start&& start) {
  RefusedThreads refused;
  return start();
}

// IsThreadRefusal holds for the stop that a refused thread start hands back (a Status or Result).
template <class Outcome>
::testing::AssertionResult IsThreadRefusal(const Outcome& outcome) {
  if (outcome.ok()) return ::testing::AssertionFailure() << "the start was granted";
  const Error& error = outcome.error();
  if (error.kind != ErrorKind::kStop) return ::testing::AssertionFailure() << "not a stop: " << error.message;
  if (error.message != RefusedThreads::message())
    return ::testing::AssertionFailure() << "the text is " << error.message;
  return ::testing::AssertionSuccess();
}

}  // namespace quorl::testing
