// Thread: an operating-system thread with a small stack, started at once, and its handle.
//
// The threads are the receiving and timed-writer threads, many per runtime (one per source), so
// each reserves little address space: a stack of kThreadStackSize. The one thread of a compile,
// whose work runs deeper, asks for a larger stack. Under an address-space limit the allocator
// arenas that threads get are capped before the first one starts (bound_allocator_arenas).
//
// The body runs behind a catch boundary: no exception leaves it. A stop (or any other failure)
// ends the thread and is recorded, so that whoever joins can tell a normal end from a failed one.
// A handle dropped without a join detaches the thread, which runs on to its own end. A handle
// that a child made by fork() inherited names a thread of the parent, which the child neither
// joins nor detaches: the id may name one of the child's own threads by then.
//
//   Thread worker = spawn_thread([] { ... });   // stops with "failed to spawn thread: ..."
//   if (worker.ended()) worker.join();           // a join that does not wait for the body
//   bool ended_normally = worker.join();
//   Result<Thread> started = try_spawn_thread([] { ... });   // the refusal as a value
#pragma once

#include <pthread.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>

#include "common/error.h"
#include "common/process_stamp.h"

namespace quorl {

// The bodies use about 10 KiB of stack at their deepest (a leaf update under the circuit lock, a
// stop unwinding to the catch boundary); the rest is margin, also for the larger frames of
// sanitizer builds.
inline constexpr std::size_t kThreadStackSize = 256 * 1024;

class Thread {
 public:
  struct Outcome;

  Thread() = default;
  Thread(Thread&& other) noexcept;
  Thread& operator=(Thread&& other) noexcept;
  Thread(const Thread&) = delete;
  Thread& operator=(const Thread&) = delete;
  // Detaches a thread that was not joined.
  ~Thread();

  bool joinable() const { return joinable_; }
  // ended says whether the body has returned and released what it held, so that a join waits
  // no more than for the thread's exit.
  bool ended() const;
  // join waits for the thread's end and says whether its body returned normally. An inherited
  // handle is let go at once, as of a thread that ended normally: its thread is not this
  // process's to wait for.
  bool join();

 private:
  friend Result<Thread> try_spawn_thread(std::function<void()> body, std::size_t stack_size);

  // release detaches a joinable thread of this process and leaves the handle empty.
  void release();

  pthread_t id_{};
  bool joinable_ = false;
  ProcessStamp started_in_;
  std::shared_ptr<Outcome> outcome_;
};

// The start of the stop of a thread that the system refuses.
inline constexpr std::string_view kSpawnRefusedMessage = "failed to spawn thread";

// try_spawn_thread starts `body` on a new thread with a stack of `stack_size` bytes (deeper work
// than a receiving thread's asks for more). When the system refuses, nothing is started and the
// result is a stop (ErrorKind::kStop) with "failed to spawn thread: " followed by the system's
// error, for a caller that must release its locks before it stops.
Result<Thread> try_spawn_thread(std::function<void()> body, std::size_t stack_size = kThreadStackSize);

// spawn_thread is try_spawn_thread that stops at once on a refusal.
Thread spawn_thread(std::function<void()> body, std::size_t stack_size = kThreadStackSize);

// The function that creates threads, pthread_create unless a test puts another in place.
using ThreadCreateFunction = int (*)(pthread_t*, const pthread_attr_t*, void* (*)(void*), void*);
ThreadCreateFunction set_thread_create_function(ThreadCreateFunction create);

}  // namespace quorl
