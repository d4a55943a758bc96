/*
 * Starts operating-system threads through a replaceable create function and runs each body on the
 * new thread behind one catch boundary. A shared Outcome tells the handle whether the body failed
 * and when it ended. try_spawn_thread passes a heap Start, holding the body and its share of the
 * Outcome, to thread_main, which owns it once creation succeeds. The Thread handle keeps the other
 * share for join and ended.
 */
#include "channels/thread.h"

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>

#include "common/allocator_arenas.h"
#include "common/forced_unwind.h"

namespace quorl {

// Both the handle and the thread hold this, so it outlives whichever lets go first; failed is
// stored before ended, and both are read with acquire.
struct Thread::Outcome {
  std::atomic<bool> failed{false};
  std::atomic<bool> ended{false};
};

namespace {

// Atomic so that a test can swap the function while other threads spawn; each spawn loads it once.
std::atomic<ThreadCreateFunction> thread_create{&pthread_create};
std::once_flag arenas_bounded;

struct Start {
  std::function<void()> body;
  std::shared_ptr<Thread::Outcome> outcome;
};

// The body runs here, behind the thread's one catch boundary.
QUORL_PASSES_FORCED_UNWIND void* thread_main(void* argument) {
  std::unique_ptr<Start> start(static_cast<Start*>(argument));
  const std::shared_ptr<Thread::Outcome> outcome = start->outcome;
  try {
    start->body();
  } catch (const ForcedUnwind&) {
    throw;  // the thread is being ended; the unwinding must reach its start
  } catch (...) {
    outcome->failed.store(true, std::memory_order_release);
  }
  // Because Start is destroyed before ended is set, a true ended() means the body's captures are
  // already gone.
  start.reset();  // the body and what it captured go before the end is told
  outcome->ended.store(true, std::memory_order_release);
  return nullptr;
}

}  // namespace

ThreadCreateFunction set_thread_create_function(ThreadCreateFunction create) {
  return thread_create.exchange(create == nullptr ? &pthread_create : create);
}

Result<Thread> try_spawn_thread(std::function<void()> body, std::size_t stack_size) {
  // The arenas are capped once, before any thread of ours starts.
  std::call_once(arenas_bounded, &bound_allocator_arenas);
  pthread_attr_t attributes;
  pthread_attr_init(&attributes);
  pthread_attr_setstacksize(&attributes, stack_size);

  auto outcome = std::make_shared<Thread::Outcome>();
  auto start = std::make_unique<Start>(Start{std::move(body), outcome});
  Thread thread;
  const int error = thread_create.load()(&thread.id_, &attributes, &thread_main, start.get());
  pthread_attr_destroy(&attributes);
  if (error != 0) {
    return Error{ErrorKind::kStop, std::string(kSpawnRefusedMessage) + ": " + std::strerror(error) + " (os error " +
                                       std::to_string(error) + ")"};
  }
  // Ownership passes only on success; on a refusal the unique_ptr still frees Start and the body.
  start.release();  // the new thread owns it now
  thread.joinable_ = true;
  thread.outcome_ = std::move(outcome);
  return thread;
}

Thread spawn_thread(std::function<void()> body, std::size_t stack_size) {
  Result<Thread> started = try_spawn_thread(std::move(body), stack_size);
  if (!started) panic(started.error().message);
  return std::move(started).value();
}

Thread::Thread(Thread&& other) noexcept
    : id_(other.id_),
      joinable_(std::exchange(other.joinable_, false)),
      started_in_(other.started_in_),
      outcome_(std::move(other.outcome_)) {}

Thread& Thread::operator=(Thread&& other) noexcept {
  if (this != &other) {
    release();
    id_ = other.id_;
    joinable_ = std::exchange(other.joinable_, false);
    started_in_ = other.started_in_;
    outcome_ = std::move(other.outcome_);
  }
  return *this;
}

Thread::~Thread() { release(); }

void Thread::release() {
  // A handle inherited through fork() is only emptied, never detached.
  if (joinable_ && started_in_.current()) pthread_detach(id_);
  joinable_ = false;
}

bool Thread::ended() const { return outcome_ && outcome_->ended.load(std::memory_order_acquire); }

bool Thread::join() {
  if (!joinable_) return false;
  if (!started_in_.current()) {
    joinable_ = false;
    return true;
  }
  pthread_join(id_, nullptr);
  joinable_ = false;
  return !outcome_->failed.load(std::memory_order_acquire);
}

}  // namespace quorl
