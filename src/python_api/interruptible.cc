#include "python_api/interruptible.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <memory>
#include <mutex>
#include <utility>

#include <malloc.h>

#include "channels/thread.h"
#include "common/forced_unwind.h"
#include "common/outer_lock.h"
#include "common/process_stamp.h"
#include "python_api/errors.h"
#include "python_api/gil.h"

namespace quorl::python {
namespace {

// How long a signal may wait for its handler; each check takes the interpreter lock.
constexpr std::chrono::milliseconds kSignalPollInterval{50};
// The work's stack: what it had on the calling thread, a main thread's 8 MiB under the usual
// limit (the solver's grounding recurses), not a receiving thread's small one.
constexpr std::size_t kWorkStackSize = 8 * 1024 * 1024;

// Worker runs the work on its own thread. Dropping it cancels the work and joins the thread, so
// that nothing of the work outlives it, also when the waiting thread is ended by a forced unwind.
//
// A child made by fork() while the work runs (a signal handler that forks, run by the waiting
// thread) has the waiting thread but not the working one. There the worker touches nothing the
// work shares, as the work may have held its locks or been writing it at the fork: it neither
// waits nor cancels (a cancellation would end the parent's Graphviz), and its state, which the
// thread co-owns, is never freed there.
class Worker {
 public:
  explicit Worker(const std::function<void(const Cancellation&)>& work) : state_(std::make_shared<State>()) {
    Result<Thread> started = try_spawn_thread([state = state_, &work] { state->run(work); }, kWorkStackSize);
    if (started) thread_ = std::move(started).value();
  }
  ~Worker() {
    if (!thread_.joinable() || !made_in_.current()) return;
    state_->cancellation.cancel();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // started tells whether the work has a thread: the system may refuse one.
  bool started() const { return thread_.joinable(); }
  // forked tells whether this is a child forked since the work started, where it does not run.
  bool forked() const { return !made_in_.current(); }
  // wait_for waits at most `interval` for the work's end and says whether it has ended.
  bool wait_for(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    return state_->ended_signal.wait_for(lock, interval, [this] { return state_->ended; });
  }
  void cancel() { state_->cancellation.cancel(); }
  // join waits for the thread's end.
  void join() { thread_.join(); }
  // rethrow throws, after the join, what the work threw.
  void rethrow() const {
    if (state_->thrown) std::rethrow_exception(state_->thrown);
  }

 private:
  struct State {
    QUORL_PASSES_FORCED_UNWIND void run(const std::function<void(const Cancellation&)>& work) {
      try {
        work(cancellation);
      } catch (const ForcedUnwind&) {
        throw;
      } catch (...) {
        thrown = std::current_exception();  // read after the join
      }
      const std::lock_guard<std::mutex> lock(mutex);
      ended = true;
      ended_signal.notify_all();
    }

    Cancellation cancellation;
    std::mutex mutex;
    std::condition_variable ended_signal;
    bool ended = false;
    std::exception_ptr thrown;
  };

  ProcessStamp made_in_;
  std::shared_ptr<State> state_;
  Thread thread_;
};

}  // namespace

void run_work_interruptibly(const std::function<void(const Cancellation&)>& work) {
  Worker worker(work);
  if (!worker.started()) {
    // No thread for the work: it runs on this one, and a signal waits for its end.
    const Cancellation never;
    const AllowThreads unlocked;
    work(never);
    return;
  }
  bool raised = false;
  {
    InterpreterLock interpreter;
    const OuterRelease released(interpreter);
    while (!raised && !worker.wait_for(kSignalPollInterval)) {
      // Outside the main thread no handler runs and the check returns at once. A handler that
      // forks leaves the child here, where nothing of the work may be awaited.
      interpreter.reacquire();
      raised = PyErr_CheckSignals() != 0;
      interpreter.release();
      if (worker.forked()) break;
    }
    if (!worker.forked()) {
      if (raised) worker.cancel();
      worker.join();  // the work's clean-up runs without the interpreter lock as well
      // The allocator would keep much of what the stopped work freed (hundreds of megabytes when
      // a large compile is stopped while it builds the circuit); whoever stopped it wants it back.
      if (raised) malloc_trim(0);
    }
  }
  if (raised) throw PythonError{};  // the handler's exception is set
  if (worker.forked()) raise(PyExc_RuntimeError, kForkedDuringCallMessage);
  worker.rethrow();
}

}  // namespace quorl::python
