// PoolSection: a stretch of work that a thread hands to the process-wide work-stealing pool
// (oneTBB), kept apart from fork().
//
// oneTBB does not support fork(): a child inherits the pool's state (its task queues and locks,
// the workers it counts on, perhaps caught halfway through a steal) but none of its threads, so
// pool work in the child can wait for ever. The way round that oneTBB documents is to join the
// workers before forking. So a fork first waits until no section is open (sections that start
// meanwhile wait for the fork), then joins the workers, which succeeds when no other living
// thread has used the pool; the parent and the child start fresh workers at their next section.
// A child forked while the workers could not be joined refuses every section, and so do its own
// children: their callers do the work on their own thread.
//
// oneTBB cannot cope with a worker it fails to start either: it throws from the thread that
// starts it, which is often another worker, where nothing can catch it and the process ends. So
// the pool never asks for more workers than the address space holds: a section caps the pool at
// the workers that have run work already and those whose stacks fit in what the address-space
// limit (RLIMIT_AS) leaves, with room to spare, and has it start them there and then; with no
// room for one, the section is refused and the holder works on its own thread. Should the pool
// fail all the same where the holder can catch it, the holder throws PoolFailure, does the work
// on its own thread, and the pool is used no more in the process (its state may be left
// inconsistent).
//
//   PoolSection pool(worth_it);
//   if (pool.entered()) tbb::parallel_for(...); else for (...) ...;   // the same results either way
//   ... inside each task: note_pool_thread();
#pragma once

#include <cstddef>
#include <exception>
#include <new>
#include <optional>

#include "common/forced_unwind.h"

namespace quorl {

class PoolSection {
 public:
  // Enters a section when `wanted` and the pool can be used in this process, first waiting for a
  // fork under way to end.
  explicit PoolSection(bool wanted = true);
  ~PoolSection();
  PoolSection(const PoolSection&) = delete;
  PoolSection& operator=(const PoolSection&) = delete;

  // entered tells whether the section was entered: only then may the holder use the pool, and
  // only until the section ends.
  bool entered() const { return entered_; }

 private:
  bool entered_ = false;
};

// note_pool_thread, called by every task that runs on the pool, counts the pool's workers that
// have run one: they exist, so a cap that keeps them costs no memory.
void note_pool_thread();

// PoolFailure: the pool failed on its own account, not the work's (a worker it could not start).
struct PoolFailure : std::exception {
  const char* what() const noexcept override { return "the worker pool failed"; }
};

// pool_call makes a call into the pool within a section. A failure of the pool's own becomes
// PoolFailure and retires the pool; a failed allocation and a forced unwind pass as they are,
// and so does PoolFailure thrown by a task (a nested call's).
template <class Call>
QUORL_PASSES_FORCED_UNWIND void pool_call(Call&& call);

// retire_pool makes every later section in this process refuse (see above).
void retire_pool();

// The stack of each worker of the pool. The tasks use a few KiB of it: a node's evaluation and
// the chunks of rows it waits for, nested once.
inline constexpr std::size_t kPoolStackSize = std::size_t{1} << 20;
// What the address space must hold for one more worker: its stack and its share of the blocks
// that oneTBB's allocator and the C library's give each thread. And what it must hold besides
// the workers: the blocks the pool itself takes when it starts, and the work.
inline constexpr std::size_t kPoolWorkerRoom = kPoolStackSize + (std::size_t{1} << 20);
inline constexpr std::size_t kPoolRoomKept = std::size_t{8} << 20;

// pool_threads_affordable gives the threads, the caller's own counted, that the pool may run:
// `wanted` at most; the `started` workers, which exist; and as many more as the address space
// left (`room`; none when unlimited) holds besides kPoolRoomKept.
unsigned pool_threads_affordable(std::optional<std::size_t> room, unsigned started, unsigned wanted);

// Testing: the call of pool_call that comes after `calls_before` more fails as the pool does
// when it cannot start a worker.
void fail_pool_call_for_testing(unsigned calls_before);

namespace detail {
bool pool_fault_injected();
}  // namespace detail

template <class Call>
void pool_call(Call&& call) {
  try {
    if (detail::pool_fault_injected()) throw std::exception();
    call();
  } catch (const ForcedUnwind&) {
    throw;
  } catch (const std::bad_alloc&) {
    throw;
  } catch (const PoolFailure&) {
    throw;
  } catch (...) {
    retire_pool();
    throw PoolFailure();
  }
}

}  // namespace quorl
