#include "common/worker_pool.h"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include <tbb/blocked_range.h>
#include <tbb/global_control.h>
#include <tbb/info.h>
#include <tbb/parallel_for.h>
#include <tbb/partitioner.h>
#include <tbb/task_arena.h>

#include "common/allocator_arenas.h"
#include "common/fork_gate.h"
#include "common/memory_headroom.h"

namespace quorl {
namespace {

// The state is atomics alone (see ForkGate), which a child inherits whole.
constinit ForkGate gate;
// Whether a section was entered since the workers were last joined: only then may workers exist.
std::atomic<bool> started{false};
// False in a process forked while the workers could not be joined, and in its children, and
// once the pool has failed.
std::atomic<bool> usable{true};
// Whether the fork under way joined the workers (or found none); only the forking thread uses it.
bool joined = false;

// While the cap is below what the pool would run, how often a section looks again.
constexpr std::chrono::steady_clock::duration kRecheckInterval = std::chrono::seconds(1);
// How long a section that lets the pool start workers waits at most for them to come.
constexpr std::chrono::steady_clock::duration kStartWait = std::chrono::milliseconds(100);

// The workers' stacks, small so that many fit under an address-space limit. Set when the
// library is loaded, before the pool is first started: its stacks are chosen then.
const tbb::global_control worker_stacks(tbb::global_control::thread_stack_size, kPoolStackSize);

// The cap on the pool's threads, the caller's counted; 0 until a section has set it since the
// workers were last joined. The global control that holds it is replaced only under cap_lock,
// within a section, so that no fork finds the lock held.
std::atomic<unsigned> cap{0};
std::mutex cap_lock;
// A slot for the control, which oneTBB holds by its address. The library never destroys the one
// in place: at the process's exit that would lift the cap, and the pool would start the workers
// that the cap kept out, where the address space may have no room for them.
union CapControl {
  constexpr CapControl() {}
  ~CapControl() {}
  tbb::global_control control;
};
CapControl cap_controls[2];
int cap_control = -1;  // the slot of the control in place, if any
// The steady-clock time, in its ticks, after which a capped section looks again.
std::atomic<std::chrono::steady_clock::rep> recheck_after{0};
// The workers that have run a task since the workers were last joined; each worker counts itself
// once (thread_role). Threads that hand work to the pool are callers, never counted.
std::atomic<unsigned> workers_seen{0};
enum class ThreadRole : unsigned char { kUnknown, kCaller, kCountedWorker };
thread_local ThreadRole thread_role = ThreadRole::kUnknown;

// The calls of pool_call left until the one that fails, that one counted; 0 for none.
std::atomic<unsigned> calls_to_fault{0};

void before_fork() {
  // A fork waits for sections of at most one update.
  static_cast<void>(gate.close_for_fork(std::nullopt));
  joined = !started.load();
  if (!joined && usable.load()) {
    // Fails, changing nothing that the next section would not start again, when another living
    // thread holds the pool (each thread that used it does until it ends).
    tbb::task_scheduler_handle handle{tbb::attach{}};
    joined = tbb::finalize(handle, std::nothrow);
    if (joined) started.store(false);
  }
  if (joined) {
    // No worker is left: the next section reckons with the room there is then.
    workers_seen.store(0);
    cap.store(0);
  }
}

void after_fork_in_parent() { gate.reopen(); }

void after_fork_in_child() {
  if (!joined) usable.store(false);
  gate.reopen_in_child();
}

// Registered when the library is loaded, before any section. Should the registration be refused,
// forks are left alone, as they were before.
[[maybe_unused]] const int registered = pthread_atfork(&before_fork, &after_fork_in_parent, &after_fork_in_child);

std::chrono::steady_clock::rep now_ticks() { return std::chrono::steady_clock::now().time_since_epoch().count(); }

// set_cap caps the pool at `threads`, the caller's counted.
void set_cap(unsigned threads, unsigned wanted) {
  const std::lock_guard<std::mutex> hold(cap_lock);
  if (cap.load() == threads) return;
  // The new control comes before the old one goes, so that the pool is never uncapped meanwhile.
  const int old = cap_control;
  cap_control = -1;
  if (threads < wanted) {
    cap_control = old == 0 ? 1 : 0;
    std::construct_at(&cap_controls[cap_control].control, tbb::global_control::max_allowed_parallelism,
                      std::max(threads, 1u));
  }
  if (old != -1) std::destroy_at(&cap_controls[old].control);
  cap.store(threads);
}

// start_workers has the pool start the workers that a cap of `threads` lets it have, while the
// room for them was just reckoned, and waits a little at most until each has taken a task.
// oneTBB starts workers as work comes, and goes on starting them after the work is done, when
// the room may be gone; once every worker under the cap has run a task, it starts none.
void start_workers(unsigned threads) {
  started.store(true);
  // Fewer come where a control of the program's or the caller's arena allows fewer.
  threads = std::min(
      {threads, static_cast<unsigned>(tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism)),
       static_cast<unsigned>(std::max(1, tbb::this_task_arena::max_concurrency()))});
  const auto deadline = std::chrono::steady_clock::now() + kStartWait;
  pool_call([&] {
    tbb::parallel_for(
        tbb::blocked_range<unsigned>(0, threads, 1),
        [&](const tbb::blocked_range<unsigned>&) {
          note_pool_thread();
          while (workers_seen.load() + 1 < threads && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::yield();
          }
        },
        tbb::simple_partitioner());
  });
}

// room_for_workers caps the pool at the threads the address space holds, when workers may be
// started, and tells whether the section has any worker to hand work to.
bool room_for_workers() {
  static const auto wanted = static_cast<unsigned>(std::max(1, tbb::info::default_concurrency()));
  const unsigned capped = cap.load();
  const unsigned seen = workers_seen.load();
  // A control of the program's own may allow fewer threads than the cap: the pool then has all
  // it may run once it has those. (Asked last: it is a call into oneTBB, not an atomic load.)
  const auto all_started = [&] {
    return seen + 1 >= capped ||
           seen + 1 >= tbb::global_control::active_value(tbb::global_control::max_allowed_parallelism);
  };
  if (capped != 0 && (capped >= wanted || now_ticks() < recheck_after.load()) && all_started()) {
    return capped > 1;  // no worker can be started under the cap
  }
  // The arenas of the C library's allocator are bounded before the workers are started, each
  // reserving 64 MiB of address space otherwise.
  static std::once_flag arenas_bounded;
  std::call_once(arenas_bounded, &bound_allocator_arenas);
  const unsigned threads = pool_threads_affordable(address_space_left(), seen, wanted);
  if (threads < wanted) {
    recheck_after.store(now_ticks() + std::chrono::steady_clock::duration(kRecheckInterval).count());
  }
  if (threads != capped) {
    set_cap(threads, wanted);
    if (threads > seen + 1) start_workers(threads);
  }
  return threads > 1;
}

}  // namespace

PoolSection::PoolSection(bool wanted) {
  if (!wanted || !usable.load(std::memory_order_relaxed)) return;
  gate.enter();
  thread_role = ThreadRole::kCaller;
  bool room = false;
  try {
    room = room_for_workers();
  } catch (const std::bad_alloc&) {
    // Too little memory to look: too little for a worker.
  } catch (const PoolFailure&) {
    // The pool failed as its workers started: it is retired.
  }
  if (!room) {
    gate.leave();
    return;
  }
  if (!started.load(std::memory_order_relaxed)) started.store(true);
  entered_ = true;
}

PoolSection::~PoolSection() {
  if (entered_) gate.leave();
}

void note_pool_thread() {
  if (thread_role != ThreadRole::kUnknown) return;
  thread_role = ThreadRole::kCountedWorker;
  workers_seen.fetch_add(1, std::memory_order_relaxed);
}

void retire_pool() { usable.store(false); }

unsigned pool_threads_affordable(std::optional<std::size_t> room, unsigned started, unsigned wanted) {
  const unsigned most = std::max(wanted, 1u);
  if (!room) return most;
  const std::size_t more = *room > kPoolRoomKept ? (*room - kPoolRoomKept) / kPoolWorkerRoom : 0;
  return static_cast<unsigned>(std::min<std::size_t>(std::size_t{started} + 1 + more, most));
}

void fail_pool_call_for_testing(unsigned calls_before) { calls_to_fault.store(calls_before + 1); }

namespace detail {

bool pool_fault_injected() {
  unsigned left = calls_to_fault.load(std::memory_order_relaxed);
  while (left != 0 && !calls_to_fault.compare_exchange_weak(left, left - 1)) {
  }
  return left == 1;
}

}  // namespace detail

}  // namespace quorl
