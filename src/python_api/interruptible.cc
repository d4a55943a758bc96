#include "python_api/interruptible.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <mutex>

#include <malloc.h>

#include "channels/thread.h"
#include "common/forced_unwind.h"
#include "common/outer_lock.h"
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
class Worker {
 public:
  explicit Worker(const std::function<void(const Cancellation&)>& work)
      : thread_(spawn_thread([this, &work] { run(work); }, kWorkStackSize)) {}
  ~Worker() {
    cancellation_.cancel();
    thread_.join();
  }
  Worker(const Worker&) = delete;
  Worker& operator=(const Worker&) = delete;

  // wait_for waits at most `interval` for the work's end and says whether it has ended.
  bool wait_for(std::chrono::milliseconds interval) {
    std::unique_lock<std::mutex> lock(mutex_);
    return ended_signal_.wait_for(lock, interval, [this] { return ended_; });
  }
  void cancel() { cancellation_.cancel(); }
  // join waits for the thread's end.
  void join() { thread_.join(); }
  // rethrow throws, after the join, what the work threw.
  void rethrow() const {
    if (thrown_) std::rethrow_exception(thrown_);
  }

 private:
  QUORL_PASSES_FORCED_UNWIND void run(const std::function<void(const Cancellation&)>& work) {
    try {
      work(cancellation_);
    } catch (const ForcedUnwind&) {
      throw;
    } catch (...) {
      thrown_ = std::current_exception();  // read after the join
    }
    const std::lock_guard<std::mutex> lock(mutex_);
    ended_ = true;
    ended_signal_.notify_all();
  }

  Cancellation cancellation_;
  std::mutex mutex_;
  std::condition_variable ended_signal_;
  bool ended_ = false;
  std::exception_ptr thrown_;
  Thread thread_;
};

}  // namespace

void run_work_interruptibly(const std::function<void(const Cancellation&)>& work) {
  Worker worker(work);
  bool raised = false;
  {
    InterpreterLock interpreter;
    const OuterRelease released(interpreter);
    while (!raised && !worker.wait_for(kSignalPollInterval)) {
      // Outside the main thread no handler runs and the check returns at once.
      interpreter.reacquire();
      raised = PyErr_CheckSignals() != 0;
      interpreter.release();
    }
    if (raised) worker.cancel();
    worker.join();  // the work's clean-up runs without the interpreter lock as well
    // The allocator would keep much of what the stopped work freed (hundreds of megabytes when a
    // large compile is stopped while it builds the circuit); whoever stopped it wants it back.
    if (raised) malloc_trim(0);
  }
  if (raised) throw PythonError{};  // the handler's exception is set
  worker.rethrow();
}

}  // namespace quorl::python
