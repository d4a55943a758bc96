// Cancellation: a request, made from any thread, that a long piece of work stop early.
//
// The work polls cancelled() between its steps. A step that runs long inside foreign code (a
// solver's search) registers an interrupt for its length, which cancel() runs, so that the
// foreign code returns early as well. The work sees the request only through a const reference.
//
//   Cancellation cancel;                  // owned by whoever may cancel
//   while (!cancel.cancelled()) step();   // on the working thread
//   { Cancellation::Interrupt on(cancel, [&] { clingo_control_interrupt(control); }); search(); }
//   cancel.cancel();                      // from any thread
#pragma once

#include <atomic>
#include <functional>
#include <mutex>

namespace quorl {

class Cancellation {
 public:
  Cancellation() = default;
  Cancellation(const Cancellation&) = delete;
  Cancellation& operator=(const Cancellation&) = delete;

  // cancel makes the request and runs the registered interrupt, if any, on the calling thread.
  // Only the first call does anything.
  void cancel();
  bool cancelled() const { return cancelled_.load(std::memory_order_acquire); }

  // Interrupt registers `interrupt` with a Cancellation for its own lifetime: cancel() runs it,
  // and when the request was made before, the constructor runs it at once. The destructor waits
  // for a running interrupt to return, so that what the interrupt uses may go right after it.
  // An interrupt must not block; a Cancellation holds one registration at a time.
  class Interrupt {
   public:
    Interrupt(const Cancellation& cancellation, std::function<void()> interrupt);
    ~Interrupt();
    Interrupt(const Interrupt&) = delete;
    Interrupt& operator=(const Interrupt&) = delete;

   private:
    const Cancellation& cancellation_;
    std::function<void()> interrupt_;
  };

 private:
  std::atomic<bool> cancelled_{false};
  // Registering an interrupt is no change of the request, so it is allowed through a const
  // reference; the mutex orders it against cancel().
  mutable std::mutex mutex_;
  mutable const std::function<void()>* interrupt_ = nullptr;
};

}  // namespace quorl
