// Long work that Ctrl-C stops: the work runs on a thread of its own while the calling thread
// waits for it without the interpreter lock, taking that lock back briefly, every 50 ms, to run
// Python's signal handlers. A child that a handler forks comes back from the wait at once.
//
//   Result<AnyQuorl> compiled = run_interruptible([&](const Cancellation& cancel) {
//     return compile_runtime(tag, model, value_size, verbose, cancel);
//   });
#pragma once

#include <functional>
#include <optional>
#include <type_traits>
#include <utility>

#include "common/cancellation.h"

namespace quorl::python {

// The refusal in a child that a signal handler forked during the call.
inline constexpr const char* kForkedDuringCallMessage =
    "the process forked during the call: its work went on in the parent process alone, so this child has no "
    "result of it";

// run_work_interruptibly runs `work` on a new thread and waits for its end. When a signal
// handler raises meanwhile, the work's Cancellation is set and the work awaited, and PythonError
// is thrown with the handler's exception set. An exception that `work` throws is thrown again
// here. When the system refuses a thread, the work runs on the calling thread, without the
// interpreter lock, and signals wait for its end. In a child that a handler forked meanwhile,
// RuntimeError (kForkedDuringCallMessage) is raised, unless the handler raised there. Enter it
// with the interpreter lock held; `work` must not touch Python.
void run_work_interruptibly(const std::function<void(const Cancellation&)>& work);

// run_interruptible is run_work_interruptibly for work that gives a value; the value of work
// stopped by a signal is dropped as PythonError passes.
template <class Work>
auto run_interruptible(Work&& work) {
  using Value = std::invoke_result_t<Work&, const Cancellation&>;
  std::optional<Value> value;
  run_work_interruptibly([&](const Cancellation& cancel) { value.emplace(work(cancel)); });
  return std::move(*value);
}

}  // namespace quorl::python
